#!/usr/bin/env python3
"""A stand-in allow-list server for tests and demonstrations.

Listens on loopback only (127.0.0.1 and ::1 on one port by default, or other
addresses of 127.0.0.0/8 given by --hosts; plain HTTP or HTTPS)
and answers an update request like the provider's server: the connection's
source address, a list name, a label and an expiry, or 403 for a wrong token.

Tests script an answer through the query string of the URL they configure:

  status=N        answer with status N (the token is not checked), an empty body
                  unless body= gives one
  status4=N       the same for the IPv4 request only (status6=N: the IPv6 one);
                  the other family gets the normal answer
  body=TEXT       answer with TEXT as the body
  bigjson=N       a JSON object whose "ip" holds N letters
  gzip=1          send the body gzip-compressed
  bomb=N          a gzip body that inflates to a small object, N blanks and text that is no JSON
  noexpiry=1      leave "expires_at" out of the normal answer
  nodate=1        send no Date header, as some servers do not
  delay=S         wait S seconds before answering
  hang=1          never answer (the connection is held for at most 60 s)
  drop=1          close the connection at once, without an answer
  retry_after=N   add the header Retry-After: N
  location=URL    a redirect to URL (status 302 unless status= says otherwise)
  redirects=N     redirect N times to this same URL before answering
  cut=N           promise a longer body, send N bytes of it and close
  trickle=1       send the body one byte a second
  pair=1          hold the answer until a request of the other family (IPv4 or
                  IPv6) for the same path has arrived too, at most 5 s; the
                  log says "paired" when it did

With --script-file FILE, a query string kept in FILE (while it exists) is
added to every request's own, after it: a server that starts shedding load
for everyone at once, whatever URL each client was given.

Expiries are counted from the present, which --clock-file can move: a test
that drives its program's clock writes that clock's Unix time there. The
Date header of every answer follows the same present, as a server's own
clock would.

Besides --token, --token-sha256 HEX accepts a token known only by its SHA-256,
so that a test's server keeps no token of the program's in the clear.

With --drop-syns HOST (127.0.0.1 or ::1) the server listens on that address
but answers no connection attempt: the SYNs go unanswered, as over a path
that drops them, and a client's connect waits for its own time limit.

Every request is appended as one JSON line to the --log file: method, path,
headers in order, peer address, and the address and port it came to. With
--peer-process (it needs to read other users' /proc entries, as root does)
the entry also says what the process that made the connection is, read from
/proc: its user, groups, capabilities, no-new-privileges and seccomp states,
and where each of its open descriptors leads. The port is printed as "PORT <n>" on standard
output once both sockets listen. The server ends after --lifetime seconds, or
as soon as its standard input closes when --watch-stdin is given, so a test
that dies takes its server with it.
"""

