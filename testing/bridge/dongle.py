#!/usr/bin/python3
"""Stand-in for the Bluetooth HID bridge dongle, on a serial port (python3-serial)
with AES from python3-cryptography, written from the frame description:

  frame line  = "$" + base64(AES-128-CBC(key, iv, plaintext)) + "\\r\\n"
  plaintext   = tag (4 bytes) + direction (1: host to dongle, 2: dongle to host)
                + sequence number (u32 little-endian) + UTF-8 text + PKCS#7 padding

  dongle.py --port PATH --log FILE [--script JSON]

Prints "READY {port}" once the port is open. Each received line is logged as one JSON
object: {"event": "frame", "seq": n, "dir": d, "text": t} for a valid frame, or
{"event": "bad", "error": why, "line": l}. Replies carry the received sequence
number plus one, and the direction 2.

Script (JSON, every key optional):
  key, iv, tag        hex values (default: the development values below)
  reply_key           hex key for the replies only (a dongle with another key)
  auth_reply          the answer to AUTH (default "OK DEV MAC=... MODEL=... VER=...")
  auth_answer_on      answer AUTH only from this attempt on (1 = at once)
  silent              never answer
  replies             {command: reply}; other commands get "OK"
The following apply to the replies of commands other than AUTH:
  before_reply        raw lines written before the reply ("" for a blank line)
  ignore              commands left unanswered
  direction           the direction byte
  bad_padding         a broken padding
Stops on SIGTERM or when its parent goes away.
"""
import argparse
import base64
import json
import os
import signal
import struct
import sys
import threading

import serial
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DEV_KEY = "3c915e07a24fd8166be02973c50a9d44"
DEV_IV = "812df6390c57ba6e13c8954ae7207fd1"
DEV_TAG = b"VMHB"


def crypt(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


class Dongle:
    def __init__(self, script, log):
        self.key = bytes.fromhex(script.get("key", DEV_KEY))
        self.iv = bytes.fromhex(script.get("iv", DEV_IV))
        self.tag = bytes.fromhex(script["tag"]) if "tag" in script else DEV_TAG
        self.reply_key = bytes.fromhex(script["reply_key"]) if "reply_key" in script else self.key
        self.script = script
        self.log = log
        self.auth_seen = 0
        self.resynced = False

    def event(self, **fields):
        self.log.write(json.dumps(fields) + "\n")
        self.log.flush()

    def decode(self, line):
        if not line.startswith(b"$"):
            raise ValueError("no $")
        data = base64.b64decode(line[1:], validate=True)
        if not data or len(data) % 16:
            raise ValueError("ciphertext length %d" % len(data))
        plain = crypt(self.key, self.iv, data, False)
        if plain[:4] != self.tag:
            raise ValueError("tag")
        pad = plain[-1]
        if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad or len(plain) < 9 + pad:
            raise ValueError("padding")
        direction = plain[4]
        (seq,) = struct.unpack("<I", plain[5:9])
        return seq, direction, plain[9:-pad].decode("utf-8")

    def encode(self, seq, text, command):
        direction = 2 if command == "AUTH" else self.script.get("direction", 2)
        body = self.tag + bytes([direction]) + struct.pack("<I", seq & 0xFFFFFFFF)
        body += text.encode("utf-8")
        pad = 16 - len(body) % 16
        body += bytes([pad]) * pad
        if self.script.get("bad_padding") and command != "AUTH":
            body = body[:-1] + b"\x00"
        return b"$" + base64.b64encode(crypt(self.reply_key, self.iv, body, True)) + b"\r\n"

    def answer(self, seq, text):
        if text == "AUTH":
            self.auth_seen += 1
            if self.auth_seen < self.script.get("auth_answer_on", 1):
                return None
            return self.script.get("auth_reply", "OK DEV MAC=AA:BB:CC:00:11:22 MODEL=VB-1 VER=1.4")
        if text in self.script.get("ignore", []):
            return None
        return self.script.get("replies", {}).get(text, "OK")

    def serve(self, port):
        buf = b""
        while True:
            chunk = port.read(4096)
            if not chunk:
                continue
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                line = line.rstrip(b"\r")
                try:
                    seq, direction, text = self.decode(line)
                except Exception as e:  # noqa: BLE001 - every fault is logged
                    self.event(event="bad", error=str(e), line=line.decode("latin1"))
                    continue
                self.event(event="frame", seq=seq, dir=direction, text=text)
                if self.script.get("silent"):
                    continue
                reply = self.answer(seq, text)
                if reply is None:
                    continue
                before = [] if text == "AUTH" else self.script.get("before_reply", [])
                out = b"".join(l.encode() + b"\r\n" for l in before)
                port.write(out + self.encode(seq + 1, reply, text))
                port.flush()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--script", default="{}")
    args = p.parse_args()
    log = open(args.log, "a", encoding="utf-8")
    dongle = Dongle(json.loads(args.script), log)
    port = serial.Serial(args.port, 115200, timeout=0.2)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            threading.Event().wait(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
    print("READY " + args.port, flush=True)
    try:
        dongle.serve(port)
    except (serial.SerialException, OSError) as e:
        dongle.event(event="port_error", error=str(e))
    return 0


if __name__ == "__main__":
    sys.exit(main())
