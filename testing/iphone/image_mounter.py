"""The image mounter service of the stand-in iPhone
("com.apple.mobile.mobile_image_mounter", a TLS service).

Length-prefixed property lists with a "Command" key:
  ReceiveBytes     replies {"Status": "ReceiveBytesAck"}, then reads exactly
                   "ImageSize" raw bytes and replies {"Status": "Complete"}
  MountImage       {"Status": "Complete"} when an image with this signature was
                   uploaded on the device; otherwise an "ImageMountFailed" error
  UnmountImage     {"Status": "Complete"} when something is mounted at "MountPath";
                   otherwise an "InternalError" error
  QueryPersonalizationManifest
                   {"ImageSignature": the manifest} when the device holds one for
                   this digest, otherwise an "InternalError" error
  QueryPersonalizationIdentifiers
                   {"PersonalizationIdentifiers": {...}}
  QueryNonce       {"PersonalizationNonce": 32 bytes}
Other commands get {"Error": "UnknownCommand"}.

Every request is logged ("mounter_request", with the request as sent). An upload is
logged as "mounter_upload" with its size, its SHA-384 in hex and the reads it took;
with the knob "mounter_upload_dir" its bytes are also written to "upload-<n>.bin"
there.

Knobs (config "faults"):
  mounter_mounted            paths already mounted (default [])
  mounter_manifests          {sha384 hex: manifest text} the device holds
  mounter_identifiers        the PersonalizationIdentifiers dictionary
  mounter_nonce_hex          the nonce (default 32 bytes of 0x11)
  mounter_receive_reply      replaces the first ReceiveBytes reply
  mounter_upload_reply       replaces the reply after the image bytes
  mounter_mount_reply        replaces the MountImage reply
  mounter_upload_dir         folder for the uploaded bytes
"""
import hashlib
import os

from lockdown import LOCKDOWN_SERVICES, read_message, send, services_table, upgrade
from services import service

NAME = "com.apple.mobile.mobile_image_mounter"
# Lockdown starts it, over TLS like every real device service.
LOCKDOWN_SERVICES.setdefault(NAME, {"ssl": True})

DEFAULT_IDENTIFIERS = {
    "BoardId": 12,
    "ChipID": 0x8110,
    "Ap,ProductType": "iPhone14,2",
    "Ap,SDKPlatform": "iphoneos",
    "Ap,Target": "D63AP",
    "SecurityDomain": 1,
}


class DeviceState:
    """What one device's image mounter remembers across connections."""

    def __init__(self, faults):
        self.mounted = set(faults.get("mounter_mounted", []))
        self.uploaded = set()
        self.uploads = 0


STATE = {}


def state_of(ctx):
    key = ctx.device.udid
    if key not in STATE:
        STATE[key] = DeviceState(ctx.faults)
    return STATE[key]


async def receive_image(ctx, reader, size):
    """Reads exactly `size` raw bytes; returns (bytes, sizes of the reads)."""
    data = bytearray()
    reads = []
    while len(data) < size:
        chunk = await reader.read(min(1 << 20, size - len(data)))
        if not chunk:
            return None, reads
        reads.append(len(chunk))
        data += chunk
    return bytes(data), reads


@service(NAME)
async def image_mounter(ctx, reader, writer):
    faults = ctx.faults
    if services_table(faults).get(NAME, {}).get("ssl") and not await upgrade(ctx, writer, NAME):
        return
    state = state_of(ctx)
    while True:
        req = await read_message(reader)
        if req is None:
            return
        ctx.log.event("mounter_request", conn=ctx.conn_id, request=req)
        command = req.get("Command") if isinstance(req, dict) else None
        if command == "ReceiveBytes":
            await send(writer, faults.get("mounter_receive_reply", {"Status": "ReceiveBytesAck"}))
            if "mounter_receive_reply" in faults:
                continue
            size = req.get("ImageSize")
            data, reads = await receive_image(ctx, reader, size)
            if data is None:
                ctx.log.event("mounter_upload_cut", conn=ctx.conn_id, reads=reads)
                return
            state.uploads += 1
            folder = faults.get("mounter_upload_dir")
            if folder:
                with open(os.path.join(folder, "upload-%d.bin" % state.uploads), "wb") as f:
                    f.write(data)
            ctx.log.event("mounter_upload", conn=ctx.conn_id, size=len(data),
                          sha384=hashlib.sha384(data).hexdigest(), reads=len(reads))
            state.uploaded.add(bytes(req.get("ImageSignature", b"")))
            await send(writer, faults.get("mounter_upload_reply", {"Status": "Complete"}))
        elif command == "MountImage":
            if "mounter_mount_reply" in faults:
                await send(writer, faults["mounter_mount_reply"])
            elif bytes(req.get("ImageSignature", b"")) in state.uploaded:
                state.mounted.add("/System/Developer" if req.get("ImageType") == "Personalized" else "/Developer")
                await send(writer, {"Status": "Complete"})
            else:
                await send(writer, {"Error": "ImageMountFailed"})
        elif command == "UnmountImage":
            path = req.get("MountPath")
            if path in state.mounted:
                state.mounted.discard(path)
                await send(writer, {"Status": "Complete"})
            else:
                await send(writer, {"Error": "InternalError",
                                    "DetailedError": "There is no matching entry in the device map for %s." % path})
        elif command == "QueryPersonalizationManifest":
            digest = bytes(req.get("ImageSignature", b"")).hex()
            manifest = faults.get("mounter_manifests", {}).get(digest)
            if manifest is None:
                await send(writer, {"Error": "InternalError", "DetailedError": "Failed to locate the manifest."})
            else:
                await send(writer, {"ImageSignature": manifest.encode("utf-8")})
        elif command == "QueryPersonalizationIdentifiers":
            ids = faults.get("mounter_identifiers", DEFAULT_IDENTIFIERS)
            await send(writer, {"PersonalizationIdentifiers": ids})
        elif command == "QueryNonce":
            nonce = bytes.fromhex(faults.get("mounter_nonce_hex", "11" * 32))
            await send(writer, {"PersonalizationNonce": nonce})
        else:
            await send(writer, {"Error": "UnknownCommand"})
