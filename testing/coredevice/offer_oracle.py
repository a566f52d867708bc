#!/usr/bin/python3
"""Reads a display negotiation offer with Python's own plistlib and zlib.

  offer_oracle.py OFFER BLOB_OUT

Prints one line per offer key, in document order, as "key<TAB>kind<TAB>value":
strings as they are, integers in decimal, data as hex. The media blob is
decompressed with zlib (which checks the header and the Adler-32 trailer); its
bytes go to BLOB_OUT for `protoc --decode_raw`, and a last line
"zlib<TAB>header<TAB><first two bytes in hex>" shows the stream header.
"""
import plistlib
import sys
import zlib


def main():
    raw = open(sys.argv[1], "rb").read()
    if not raw.startswith(b"bplist00"):
        print("not a binary property list")
        return 1
    offer = plistlib.loads(raw, fmt=plistlib.FMT_BINARY)
    for key, value in offer.items():
        if isinstance(value, bool):
            print("%s\tbool\t%s" % (key, value))
        elif isinstance(value, int):
            print("%s\tint\t%d" % (key, value))
        elif isinstance(value, str):
            print("%s\tstring\t%s" % (key, value))
        elif isinstance(value, bytes):
            if key == "avcMediaStreamNegotiatorMediaBlob":
                blob = zlib.decompress(value)
                open(sys.argv[2], "wb").write(blob)
                print("%s\tdata\t%s" % (key, blob.hex()))
                print("zlib\theader\t%s" % value[:2].hex())
                continue
            print("%s\tdata\t%s" % (key, value.hex()))
        else:
            print("%s\t%s\t%r" % (key, type(value).__name__, value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
