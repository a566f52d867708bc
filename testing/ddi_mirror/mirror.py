#!/usr/bin/python3
"""A developer-image mirror for tests, with faults.

Serves the files under --root. The first path segment picks the behaviour of a
request, the rest is the file's path under the root:

  /ok/...        the file (200, with Content-Length)
  /m404/...      404 Not Found      /m500/...   500 Internal Server Error
  /p206/...      the file as 206 Partial Content
  /nolen/...     the file without Content-Length (the connection closes at the end)
  /drop/...      Content-Length announced, half the body, then the connection drops
  /short/...     Content-Length announced one byte larger than the body sent
  /slow/...      the file in 1 KiB pieces, 0.2 s apart
  /redirect/...  302 to /ok/...

Paths are percent-decoded; a missing file answers 404. Every request is logged as one JSON line
{"path": ...} to --log when given. Prints "READY 127.0.0.1:<port>" when listening.
Ends with its parent (a parent-death signal), so a test that dies leaves nothing.
"""
import argparse
import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def die_with_parent():
    import ctypes
    import signal
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))


def main():
    die_with_parent()
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--log")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    root = os.path.realpath(args.root)
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def log(self):
            if not args.log:
                return
            with log_lock, open(args.log, "a") as f:
                f.write(json.dumps({"path": self.path}) + "\n")

        def body_of(self, rest):
            full = os.path.realpath(os.path.join(root, rest))
            if not full.startswith(root + os.sep) or not os.path.isfile(full):
                return None
            with open(full, "rb") as f:
                return f.read()

        def do_GET(self):
            self.log()
            parts = self.path.lstrip("/").split("/", 1)
            mode, rest = parts[0], urllib.parse.unquote(parts[1] if len(parts) > 1 else "")
            if mode == "m404":
                return self.plain(404)
            if mode == "m500":
                return self.plain(500)
            if mode == "redirect":
                self.send_response(302)
                self.send_header("Location", "/ok/" + rest)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = self.body_of(rest)
            if body is None:
                return self.plain(404)
            if mode == "ok":
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif mode == "p206":
                self.send_response(206)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Content-Range", "bytes 0-%d/%d" % (max(len(body) - 1, 0), len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif mode == "nolen":
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = True
            elif mode == "drop":
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
            elif mode == "short":
                self.send_response(200)
                self.send_header("Content-Length", str(len(body) + 1))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                self.close_connection = True
            elif mode == "slow":
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                for i in range(0, len(body), 1024):
                    self.wfile.write(body[i : i + 1024])
                    self.wfile.flush()
                    time.sleep(0.2)
            else:
                self.plain(404)

        def plain(self, status):
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("READY 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
