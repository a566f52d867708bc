#!/usr/bin/python3
"""nginx on listening sockets bound here, on ports the kernel chooses.

  nginx_on_ports.py --template FILE --dir WORK --listeners N

Binds N listening sockets on 127.0.0.1 port 0, writes WORK/nginx.conf from FILE
with "@PORT0@" ... "@PORT<N-1>@" replaced by their ports, and runs nginx (prefix
WORK) in the foreground on those very sockets (nginx takes listening sockets from
its "NGINX" environment variable), so no other program can take a port between
its choice and nginx's start. Prints "READY <port0> ... <portN-1>" once nginx
answers on every port. nginx ends with this program (a parent-death signal), so a
killed test leaves nothing running.

The template must keep nginx's master process (the default): nginx 1.22 crashes on
inherited sockets without it. As a module, `listeners` and `run_nginx` serve other
stand-ins the same way.
"""
import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import time


def listeners(count):
    """`count` sockets listening on 127.0.0.1, each on a port the kernel chose."""
    out = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(511)
        s.set_inheritable(True)
        out.append(s)
    return out


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def _answers(port):
    # Any reply will do (a TLS port answers a plain request with 400): a listening
    # socket accepts connections before nginx serves it, so only bytes prove nginx.
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as c:
            c.sendall(b"HEAD / HTTP/1.0\r\n\r\n")
            return bool(c.recv(1))
    except OSError:
        return False


def run_nginx(work, conf, socks, limit=20.0):
    """Starts nginx with configuration `conf` on the sockets `socks` (closed here once
    nginx holds them) and waits up to `limit` seconds until it answers on each. The
    process, or None when it ended or never answered (nginx is then stopped)."""
    fds = [s.fileno() for s in socks]
    env = dict(os.environ, NGINX="".join("%d;" % fd for fd in fds))
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", work, "-c", conf, "-e", os.path.join(work, "error.log")],
                             env=env, pass_fds=fds, preexec_fn=_die_with_parent, stdin=subprocess.DEVNULL)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    end = time.monotonic() + limit
    waiting = list(ports)
    while waiting and time.monotonic() < end:
        if nginx.poll() is not None:
            print("nginx ended early (%s)" % nginx.returncode, file=sys.stderr)
            return None
        if _answers(waiting[0]):
            waiting.pop(0)
        else:
            time.sleep(0.05)
    if waiting:
        print("nginx did not answer on port %d" % waiting[0], file=sys.stderr)
        nginx.terminate()
        nginx.wait()
        return None
    return nginx


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--template", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--listeners", type=int, required=True)
    args = ap.parse_args()
    work = os.path.abspath(args.dir)
    socks = listeners(args.listeners)
    ports = [s.getsockname()[1] for s in socks]
    with open(args.template) as f:
        text = f.read()
    for i, port in enumerate(ports):
        text = text.replace("@PORT%d@" % i, str(port))
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(text)
    nginx = run_nginx(work, conf, socks)
    if nginx is None:
        return 1
    signal.signal(signal.SIGTERM, lambda *a: (nginx.terminate(), sys.exit(0)))
    print("READY " + " ".join(str(p) for p in ports), flush=True)
    return nginx.wait()


if __name__ == "__main__":
    sys.exit(main())
