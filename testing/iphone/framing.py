"""Wire framings the stand-in speaks.

usbmuxd packets: a 16-byte header of four little-endian 32-bit words (length of the
whole packet, version, message type, tag), then one property list.

Device service messages (lockdown and the services it starts): a 4-byte big-endian
length, then one property list.
"""
import plistlib
import struct

USBMUX_HEADER = struct.Struct("<IIII")
USBMUX_PLIST_MESSAGE = 8
# Largest packet or message the stand-in accepts; anything bigger ends the connection.
MAX_MESSAGE = 16 * 1024 * 1024


class FrameError(Exception):
    pass


async def read_usbmux_packet(reader):
    """Returns (version, message type, tag, body bytes), or None at a clean end."""
    try:
        header = await reader.readexactly(USBMUX_HEADER.size)
    except EOFError:
        return None
    except Exception as e:  # IncompleteReadError at a clean end between packets
        if getattr(e, "partial", None) == b"":
            return None
        raise
    length, version, msg_type, tag = USBMUX_HEADER.unpack(header)
    if length < USBMUX_HEADER.size or length > MAX_MESSAGE:
        raise FrameError("bad usbmuxd packet length %d" % length)
    body = await reader.readexactly(length - USBMUX_HEADER.size)
    return version, msg_type, tag, body


def usbmux_packet(value, tag, fmt=plistlib.FMT_XML, version=1, msg_type=USBMUX_PLIST_MESSAGE):
    body = plistlib.dumps(value, fmt=fmt, sort_keys=False)
    return USBMUX_HEADER.pack(USBMUX_HEADER.size + len(body), version, msg_type, tag) + body


async def read_plist_message(reader):
    """One length-prefixed property list, or None at a clean end."""
    try:
        header = await reader.readexactly(4)
    except Exception as e:
        if getattr(e, "partial", None) == b"":
            return None
        raise
    (length,) = struct.unpack(">I", header)
    if length > MAX_MESSAGE:
        raise FrameError("message of %d bytes is too large" % length)
    body = await reader.readexactly(length)
    return plistlib.loads(body)


def plist_message(value, fmt=plistlib.FMT_XML):
    body = plistlib.dumps(value, fmt=fmt, sort_keys=False)
    return struct.pack(">I", len(body)) + body
