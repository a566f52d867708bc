#!/usr/bin/python3
"""An HTTP/1.0 server on Python's http.server whose replies carry no length, so a
client must read them to the end of the connection.

Prints "READY <port>" once listening on 127.0.0.1. GET /big answers 100,000 bytes of
a repeating pattern, any other GET answers "hello from http.server\n"; POST echoes
the method, the request path and the body it read."""
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/big":
            self.reply(bytes(i % 251 for i in range(100000)))
        else:
            self.reply(b"hello from http.server\n")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.reply(b"POST " + self.path.encode() + b" " + body)


def main():
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    print("READY %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
