#!/usr/bin/env python3
"""Stand-in update server: HTTPS (or plain HTTP without a certificate) on loopback,
answering GET requests from a routes file the test rewrites at will. Standard
library only.

    update_server.py --routes FILE [--host 127.0.0.1] [--cert CERT --key KEY]

Prints "READY host:port" once listening. The routes file (JSON, read again at every
request) maps a path to one answer:

    {"status": N, "body": TEXT}      a body given as text
    {"status": N, "file": PATH}      a body read from a file
    {"location": URL}                a 302 redirect
    "chunked": true                  the body in chunked coding, no length announced
    "short": N                       announces N more bytes than it sends, then closes

An unknown path answers 404.
"""
import argparse
import json
import ssl
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with open(self.server.routes_path, encoding="utf-8") as f:
            routes = json.load(f)
        route = routes.get(self.path.split("?")[0])
        if route is None:
            route = {"status": 404, "body": "not found"}
        if "location" in route:
            self.send_response(302)
            self.send_header("Location", route["location"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "file" in route:
            with open(route["file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        self.send_response(route.get("status", 200))
        self.send_header("Content-Type", route.get("type", "application/octet-stream"))
        if route.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = 4096
            for i in range(0, len(body), step):
                part = body[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        short = route.get("short", 0)
        self.send_header("Content-Length", str(len(body) + short))
        if short:
            self.send_header("Connection", "close")
        self.end_headers()
        if body:
            self.wfile.write(body)
        self.wfile.flush()
        if short:
            self.close_connection = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--routes", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    server = ThreadingHTTPServer((a.host, 0), Handler)
    server.daemon_threads = True
    server.routes_path = a.routes
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    host, port = server.server_address[:2]
    print(f"READY {host}:{port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
