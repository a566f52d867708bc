#!/usr/bin/python3
"""Stand-in iPhone for tests: a usbmuxd daemon with iPhones behind it.

  iphone.py --socket PATH [--tcp] [--config FILE] [--log FILE]

Listens on the Unix socket PATH (and on 127.0.0.1 with --tcp), then prints one line
"READY <path>" (with " 127.0.0.1:<port>" appended under --tcp) on standard output.
Every request is logged to FILE as one JSON object per line. It stops cleanly on
SIGTERM or SIGINT, and when its parent process goes away.

The config file is JSON:
  {"devices": [{"udid": ..., "device_id": 1, "connection_type": "USB",
                "network_address": "192.168.1.7", "network_address_hex": "...",
                "pair_record": "path/to/record.plist", "values": {...},
                "ports": {"7777": "echo", "8787": "relay"},
                "relays": {"8787": "127.0.0.1:40000"}, "lockdown": "refuse" | "silent",
                "lockdown_answers": 0, "paired": true}],
   "faults": {"reply_format": "binary", "reply_delay_ms": 0, "connect_number": 3,
              "drop_on": ["ListDevices"], "device_list": [...raw entries...],
              "reply_header": {"tag": 9, "version": 0, "message_type": 8}}}
Without a config there is one USB device. Python standard library only.
"""
import argparse
import asyncio
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from device import Device  # noqa: E402
import lockdown  # noqa: E402,F401  (registers lockdown and its services)
import core_device_proxy  # noqa: E402,F401  (registers the tunnel service)
import afc, amfi, installation_proxy, screenshotr  # noqa: E401,E402,F401  (the classic services)
import image_mounter  # noqa: E402,F401  (registers the image mounter)
import relay  # noqa: E402,F401  (device ports relayed to local addresses)
from eventlog import EventLog  # noqa: E402
from usbmux import UsbmuxDaemon  # noqa: E402


async def watch_parent(stop, parent):
    while not stop.is_set():
        if os.getppid() != parent:
            stop.set()
            return
        await asyncio.sleep(0.5)


async def run(args):
    config = {}
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            config = json.load(f)
    specs = config.get("devices", [{}])
    devices = [Device(spec, i) for i, spec in enumerate(specs)]
    log = EventLog(args.log)
    daemon = UsbmuxDaemon(devices, log, config.get("faults", {}))

    if os.path.exists(args.socket):
        os.unlink(args.socket)
    servers = [await asyncio.start_unix_server(daemon.handle, path=args.socket)]
    ready = "READY " + args.socket
    if args.tcp:
        tcp = await asyncio.start_server(daemon.handle, host="127.0.0.1", port=0)
        servers.append(tcp)
        ready += " 127.0.0.1:%d" % tcp.sockets[0].getsockname()[1]
    log.event("ready", socket=args.socket, devices=[d.udid for d in devices])

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    watcher = asyncio.create_task(watch_parent(stop, os.getppid())) if args.watch_parent else None
    print(ready, flush=True)

    await stop.wait()
    for s in servers:
        s.close()
    for t in list(daemon.tasks):
        t.cancel()
    await asyncio.gather(*daemon.tasks, return_exceptions=True)
    for s in servers:
        await s.wait_closed()
    if watcher:
        watcher.cancel()
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    log.event("stopped")
    log.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--socket", required=True)
    p.add_argument("--tcp", action="store_true")
    p.add_argument("--config")
    p.add_argument("--log")
    p.add_argument("--no-watch-parent", dest="watch_parent", action="store_false")
    asyncio.run(run(p.parse_args()))


if __name__ == "__main__":
    main()
