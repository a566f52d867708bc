#!/usr/bin/python3
"""Stand-in Instruments remote server (DTX) for tests, standard library only.

  dtx_peer.py serve [--log FILE] [--fragment N] [--address A] [--port P] [--png FILE]
                    [--screenshot MODE[,MODE...]] [--silent N] [--trickle-ms MS] [--trickle-parts N]
                    [--late-ms MS] [--refuse IDENT]...
                                                   listen on A (default 127.0.0.1) at P (default: any
                                                   free port), print "READY A:PORT"
  dtx_peer.py unarchive IN                         print the canonical text of the keyed archive in IN
  dtx_peer.py archive-sample OUT                   write a sample archive (shared object, NSError, NSMutableArray)

Wire format: each message is a 32-byte header (magic 0x1F3D5B79, header length 32,
fragment id u16, fragment count u16, length u32, identifier u32, conversation index
u32, channel i32, expects-reply u32), a 16-byte payload header (type u8, three flag
bytes, aux length u32, total length u32, flags u32), an aux block and a data object
(a keyed archive in a binary plist). Little-endian.

Served channels: the screenshot service answers "takeScreenshot" with a PNG; process
control answers a launch with a pid (bundle id "com.example.negative" gives -1,
"com.example.string" a string, "com.example.zero" 0, "com.example.empty" a reply
without data, "com.example.silent" no reply at all); location simulation acknowledges
set and stop, answers a latitude of 999 with an NSError object, a latitude of 998
only after --late-ms milliseconds (default 1000; the connection reads nothing
meanwhile) and a latitude of 997 never. --refuse IDENT answers the request for that
channel with data, which a client must refuse. Every handled call is written to
the log file as one JSON line, and so are "connection_open" and "connection_closed"
(with the connection's number, counted from 1) and "screenshot_mode".

Screenshot modes: the n-th "takeScreenshot" of the whole run gets the n-th mode of
--screenshot (the last one repeats; default "normal"):
  normal   the PNG (--png FILE, else a small made-up one) in one reply
  wedge    nothing at all; the connection stays open
  stall    the reply's first fragment, then nothing
  trickle  the reply in --trickle-parts fragments (default 8), one every
           --trickle-ms milliseconds (default 2000)
  error    a reply without data
  close    the connection is closed at once
--silent N: the first N connections never send their first message (the published
capabilities); they still read and log what the client sends.
"""
import asyncio
import json
import plistlib
import struct
import sys
import zlib

MAGIC = 0x1F3D5B79
SCREENSHOT = "com.apple.instruments.server.services.screenshot"
PROCESS = "com.apple.instruments.server.services.processcontrol"
LOCATION = "com.apple.instruments.server.services.LocationSimulation"


# ------------------------------------------------------------------ keyed archives

class ArchObj:
    """An instance of a class without a plain-value form (NSError...)."""

    def __init__(self, classname, fields):
        self.classname = classname
        self.fields = fields


def archive(value):
    objects = ["$null"]
    classes = {}
    strings = {}

    def cls(name):
        if name not in classes:
            objects.append({"$classname": name, "$classes": [name, "NSObject"]})
            classes[name] = len(objects) - 1
        return plistlib.UID(classes[name])

    def add(v):
        if isinstance(v, str) and v in strings:
            return strings[v]  # equal strings are stored once, as Foundation does
        if isinstance(v, str):
            objects.append(v)
            strings[v] = plistlib.UID(len(objects) - 1)
            return strings[v]
        if isinstance(v, (int, float, bool, bytes)):
            objects.append(v)
            return plistlib.UID(len(objects) - 1)
        at = len(objects)
        objects.append(None)
        if isinstance(v, list):
            obj = {"NS.objects": [add(x) for x in v], "$class": cls("NSArray")}
        elif isinstance(v, dict):
            keys = [add(k) for k in v.keys()]
            vals = [add(x) for x in v.values()]
            obj = {"NS.keys": keys, "NS.objects": vals, "$class": cls("NSDictionary")}
        elif isinstance(v, ArchObj):
            obj = {k: add(x) for k, x in v.fields.items()}
            obj["$class"] = cls(v.classname)
        else:
            raise TypeError(type(v))
        objects[at] = obj
        return plistlib.UID(at)

    root = add(value)
    return plistlib.dumps({"$version": 100000, "$archiver": "NSKeyedArchiver",
                           "$top": {"root": root}, "$objects": objects}, fmt=plistlib.FMT_BINARY)


