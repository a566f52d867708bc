#!/usr/bin/python3
"""A stand-in for usbmuxd with one or more iPhones behind it, for tests.

Written from the protocol description only, with Python's own plistlib and ssl,
so its codec and TLS are independent of the client under test.

  iphone.py --dir DIR --pki PKI [--socket PATH] [--tcp] [--config FILE]

Listens on a Unix socket (DIR/usbmuxd unless --socket is given; with --tcp also on
127.0.0.1), prints "READY <socket>" (and " 127.0.0.1:<port>" with --tcp), and
appends one JSON line per request to DIR/requests.jsonl. Data values are logged as
{"bytes": N}, never their contents.

Behind usbmuxd: a device port table per device. Port 62078 is lockdown (plain,
then TLS on the same socket after StartSession); StartService hands out ports for
the services registered by name below. Fault knobs come from the JSON config.
"""

import argparse
import asyncio
import json
import os
import plistlib
import ssl
import struct
import sys

LOCKDOWN_PORT = 62078

DEFAULT_CONFIG = {
    # Entries of the ListDevices reply; "NetworkAddress" is given in hex.
    "devices": [{"DeviceID": 7, "SerialNumber": "00008101-000A1B2C3D4E5F60", "ConnectionType": "USB"}],
    # Pair record: "ok", "missing" (no PairRecordData), "string" (data as string), "garbage".
    "pair_record": "ok",
    "record_device_cert": "device.pem",
    "record_host_cert": "host.pem",
    "record_host_key": "host.key",
    "record_root_cert": "root.pem",
    # Connect: a fixed "Number" for every Connect, or a string to send it as text.
    "connect_number": None,
    # usbmuxd replies: binary plists, another tag/version in the header, bad lengths.
    "binary_replies": False,
    "reply_tag": None,
    "reply_version": None,
    "muxer_fault": None,  # "short_length" | "huge_length"
    # Lockdown.
    "server_cert": "device.pem",
    "server_key": "device.key",
    "server_ca": "root.pem",
    "values": {
        "ProductVersion": "17.2.1",
        "DeviceName": "Stand-in iPhone",
        "ProductType": "iPhone14,2",
        "ModelNumber": "MLPF3",
        "UniqueDeviceID": "00008101-000A1B2C3D4E5F60",
    },
    "session_only": ["UniqueDeviceID"],
    "value_errors": {},
    "session_reply": None,  # replaces the StartSession reply when given
    "start_service_error": None,
    "port_value": None,  # replaces "Port" in StartService replies
    "omit_service_ssl": False,
    # Services by name: whether the device asks for TLS on their connection.
    "services": {
        "com.velmora.echo": {"ssl": False},
        "com.velmora.echo.tls": {"ssl": True},
        "com.velmora.closing": {"ssl": False, "close": True},
    },
}


def loggable(v):
    if isinstance(v, (bytes, bytearray)):
        return {"bytes": len(v)}
    if isinstance(v, dict):
        return {k: loggable(x) for k, x in v.items()}
    if isinstance(v, list):
        return [loggable(x) for x in v]
    if isinstance(v, (str, int, float, bool)) or v is None:
        return v
    return str(v)


