"""The CoreDeviceProxy service of the stand-in iPhone.

Behind the service port sits a real network stack: each connection starts
testing/tunnel/tun_peer.py in a fresh network namespace (`unshare -n`, so it needs
root), which answers the CDTunnel handshake and carries the raw IP packets to a TUN
device where the Linux kernel plays the phone's TCP/IP. This handler only relays the
bytes between the service stream and that peer.

Knobs (config "faults"): "cdtunnel_mtu" (default 16000), "cdtunnel_rsd_port"
(default 58783), "cdtunnel_peer_config" (an object handed to tun_peer.py as its
--config: the device-side servers it starts in the namespace, such as the RSD and
CoreDevice stand-in; see testing/tunnel/README.md), "cdtunnel_peer_linger"
(seconds those servers keep running once the tunnel has ended, so a test can see
what they made of its end; 0 by default). With lockdown's knob
"developer_services_need_image", a server's RSD table (its "--config" file) leaves
out the Instruments service until an image is mounted on the phone, as a real phone
without its developer image does; "developer_rsd_services" (a list of service names)
names the services left out instead, such as the CoreDevice services a tunnel needs.
"""
import asyncio
import json
import os
import tempfile

from lockdown import developer_image_mounted, services_table, upgrade
from services import service

NAME = "com.apple.internal.devicecompute.CoreDeviceProxy"
HERE = os.path.dirname(os.path.abspath(__file__))
TUN_PEER = os.path.join(HERE, "..", "tunnel", "tun_peer.py")
# Listed in the RSD table only once a developer image is mounted.
DEVELOPER_RSD_SERVICES = ("com.apple.instruments.dtservicehub",)


def without_developer_services(peer_config, folder, held_back=DEVELOPER_RSD_SERVICES):
    """The peer config with each server's table copied into `folder` minus the
    developer services `held_back`."""
    config = json.loads(json.dumps(peer_config))
    for n, server in enumerate(config.get("servers", [])):
        argv = server.get("argv", [])
        for i in range(len(argv) - 1):
            if argv[i] != "--config":
                continue
            with open(argv[i + 1], encoding="utf-8") as f:
                table = json.load(f)
            for name in held_back:
                table.get("services", {}).pop(name, None)
            path = os.path.join(folder, "table-%d.json" % n)
            with open(path, "w", encoding="utf-8") as f:
                json.dump(table, f)
            argv[i + 1] = path
    return config


async def relay(reader, writer):
    try:
        while True:
            chunk = await reader.read(1 << 18)
            if not chunk:
                break
            writer.write(chunk)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


@service(NAME)
async def core_device_proxy(ctx, reader, writer):
    # Like the real service, it speaks TLS when lockdown said so when starting it.
    if services_table(ctx.faults).get(NAME, {}).get("ssl") and not await upgrade(ctx, writer, NAME):
        return
    folder = tempfile.mkdtemp(prefix="velmora-cdtunnel-")
    sock = os.path.join(folder, "peer.sock")
    mtu = str(ctx.faults.get("cdtunnel_mtu", 16000))
    rsd = str(ctx.faults.get("cdtunnel_rsd_port", 58783))
    argv = ["unshare", "-n", "/usr/bin/python3", TUN_PEER, "--socket", sock, "--cdtunnel", "--mtu", mtu,
            "--rsd-port", rsd]
    linger = float(ctx.faults.get("cdtunnel_peer_linger", 0))
    if linger > 0:
        argv += ["--linger", str(linger)]
    peer_config = ctx.faults.get("cdtunnel_peer_config")
    if peer_config is not None:
        if ctx.faults.get("developer_services_need_image") and not developer_image_mounted(ctx):
            held_back = ctx.faults.get("developer_rsd_services", DEVELOPER_RSD_SERVICES)
            peer_config = without_developer_services(peer_config, folder, held_back)
        path = os.path.join(folder, "peer.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(peer_config, f)
        argv += ["--config", path]
    proc = await asyncio.create_subprocess_exec(*argv, stdin=asyncio.subprocess.DEVNULL,
                                                stdout=asyncio.subprocess.PIPE)
    ctx.log.event("cdtunnel_peer", conn=ctx.conn_id, pid=proc.pid)
    try:
        while True:
            line = await proc.stdout.readline()
            if not line:
                return
            if line.strip() == b"READY":
                break
        peer_reader, peer_writer = await asyncio.open_unix_connection(sock)
        await asyncio.gather(relay(reader, peer_writer), relay(peer_reader, writer))
    finally:
        if proc.returncode is None and linger > 0:
            try:
                await asyncio.wait_for(proc.wait(), linger + 2)
            except asyncio.TimeoutError:
                pass
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
        for name in os.listdir(folder):
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass
        try:
            os.rmdir(folder)
        except OSError:
            pass
