"""Lockdown on port 62078 and the small services it starts, for the stand-in.

Lockdown speaks length-prefixed property lists: GetValue (some values only inside
a session), StartSession (checks the pair record's HostID, then TLS on the same
socket with the device certificate, requiring a host certificate of the record's
root), StartService (puts the named service on a fresh device port and says
whether that port wants TLS).

Pair records are built from a per-run PKI folder made by make_pki.sh.

Per device (in its config entry): "lockdown": "refuse" has usbmuxd refuse the
lockdown port; "lockdown": "silent" reads requests but answers only the first
"lockdown_answers" (default 0) of each connection; "paired": false leaves the device
without a pair record.

Knobs, all in the config's "faults" (each optional):
  pki                 folder of the test PKI (needed for records and TLS)
  record_device_cert, record_host_cert, record_host_key, record_root_cert
                      PKI files that go into the pair record
  server_cert, server_key, server_ca
                      what lockdown and TLS services present and trust
  values              lockdown values, over the device's own
  session_only        keys readable only in a session (default UniqueDeviceID)
  value_errors        {key: error name} for GetValue
  session_reply       the whole StartSession reply
  start_service_error an "Error" for every StartService
  port_value          replaces "Port" in StartService replies
  omit_service_ssl    leaves "EnableServiceSSL" out
  lockdown_services   {name: {"ssl": bool}} over the built-in table
  developer_services_need_image
                      true: StartService of a developer service (screenshotr)
                      answers InvalidService until the image mounter has mounted
                      an image at "/Developer" or "/System/Developer" on that phone
"""
import os
import plistlib
import ssl

import framing
from services import service

DEFAULT_VALUES = {
    "ProductVersion": "17.2.1",
    "DeviceName": "Stand-in iPhone",
    "ProductType": "iPhone14,2",
    "ModelNumber": "MLPF3",
}
HOST_ID = "3A0C9E2B-HOST-STANDIN"
SYSTEM_BUID = "5E1F7A2C-0B5D-4C3A-9A11-STANDIN"
ESCROW_BAG = b"escrow-bag-secret-bytes"

# Services lockdown can start, and whether their connection wants TLS.
LOCKDOWN_SERVICES = {
    "com.velmora.echo": {"ssl": False},
    "com.velmora.echo.tls": {"ssl": True},
    "com.velmora.closing": {"ssl": False},
    "com.apple.internal.devicecompute.CoreDeviceProxy": {"ssl": True},
}


def pki_bytes(faults, name):
    with open(os.path.join(faults["pki"], name), "rb") as f:
        return f.read()


def build_pair_record(faults, udid):
    """The record as a pairing host stores it: PEM texts as data, ids as strings."""
    return plistlib.dumps({
        "DeviceCertificate": pki_bytes(faults, faults.get("record_device_cert", "device.pem")),
        "HostPrivateKey": pki_bytes(faults, faults.get("record_host_key", "host.key")),
        "HostCertificate": pki_bytes(faults, faults.get("record_host_cert", "host.pem")),
        "RootPrivateKey": pki_bytes(faults, "root.key"),
        "RootCertificate": pki_bytes(faults, faults.get("record_root_cert", "root.pem")),
        "SystemBUID": SYSTEM_BUID,
        "HostID": HOST_ID,
        "EscrowBag": ESCROW_BAG,
        "WiFiMACAddress": "aa:bb:cc:dd:ee:ff",
        "UDID": udid,
    })


def server_context(faults):
    pki = faults["pki"]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(pki, faults.get("server_cert", "device.pem")),
                        os.path.join(pki, faults.get("server_key", "device.key")))
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(os.path.join(pki, faults.get("server_ca", "root.pem")))
    return ctx


async def upgrade(ctx, writer, name):
    try:
        await writer.start_tls(server_context(ctx.faults))
    except (ssl.SSLError, ConnectionError, OSError) as e:
        ctx.log.event("tls_failed", conn=ctx.conn_id, service=name, error=type(e).__name__)
        return False
    peer = writer.get_extra_info("ssl_object")
    ctx.log.event("tls_up", conn=ctx.conn_id, service=name, version=peer.version() if peer else None)
    return True


# Services a real phone offers only once a developer image is mounted.
DEVELOPER_SERVICES = {"com.apple.mobile.screenshotr"}