class Phone:
    def __init__(self, args, config):
        self.dir = args.dir
        self.pki = args.pki
        self.cfg = config
        self.log_path = os.path.join(args.dir, "requests.jsonl")
        self.next_conn = 0
        self.next_port = 49152
        # device port -> service name
        self.ports = {}

    def log(self, conn, layer, request, **extra):
        line = {"conn": conn, "layer": layer, "request": loggable(request)}
        line.update(extra)
        with open(self.log_path, "a") as f:
            f.write(json.dumps(line) + "\n")

    def pki_bytes(self, name):
        with open(os.path.join(self.pki, name), "rb") as f:
            return f.read()

    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(os.path.join(self.pki, self.cfg["server_cert"]), os.path.join(self.pki, self.cfg["server_key"]))
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(os.path.join(self.pki, self.cfg["server_ca"]))
        return ctx

    def pair_record(self):
        udid = self.cfg["devices"][0]["SerialNumber"] if self.cfg["devices"] else "unknown"
        return {
            "DeviceCertificate": self.pki_bytes(self.cfg["record_device_cert"]),
            "HostPrivateKey": self.pki_bytes(self.cfg["record_host_key"]),
            "HostCertificate": self.pki_bytes(self.cfg["record_host_cert"]),
            "RootPrivateKey": self.pki_bytes("root.key"),
            "RootCertificate": self.pki_bytes(self.cfg["record_root_cert"]),
            "SystemBUID": "5E1F7A2C-0B5D-4C3A-9A11-STANDIN",
            "HostID": "3A0C9E2B-HOST-STANDIN",
            "EscrowBag": b"escrow-bag-secret-bytes",
            "WiFiMACAddress": "aa:bb:cc:dd:ee:ff",
            "UDID": udid,
        }

    # ------------------------------------------------------------------ usbmuxd

    async def read_mux(self, reader):
        header = await reader.readexactly(16)
        length, version, mtype, tag = struct.unpack("<IIII", header)
        body = await reader.readexactly(length - 16)
        return tag, plistlib.loads(body)

    async def write_mux(self, writer, tag, reply):
        fault = self.cfg["muxer_fault"]
        if fault == "short_length":
            writer.write(struct.pack("<IIII", 8, 1, 8, tag))
            await writer.drain()
            return
        if fault == "huge_length":
            writer.write(struct.pack("<IIII", 0xFFFFFFF0, 1, 8, tag))
            await writer.drain()
            return
        fmt = plistlib.FMT_BINARY if self.cfg["binary_replies"] else plistlib.FMT_XML
        body = plistlib.dumps(reply, fmt=fmt)
        rtag = tag if self.cfg["reply_tag"] is None else self.cfg["reply_tag"]
        rver = 1 if self.cfg["reply_version"] is None else self.cfg["reply_version"]
        writer.write(struct.pack("<IIII", len(body) + 16, rver, 8, rtag) + body)
        await writer.drain()

    def device_list(self):
        out = []
        for d in self.cfg["devices"]:
            props = {"ConnectionType": d["ConnectionType"], "SerialNumber": d["SerialNumber"]}
            if "NetworkAddress" in d:
                props["NetworkAddress"] = bytes.fromhex(d["NetworkAddress"])
            out.append({"DeviceID": d["DeviceID"], "MessageType": "Attached", "Properties": props})
        return out

    async def serve_mux(self, reader, writer):
        conn = self.next_conn
        self.next_conn += 1
        try:
            while True:
                try:
                    tag, req = await self.read_mux(reader)
                except (asyncio.IncompleteReadError, ConnectionError):
                    return
                mtype = req.get("MessageType")
                self.log(conn, "usbmuxd", req, tag=tag)
                if mtype == "ListDevices":
                    await self.write_mux(writer, tag, {"DeviceList": self.device_list()})
                elif mtype == "ReadPairRecord":
                    kind = self.cfg["pair_record"]
                    if kind == "missing":
                        reply = {"Number": 2}
                    elif kind == "string":
                        reply = {"PairRecordData": "not data"}
                    elif kind == "garbage":
                        reply = {"PairRecordData": b"this is no property list"}
                    else:
                        reply = {"PairRecordData": plistlib.dumps(self.pair_record())}
                    await self.write_mux(writer, tag, reply)
                elif mtype == "Connect":
                    dev = req.get("DeviceID")
                    wire = req.get("PortNumber", 0)
                    port = ((wire & 0xFF) << 8) | ((wire >> 8) & 0xFF)
                    number = self.cfg["connect_number"]
                    if number is None:
                        if not any(d["DeviceID"] == dev for d in self.cfg["devices"]):
                            number = 2
                        elif port != LOCKDOWN_PORT and port not in self.ports:
                            number = 3
                        else:
                            number = 0
                    await self.write_mux(writer, tag, {"MessageType": "Result", "Number": number})
                    if number != 0:
                        return
                    if port == LOCKDOWN_PORT:
                        await self.serve_lockdown(conn, reader, writer)
                    else:
                        await self.serve_service(conn, self.ports[port], reader, writer)
                    return
                else:
                    await self.write_mux(writer, tag, {"MessageType": "Result", "Number": 1})
        finally:
            writer.close()

    # ------------------------------------------------------------------ framed plists

    async def read_msg(self, reader):
        (n,) = struct.unpack(">I", await reader.readexactly(4))
        return plistlib.loads(await reader.readexactly(n))

    async def write_msg(self, writer, msg):
        body = plistlib.dumps(msg)
        writer.write(struct.pack(">I", len(body)) + body)
        await writer.drain()

    async def upgrade(self, conn, layer, writer):
        try:
            await writer.start_tls(self.server_context())
        except (ssl.SSLError, ConnectionError, OSError) as e:
            self.log(conn, layer, {"tls": "failed"}, error=type(e).__name__)
            return False
        peer = writer.get_extra_info("ssl_object")
        self.log(conn, layer, {"tls": "up"}, version=peer.version() if peer else None)
        return True

    # ------------------------------------------------------------------ lockdown

    async def serve_lockdown(self, conn, reader, writer):
        cfg = self.cfg
        in_session = False
        record = self.pair_record()
        while True:
            try:
                req = await self.read_msg(reader)
            except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
                return
            self.log(conn, "lockdown", req, session=in_session)
            kind = req.get("Request") if isinstance(req, dict) else None
            if kind == "GetValue":
                key = req.get("Key")
                reply = {"Request": "GetValue"}
                if key is not None:
                    reply["Key"] = key
                if key in cfg["value_errors"]:
                    reply["Error"] = cfg["value_errors"][key]
                elif key in cfg["session_only"] and not in_session:
                    reply["Error"] = "SessionInactive"
                elif key is None:
                    reply["Value"] = dict(cfg["values"])
                elif key in cfg["values"]:
                    reply["Value"] = cfg["values"][key]
                else:
                    reply["Error"] = "MissingValue"
                await self.write_msg(writer, reply)
            elif kind == "StartSession":
                if req.get("HostID") != record["HostID"]:
                    await self.write_msg(writer, {"Request": "StartSession", "Error": "InvalidHostID"})
                    continue
                reply = cfg["session_reply"]
                if reply is None:
                    reply = {"Request": "StartSession", "EnableSessionSSL": True, "SessionID": "SESSION-1"}
                await self.write_msg(writer, reply)
                if reply.get("EnableSessionSSL") is True:
                    if not await self.upgrade(conn, "lockdown", writer):
                        return
                    in_session = True
            elif kind == "StartService":
                name = req.get("Service")
                if cfg["start_service_error"]:
                    await self.write_msg(writer, {"Request": "StartService", "Error": cfg["start_service_error"]})
                    continue
                if not in_session:
                    await self.write_msg(writer, {"Request": "StartService", "Error": "SessionInactive"})
                    continue
                svc = cfg["services"].get(name)
                if svc is None:
                    await self.write_msg(writer, {"Request": "StartService", "Error": "InvalidService"})
                    continue
                port = self.next_port
                self.next_port += 1
                self.ports[port] = name
                reply = {"Request": "StartService", "Service": name, "Port": port}
                if cfg["port_value"] is not None:
                    reply["Port"] = cfg["port_value"]
                if not cfg["omit_service_ssl"]:
                    reply["EnableServiceSSL"] = bool(svc.get("ssl"))
                await self.write_msg(writer, reply)
            else:
                await self.write_msg(writer, {"Request": kind or "", "Error": "UnknownRequest"})

    # ------------------------------------------------------------------ services

    async def serve_service(self, conn, name, reader, writer):
        svc = self.cfg["services"][name]
        self.log(conn, name, {"connected": True})
        if svc.get("close"):
            return
        if svc.get("ssl") and not await self.upgrade(conn, name, writer):
            return
        # The echo service: every framed plist comes back as {"Echo": <it>}.
        while True:
            try:
                msg = await self.read_msg(reader)
            except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
                return
            self.log(conn, name, msg)
            await self.write_msg(writer, {"Echo": msg})


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--pki", required=True)
    ap.add_argument("--socket")
    ap.add_argument("--tcp", action="store_true")
    ap.add_argument("--config")
    args = ap.parse_args()
    config = dict(DEFAULT_CONFIG)
    if args.config:
        with open(args.config) as f:
            config.update(json.load(f))
    phone = Phone(args, config)
    path = args.socket or os.path.join(args.dir, "usbmuxd")
    if os.path.exists(path):
        os.unlink(path)
    unix = await asyncio.start_unix_server(phone.serve_mux, path=path)
    ready = "READY " + path
    if args.tcp:
        tcp = await asyncio.start_server(phone.serve_mux, host="127.0.0.1", port=0)
        ready += " 127.0.0.1:%d" % tcp.sockets[0].getsockname()[1]
    print(ready, flush=True)
    await unix.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
