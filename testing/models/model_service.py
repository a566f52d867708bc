#!/usr/bin/env python3
"""Stand-in for the copilot's outside model services, written from their HTTP/JSON
description: a judge service that answers question sets, and an OpenAI-style
chat-completion service. Standard library only.

    model_service.py --scenario FILE --log FILE [--host 127.0.0.1] [--port 0]
                     [--cert CERT --key KEY]

Prints "READY host:port" once listening. The scenario (JSON, read again at every
request so a test can change it between calls) holds:

    "answers":   {question id: answer object}  a POST whose body has "questions" gets
                 {"answers": {id: answer}} for each asked id the scenario knows
    "judge_reply": a whole judge reply that replaces the above (e.g. {"error": "x"})
    "content":   the text of a POST whose body has "messages"
    "ping_content": the text when the system message is the connectivity test
    "script":    {path: [step, ...]}  steps used one per request on that path, in
                 order; when they run out the normal answer follows. A step is
                 {"status": N, "body": TEXT, "delay": SECONDS} or {"silent": true}
                 (never answers) or {"close": true} (drops the connection). A
                 status step may add "repeat": N (the body sent N times over) and
                 "chunked": true (no Content-Length; chunks of one body each).

Every request is logged as one JSON line: method, path, headers in their order, the
raw body (base64) and the client's port.
"""
import argparse
import base64
import json
import os
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_lock = threading.Lock()
script_lock = threading.Lock()
script_used = {}
script_stamp = [None]
stop = threading.Event()


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: the JSON log is the record
        pass

    def do_POST(self):
        self.handle_request()

    def do_GET(self):
        self.handle_request()

    def handle_request(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(raw).decode("ascii"),
            "client_port": self.client_address[1],
        }
        with log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
        scenario = load(self.server.scenario_path)
        step = self.next_step(scenario)
        if step is not None:
            if step.get("silent"):
                stop.wait(600)
                self.close_connection = True
                return
            if step.get("close"):
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            time.sleep(step.get("delay", 0))
            if "status" in step:
                body = step.get("body", "").encode("utf-8")
                ctype = step.get("type", "text/plain; charset=utf-8")
                repeat = step.get("repeat", 1)
                if step.get("chunked"):
                    self.answer_chunked(step["status"], body, repeat, ctype)
                else:
                    self.answer(step["status"], body * repeat, ctype)
                return
        self.answer(200, json.dumps(self.normal(scenario, raw), ensure_ascii=False).encode("utf-8"),
                    "application/json")

    def next_step(self, scenario):
        steps = scenario.get("script", {}).get(self.path.split("?")[0])
        if not steps:
            return None
        with script_lock:
            stamp = json.dumps(scenario.get("script"), sort_keys=True)
            if script_stamp[0] != stamp:
                script_stamp[0] = stamp
                script_used.clear()
            used = script_used.get(self.path, 0)
            if used >= len(steps):
                return None
            script_used[self.path] = used + 1
            return steps[used]

    def normal(self, scenario, raw):
        try:
            body = json.loads(raw.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            return {"error": "the body is not JSON"}
        if isinstance(body, dict) and "questions" in body:
            if "judge_reply" in scenario:
                return scenario["judge_reply"]
            known = scenario.get("answers", {})
            return {"answers": {q: known[q] for q in body["questions"] if q in known}, "model": body.get("model")}
        if isinstance(body, dict) and "messages" in body:
            system = next((m.get("content", "") for m in body["messages"] if m.get("role") == "system"), "")
            text = scenario.get("content", "")
            if "连通性" in system and "ping_content" in scenario:
                text = scenario["ping_content"]
            return {"id": "stand-in", "object": "chat.completion",
                    "choices": [{"index": 0, "message": {"role": "assistant", "content": text}}]}
        return {"error": "neither questions nor messages"}

    def answer_chunked(self, status, piece, repeat, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        try:
            for _ in range(repeat):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:  # the client stopped reading and closed
            self.close_connection = True

    def answer(self, status, payload, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        try:
            self.wfile.write(payload)
            self.wfile.flush()
        except OSError:  # the client stopped reading and closed
            self.close_connection = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--scenario", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    server = ThreadingHTTPServer((a.host, a.port), Handler)
    server.daemon_threads = True
    server.scenario_path = a.scenario
    server.log_path = a.log
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    host, port = server.server_address[:2]
    print(f"READY {host}:{port}", flush=True)
    try:
        server.serve_forever()
    finally:
        stop.set()


if __name__ == "__main__":
    sys.exit(main())