def developer_image_mounted(ctx):
    import image_mounter  # it imports this module
    return bool(image_mounter.state_of(ctx).mounted & {"/Developer", "/System/Developer"})


def services_table(faults):
    table = dict(LOCKDOWN_SERVICES)
    table.update(faults.get("lockdown_services", {}))
    return table


async def read_message(reader):
    try:
        return await framing.read_plist_message(reader)
    except (ConnectionError, ssl.SSLError, EOFError):
        return None
    except Exception as e:  # IncompleteReadError inside a message
        if hasattr(e, "partial"):
            return None
        raise


async def send(writer, value):
    writer.write(framing.plist_message(value))
    await writer.drain()


@service("lockdown")
async def lockdown(ctx, reader, writer):
    faults = ctx.faults
    values = dict(DEFAULT_VALUES)
    values["UniqueDeviceID"] = ctx.device.udid
    values.update(ctx.device.values)
    values.update(faults.get("values", {}))
    session_only = faults.get("session_only", ["UniqueDeviceID"])
    value_errors = faults.get("value_errors", {})
    in_session = False
    answered = 0
    while True:
        req = await read_message(reader)
        if req is None:
            return
        ctx.log.event("lockdown_request", conn=ctx.conn_id, session=in_session, request=req)
        if ctx.device.lockdown_mode == "silent" and answered >= ctx.device.lockdown_answers:
            ctx.log.event("lockdown_silent", conn=ctx.conn_id)
            continue
        answered += 1
        kind = req.get("Request") if isinstance(req, dict) else None
        if kind == "GetValue":
            key = req.get("Key")
            reply = {"Request": "GetValue"}
            if key is not None:
                reply["Key"] = key
            if key in value_errors:
                reply["Error"] = value_errors[key]
            elif key in session_only and not in_session:
                reply["Error"] = "SessionInactive"
            elif key is None:
                reply["Value"] = dict(values)
            elif key in values:
                reply["Value"] = values[key]
            else:
                reply["Error"] = "MissingValue"
            await send(writer, reply)
        elif kind == "StartSession":
            if req.get("HostID") != HOST_ID:
                await send(writer, {"Request": "StartSession", "Error": "InvalidHostID"})
                continue
            reply = faults.get("session_reply")
            if reply is None:
                reply = {"Request": "StartSession", "EnableSessionSSL": True, "SessionID": "SESSION-1"}
            await send(writer, reply)
            if reply.get("EnableSessionSSL") is True:
                if not await upgrade(ctx, writer, "lockdown"):
                    return
                in_session = True
        elif kind == "StartService":
            name = req.get("Service")
            table = services_table(faults)
            if faults.get("start_service_error"):
                await send(writer, {"Request": "StartService", "Error": faults["start_service_error"]})
            elif not in_session:
                await send(writer, {"Request": "StartService", "Error": "SessionInactive"})
            elif name not in table or (faults.get("developer_services_need_image") and name in DEVELOPER_SERVICES
                                       and not developer_image_mounted(ctx)):
                await send(writer, {"Request": "StartService", "Error": "InvalidService"})
            else:
                port = ctx.device.open_port(name)
                reply = {"Request": "StartService", "Service": name, "Port": port}
                if faults.get("port_value") is not None:
                    reply["Port"] = faults["port_value"]
                if not faults.get("omit_service_ssl"):
                    reply["EnableServiceSSL"] = bool(table[name].get("ssl"))
                await send(writer, reply)
        else:
            await send(writer, {"Request": kind or "", "Error": "UnknownRequest"})


async def framed_echo(ctx, reader, writer, name):
    """Every framed property list comes back as {"Echo": it}."""
    if services_table(ctx.faults)[name].get("ssl") and not await upgrade(ctx, writer, name):
        return
    while True:
        msg = await read_message(reader)
        if msg is None:
            return
        ctx.log.event("echo_message", conn=ctx.conn_id, service=name, message=msg)
        await send(writer, {"Echo": msg})


@service("com.velmora.echo")
async def echo_plain(ctx, reader, writer):
    await framed_echo(ctx, reader, writer, "com.velmora.echo")


@service("com.velmora.echo.tls")
async def echo_tls(ctx, reader, writer):
    await framed_echo(ctx, reader, writer, "com.velmora.echo.tls")


@service("com.velmora.closing")
async def closing(ctx, reader, writer):
    """Closes at once: a service whose client cannot finish building."""
    ctx.log.event("closing", conn=ctx.conn_id)
