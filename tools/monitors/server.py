#!/usr/bin/env python3
"""Stand-ins for the monitoring services users point `monitor =` at, for
tests and demonstrations, answering as each documents its pinging API.

Listens on 127.0.0.1 only (plain HTTP), prints "PORT <n>" once it listens,
and appends each request to --log as one JSON line: method, path, query,
body, headers, and what the service made of it ("kind": "success", "fail",
"log", "ign", "push", "unknown", ...).

--service healthchecks (https://healthchecks.io/docs/http_api/):
  /ping/<uuid>[/fail|/log|/start|/<exit status>]
      a known check (--uuid): 200 "OK"; a UUID no check has: 200 "OK (not
      found)"; past the rate limit: 200 "OK (rate limited)"; not a UUID:
      400 "invalid url format".
  /ping/<ping key>/<slug>[/fail|/log|/start|/<exit status>]
      a known check (--slug KEY/SLUG): 200 "OK"; unknown: 404 "not found",
      or with ?create=1, 201 "Created" (and the check exists from then on);
      a slug two checks share (--ambiguous KEY/SLUG): 409 "ambiguous slug";
      past the rate limit: 429 "rate limit exceeded".
  With --post-only the checks accept POST alone: another method still gets
  "OK", but the ping is ignored ("ign"), as the real service does.

--service kuma (Uptime Kuma's push monitors):
  /api/push/<token>?status=up|down&msg=…&ping=…, any method
      a known push token (--token): 200 {"ok":true}; any other: 404
      {"ok":false,"msg":"Monitor not found or not active."}.

Any service: ?stream=N answers 200 with N bytes (it may be gigabytes),
written as fast as the client reads them; when the client stops reading and
closes, one more log line says how many were sent ("sent").
"""

import argparse
import http.server
import json
import os
import re
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
SLUG_PART = re.compile(r"^[A-Za-z0-9_-]+$")
ACTIONS = {"start", "fail", "log"}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "monitor-standin"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def do_HEAD(self):
        self.answer()

    def record(self, **entry):
        options = self.server.options
        with options.lock, open(options.log, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def answer(self):
        options = self.server.options
        parts = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parts.query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(min(length, 1 << 20)).decode("utf-8", "replace") if length else ""
        seen = {"method": self.command, "path": parts.path, "query": {k: v[-1] for k, v in query.items()},
                "body": body, "headers": [[k, v] for k, v in self.headers.items()], "time": time.time()}
        if "stream" in query:
            self.record(kind="stream", **seen)
            return self.stream(int(query["stream"][-1]), parts.path)
        if options.service == "kuma":
            return self.kuma(parts.path, seen)
        return self.healthchecks(parts.path, query, seen)

    def healthchecks(self, path, query, seen):
        options = self.server.options
        parts = [part for part in path.split("/") if part]
        if len(parts) < 2 or parts[0] != "ping":
            return self.send(404, "not found", kind="unknown", seen=seen)
        action = "success"
        if len(parts) > 2 and (parts[-1] in ACTIONS or parts[-1].isdigit()):
            action = parts[-1] if parts[-1] in ACTIONS else ("fail" if int(parts[-1]) > 0 else "success")
            parts = parts[:-1]
        if options.post_only and self.command != "POST":
            action = "ign"
        limited = options.rate_limit is not None and options.pinged >= options.rate_limit
        if len(parts) == 2:  # a UUID
            code = parts[1]
            if not UUID.match(code):
                return self.send(400, "invalid url format", kind="invalid", seen=seen)
            if code not in options.uuids:
                return self.send(200, "OK (not found)", kind="unknown", seen=seen)
            if limited:
                return self.send(200, "OK (rate limited)", kind="limited", seen=seen)
            options.pinged += 1
            return self.send(200, "OK", kind=action, seen=seen)
        if len(parts) == 3 and SLUG_PART.match(parts[1]) and SLUG_PART.match(parts[2]):
            slug = f"{parts[1]}/{parts[2]}"
            if slug in options.ambiguous:
                return self.send(409, "ambiguous slug", kind="ambiguous", seen=seen)
            created = False
            if slug not in options.slugs:
                if query.get("create", ["0"])[-1] != "1":
                    return self.send(404, "not found", kind="unknown", seen=seen)
                options.slugs.add(slug)
                created = True
            if limited:
                return self.send(429, "rate limit exceeded", kind="limited", seen=seen)
            options.pinged += 1
            return self.send(201 if created else 200, "Created" if created else "OK", kind=action, seen=seen)
        return self.send(400, "invalid url format", kind="invalid", seen=seen)

    def kuma(self, path, seen):
        match = re.match(r"^/api/push/([^/]+)$", path)
        if not match or match.group(1) not in self.server.options.tokens:
            return self.send(404, json.dumps({"ok": False, "msg": "Monitor not found or not active."}),
                             kind="unknown", seen=seen, content_type="application/json")
        return self.send(200, json.dumps({"ok": True}), kind="push", seen=seen, content_type="application/json")

    def send(self, status, text, kind, seen, content_type="text/plain; charset=utf-8"):
        self.record(kind=kind, status=status, **seen)
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if self.command != "HEAD":
            self.wfile.write(data)

    def stream(self, size, path):
        # A small send buffer: what was sent is close to what the client read.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        chunk = b"0" * 65536
        sent = 0
        try:
            while sent < size:
                piece = chunk[: min(len(chunk), size - sent)]
                self.wfile.write(piece)
                sent += len(piece)
        except OSError:
            pass
        self.record(kind="sent", path=path, sent=sent, time=time.time())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def server_bind(self):
        socketserver.TCPServer.server_bind(self)  # no lookup of the address's name
        self.server_name = "monitor-standin"
        self.server_port = self.server_address[1]

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--service", choices=("healthchecks", "kuma"), required=True)
    parser.add_argument("--uuid", action="append", default=[], help="a Healthchecks check's UUID")
    parser.add_argument("--slug", action="append", default=[], help="a Healthchecks check's KEY/SLUG")
    parser.add_argument("--ambiguous", action="append", default=[], help="a KEY/SLUG two checks share")
    parser.add_argument("--post-only", action="store_true", help="checks that take POST pings alone")
    parser.add_argument("--rate-limit", type=int, help="pings taken before the rest are limited")
    parser.add_argument("--token", action="append", default=[], help="an Uptime Kuma push token")
    parser.add_argument("--log", required=True)
    parser.add_argument("--lifetime", type=float, default=300)
    parser.add_argument("--watch-stdin", action="store_true")
    options = parser.parse_args()
    options.uuids, options.slugs, options.ambiguous = set(options.uuid), set(options.slug), set(options.ambiguous)
    options.tokens = set(options.token)
    options.pinged = 0
    options.lock = threading.Lock()
    open(options.log, "a").close()

    server = Server(("127.0.0.1", 0), Handler)
    server.options = options
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT", server.server_address[1], flush=True)
    if options.watch_stdin:
        threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    time.sleep(options.lifetime)
    os._exit(0)


if __name__ == "__main__":
    main()
