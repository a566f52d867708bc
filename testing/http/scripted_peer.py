#!/usr/bin/python3
"""A scripted HTTP peer for client tests.

Listens on 127.0.0.1 (port chosen by the kernel), prints "READY <port>", and answers
each connection with the next reply of its script, byte for byte, then closes. After
the last reply the last one is served again. Every request it reads is appended to
the log file as one JSON line {"head": ..., "body": ...} (bytes as Latin-1 text).

Script (JSON): {"replies": [{"data": "<Latin-1 text>", "fill": {"byte": "a", "count": N}}]}
"fill" (optional) appends N copies of one byte after "data", for large bodies.
"""
import argparse
import json
import socket
import sys


def read_request(conn):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return buf, b""
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head, body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    with open(args.script, encoding="utf-8") as f:
        replies = json.load(f)["replies"]

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    print("READY %d" % srv.getsockname()[1], flush=True)

    served = 0
    while True:
        conn, _ = srv.accept()
        with conn:
            head, body = read_request(conn)
            with open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps({"head": head.decode("latin-1"), "body": body.decode("latin-1")}) + "\n")
            reply = replies[min(served, len(replies) - 1)]
            served += 1
            data = reply.get("data", "").encode("latin-1")
            fill = reply.get("fill")
            if fill:
                data += fill["byte"].encode("latin-1") * fill["count"]
            try:
                conn.sendall(data)
                conn.shutdown(socket.SHUT_WR)
                # Let the client read everything before the socket goes away.
                while conn.recv(65536):
                    pass
            except OSError:
                pass


if __name__ == "__main__":
    sys.exit(main())
