#!/usr/bin/python3
"""A small client of the console link, for the shell's integration tests.

Standard library only: a raw HTTP/1.1 request over a socket and a minimal
WebSocket client (RFC 6455, masked text frames, no extensions).

    link_client.py checks ENTRY_URL          every refusal and a few calls
    link_client.py invoke ENTRY_URL CMD ARGS one call, its response printed as JSON
    link_client.py emit ENTRY_URL EVENT JSON one event sent to every listening page, as
                                             the agent side sends it (the MCP server's
                                             "mcp-connect-device", say); returns once
                                             the link has taken it
    link_client.py channel ENTRY_URL CMD     one call with channel 7, everything the
                                             link sent until the response, as JSON lines
    link_client.py events ENTRY_URL EVENT OUT a page listening to EVENT: prints READY
                                             once listening, then writes each payload
                                             to OUT as a JSON line, until one whose
                                             "stage" is "done" or "failed"
    link_client.py unreadable ENTRY_URL JSON each text of the JSON list sent as one
                                             message, then a binary frame, then one
                                             call: everything the link sent until the
                                             call's response, as JSON lines
    link_client.py windows ENTRY_URL CMD     a "main" and a "file-manager" page both
                                             listening to "fm-progress"; the second
                                             calls CMD; what each page received,
                                             as "label: JSON" lines
"""
import base64
import json
import os
import socket
import struct
import sys
import urllib.parse


