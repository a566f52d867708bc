#!/usr/bin/python3
"""A real PNG image made with the standard library (zlib), for the screenshot
stand-in: a colour gradient of the given size, 8-bit RGB, no interlacing.

  png.py OUT [WIDTH HEIGHT]
"""
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def make_png(width=390, height=844):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter type None
        for x in range(width):
            rows += bytes(((x * 255) // max(width - 1, 1), (y * 255) // max(height - 1, 1), (x ^ y) & 0xFF))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 6))
            + chunk(b"IEND", b""))


def main():
    width, height = (int(sys.argv[2]), int(sys.argv[3])) if len(sys.argv) > 3 else (390, 844)
    with open(sys.argv[1], "wb") as f:
        f.write(make_png(width, height))


if __name__ == "__main__":
    main()