def unarchive(data):
    top = plistlib.loads(data)
    if not isinstance(top, dict) or top.get("$archiver") != "NSKeyedArchiver":
        raise ValueError("not a keyed archive")
    objects = top["$objects"]
    if not isinstance(objects, list) or objects[0] != "$null":
        raise ValueError("bad object table")
    root = top["$top"]["root"]
    if not isinstance(root, plistlib.UID):
        raise ValueError("root is no UID")

    def obj(uid, depth=0):
        if depth > 100:
            raise ValueError("too deep")
        if uid.data == 0:
            return None
        o = objects[uid.data]
        if isinstance(o, dict) and "$class" in o:
            c = objects[o["$class"].data]
            name = c["$classname"]
            if c["$classes"][-1] != "NSObject" or name not in c["$classes"]:
                raise ValueError("bad class description")
            if name in ("NSArray", "NSMutableArray", "NSSet", "NSMutableSet"):
                return [obj(u, depth + 1) for u in o["NS.objects"]]
            if name in ("NSDictionary", "NSMutableDictionary"):
                return {obj(k, depth + 1): obj(v, depth + 1) for k, v in zip(o["NS.keys"], o["NS.objects"])}
            if name == "NSDate":
                return ("date", o["NS.time"])
            out = {"$classname": name}
            for k, v in o.items():
                if k != "$class":
                    out[k] = obj(v, depth + 1) if isinstance(v, plistlib.UID) else v
            return out
        if isinstance(o, (dict, list, plistlib.UID)):
            raise ValueError("plain container in object table")
        return o

    return obj(root)


