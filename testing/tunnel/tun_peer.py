#!/usr/bin/python3
"""The far end of a device tunnel, played by the Linux kernel.

Run inside a fresh network namespace (`unshare -n`). It creates a TUN device, gives
the kernel the device-side address, starts small kernel TCP/UDP servers on it, and
bridges raw IP packets between the TUN device and one stream connection on a Unix
socket (packets back to back, boundaries from the IP header), optionally injecting
faults on the way. Prints "READY" when the Unix socket listens.

Kernel servers (device side):
  tcp 7   echo
  tcp 9   sink: reads "<delay ms>\\n", sleeps, reads to the end, answers the CRC-32 in hex
  tcp 19  source: reads "<count>\\n", sends that many bytes of a fixed pattern, closes
  tcp 11  reset: accepts, then closes with a reset
  udp 7   echo
  tcp 1   nothing listens (connections are refused by the kernel)

Device-side servers: with --config FILE (JSON {"servers": [{"argv": [...], "ready":
"READY"}]}) each server is started inside the namespace once the device address is
up, in order, and awaited until a line of its standard output begins with its
"ready" text (30 s at most); only then is "READY" printed. "{device}" and "{host}"
in an argument become the tunnel's device and host addresses. The servers die with
this program (after --linger seconds once the carrier has ended). See
testing/tunnel/README.md.
"""
import argparse
import ctypes
import fcntl
import select
import signal
import json
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def pattern(n):
    block = bytes((i * 7 + 3) & 0xFF for i in range(65536))
    out = bytearray()
    while len(out) < n:
        out += block[: n - len(out)]
    return bytes(out)


