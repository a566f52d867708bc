"""The usbmuxd side of the stand-in: ListDevices, Connect and ReadPairRecord.

After a successful Connect the daemon connection carries only the device port's
bytes: the stand-in hands the stream to the service registered on that port.
"""
import asyncio
import base64
import itertools
import plistlib

import framing
import lockdown
from services import SERVICES, ServiceContext

RESULT_OK = 0
RESULT_BAD_COMMAND = 1
RESULT_BAD_DEVICE = 2
RESULT_CONNECTION_REFUSED = 3


def from_json(value):
    """Config values to property-list values: {"$data": base64} becomes bytes."""
    if isinstance(value, dict):
        if set(value) == {"$data"}:
            return base64.b64decode(value["$data"])
        if set(value) == {"$hex"}:
            return bytes.fromhex(value["$hex"])
        return {k: from_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [from_json(v) for v in value]
    return value


def swap16(n):
    return ((n & 0xFF) << 8) | ((n >> 8) & 0xFF)


class UsbmuxDaemon:
    def __init__(self, devices, log, faults):
        self.devices = devices
        self.log = log
        self.faults = faults
        self._ids = itertools.count(1)
        self.tasks = set()

    def device_by_id(self, device_id):
        for d in self.devices:
            if d.device_id == device_id:
                return d
        return None

    async def handle(self, reader, writer):
        task = asyncio.current_task()
        self.tasks.add(task)
        conn = next(self._ids)
        self.log.event("usbmux_open", conn=conn)
        try:
            await self._serve(conn, reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError, framing.FrameError) as e:
            self.log.event("usbmux_error", conn=conn, error=str(e) or type(e).__name__)
        except asyncio.CancelledError:
            pass
        finally:
            self.log.event("usbmux_close", conn=conn)
            writer.close()
            self.tasks.discard(task)

    async def _reply(self, writer, value, tag):
        header = self.faults.get("reply_header", {})
        fmt = plistlib.FMT_BINARY if self.faults.get("reply_format") == "binary" else plistlib.FMT_XML
        delay = self.faults.get("reply_delay_ms", 0)
        if delay:
            await asyncio.sleep(delay / 1000)
        bad_length = self.faults.get("reply_length")
        if bad_length is not None:
            # A header whose length is below the header's own size, or far too large.
            writer.write(framing.USBMUX_HEADER.pack(int(bad_length), 1, framing.USBMUX_PLIST_MESSAGE, tag))
            await writer.drain()
            return
        writer.write(framing.usbmux_packet(value, header.get("tag", tag), fmt=fmt,
                                           version=header.get("version", 1),
                                           msg_type=header.get("message_type", framing.USBMUX_PLIST_MESSAGE)))
        await writer.drain()

    async def _serve(self, conn, reader, writer):
        while True:
            packet = await framing.read_usbmux_packet(reader)
            if packet is None:
                return
            version, msg_type, tag, body = packet
            try:
                request = plistlib.loads(body)
            except Exception as e:
                self.log.event("usbmux_bad_request", conn=conn, error=str(e))
                return
            kind = request.get("MessageType") if isinstance(request, dict) else None
            self.log.event("usbmux_request", conn=conn, version=version, message_type=msg_type, tag=tag,
                           request=request)
            if kind in self.faults.get("drop_on", []):
                self.log.event("usbmux_drop", conn=conn, request=kind)
                return

            if kind == "ListDevices":
                entries = self.faults.get("device_list")
                entries = (from_json(entries) if entries is not None
                           else [d.list_entry() for d in self.devices if d.present()])
                await self._reply(writer, {"DeviceList": entries}, tag)
            elif kind == "Connect":
                device = self.device_by_id(request.get("DeviceID"))
                port = swap16(int(request.get("PortNumber", 0)))
                name = device.ports.get(port) if device else None
                if "connect_number" in self.faults:
                    number = self.faults["connect_number"]
                    # A text stays text: clients must refuse a "Number" of the wrong kind.
                    number = number if isinstance(number, str) else int(number)
                elif device is None or not device.present():
                    number = RESULT_BAD_DEVICE
                elif name is None or name not in SERVICES:
                    number = RESULT_CONNECTION_REFUSED
                elif name == "lockdown" and device.lockdown_mode == "refuse":
                    number = RESULT_CONNECTION_REFUSED
                else:
                    number = RESULT_OK
                self.log.event("usbmux_connect", conn=conn, device_id=request.get("DeviceID"), port=port,
                               service=name, number=number)
                await self._reply(writer, {"MessageType": "Result", "Number": number}, tag)
                if number == RESULT_OK:
                    ctx = ServiceContext(device, self.log, self.faults, conn, port)
                    await SERVICES[name](ctx, reader, writer)
                    return
            elif kind == "ReadPairRecord":
                udid = request.get("PairRecordID")
                device = next((d for d in self.devices if d.udid == udid), None)
                record = device.pair_record_bytes() if device else None
                if record is None and device is not None and device.paired and "pki" in self.faults:
                    record = lockdown.build_pair_record(self.faults, device.udid)
                kind = self.faults.get("pair_record")
                if kind == "missing":
                    record = None
                if kind == "string":
                    await self._reply(writer, {"PairRecordData": "not data"}, tag)
                elif kind == "garbage":
                    await self._reply(writer, {"PairRecordData": b"this is no property list"}, tag)
                elif record is None:
                    await self._reply(writer, {"MessageType": "Result", "Number": RESULT_BAD_DEVICE}, tag)
                else:
                    await self._reply(writer, {"PairRecordData": record}, tag)
            else:
                await self._reply(writer, {"MessageType": "Result", "Number": RESULT_BAD_COMMAND}, tag)
