#!/usr/bin/python3
"""An HTTPS image mirror for tests: nginx-light serving --root on 127.0.0.1.

  https_mirror.py --root DIR --dir WORK [--plain]

Makes a test CA and a server certificate for 127.0.0.1 with the openssl CLI in
WORK (WORK/ca.pem is the CA to trust), writes an nginx configuration there and
runs nginx in the foreground. Prints "READY 127.0.0.1:<port>" once nginx accepts
connections. nginx ends with this program (a parent-death signal), so a killed
test leaves nothing running. With --plain it serves plain HTTP and makes no CA.
"""
import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import time


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_pki(work):
    ca_key, ca = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, csr, cert = (os.path.join(work, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(work, "server.ext")
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=Velmora Test Mirror CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
        "-days", "2", "-extfile", ext)
    return cert, key


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--plain", action="store_true")
    args = ap.parse_args()
    work = os.path.abspath(args.dir)
    os.makedirs(work, exist_ok=True)
    port = free_port()
    if args.plain:
        listen = f"listen 127.0.0.1:{port};"
    else:
        cert, key = make_pki(work)
        listen = f"listen 127.0.0.1:{port} ssl;\n        ssl_certificate {cert};\n        ssl_certificate_key {key};"
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
user root;
worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log {work}/access.log;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    sendfile on;
    server {{
        {listen}
        root {os.path.abspath(args.root)};
        location / {{ }}
    }}
}}
""")
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", work, "-c", conf], preexec_fn=die_with_parent,
                             stdin=subprocess.DEVNULL)
    signal.signal(signal.SIGTERM, lambda *a: (nginx.terminate(), sys.exit(0)))
    for _ in range(200):
        if nginx.poll() is not None:
            print("nginx ended early", file=sys.stderr)
            return 1
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                break
        except OSError:
            time.sleep(0.05)
    print("READY 127.0.0.1:%d" % port, flush=True)
    return nginx.wait()


if __name__ == "__main__":
    sys.exit(main())