def serve_tcp(family, addr, port, handler):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, port))
    s.listen(64)

    def loop():
        while True:
            c, _ = s.accept()
            threading.Thread(target=handler, args=(c,), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def read_line(c):
    line = b""
    while not line.endswith(b"\n"):
        b = c.recv(1)
        if not b:
            break
        line += b
    return line.strip()


def echo(c):
    with c:
        while True:
            b = c.recv(1 << 16)
            if not b:
                return
            c.sendall(b)


def sink(c):
    with c:
        delay = int(read_line(c) or b"0")
        time.sleep(delay / 1000)
        crc = 0
        while True:
            b = c.recv(1 << 16)
            if not b:
                break
            crc = zlib.crc32(b, crc)
        c.sendall(b"%08x" % crc)


def source(c):
    with c:
        n = int(read_line(c) or b"0")
        c.sendall(pattern(n))


def reset(c):
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.recv(1)
    c.close()


def udp_echo(family, addr):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((addr, 7))

    def loop():
        while True:
            data, peer = s.recvfrom(65536)
            s.sendto(data, peer)

    threading.Thread(target=loop, daemon=True).start()


class Faults:
    def __init__(self, spec, seed):
        self.p = {}
        for item in filter(None, spec.split(",")):
            k, v = item.split("=")
            self.p[k] = float(v)
        self.rng = random.Random(seed)
        self.held = None

    def apply(self, pkt):
        """Returns the packets to pass on for one packet."""
        r = self.rng.random
        if r() < self.p.get("drop", 0):
            return []
        if r() < self.p.get("badsum", 0):
            pkt = bytearray(pkt)
            pkt[-1] ^= 0x5A  # the transport checksum no longer matches
            pkt = bytes(pkt)
        out = [pkt]
        if r() < self.p.get("dup", 0):
            out.append(pkt)
        if r() < self.p.get("swap", 0) and self.held is None:
            self.held = pkt
            return []
        if self.held is not None:
            out.append(self.held)
            self.held = None
        if r() < self.p.get("delay", 0):
            time.sleep(0.02)
        return out


def packet_len(buf):
    if not buf:
        return None
    v = buf[0] >> 4
    if v == 6:
        return 40 + struct.unpack(">H", buf[4:6])[0] if len(buf) >= 6 else None
    if v == 4:
        return struct.unpack(">H", buf[2:4])[0] if len(buf) >= 4 else None
    raise ValueError("not an IP packet")


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise EOFError("stream ended inside the handshake")
        data += part
    return data


def cdtunnel_handshake(conn, a):
    """One framed JSON request in, one framed JSON reply out: "CDTunnel", a big-endian
    16-bit length, the body."""
    if recv_exact(conn, 8) != b"CDTunnel":
        raise ValueError("bad magic")
    (n,) = struct.unpack(">H", recv_exact(conn, 2))
    request = json.loads(recv_exact(conn, n))
    log = {"event": "cdtunnel-request", "request": request}
    print(json.dumps(log), flush=True)
    host, device = ("fd00::1", "fd00::2") if a.family == 6 else ("169.254.77.1", "169.254.77.2")
    reply = json.dumps({
        "type": "serverHandshakeResponse",
        "clientParameters": {"address": host, "netmask": "ffff:ffff:ffff:ffff::", "mtu": a.mtu},
        "serverAddress": device,
        "serverRSDPort": a.rsd_port,
    }).encode()
    conn.sendall(b"CDTunnel" + struct.pack(">H", len(reply)) + reply)


def die_with_parent():
    """In a child before exec: killed when this program ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def start_servers(servers, device, host):
    """Starts each configured server and waits for its ready line. Returns the
    processes, or None when one did not come up."""
    procs = []
    for server in servers:
        argv = [a.replace("{device}", device).replace("{host}", host) for a in server["argv"]]
        ready = server.get("ready", "READY")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, preexec_fn=die_with_parent)
        procs.append(proc)
        deadline = time.monotonic() + server.get("ready_seconds", 30)
        line = b""
        while not line.decode(errors="replace").startswith(ready):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                print(json.dumps({"event": "server-not-ready", "argv": argv}), file=sys.stderr, flush=True)
                return None
            line = proc.stdout.readline()
            if not line:
                print(json.dumps({"event": "server-exited", "argv": argv}), file=sys.stderr, flush=True)
                return None

        def drain(out=proc.stdout):
            for _ in iter(out.readline, b""):
                pass

        threading.Thread(target=drain, daemon=True).start()
    return procs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--socket", required=True)
    ap.add_argument("--family", type=int, default=6)
    ap.add_argument("--mtu", type=int, default=1500)
    ap.add_argument("--faults", default="")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--break-after", type=int, default=0, help="send a bad IP version after N packets")
    ap.add_argument("--cdtunnel", action="store_true",
                    help="answer the CoreDeviceProxy handshake before carrying packets")
    ap.add_argument("--rsd-port", type=int, default=58783)
    ap.add_argument("--config", help="JSON with the device-side servers to start")
    ap.add_argument("--rto-min-ms", type=int, default=0,
                    help="the least retransmission time-out of the route to the host, in ms")
    ap.add_argument("--linger", type=float, default=0,
                    help="seconds the device-side servers keep running once the carrier has ended")
    a = ap.parse_args()
    config = {}
    if a.config:
        with open(a.config, encoding="utf-8") as f:
            config = json.load(f)

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", b"vtun0", IFF_TUN | IFF_NO_PI))
    subprocess.run(["ip", "link", "set", "vtun0", "mtu", str(a.mtu), "up"], check=True)
    if a.family == 6:
        fam, addr = socket.AF_INET6, "fd00::2"
        subprocess.run(["ip", "addr", "add", "fd00::2/64", "dev", "vtun0", "nodad"], check=True)
    else:
        fam, addr = socket.AF_INET, "169.254.77.2"
        subprocess.run(["ip", "addr", "add", "169.254.77.2", "peer", "169.254.77.1", "dev", "vtun0"], check=True)
    if a.rto_min_ms > 0:
        # The address's own route, replaced in place (the same protocol and metric).
        route = ["-6", "route", "replace", "fd00::/64", "proto", "kernel", "metric", "256"] if a.family == 6 else \
            ["-4", "route", "replace", "169.254.77.1"]
        subprocess.run(["ip"] + route + ["dev", "vtun0", "rto_min", f"{a.rto_min_ms}ms"], check=True)

    serve_tcp(fam, addr, 7, echo)
    serve_tcp(fam, addr, 9, sink)
    serve_tcp(fam, addr, 19, source)
    serve_tcp(fam, addr, 11, reset)
    udp_echo(fam, addr)
    host = "fd00::1" if a.family == 6 else "169.254.77.1"
    servers = start_servers(config.get("servers", []), addr, host)
    if servers is None:
        os._exit(1)

    ls = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    ls.bind(a.socket)
    ls.listen(1)
    print("READY", flush=True)
    conn, _ = ls.accept()
    if a.cdtunnel:
        cdtunnel_handshake(conn, a)
    to_kernel = Faults(a.faults, a.seed)
    to_host = Faults(a.faults, a.seed + 1)
    sent = [0]
    lock = threading.Lock()

    def send_host(pkts):
        with lock:
            for p in pkts:
                conn.sendall(p)
                sent[0] += 1
                if a.break_after and sent[0] == a.break_after:
                    conn.sendall(b"\x00" * 40)

    def from_tun():
        while True:
            try:
                pkt = os.read(tun, 65536)
            except OSError:
                return
            try:
                send_host(to_host.apply(pkt))
            except OSError:
                return

    threading.Thread(target=from_tun, daemon=True).start()
    buf = b""
    while True:
        data = conn.recv(1 << 18)
        if not data:
            break
        buf += data
        while True:
            n = packet_len(buf)
            if n is None or len(buf) < n:
                break
            pkt, buf = buf[:n], buf[n:]
            for p in to_kernel.apply(pkt):
                try:
                    os.write(tun, p)
                except OSError:
                    pass  # the kernel refuses what it cannot parse, like a real link would drop it
    # A phone's services outlive the tunnel that reached them: given a moment, they
    # act on what its last packets said (a reset, say) before they go with this program.
    if a.linger > 0:
        time.sleep(a.linger)
    os._exit(0)


if __name__ == "__main__":
    main()
