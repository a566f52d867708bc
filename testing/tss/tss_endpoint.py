#!/usr/bin/python3
"""Stand-in TSS signing service for tests: an HTTP server on 127.0.0.1.

  tss_endpoint.py [--reply MODE] [--log FILE]

Prints "READY 127.0.0.1:<port>" once it listens. Every POST to
/TSS/controller?action=2 is checked the way the real service reads it: the request
head (its lines in order: Host, Connection, Content-Length, Cache-Control,
Content-type, User-Agent), the XML property-list body and the order of its keys
(three host entries first, then the tags of a personalised developer image request
or of a Cryptex1 request). A request that passes gets the reply form chosen by
--reply; one that fails gets "STATUS=94&MESSAGE=<what was wrong>".

Reply forms (--reply):
  success            STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<XML plist with tickets>
  success-binary     the same with a binary property list
  success-500        the success text with HTTP status 500
  status94           STATUS=94&MESSAGE=This device isn't eligible for the requested build.
  no-request-string  STATUS=0&MESSAGE=SUCCESS
  bad-plist          STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=<not a plist>
  no-ticket          success whose property list has no ticket
  redirect           a 307 to the same path on this server, then success

The signed tickets are made from the request: "ApImg4Ticket" is b"IM4M-" followed by
the decimal ApECID, "Cryptex1,Ticket" is b"IM4M-cryptex-" followed by the hex of
"Cryptex1,UDID". Each request is logged as one JSON line (head lines in order, the
body's keys in order, the parsed body, the problems found). Python standard library
only; stops on SIGTERM/SIGINT and when its parent process goes away.
"""
import argparse
import base64
import http.server
import json
import os
import plistlib
import re
import signal
import sys
import threading
import time

PATH = "/TSS/controller?action=2"
HEAD_ORDER = ["Host", "Connection", "Content-Length", "Cache-Control", "Content-type", "User-Agent"]
HOST_KEYS = ["@HostPlatformInfo", "@VersionInfo", "@UUID"]
UUID_RE = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$")
COMMON_TAGS = ["ApBoardID", "ApChipID", "ApECID", "ApProductionMode", "ApSecurityDomain",
               "ApSecurityMode", "UID_MODE"]
CRYPTEX_TAGS = ["@Cryptex1,Ticket", "Cryptex1,ChipID", "Cryptex1,ProductClass", "Cryptex1,Type",
                "Cryptex1,SubType", "Cryptex1,UseProductClass", "Cryptex1,NonceDomain",
                "Cryptex1,Version", "Cryptex1,PreauthorizationVersion", "Cryptex1,Nonce",
                "Cryptex1,ProductionMode", "Cryptex1,UDID", "Cryptex1,UniqueTagList"]


def json_safe(value):
    if isinstance(value, dict):
        return {str(k): json_safe(v) for k, v in value.items()}
    if isinstance(value, list):
        return [json_safe(v) for v in value]
    if isinstance(value, (bytes, bytearray)):
        return {"$data": base64.b64encode(bytes(value)).decode("ascii")}
    return value


def check_head(lines, body_len):
    problems = []
    names = [n for n, _ in lines]
    if names != HEAD_ORDER:
        problems.append("header lines %s, expected %s" % (names, HEAD_ORDER))
    values = dict(lines)
    wanted = {"Connection": "close", "Content-Length": str(body_len), "Cache-Control": "no-cache",
              "Content-type": 'text/xml; charset="utf-8"', "User-Agent": "InetURL/1.0"}
    for name, value in wanted.items():
        if values.get(name) != value:
            problems.append("header %s is %r, expected %r" % (name, values.get(name), value))
    return problems


def check_body(raw, req):
    problems = []
    text = raw.decode("utf-8", "replace")
    if not text.startswith('<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC '):
        problems.append("body does not start with the XML declaration and plist document type")
    if "\n\t<key>@HostPlatformInfo</key>" not in text:
        problems.append("body is not indented by tabs")
    keys = list(req.keys())
    if keys[:3] != HOST_KEYS:
        problems.append("first keys %s, expected %s" % (keys[:3], HOST_KEYS))
    if req.get("@HostPlatformInfo") != "mac":
        problems.append("@HostPlatformInfo is not mac")
    if req.get("@VersionInfo") != "libauthinstall-1033.0.2":
        problems.append("@VersionInfo is %r" % req.get("@VersionInfo"))
    if not isinstance(req.get("@UUID"), str) or not UUID_RE.match(req["@UUID"]):
        problems.append("@UUID %r is not an upper-case version 4 UUID" % req.get("@UUID"))
    rest = keys[3:]
    if "@Cryptex1,Ticket" in req:
        problems += check_cryptex(req, rest)
    elif "@ApImg4Ticket" in req:
        problems += check_ap(req, rest)
    else:
        problems.append("request asks for no ticket")
    return problems