def canon(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return "i:%d" % v
    if isinstance(v, float):
        return "r:%r" % v
    if isinstance(v, str):
        return "s:" + v
    if isinstance(v, bytes):
        return "d:" + v.hex()
    if isinstance(v, tuple):
        return "t:%r" % v[1]
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ",".join(k + "=" + canon(x) for k, x in v.items()) + "}"
    raise TypeError(type(v))


# ------------------------------------------------------------------ DTX

def aux_block(values):
    items = b""
    for kind, v in values:
        items += struct.pack("<I", 10)
        if kind == "u32":
            items += struct.pack("<II", 3, v)
        elif kind == "array":
            items += struct.pack("<II", 2, len(v)) + v
        elif kind == "string":
            b = v.encode()
            items += struct.pack("<II", 1, len(b)) + b
        elif kind == "i64":
            items += struct.pack("<Iq", 6, v)
    return struct.pack("<IIII", 0x1F0, 0, len(items), 0) + items


def parse_aux(block):
    values = []
    if len(block) < 16:
        raise ValueError("short aux")
    end = 16 + struct.unpack_from("<Q", block, 8)[0]
    pos = 16
    while pos < end:
        for want_key in (True, False):
            code = struct.unpack_from("<I", block, pos)[0]
            pos += 4
            t = code & 0xFF
            if t == 10:
                v = ("null", None)
            elif t == 1:
                n = struct.unpack_from("<I", block, pos)[0]
                v = ("string", block[pos + 4:pos + 4 + n].decode())
                pos += 4 + n
            elif t == 2:
                n = struct.unpack_from("<I", block, pos)[0]
                v = ("array", block[pos + 4:pos + 4 + n])
                pos += 4 + n
            elif t == 3:
                v = ("u32", struct.unpack_from("<I", block, pos)[0])
                pos += 4
            elif t == 6:
                v = ("i64", struct.unpack_from("<q", block, pos)[0])
                pos += 8
            elif t == 9:
                v = ("double", struct.unpack_from("<d", block, pos)[0])
                pos += 8
            else:
                raise ValueError("aux type %d" % code)
            if not want_key:
                values.append(v)
    return values


def png_image():
    width, height = 64, 48
    raw = b"".join(b"\x00" + b"".join(bytes([(x * 60) & 255, (y * 80) & 255, 128]) for x in range(width))
                   for y in range(height))

    def chunk(tag, body):
        return struct.pack(">I", len(body)) + tag + body + struct.pack(">I", zlib.crc32(tag + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Options:
    def __init__(self):
        self.log = None
        self.fragment = 0
        self.address = "127.0.0.1"
        self.port = 0
        self.png = None
        self.modes = ["normal"]
        self.silent = 0
        self.trickle_ms = 2000
        self.trickle_parts = 8
        self.late_ms = 1000
        self.refuse = set()
        # Counters of the whole run.
        self.connections = 0
        self.screenshots = 0

    def image(self):
        if self.png:
            with open(self.png, "rb") as f:
                return f.read()
        return png_image()

    def next_mode(self):
        mode = self.modes[min(self.screenshots, len(self.modes) - 1)]
        self.screenshots += 1
        return mode


class Connection:
    def __init__(self, reader, writer, options):
        self.reader = reader
        self.writer = writer
        self.options = options
        self.log = options.log
        self.fragment = options.fragment
        self.channels = {}
        self.next_id = 1000
        options.connections += 1
        self.number = options.connections

    def record(self, **entry):
        if self.log:
            with open(self.log, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def send(self, ident, conv, channel, msg_type, aux=b"", data=b"", expects=0):
        body = struct.pack("<BBBBIII", msg_type, 0, 0, 0, len(aux), len(aux) + len(data), 0) + aux + data
        if self.fragment and len(body) > self.fragment:
            parts = [body[i:i + self.fragment] for i in range(0, len(body), self.fragment)]
            count = len(parts) + 1
            out = struct.pack("<IIHHIIIiI", MAGIC, 32, 0, count, len(body), ident, conv, channel, expects)
            for i, p in enumerate(parts):
                out += struct.pack("<IIHHIIIiI", MAGIC, 32, i + 1, count, len(p), ident, conv, channel, expects) + p
        else:
            out = struct.pack("<IIHHIIIiI", MAGIC, 32, 0, 1, len(body), ident, conv, channel, expects) + body
        self.writer.write(out)

    def reply(self, hdr, value=None, raw=None):
        data = raw if raw is not None else (archive(value) if value is not None else b"")
        self.send(hdr["ident"], hdr["conv"] + 1, hdr["channel"], 3 if data else 0, data=data)

    def reply_frames(self, hdr, value, parts):
        """The reply as a first header and `parts` fragments, for sending apart."""
        data = archive(value)
        body = struct.pack("<BBBBIII", 3, 0, 0, 0, 0, len(data), 0) + data
        size = -(-len(body) // parts)
        pieces = [body[i:i + size] for i in range(0, len(body), size)]
        count = len(pieces) + 1
        ident, conv, channel = hdr["ident"], hdr["conv"] + 1, hdr["channel"]
        frames = [struct.pack("<IIHHIIIiI", MAGIC, 32, 0, count, len(body), ident, conv, channel, 0)]
        for i, p in enumerate(pieces):
            frames.append(struct.pack("<IIHHIIIiI", MAGIC, 32, i + 1, count, len(p), ident, conv, channel, 0) + p)
        return frames

    async def screenshot(self, m):
        mode = self.options.next_mode()
        self.record(event="screenshot_mode", conn=self.number, mode=mode)
        if mode == "normal":
            self.reply(m, value=self.options.image())
        elif mode == "error":
            self.reply(m)
        elif mode == "close":
            self.writer.close()
            raise ConnectionError("closed mid-capture")
        elif mode == "stall":
            frames = self.reply_frames(m, self.options.image(), 4)
            self.writer.write(frames[0] + frames[1])
        elif mode == "trickle":
            frames = self.reply_frames(m, self.options.image(), self.options.trickle_parts)
            self.writer.write(frames[0])
            for f in frames[1:]:
                await asyncio.sleep(self.options.trickle_ms / 1000)
                self.writer.write(f)
                await self.writer.drain()
        # "wedge": nothing at all

    async def read_message(self):
        body = b""
        while True:
            h = await self.reader.readexactly(32)
            magic, hlen, frag, count, length, ident, conv, channel, expects = struct.unpack("<IIHHIIIiI", h)
            if magic != MAGIC:
                raise ValueError("bad magic")
            if count >= 2 and frag == 0:
                continue
            body += await self.reader.readexactly(length)
            if frag == max(count, 1) - 1:
                break
        msg_type, _, _, _, aux_len, total, _ = struct.unpack_from("<BBBBIII", body, 0)
        aux = parse_aux(body[16:16 + aux_len]) if aux_len else None
        data = body[16 + aux_len:16 + total]
        return {"ident": ident, "conv": conv, "channel": channel, "expects": expects, "type": msg_type,
                "aux": aux, "data": unarchive(data) if data else None}

    async def run(self):
        self.record(event="connection_open", conn=self.number)
        if self.number > self.options.silent:
            caps = {SCREENSHOT: 1, PROCESS: 1, LOCATION: 1, "com.apple.private.DTXBlockCompression": 2}
            self.send(self.next_id, 0, 0, 2, aux=aux_block([("array", archive(caps))]),
                      data=archive("_notifyOfPublishedCapabilities:"))
        try:
            await self.writer.drain()
            while True:
                m = await self.read_message()
                await self.handle(m)
                await self.writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            pass
        finally:
            self.writer.close()
            self.record(event="connection_closed", conn=self.number)

    async def handle(self, m):
        sel = m["data"]
        args = [unarchive(v) if k == "array" else v for k, v in (m["aux"] or [])]
        service = self.channels.get(m["channel"], "ctrl" if m["channel"] == 0 else None)
        self.record(channel=m["channel"], service=service, selector=sel, ident=m["ident"], conv=m["conv"],
                    expects=m["expects"], args=canon(args))
        if m["channel"] == 0 and sel == "_requestChannelWithCode:identifier:":
            self.channels[args[0]] = args[1]
            if args[1] in self.options.refuse:
                self.reply(m, value="refused")
            elif m["expects"]:
                self.reply(m)
        elif service == SCREENSHOT and sel == "takeScreenshot":
            await self.screenshot(m)
        elif service == PROCESS and sel.startswith("launchSuspendedProcessWithDevicePath:"):
            bundle = args[1]
            if bundle == "com.example.empty":
                self.reply(m)
            elif bundle != "com.example.silent":
                pid = {"com.example.negative": -1, "com.example.string": "oops", "com.example.zero": 0}.get(bundle, 4242)
                self.reply(m, raw=archive(pid))
        elif service == LOCATION and sel == "simulateLocationWithLatitude:longitude:":
            if args[0] == 999.0:
                err = ArchObj("NSError", {"NSDomain": "DTXLocation", "NSCode": 3})
                self.reply(m, value=err)
            elif args[0] == 997.0:
                pass
            elif args[0] == 998.0:
                await asyncio.sleep(self.options.late_ms / 1000)
                self.reply(m)
                await self.writer.drain()
                self.record(event="late_reply_sent", conn=self.number)
            else:
                self.reply(m)
        elif service == LOCATION and sel == "stopLocationSimulation":
            self.reply(m)
        elif m["expects"]:
            self.reply(m)


async def serve(options):
    async def on_client(reader, writer):
        await Connection(reader, writer, options).run()

    server = await asyncio.start_server(on_client, options.address, options.port)
    port = server.sockets[0].getsockname()[1]
    print("READY %s:%d" % (options.address, port), flush=True)
    async with server:
        await server.serve_forever()


def main(argv):
    if argv[1] == "serve":
        options = Options()
        i = 2
        while i < len(argv):
            flag, value = argv[i], argv[i + 1]
            if flag == "--log":
                options.log = value
            elif flag == "--fragment":
                options.fragment = int(value)
            elif flag == "--address":
                options.address = value
            elif flag == "--port":
                options.port = int(value)
            elif flag == "--png":
                options.png = value
            elif flag == "--screenshot":
                options.modes = value.split(",")
            elif flag == "--silent":
                options.silent = int(value)
            elif flag == "--trickle-ms":
                options.trickle_ms = int(value)
            elif flag == "--trickle-parts":
                options.trickle_parts = int(value)
            elif flag == "--late-ms":
                options.late_ms = int(value)
            elif flag == "--refuse":
                options.refuse.add(value)
            else:
                raise SystemExit("unknown option " + flag)
            i += 2
        asyncio.run(serve(options))
    elif argv[1] == "unarchive":
        with open(argv[2], "rb") as f:
            print(canon(unarchive(f.read())))
    elif argv[1] == "archive-sample":
        shared = "shared"
        value = {"list": [shared, shared, 7, 2.5, True, b"\x01\x02"],
                 "error": ArchObj("NSError", {"NSDomain": "D", "NSCode": 4}),
                 "nested": {"a": []}}
        with open(argv[2], "wb") as f:
            f.write(archive(value))
    elif argv[1] == "png":
        sys.stdout.buffer.write(png_image())
    else:
        raise SystemExit("unknown command")


if __name__ == "__main__":
    main(sys.argv)
