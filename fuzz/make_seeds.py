#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are small well-formed examples of each format, the same shapes the unit
tests use. Run it again after adding a target; files it writes are committed, and
what a campaign (scripts/fuzz) adds lives beside them.
"""
import os
import plistlib
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


SAMPLE = {
    "Name": "iPhone",
    "Version": 17,
    "Negative": -1,
    "Big": 2**64 - 1,
    "Ratio": 0.5,
    "On": True,
    "Blob": b"\x00\x01\x02\xff",
    "List": ["a", 1, False, {"nested": [1.5, "x"]}],
}


def archive(root_objects):
    return plistlib.dumps(root_objects, fmt=plistlib.FMT_BINARY)


def keyed_archive_dict():
    return archive({
        "$archiver": "NSKeyedArchiver",
        "$version": 100000,
        "$top": {"root": plistlib.UID(1)},
        "$objects": [
            "$null",
            {"NS.keys": [plistlib.UID(2)], "NS.objects": [plistlib.UID(3)], "$class": plistlib.UID(4)},
            "key",
            42,
            {"$classname": "NSDictionary", "$classes": ["NSDictionary", "NSObject"]},
        ],
    })


def keyed_archive_string(text):
    return archive({
        "$archiver": "NSKeyedArchiver",
        "$version": 100000,
        "$top": {"root": plistlib.UID(1)},
        "$objects": ["$null", text],
    })


def keyed_archive_array():
    return archive({
        "$archiver": "NSKeyedArchiver",
        "$version": 100000,
        "$top": {"root": plistlib.UID(1)},
        "$objects": [
            "$null",
            {"NS.objects": [plistlib.UID(2), plistlib.UID(3)], "$class": plistlib.UID(4)},
            "first",
            3.25,
            {"$classname": "NSArray", "$classes": ["NSArray", "NSObject"]},
        ],
    })


def plist_seeds():
    put("plist", "binary_dict", plistlib.dumps(SAMPLE, fmt=plistlib.FMT_BINARY))
    put("plist", "xml_dict", plistlib.dumps(SAMPLE, fmt=plistlib.FMT_XML))
    put("plist", "binary_array", plistlib.dumps([1, "two", b"3", [True]], fmt=plistlib.FMT_BINARY))
    put("plist", "xml_date", plistlib.dumps({"When": __import__("datetime").datetime(2024, 5, 1, 12, 0, 0)},
                                            fmt=plistlib.FMT_XML))
    put("plist", "binary_uid", plistlib.dumps({"ref": plistlib.UID(7)}, fmt=plistlib.FMT_BINARY))
    put("plist", "text_dict", '{ Name = "iPhone"; Count = 3; Data = <0fa1 22>; List = ( a, "b c", { x = y; } ); }')
    put("plist", "text_array", '( "one", two, <00ff>, { } )')
    put("keyed_archive", "dictionary", keyed_archive_dict())
    put("keyed_archive", "string", keyed_archive_string("runningProcesses"))
    put("keyed_archive", "array", keyed_archive_array())


def xpc_body(obj_bytes):
    return struct.pack("<II", 0x42133742, 5) + obj_bytes


def xpc_string(s):
    raw = s.encode() + b"\x00"
    pad = (-len(raw)) % 4
    return struct.pack("<II", 0x9000, len(raw)) + raw + b"\x00" * pad


def xpc_key(s):
    raw = s.encode() + b"\x00"
    return raw + b"\x00" * ((-len(raw)) % 4)


def xpc_dict(items):
    body = b""
    for key, value in items:
        body += xpc_key(key) + value
    return struct.pack("<III", 0xF000, len(body) + 4, len(items)) + body


def xpc_array(values):
    body = b"".join(values)
    return struct.pack("<III", 0xE000, len(body) + 4, len(values)) + body


def xpc_wrapper(flags, body, msg_id):
    return struct.pack("<IIQQ", 0x29B00B92, flags, len(body), msg_id) + body


def xpc_seeds():
    u64 = struct.pack("<IQ", 0x4000, 2**64 - 1)
    i64 = struct.pack("<Iq", 0x3000, -5)
    true = struct.pack("<II", 0x2000, 1)
    null = struct.pack("<I", 0x1000)
    double = struct.pack("<Id", 0x5000, 1.5)
    date = struct.pack("<Iq", 0x7000, 1_000_000_000)
    data = struct.pack("<I I", 0x8000, 5) + b"\x01\x02\x03\x04\x05\x00\x00\x00"
    uuid = struct.pack("<I", 0xA000) + bytes(range(16))
    request = xpc_dict([
        ("MessageType", xpc_string("Request")),
        ("Payload", xpc_dict([("Count", u64), ("Delta", i64), ("Flag", true), ("None", null)])),
        ("List", xpc_array([double, date, data, uuid])),
    ])
    put("xpc", "request", xpc_wrapper(0x101, xpc_body(request), 1))
    put("xpc", "reply", xpc_wrapper(0x20001, xpc_body(xpc_dict([("Ok", true)])), 2))
    put("xpc", "empty", xpc_wrapper(0x1, b"", 0))
    put("xpc", "handshake", xpc_wrapper(0x400001, xpc_body(xpc_dict([])), 0))


def dtx_message(identifier, conv, channel, expects, aux, data, msg_type=2):
    payload = struct.pack("<BBBBIII", msg_type, 0, 0, 0, len(aux), len(aux) + len(data), 0)
    body = payload + aux + data
    header = struct.pack("<IIHHIIIiI", 0x1F3D5B79, 32, 0, 1, len(body), identifier, conv, channel, expects)
    return header + body


def dtx_aux(values):
    items = b""
    for v in values:
        items += struct.pack("<I", 10) + v
    return struct.pack("<IIII", 0x1F0, 0, len(items), 0) + items


def dtx_seeds():
    arg_archive = keyed_archive_string("com.apple.instruments.server.services.deviceinfo")
    aux = dtx_aux([
        struct.pack("<II", 2, len(arg_archive)) + arg_archive,
        struct.pack("<II", 3, 7),
        struct.pack("<Iq", 6, -2),
        struct.pack("<Id", 9, 2.5),
        struct.pack("<II", 1, 5) + b"hello",
    ])
    selector = keyed_archive_string("_requestChannelWithCode:identifier:")
    put("dtx", "request", dtx_message(1, 0, 0, 1, aux, selector))
    put("dtx", "reply", dtx_message(1, 1, 3, 0, b"", keyed_archive_dict(), msg_type=3))
    put("dtx", "ack", dtx_message(5, 1, -1, 0, b"", b"", msg_type=0))
    put("dtx", "array_reply", dtx_message(9, 2, 4, 0, b"", keyed_archive_array(), msg_type=3))


def h2_frame(ftype, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def http2_seeds():
    settings = h2_frame(4, 0, 0, struct.pack(">HI", 3, 100) + struct.pack(">HI", 4, 1048576))
    ack = h2_frame(4, 1, 0, b"")
    window = h2_frame(8, 0, 0, struct.pack(">I", 983041))
    headers = h2_frame(1, 4, 1, b"")
    data1 = h2_frame(0, 0, 1, b"\x92\x0b\xb0\x29" + b"\x00" * 20)
    data3 = h2_frame(0, 1, 3, b"reply bytes")
    rst = h2_frame(3, 0, 3, struct.pack(">I", 8))
    goaway = h2_frame(7, 0, 0, struct.pack(">II", 0, 0))

    # The control byte before each chunk: low bits size it, the top bit takes a payload.
    def chunks(data, control=0x3F):
        out = b""
        step = (control & 0x3F) * 4 + 1
        for i in range(0, len(data), step):
            out += bytes([control]) + data[i:i + step]
        return out
    put("http2", "handshake", chunks(settings + ack + window))
    put("http2", "streams", chunks(settings + headers + data1 + data3 + window, 0xBF))
    put("http2", "small_chunks", chunks(settings + data1 + rst, 0x02))
    put("http2", "goaway", chunks(settings + goaway))


def main():
    plist_seeds()
    xpc_seeds()
    dtx_seeds()
    http2_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