import argparse
import gzip
import hashlib
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"
    sys_version = ""
    no_date = False

    def setup(self):
        context = self.server.options.tls_context
        if context is not None:
            self.request.settimeout(30)
            self.request = context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, format, *args):  # keep test output quiet
        pass

    def send_header(self, keyword, value):
        if keyword == "Date" and self.no_date:
            return
        super().send_header(keyword, value)

    def date_time_string(self, timestamp=None):
        return super().date_time_string(present(self.server.options) if timestamp is None else timestamp)

    def peer(self):
        address = self.client_address[0]
        if address.startswith("::ffff:") and "." in address:
            address = address[len("::ffff:"):]
        return address

    def wait_for_pair(self):
        """Whether a request of the other family came while this one waited."""
        options = self.server.options
        mine = "v6" if ":" in self.peer() else "v4"
        with options.pair_lock:
            options.pairs.setdefault(self.path, set()).add(mine)
            options.pair_lock.notify_all()
            return options.pair_lock.wait_for(lambda: len(options.pairs[self.path]) == 2, timeout=5)

    def record(self, paired=None):
        options = self.server.options
        if not options.log:
            return
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "peer": self.peer(),
            "server": self.server.server_address[0],
            "port": self.server.server_address[1],
            "time": time.time(),
        }
        if self.server.options.tls_context is not None:
            entry["tls_resumed"] = self.request.session_reused
        if paired is not None:
            entry["paired"] = paired
        if options.peer_process:
            entry["process"] = peer_process(self.client_address[0], self.client_address[1])
        with options.log_lock, open(options.log, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def do_POST(self):
        self.answer()

    def do_GET(self):
        self.answer()

    def answer(self):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        self.record(paired=self.wait_for_pair() if query.get("pair") else None)
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(min(length, 1 << 20))
        # Bytes that are no UTF-8 come through as they were sent.
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query + "&" + scripted(self.server.options),
                                      keep_blank_values=True, errors="surrogateescape")
        get = lambda key, default=None: query.get(key, [default])[-1]
        self.no_date = bool(get("nodate"))

        if get("drop"):
            self.close_connection = True
            return
        if get("hang"):
            time.sleep(60)
            self.close_connection = True
            return
        if get("delay"):
            time.sleep(float(get("delay")))

        redirects = int(get("redirects", "0"))
        if redirects > 0:
            parts = urllib.parse.urlsplit(self.path)
            query["redirects"] = [str(redirects - 1)]
            target = urllib.parse.urlunsplit(("", "", parts.path, urllib.parse.urlencode(query, doseq=True), ""))
            return self.send(int(get("status", "302")), b"", {"Location": target})
        if get("location") is not None:
            return self.send(int(get("status", "302")), b"", {"Location": get("location")})

        mine, other = ("status6", "status4") if ":" in self.peer() else ("status4", "status6")
        status = int(get("status", "0")) or int(get(mine, "0")) or None
        body = get("body")
        if get(other) is not None and get(mine) is None and not get("status"):
            body = None  # the scripted answer is the other family's

        if get("bigjson"):
            body = '{"ip":"' + "a" * int(get("bigjson")) + '"}'
        if get("bomb"):
            body = '{"ip":"1.2.3.4"}' + " " * int(get("bomb")) + "not json"
        if body is None and status is not None:
            body = ""  # the status asked for, with nothing to say
        if body is None:
            status, body = self.normal_answer(get("noexpiry"))
        data = body.encode("utf-8", "surrogateescape")
        headers = {}
        if get("retry_after") is not None:
            headers["Retry-After"] = get("retry_after")
        if get("gzip") or get("bomb"):
            data = gzip.compress(data, 9)
            headers["Content-Encoding"] = "gzip"
        self.send(status or 200, data, headers, cut=get("cut"), trickle=get("trickle"))

    def normal_answer(self, noexpiry):
        options = self.server.options
        if not accepted(options, self.headers.get("Authorization") or ""):
            return 403, json.dumps({"error": "token inválido"}, ensure_ascii=False)
        answer = {"ip": self.peer(), "list": options.list, "label": options.label}
        if not noexpiry:
            answer["expires_at"] = int(present(options)) + options.ttl
        return 200, json.dumps(answer, ensure_ascii=False)

    def send(self, status, data, headers, cut=None, trickle=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        promised = len(data) + (1000 if cut is not None else 0)
        self.send_header("Content-Length", str(promised))
        for key, value in headers.items():
            self.send_header(key, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if cut is not None:
            data = data[: int(cut)]
        try:
            if trickle:
                for i in range(min(len(data), 60)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(1)
            else:
                self.wfile.write(data)
                self.wfile.flush()
        except OSError:
            pass


def accepted(options, authorization):
    """Whether the Authorization header carries a token the server knows."""
    if not authorization.startswith("Bearer "):
        return False
    token = authorization[len("Bearer "):]
    return token == options.token or hashlib.sha256(token.encode("utf-8", "surrogateescape")).hexdigest() in \
        options.token_sha256


def socket_inode(address, port):
    """The inode of the local socket bound to address and port, from the kernel's TCP tables."""
    for table, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
        try:
            with open(table, encoding="ascii") as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    hex_address, hex_port = fields[1].split(":")
                    if int(hex_port, 16) != port:
                        continue
                    raw = bytes.fromhex(hex_address)
                    # Each 32-bit word in the host's byte order (little-endian here).
                    raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
                    if socket.inet_ntop(family, raw) == address:
                        return fields[9]
        except OSError:
            pass
    return None


def peer_process(address, port):
    """What the process at the other end of a loopback connection is; {} when it cannot be found."""
    inode = socket_inode(address, port)
    if inode is None:
        return {}
    wanted = f"socket:[{inode}]"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
        except OSError:
            continue
        if wanted not in fds.values() or int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/status", encoding="utf-8") as status:
                fields = dict(line.split(":", 1) for line in status.read().splitlines() if ":" in line)
        except OSError:
            return {}
        keep = ("Uid", "Gid", "Groups", "CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb", "NoNewPrivs", "Seccomp")
        found = {key: fields.get(key, "").split() for key in keep}
        found["pid"] = int(pid)
        found["fds"] = fds
        return found
    return {}


def scripted(options):
    """The query string of the --script-file, or "" without one."""
    if not options.script_file:
        return ""
    try:
        with open(options.script_file, encoding="utf-8") as script:
            return script.read().strip()
    except OSError:
        return ""


def present(options):
    """The server's present: the clock file's Unix time when one is given and
    holds one (a test that drives its program's clock keeps it), else the real one."""
    if options.clock_file:
        try:
            with open(options.clock_file, encoding="ascii") as clock:
                return float(clock.read().strip())
        except (OSError, ValueError):
            pass
    return time.time()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        # HTTPServer would look up the address's name, which waits on DNS
        # where a network has a route but no name server answers.
        socketserver.TCPServer.server_bind(self)
        self.server_name = "standin"
        self.server_port = self.server_address[1]

    def handle_error(self, request, client_address):  # failed handshakes and resets are expected
        pass


def make_server(host, port, options):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET

    class FamilyServer(Server):
        address_family = family

    server = FamilyServer((host, port), Handler, bind_and_activate=False)
    if family == socket.AF_INET6:
        server.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    server.server_bind()
    server.server_activate()
    server.options = options
    return server


class SynDropper:
    """A listener on host and port that answers no connection attempt: its
    accept queue (backlog 0: room for one) is filled by one connection that is
    never accepted, so the kernel drops every further SYN, as a network path
    that loses packets does. No root tool is needed."""

    def __init__(self, host, port):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            self.listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.listener.bind((host, port))
        self.listener.listen(0)
        self.filler = socket.create_connection((host, self.listener.getsockname()[1]), timeout=5)
        self.server_address = self.listener.getsockname()

    def serve_forever(self):
        threading.Event().wait()

    def server_close(self):
        self.filler.close()
        self.listener.close()


def listen_all(hosts, port, options):
    """Binds every host on one port; with port 0, retries until one is free on all."""
    for _ in range(50):
        servers = []
        try:
            for host in hosts:
                if host in options.drop_syns:
                    servers.append(SynDropper(host, port))
                else:
                    servers.append(make_server(host, port, options))
                port = servers[0].server_address[1]
            return servers
        except OSError:
            for server in servers:
                server.server_close()
            if port and not options.port_was_zero:
                raise
            port = 0
    raise SystemExit("no free port on every loopback address")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--hosts", default="127.0.0.1,::1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--token", default="demo-token")
    parser.add_argument("--token-sha256", action="append", default=[], metavar="HEX",
                        help="also accept the token whose SHA-256 this is")
    parser.add_argument("--list", default="clientes")
    parser.add_argument("--label", default="standin")
    parser.add_argument("--ttl", type=int, default=600)
    parser.add_argument("--script-file", help="add the query string this file holds to every request's")
    parser.add_argument("--clock-file", help="take the present from this file (Unix seconds) when it holds one")
    parser.add_argument("--drop-syns", action="append", default=[], metavar="HOST",
                        help="on this loopback address, answer no connection attempt at all (SYNs are dropped)")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--log")
    parser.add_argument("--peer-process", action="store_true",
                        help="log what the process that made each request is (needs root)")
    parser.add_argument("--lifetime", type=float, default=900)
    parser.add_argument("--watch-stdin", action="store_true")
    options = parser.parse_args()

    for host in options.hosts.split(","):
        if host != "::1" and not host.startswith("127."):
            raise SystemExit("the stand-in server listens on loopback only")
    options.log_lock = threading.Lock()
    options.pair_lock = threading.Condition()
    options.pairs = {}
    options.port_was_zero = options.port == 0
    options.tls_context = None
    if options.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls_cert, options.tls_key)
        options.tls_context = context

    servers = listen_all(options.hosts.split(","), options.port, options)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT", servers[0].server_address[1], flush=True)

    if options.watch_stdin:
        watcher = threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True)
        watcher.start()
    time.sleep(options.lifetime)
    os._exit(0)


if __name__ == "__main__":
    main()
