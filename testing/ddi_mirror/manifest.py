#!/usr/bin/python3
"""Writes a property list with Python's plistlib, for the developer-image tests.

  manifest.py OUT xml|bin JSON

JSON is the value; an object {"$data": "<hex>"} becomes data. Integers keep their
sign and size (plistlib writes what the binary and XML forms allow).
"""
import json
import plistlib
import sys


def convert(v):
    if isinstance(v, dict):
        if set(v) == {"$data"}:
            return bytes.fromhex(v["$data"])
        return {k: convert(x) for k, x in v.items()}
    if isinstance(v, list):
        return [convert(x) for x in v]
    return v


def main():
    out, fmt, text = sys.argv[1], sys.argv[2], sys.argv[3]
    value = convert(json.loads(text))
    with open(out, "wb") as f:
        plistlib.dump(value, f, fmt=plistlib.FMT_XML if fmt == "xml" else plistlib.FMT_BINARY, sort_keys=False)


if __name__ == "__main__":
    main()
