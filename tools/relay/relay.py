#!/usr/bin/env python3
"""A TCP relay on loopback that delays each direction by a given time, so that
a test or a benchmark sees a server at a real round-trip time.

    relay.py --target-port P --delay-ms 25

listens on 127.0.0.1 and ::1 on one port (printed as "PORT <n>" once both
listen) and relays each connection to the same address family's loopback at
the target port, every chunk held back delay-ms in each direction: 25 ms
gives a round trip of 50 ms. Chunks keep their order. The relay ends after
--lifetime seconds, or when its standard input closes with --watch-stdin.
"""

import argparse
import asyncio
import os
import socket
import sys
import time


async def pump(reader, writer, delay):
    """Copies reader to writer, each chunk delay seconds after it arrived."""
    pending = asyncio.Queue()

    async def deliver():
        while True:
            due, chunk = await pending.get()
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            if chunk is None:
                break
            writer.write(chunk)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()

    delivering = asyncio.create_task(deliver())
    try:
        while True:
            chunk = await reader.read(65536)
            await pending.put((time.monotonic() + delay, chunk or None))
            if not chunk:
                break
        await delivering
    except (ConnectionError, OSError):
        delivering.cancel()
    finally:
        writer.close()


def relay(target_host, target_port, delay):
    async def serve(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(target_host, target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, delay), pump(server_reader, client_writer, delay),
                             return_exceptions=True)
    return serve


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--delay-ms", type=float, required=True, help="held back in each direction")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=900)
    parser.add_argument("--watch-stdin", action="store_true")
    options = parser.parse_args()
    delay = options.delay_ms / 1000

    four = await asyncio.start_server(relay("127.0.0.1", options.target_port, delay), "127.0.0.1", options.port)
    port = four.sockets[0].getsockname()[1]
    six_socket = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    six_socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    six_socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    six_socket.bind(("::1", port))
    six = await asyncio.start_server(relay("::1", options.target_port, delay), sock=six_socket)
    print("PORT", port, flush=True)

    loop = asyncio.get_running_loop()
    if options.watch_stdin:
        loop.add_reader(sys.stdin.fileno(), lambda: sys.stdin.buffer.read1() or os._exit(0))
    await asyncio.sleep(options.lifetime)
    four.close()
    six.close()


if __name__ == "__main__":
    asyncio.run(main())
