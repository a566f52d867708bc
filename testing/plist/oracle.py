#!/usr/bin/python3
"""Property-list oracle for the codec tests, on Python's own plistlib.

  oracle.py canon FILE              print the canonical text of the list in FILE
  oracle.py convert IN OUT xml|bin  read IN and write it again with plistlib
  oracle.py make-frames OUT         write the framed message sequence below to OUT
  oracle.py read-frames IN          print the canonical text of each framed message

The canonical text is typed and exact, so two codecs agree when their texts match:
  true / false, i:<decimal>, r:<16 hex digits of the IEEE double>,
  s:<hex of the UTF-8 bytes>, d:<length>:<sha256 hex>, t:<whole seconds since 2001>,
  u:<uid>, [a,b], {<key hex>=v,...} with keys in document order.
"""
import datetime
import hashlib
import plistlib
import struct
import sys

EPOCH = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc)


def canon(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return "i:%d" % v
    if isinstance(v, float):
        return "r:" + struct.pack(">d", v).hex()
    if isinstance(v, str):
        return "s:" + v.encode("utf-8", "surrogatepass").hex()
    if isinstance(v, (bytes, bytearray)):
        return "d:%d:%s" % (len(v), hashlib.sha256(v).hexdigest())
    if isinstance(v, datetime.datetime):
        if v.tzinfo is None:
            v = v.replace(tzinfo=datetime.timezone.utc)
        delta = v - EPOCH
        return "t:%d" % (delta.days * 86400 + delta.seconds)
    if isinstance(v, plistlib.UID):
        return "u:%d" % v.data
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ",".join(k.encode("utf-8").hex() + "=" + canon(x) for k, x in v.items()) + "}"
    raise TypeError(type(v))


def frame(body):
    return struct.pack(">I", len(body)) + body


# Messages as a device would send them: 4-byte big-endian length, then the list.
FRAMES = [
    frame(plistlib.dumps({"Request": "QueryType", "Type": "com.apple.mobile.lockdown"}, sort_keys=False)),
    frame(plistlib.dumps({"b": 2, "a": 1, "data": b"\x00\x01"}, fmt=plistlib.FMT_BINARY, sort_keys=False)),
    frame(b""),
    frame(plistlib.dumps({"Error": "InvalidHostID"})),
    frame(plistlib.dumps({"Error": 5, "ErrorString": "PasswordProtected"}, fmt=plistlib.FMT_BINARY)),
    frame(plistlib.dumps({"Error": "Weird", "ErrorDescription": "some text"})),
    frame(plistlib.dumps(["Error", "InvalidHostID"])),
    frame(plistlib.dumps({"Error": True})),
    frame(plistlib.dumps({"after": True, "n": -1, "big": (1 << 64) - 1}, fmt=plistlib.FMT_BINARY, sort_keys=False)),
]


def main():
    if sys.argv[1] == "canon":
        with open(sys.argv[2], "rb") as f:
            value = plistlib.load(f, aware_datetime=True) if sys.version_info >= (3, 13) else plistlib.load(f)
        sys.stdout.write(canon(value))
    elif sys.argv[1] == "convert":
        with open(sys.argv[2], "rb") as f:
            value = plistlib.load(f)
        fmt = plistlib.FMT_XML if sys.argv[4] == "xml" else plistlib.FMT_BINARY
        with open(sys.argv[3], "wb") as f:
            plistlib.dump(value, f, fmt=fmt, sort_keys=False)
    elif sys.argv[1] == "make-frames":
        with open(sys.argv[2], "wb") as f:
            f.write(b"".join(FRAMES))
    elif sys.argv[1] == "read-frames":
        with open(sys.argv[2], "rb") as f:
            data = f.read()
        pos = 0
        while pos < len(data):
            (n,) = struct.unpack(">I", data[pos:pos + 4])
            body = data[pos + 4:pos + 4 + n]
            if len(body) != n:
                sys.exit("truncated frame")
            sys.stdout.write(canon(plistlib.loads(body)) + "\n")
            pos += 4 + n
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
