#!/usr/bin/env python3
"""Stand-in for a self-hosted usage-analytics server, written from the protocol the
client is meant to speak: batches of events as one JSON POST, the application key in
a request header. Standard library only.

    analytics_server.py --log FILE --scenario FILE [--host 127.0.0.1]
                        [--cert CERT --key KEY]

Prints "READY host:port" once listening (TLS when a certificate is given). The
scenario (JSON, read again at every request so a test can change it) holds:

    "statuses": [N, ...]   answers used one per request, in order
    "status": N            the answer once they run out (200 by default)
    "hang": true           accept, read the request, and never answer
    "location": URL        sent with every answer (a redirect when the status is 3xx)

Every accepted connection is logged as {"event": "connection"} before any TLS, and
every request as {"event": "request", "method", "path", "headers" (in their order),
"body" (text), "status" (the answer, or null when none is given)}, one JSON line
each.
"""
import argparse
import json
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_lock = threading.Lock()
answers_lock = threading.Lock()


def log(server, entry):
    with log_lock:
        with open(server.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def scenario(server):
    try:
        with open(server.scenario_path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: the JSON log is the record
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        sc = scenario(self.server)
        if sc.get("hang"):
            status = None
        else:
            with answers_lock:
                n = self.server.answered
                self.server.answered += 1
            statuses = sc.get("statuses", [])
            status = statuses[n] if n < len(statuses) else sc.get("status", 200)
        log(self.server, {"event": "request", "method": self.command, "path": self.path,
                          "headers": [[k, v] for k, v in self.headers.items()],
                          "body": body.decode("utf-8", errors="replace"), "status": status})
        if status is None:
            while True:
                time.sleep(3600)
        self.send_response(status)
        if "location" in sc:
            self.send_header("Location", sc["location"])
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
        self.wfile.flush()

    do_GET = do_POST


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = self.socket.accept()
        log(self, {"event": "connection"})
        return sock, addr

    def finish_request(self, request, client_address):
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        self.RequestHandlerClass(request, client_address, self)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--scenario", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    server = Server((a.host, 0), Handler)
    server.log_path = a.log
    server.scenario_path = a.scenario
    server.answered = 0
    server.tls = None
    if a.cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(a.cert, a.key)
    open(a.log, "a").close()
    host, port = server.server_address[:2]
    print(f"READY {host}:{port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