def check_ap(req, rest):
    problems = []
    i = 0
    while i < len(rest) and rest[i].startswith("Ap,"):
        i += 1
    want = ["@ApImg4Ticket", "@BBTicket"] + COMMON_TAGS
    if rest[i:i + len(want)] != want:
        return ["tags %s, expected %s" % (rest[i:i + len(want)], want)]
    i += len(want)
    for nonce in ("ApNonce", "SepNonce"):
        if i < len(rest) and rest[i] == nonce:
            if not isinstance(req[nonce], bytes):
                problems.append("%s is not data" % nonce)
            i += 1
    fixed = {"@ApImg4Ticket": True, "@BBTicket": True, "ApProductionMode": True, "ApSecurityDomain": 1,
             "ApSecurityMode": True, "UID_MODE": False}
    for key, value in fixed.items():
        if req[key] != value or type(req[key]) is not type(value):
            problems.append("%s is %r" % (key, req[key]))
    for key in ("ApBoardID", "ApChipID", "ApECID"):
        if type(req[key]) is not int or req[key] < 0:
            problems.append("%s is not an unsigned integer" % key)
    for key in rest[i:]:
        entry = req[key]
        if not isinstance(entry, dict) or "Digest" not in entry or "Info" in entry:
            problems.append("manifest entry %s is not a dictionary with Digest and without Info" % key)
    return problems


def check_cryptex(req, rest):
    problems = []
    if rest[:len(CRYPTEX_TAGS)] != CRYPTEX_TAGS:
        return ["tags %s, expected %s" % (rest[:len(CRYPTEX_TAGS)], CRYPTEX_TAGS)]
    if any(k in req for k in COMMON_TAGS + ["@ApImg4Ticket", "@BBTicket"]):
        problems.append("Cryptex1 request carries common tags")
    udid = req["Cryptex1,UDID"]
    if not isinstance(udid, bytes) or len(udid) != 16:
        problems.append("Cryptex1,UDID is not 16 bytes of data")
    for key in rest[len(CRYPTEX_TAGS):]:
        if not key.startswith("Cryptex1,") or not isinstance(req[key], dict) or list(req[key]) != ["Digest"]:
            problems.append("entry %s is not a Cryptex1 dictionary holding only Digest" % key)
    return problems


def tickets(req):
    out = {}
    if "@ApImg4Ticket" in req:
        out["ApImg4Ticket"] = b"IM4M-" + str(req.get("ApECID")).encode()
    if "@Cryptex1,Ticket" in req:
        out["Cryptex1,Ticket"] = b"IM4M-cryptex-" + bytes(req.get("Cryptex1,UDID", b"")).hex().encode()
    return out


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # the JSON log is enough
        pass

    def reply(self, status, text, extra=()):
        body = text.encode("utf-8")
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        self.reply(405, "only POST")

    def do_POST(self):
        server = self.server
        lines = list(self.headers.items())
        length = int(self.headers.get("Content-Length", "0") or 0)
        raw = self.rfile.read(length)
        problems = []
        if self.path != PATH:
            problems.append("path %s, expected %s" % (self.path, PATH))
        problems += check_head(lines, len(raw))
        req = None
        try:
            req = plistlib.loads(raw, fmt=plistlib.FMT_XML)
        except Exception as e:  # noqa: BLE001 - any parse failure is the client's fault
            problems.append("body is not an XML property list: %s" % e)
        if isinstance(req, dict):
            problems += check_body(raw, req)
        elif req is not None:
            problems.append("body is not a dictionary")
        server.log({"event": "tss_request", "path": self.path, "head": lines,
                    "keys": list(req.keys()) if isinstance(req, dict) else None,
                    "request": json_safe(req) if isinstance(req, dict) else None,
                    "problems": problems})
        if problems:
            self.reply(200, "STATUS=94&MESSAGE=" + "; ".join(problems))
            return
        mode = server.mode
        if mode == "redirect" and not server.redirected:
            server.redirected = True
            self.reply(307, "", [("Location", PATH)])
            return
        signed = tickets(req)
        if mode == "no-ticket":
            signed = {"Other": b"x"}
        success = "STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING="
        if mode == "status94":
            self.reply(200, "STATUS=94&MESSAGE=This device isn't eligible for the requested build.")
        elif mode == "no-request-string":
            self.reply(200, "STATUS=0&MESSAGE=SUCCESS")
        elif mode == "bad-plist":
            self.reply(200, success + "<plist><dict><key>unclosed")
        elif mode == "success-binary":
            body = success.encode() + plistlib.dumps(signed, fmt=plistlib.FMT_BINARY)
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
        else:
            text = success + plistlib.dumps(signed, fmt=plistlib.FMT_XML).decode()
            self.reply(500 if mode == "success-500" else 200, text)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, mode, log_path):
        super().__init__(("127.0.0.1", 0), Handler)
        self.mode = mode
        self.redirected = False
        self._lock = threading.Lock()
        self._log = open(log_path, "a", encoding="utf-8") if log_path else None

    def log(self, record):
        if self._log is None:
            return
        record = dict(record, time=round(time.time(), 6))
        with self._lock:
            self._log.write(json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n")
            self._log.flush()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--reply", default="success")
    p.add_argument("--log")
    args = p.parse_args()
    server = Server(args.reply, args.log)
    parent = os.getppid()

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        stop()

    threading.Thread(target=watch, daemon=True).start()
    print("READY 127.0.0.1:%d" % server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
