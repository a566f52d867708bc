#!/usr/bin/python3
"""Reads scrcpy control messages from 127.0.0.1:PORT with the stand-in scrcpy server's
own decoder and prints one JSON line per message, with "t_ms": the milliseconds since
the connection was made. Ends when the peer closes."""
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "android"))
from scrcpy_server import read_control_message  # noqa: E402


def main():
    sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    start = time.monotonic()
    try:
        while True:
            msg = read_control_message(sock)
            msg["t_ms"] = (time.monotonic() - start) * 1000.0
            # The same clock as the test's steady clock, so arrivals can be compared
            # with when the player started.
            msg["mono_ms"] = time.monotonic() * 1000.0
            print(json.dumps(msg), flush=True)
    except (EOFError, OSError):
        pass


if __name__ == "__main__":
    main()
