#!/usr/bin/python3
"""An HTTPS image mirror for tests: nginx-light serving --root on 127.0.0.1.

  https_mirror.py --root DIR --dir WORK [--plain]

Makes a test CA and a server certificate for 127.0.0.1 with the openssl CLI in
WORK (WORK/ca.pem is the CA to trust), writes an nginx configuration there and
runs nginx in the foreground on a socket bound here to a port the kernel chose.
Prints "READY 127.0.0.1:<port>" once nginx answers. nginx ends with this program
(a parent-death signal), so a killed test leaves nothing running. With --plain it
serves plain HTTP and makes no CA.
"""
import argparse
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
from nginx_on_ports import listeners, run_nginx  # noqa: E402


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--plain", action="store_true")
    args = ap.parse_args()
    work = os.path.abspath(args.dir)
    os.makedirs(work, exist_ok=True)
    socks = listeners(1)
    port = socks[0].getsockname()[1]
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
    nginx = run_nginx(work, conf, socks)
    if nginx is None:
        return 1
    signal.signal(signal.SIGTERM, lambda *a: (nginx.terminate(), sys.exit(0)))
    print("READY 127.0.0.1:%d" % port, flush=True)
    return nginx.wait()


if __name__ == "__main__":
    sys.exit(main())
