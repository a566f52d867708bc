"""The screenshot service ("com.apple.mobile.screenshotr") of the stand-in, in the
DeviceLink message protocol: every message is one property-list array behind a
4-byte big-endian length, element 0 naming it.

  device: ["DLMessageVersionExchange", 300, 0]
  host:   ["DLMessageVersionExchange", "DLVersionsOk", <version>]
  device: ["DLMessageDeviceReady"]
  host:   ["DLMessageProcessMessage", {"MessageType": "ScreenShotRequest"}]
  device: ["DLMessageProcessMessage", {"MessageType": "ScreenShotReply", "ScreenShotData": <PNG>}]

The image is a real PNG: the file named by a knob, or one made by png.py.

Knobs, all in the config's "faults" (each optional):
  screenshot_png         file whose bytes are served as the screen
  screenshotr_format     "xml" or "binary" (default) for the device's messages
  screenshotr_version    the device's version message (a whole array)
  screenshotr_ready      the device's ready message (a whole array)
  screenshotr_reply      the reply message (a whole array; {"$data": ..} for data)
  screenshotr_reply_hex  raw bytes sent instead of the reply frame, then close
  screenshotr_silent     true: the request is read and never answered; the end of
                         the connection is logged ("screenshotr_closed")
  screenshotr_delay_ms   the reply waits this long after the request

Without "screenshot_png" each phone's screen is its own image (its size follows
from the UDID), so two phones give different bytes.
"""
import asyncio
import plistlib
import struct

import lockdown
from png import make_png
from services import service

NAME = "com.apple.mobile.screenshotr"
lockdown.LOCKDOWN_SERVICES.setdefault(NAME, {"ssl": True})

_default_pngs = {}


def default_png(udid):
    if udid not in _default_pngs:
        _default_pngs[udid] = make_png(390 + sum(udid.encode()) % 64, 844)
    return _default_pngs[udid]


async def send(writer, value, fmt):
    body = plistlib.dumps(value, fmt=fmt, sort_keys=False)
    writer.write(struct.pack(">I", len(body)) + body)
    await writer.drain()


async def receive(ctx, reader):
    try:
        header = await reader.readexactly(4)
        (length,) = struct.unpack(">I", header)
        body = await reader.readexactly(length)
    except Exception:
        return None
    message = plistlib.loads(body)
    ctx.log.event("screenshotr_message", conn=ctx.conn_id, binary=body.startswith(b"bplist00"), message=message)
    return message


@service(NAME)
async def screenshotr(ctx, reader, writer):
    from usbmux import from_json
    faults = ctx.faults
    if lockdown.services_table(faults).get(NAME, {}).get("ssl") and not await lockdown.upgrade(ctx, writer, NAME):
        return
    fmt = plistlib.FMT_XML if faults.get("screenshotr_format") == "xml" else plistlib.FMT_BINARY
    await send(writer, from_json(faults.get("screenshotr_version", ["DLMessageVersionExchange", 300, 0])), fmt)
    answer = await receive(ctx, reader)
    if answer is None:
        return
    if answer[:2] != ["DLMessageVersionExchange", "DLVersionsOk"]:
        ctx.log.event("screenshotr_refused", conn=ctx.conn_id)
        return
    await send(writer, from_json(faults.get("screenshotr_ready", ["DLMessageDeviceReady"])), fmt)
    while True:
        request = await receive(ctx, reader)
        if request is None:
            return
        if request != ["DLMessageProcessMessage", {"MessageType": "ScreenShotRequest"}]:
            ctx.log.event("screenshotr_unknown", conn=ctx.conn_id)
            return
        if faults.get("screenshotr_silent"):
            while await reader.read(4096):
                pass
            ctx.log.event("screenshotr_closed", conn=ctx.conn_id)
            return
        await asyncio.sleep(faults.get("screenshotr_delay_ms", 0) / 1000)
        if "screenshotr_reply_hex" in faults:
            writer.write(bytes.fromhex(faults["screenshotr_reply_hex"]))
            await writer.drain()
            writer.close()
            return
        if "screenshotr_reply" in faults:
            reply = from_json(faults["screenshotr_reply"])
        else:
            path = faults.get("screenshot_png")
            if path:
                with open(path, "rb") as f:
                    image = f.read()
            else:
                image = default_png(ctx.device.udid)
            reply = ["DLMessageProcessMessage", {"MessageType": "ScreenShotReply", "ScreenShotData": image}]
        await send(writer, reply, fmt)
