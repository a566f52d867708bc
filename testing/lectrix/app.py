#!/usr/bin/python3
"""Stand-in for the Lectrix keyboard app's WebSocket server, on python3-websockets.

  app.py --log FILE [--script JSON]

Listens on 127.0.0.1 (a free port), prints "READY 127.0.0.1:<port>", and serves
"/ws" only (any other path is refused with 404). The websockets library itself
refuses unmasked client frames and malformed frames. Every event is one JSON line
in FILE:
  {"event": "open"}, {"event": "message", "raw": <text>, "canonical": <text>},
  {"event": "pong"}, {"event": "closed"}
where "canonical" is json.dumps(json.loads(raw), separators=(",", ":"),
ensure_ascii=False): a client writing compact JSON sends exactly that.

The script (JSON) says how the app behaves:
  on_open:  "silent" | "context" | "deny" | "other"   sent right after the upgrade
  on_hello: "silent" | "context" | "deny"             answer to a hello
  on_input: "none" | "context" | "deny" | "close" | "ping_then_context"
  before:   the "before" text of context messages
Stops on SIGTERM, or when its parent goes away.
"""
import argparse
import asyncio
import json
import os
import signal
import sys

import websockets
import websockets.server


def canonical(raw):
    try:
        return json.dumps(json.loads(raw), separators=(",", ":"), ensure_ascii=False)
    except ValueError:
        return None


class App:
    def __init__(self, log_path, script):
        self.log = open(log_path, "a", encoding="utf-8")
        self.script = script

    def event(self, **fields):
        self.log.write(json.dumps(fields, ensure_ascii=False) + "\n")
        self.log.flush()

    async def reply(self, ws, kind):
        if kind == "context":
            await ws.send(json.dumps({"t": "context", "before": self.script.get("before", "")}))
        elif kind == "deny":
            await ws.send(json.dumps({"t": "deny"}))
        elif kind == "other":
            await ws.send(json.dumps({"t": "status", "ok": True}))
        elif kind == "close":
            await ws.close()
        elif kind == "ping_then_context":
            waiter = await ws.ping(b"are you there")
            await waiter
            self.event(event="pong")
            await self.reply(ws, "context")

    async def serve(self, ws, path):
        self.event(event="open", path=path)
        try:
            await self.reply(ws, self.script.get("on_open", "silent"))
            async for raw in ws:
                text = raw if isinstance(raw, str) else raw.decode("utf-8", "replace")
                self.event(event="message", raw=text, canonical=canonical(text))
                try:
                    kind = json.loads(text).get("t")
                except (ValueError, AttributeError):
                    kind = None
                if kind == "hello":
                    await self.reply(ws, self.script.get("on_hello", "context"))
                elif kind == "input":
                    await self.reply(ws, self.script.get("on_input", "none"))
        except websockets.ConnectionClosed:
            pass
        self.event(event="closed", code=ws.close_code)


async def refuse_other_paths(path, headers):
    if path != "/ws":
        return (404, [], b"not here\n")
    return None


async def watch_parent(stop, parent):
    while not stop.done():
        if os.getppid() != parent:
            stop.set_result(None)
            return
        await asyncio.sleep(0.5)


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--script", default="{}")
    args = p.parse_args()
    app = App(args.log, json.loads(args.script))
    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    async with websockets.server.serve(app.serve, "127.0.0.1", 0, process_request=refuse_other_paths,
                                       ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print("READY 127.0.0.1:%d" % port, flush=True)
        watcher = asyncio.create_task(watch_parent(stop, os.getppid()))
        await stop
        watcher.cancel()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