def http_get(host, port, target, headers):
    s = socket.create_connection((host, port), timeout=10)
    lines = [f"GET {target} HTTP/1.1"] + [f"{k}: {v}" for k, v in headers.items()] + ["Connection: close", "", ""]
    s.sendall("\r\n".join(lines).encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    head_lines = head.decode("latin-1").split("\r\n")
    status = int(head_lines[0].split()[1])
    fields = {}
    for line in head_lines[1:]:
        k, _, v = line.partition(":")
        fields[k.strip().lower()] = v.strip()
    return status, fields, body


class WebSocket:
    def __init__(self, host, port, target, headers):
        self.sock = socket.create_connection((host, port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {target} HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        lines += [f"{k}: {v}" for k, v in headers.items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                break
            head += chunk
        self.status = int(head.split(b" ")[1]) if head else 0
        self.buf = b""

    def send(self, obj):
        self.send_text(json.dumps(obj))

    def send_text(self, text):
        self.send_frame(0x1, text.encode())

    def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("link closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 1:
                return json.loads(payload)
            if opcode == 2:
                return {"binary": payload.hex()}
            if opcode == 8:
                raise EOFError("link closed")

    def call(self, kind, ident, name, args):
        msg = {"type": kind, "id": ident, "args": args}
        msg["cmd" if kind == "invoke" else "op"] = name
        self.send(msg)
        while True:
            m = self.recv()
            if m.get("type") == "response" and m.get("id") == ident:
                return m


def parse_entry(url):
    u = urllib.parse.urlsplit(url)
    q = urllib.parse.parse_qs(u.query)
    return u.hostname, u.port, q["token"][0]


failures = []


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def checks(url):
    host, port, token = parse_entry(url)
    own_host = f"{host}:{port}"
    origin = f"http://{own_host}"

    status, fields, _ = http_get(host, port, f"/?token={token}&window=main", {"Host": own_host})
    expect("entry status", status, 303)
    expect("entry location", fields.get("location"), "/index.html?window=main")
    cookie = fields.get("set-cookie", "").split(";")[0]
    expect("cookie", cookie, f"velmora_token={token}")

    status, fields, body = http_get(host, port, "/index.html", {"Host": own_host, "Cookie": cookie})
    expect("page with cookie", status, 200)
    expect("page type", fields.get("content-type"), "text/html; charset=utf-8")
    expect("page body", b"<title>Velmora</title>" in body, True)
    expect("page without token", http_get(host, port, "/index.html", {"Host": own_host})[0], 403)
    expect("page with a wrong token", http_get(host, port, "/index.html", {"Host": own_host, "Cookie": "velmora_token=" + "0" * 64})[0], 403)
    # Without the token the page says where the right address is; for another host it says nothing.
    token_page = b"open the address printed at start; it carries this launch's token\n"
    for what, target in [("entry without token", "/"), ("entry with a wrong token", "/?token=" + "0" * 64 + "&window=main")]:
        status, fields, body = http_get(host, port, target, {"Host": own_host})
        expect(what, (status, fields.get("content-type"), body), (403, "text/plain; charset=utf-8", token_page))
    expect("no page for another host", http_get(host, port, "/", {"Host": "evil.example:80"})[2], b"")
    expect("page for another host", http_get(host, port, "/index.html", {"Host": "evil.example:80", "Cookie": cookie})[0], 403)
    expect("page from a foreign origin", http_get(host, port, "/index.html", {"Host": own_host, "Cookie": cookie, "Origin": "http://evil.example"})[0], 403)
    expect("missing file", http_get(host, port, "/nothing.js", {"Host": own_host, "Cookie": cookie})[0], 404)

    expect("socket without token", WebSocket(host, port, "/link?window=main", {"Host": own_host, "Origin": origin}).status, 403)
    expect("socket from a foreign origin", WebSocket(host, port, "/link?window=main", {"Host": own_host, "Origin": "http://evil.example", "Cookie": cookie}).status, 403)
    expect("socket without origin", WebSocket(host, port, "/link?window=main", {"Host": own_host, "Cookie": cookie}).status, 403)
    expect("socket for another host", WebSocket(host, port, "/link?window=main", {"Host": "localhost:1", "Origin": origin, "Cookie": cookie}).status, 403)

    ws = WebSocket(host, port, "/link?window=main", {"Host": own_host, "Origin": origin, "Cookie": cookie})
    expect("socket with token", ws.status, 101)
    r = ws.call("invoke", 1, "no_such_command", {})
    expect("unknown command", (r["ok"], r.get("error")), (False, "Command no_such_command not found"))
    r = ws.call("invoke", 2, "Open_settings_window", {})
    expect("name in other case", (r["ok"], r.get("error")), (False, "Command Open_settings_window not found"))
    r = ws.call("shell", 3, "app_info", {})
    info = dict(r.get("value") or {})
    # Whether a display and native dialogs are there depends on how the shell was started.
    shown = (info.pop("display", None), info.pop("dialogs", None))
    expect("app info", info, {"name": "Velmora", "version": "1.1.25", "identifier": "com.draveno.velmora", "window": "main"})
    expect("app info display and dialogs", shown in ((True, True), (False, False)), True)
    r = ws.call("shell", 4, "open_url", {"url": "file:///etc/passwd"})
    expect("opener refuses files", (r["ok"], r.get("error")), (False, "only http and https addresses are opened"))
    ws.send({"type": "listen", "event": "settings-state"})
    ws.call("shell", 5, "app_info", {})  # a page's messages are handled in order: the listen is in place
    ws2 = WebSocket(host, port, f"/link?window=settings&token={token}", {"Host": own_host, "Origin": origin})
    expect("second socket with token in the address", ws2.status, 101)
    ws2.send({"type": "emit", "event": "settings-state", "payload": {"theme": "dark"}})
    expect("event between windows", ws.recv(), {"type": "event", "event": "settings-state", "payload": {"theme": "dark"}})
    # A message nested 100,000 deep is refused, and the link goes on serving both pages.
    depth = 100000
    ws2.send_text('{"type": "emit", "event": "settings-state", "payload": ' + "[" * depth + "]" * depth + "}")
    r = ws2.call("shell", 6, "app_info", {})
    expect("link after a deep message", r.get("ok"), True)
    r = ws.call("shell", 7, "app_info", {})
    expect("other page after a deep message", r.get("ok"), True)


def main():
    mode, url = sys.argv[1], sys.argv[2]
    if mode == "checks":
        checks(url)
    elif mode == "invoke":
        host, port, token = parse_entry(url)
        own_host = f"{host}:{port}"
        ws = WebSocket(host, port, f"/link?window=main&token={token}", {"Host": own_host, "Origin": f"http://{own_host}"})
        print(json.dumps(ws.call("invoke", 1, sys.argv[3], json.loads(sys.argv[4]))))
        return 0
    elif mode == "shell":
        # One window-shell facility, asked as the main window's page asks it.
        host, port, token = parse_entry(url)
        own_host = f"{host}:{port}"
        ws = WebSocket(host, port, f"/link?window=main&token={token}", {"Host": own_host, "Origin": f"http://{own_host}"})
        print(json.dumps(ws.call("shell", 1, sys.argv[3], json.loads(sys.argv[4]))))
        return 0
    elif mode == "emit":
        host, port, token = parse_entry(url)
        own_host = f"{host}:{port}"
        ws = WebSocket(host, port, f"/link?window=main&token={token}", {"Host": own_host, "Origin": f"http://{own_host}"})
        if ws.status != 101:
            print(f"link refused the socket: {ws.status}")
            return 1
        ws.send({"type": "emit", "event": sys.argv[3], "payload": json.loads(sys.argv[4])})
        # A page's messages are handled in order: once this call is answered the
        # event has gone out to the listeners.
        r = ws.call("shell", 1, "app_info", {})
        print(json.dumps({"ok": r.get("ok") is True}))
        return 0 if r.get("ok") is True else 1
    elif mode == "events":
        host, port, token = parse_entry(url)
        own_host = f"{host}:{port}"
        ws = WebSocket(host, port, f"/link?window=main&token={token}", {"Host": own_host, "Origin": f"http://{own_host}"})
        event = sys.argv[3]
        ws.send({"type": "listen", "event": event})
        # An answered call shows the listen was taken.
        ws.call("invoke", 1, "ping", {})
        print("READY", flush=True)
        ws.sock.settimeout(300)
        with open(sys.argv[4], "w") as out:
            while True:
                m = ws.recv()
                if m.get("type") != "event" or m.get("event") != event:
                    continue
                out.write(json.dumps(m["payload"], separators=(",", ":")) + "\n")
                out.flush()
                if isinstance(m["payload"], dict) and m["payload"].get("stage") in ("done", "failed"):
                    return 0
    elif mode == "windows":
        host, port, token = parse_entry(url)
        own_host = f"{host}:{port}"
        headers = {"Host": own_host, "Origin": f"http://{own_host}"}
        pages = {label: WebSocket(host, port, f"/link?window={label}&token={token}", headers)
                 for label in ("main", "file-manager")}
        for n, (label, ws) in enumerate(pages.items()):
            ws.send({"type": "listen", "event": "fm-progress"})
            # An answered call shows the listen was taken before anything is sent.
            ws.call("invoke", 100 + n, "ping", {})
        ws = pages["file-manager"]
        ws.send({"type": "invoke", "id": 1, "cmd": sys.argv[3], "args": {}})
        while True:
            m = ws.recv()
            print("file-manager: " + json.dumps(m))
            if m.get("type") == "response":
                break
        main_page = pages["main"]
        main_page.send({"type": "invoke", "id": 2, "cmd": "ping", "args": {}})
        while True:
            m = main_page.recv()
            print("main: " + json.dumps(m))
            if m.get("type") == "response":
                return 0
    elif mode == "unreadable":
        host, port, token = parse_entry(url)
        own_host = f"{host}:{port}"
        ws = WebSocket(host, port, f"/link?window=main&token={token}", {"Host": own_host, "Origin": f"http://{own_host}"})
        for text in json.loads(sys.argv[3]):
            ws.send_text(text)
        ws.send_frame(0x2, b"\x00\x00\x00\x07{}")
        ws.send({"type": "shell", "id": 99, "op": "app_info", "args": {}})
        while True:
            m = ws.recv()
            print(json.dumps(m))
            if m.get("type") == "response" and m.get("id") == 99:
                return 0
    elif mode == "channel":
        host, port, token = parse_entry(url)
        own_host = f"{host}:{port}"
        ws = WebSocket(host, port, f"/link?window=main&token={token}", {"Host": own_host, "Origin": f"http://{own_host}"})
        ws.send({"type": "invoke", "id": 1, "cmd": sys.argv[3], "args": {"onFrame": "__CHANNEL__:7"}})
        while True:
            m = ws.recv()
            print(json.dumps(m))
            if m.get("type") == "response":
                return 0
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
