#!/usr/bin/python3
"""Stand-in scrcpy 2.7 server: what runs on the phone after `adb shell CLASSPATH=...`.

The stand-in adb starts it (in place of the adb process, so killing that adb child
kills the server) with the words of the server's command line as its arguments:

    CLASSPATH=/data/local/tmp/scrcpy-server.jar app_process / com.genymobile.scrcpy.Server 2.7 key=value...

It behaves like the real server in the parts the system relies on:
  * it needs the pushed server file in the phone's folder;
  * with tunnel_forward=false it dials the host port that `adb reverse
    localabstract:scrcpy tcp:PORT` recorded, once per socket, in the order video,
    audio (when audio=true), control;
  * the video socket starts with the device name (64 bytes, zero padded), the codec
    id and the width and height (u32 big-endian); the audio socket with its codec id;
  * then packets: a 12-byte big-endian header (u64: bit 63 config packet, bit 62 key
    frame, bits 0-61 presentation time in microseconds; u32 payload size) and the
    payload: Annex-B access units made by ffmpeg from `testsrc` (H.264 or H.265), or
    raw s16le stereo 48 kHz PCM;
  * every control message it reads is decoded (by the decoder below) and appended as
    one JSON line to scrcpy/control-<serial>.jsonl in the state folder, with the
    monotonic time of its arrival in milliseconds ("mono_ms", the clock of
    CLOCK_MONOTONIC, so a test can set it beside its own).

Besides it prints one line on standard output and one on standard error, and logs
its connections to scrcpy/events-<serial>.jsonl.

Fault knobs, under "scrcpy" in the state folder's scenario.json:
  "connect":  "all" (default) | "none" (never dials) | "video_only" (dials video, then waits)
  "header":   "full" (default) | "short" (40 bytes of the video header, then closes
              every socket) | "none" (connects and never sends)
  "end_after_header": true   closes the video socket right after its header
  "size": [w, h]             the size announced in the header (default: the clip's)
  "clip_size": [w, h]        the size of the encoded clip (default 320x240)
  "rate": n                  frames per second of the clip and of the stream (default 30)
  "pattern": {codec: source} the ffmpeg test source drawn for a codec (default
                             "testsrc"; "testsrc2" tells one codec's picture from the other's)
  "device_name": text
"""

import fcntl
import json
import math
import os
import shlex
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

STATE_ENV = "VELMORA_FAKE_ADB_DIR"
SERVER_JAR = "/data/local/tmp/scrcpy-server.jar"
VERSION = "2.7"

VIDEO_CODEC_IDS = {"h264": b"h264", "h265": b"h265", "av1": b"av01"}
AUDIO_CODEC_IDS = {"raw": b"\x00raw", "opus": b"opus", "aac": b"\x00aac", "flac": b"flac"}

PACKET_FLAG_CONFIG = 1 << 63
PACKET_FLAG_KEY_FRAME = 1 << 62


def say(stream, text):
    stream.write(text + "\n")
    stream.flush()


def fail(text, code=1):
    say(sys.stderr, "[server] ERROR: " + text)
    sys.exit(code)


# ---------------------------------------------------------------------------
# State shared with the stand-in adb


class State:
    def __init__(self, root, serial):
        self.root = root
        self.serial = serial
        self.dir = os.path.join(root, "scrcpy")
        os.makedirs(self.dir, exist_ok=True)

    def read_json(self, name, default):
        try:
            with open(os.path.join(self.root, name), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return default

    def scenario(self):
        return self.read_json("scenario.json", {}).get("scrcpy", {})

    def reverse_port(self):
        table = self.read_json("reverse.json", {}).get(self.serial, {})
        target = table.get("localabstract:scrcpy")
        if not target or not target.startswith("tcp:"):
            return None
        return int(target[4:])

    def phone_file(self, remote):
        rel = os.path.normpath("/" + remote).lstrip("/")
        return os.path.join(self.root, "phones", self.serial.replace("/", "_"), rel)

    def append(self, name, record):
        line = (json.dumps(record) + "\n").encode()
        fd = os.open(os.path.join(self.dir, name), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line)
        finally:
            os.close(fd)

    def event(self, **record):
        record["time"] = time.time()
        self.append("events-%s.jsonl" % self.serial, record)


# ---------------------------------------------------------------------------
# Video: an Annex-B clip made once by ffmpeg, cut into access units


def make_clip(state, codec, width, height, rate=30, pattern="testsrc"):
    if pattern not in ("testsrc", "testsrc2", "smptebars", "rgbtestsrc"):
        fail("unknown test pattern %s" % pattern)
    ext = {"h264": "h264", "h265": "hevc"}[codec]
    name = "clip-%s-%dx%d" % (codec, width, height)
    if rate != 30:
        name += "-%dfps" % rate
    if pattern != "testsrc":
        name += "-" + pattern
    name += "." + ext
    path = os.path.join(state.dir, name)
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(path):
            tmp = path + ".tmp"
            cmd = ["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi",
                   "-i", "%s=size=%dx%d:rate=%d:duration=1" % (pattern, width, height, rate), "-pix_fmt", "yuv420p"]
            if codec == "h264":
                cmd += ["-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", str(rate),
                        "-x264-params", "threads=1:sliced-threads=0", "-f", "h264", tmp]
            else:
                cmd += ["-c:v", "libx265", "-preset", "ultrafast",
                        "-x265-params", "log-level=error:bframes=0:keyint=%d:pools=1:frame-threads=1" % rate,
                        "-f", "hevc", tmp]
            result = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True)
            if result.returncode != 0:
                fail("could not make the demo clip: " + result.stderr.decode(errors="replace").strip())
            os.replace(tmp, path)
    with open(path, "rb") as f:
        return f.read()


def split_nal_units(data):
    """The NAL units of an Annex-B stream, without their start codes."""
    units = []
    i = 0
    starts = []
    n = len(data)
    while i + 3 <= n:
        if data[i] == 0 and data[i + 1] == 0 and data[i + 2] == 1:
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else n
        unit = data[s:end]
        while unit.endswith(b"\x00"):  # the leading zero of a 4-byte start code
            unit = unit[:-1]
        if unit:
            units.append(unit)
    return units


def access_units(codec, data):
    """(config bytes, [(key frame, access unit bytes)]) with 4-byte start codes."""
    config = b""
    frames = []
    pending = b""
    current = None
    for nal in split_nal_units(data):
        coded = b"\x00\x00\x00\x01" + nal
        if codec == "h264":
            kind = nal[0] & 0x1F
            is_config = kind in (7, 8)
            is_vcl = 1 <= kind <= 5
            is_key = kind == 5
            first_slice = is_vcl and len(nal) > 1 and (nal[1] & 0x80) != 0
        else:
            kind = (nal[0] >> 1) & 0x3F
            is_config = kind in (32, 33, 34)
            is_vcl = kind <= 31
            is_key = 16 <= kind <= 21
            first_slice = is_vcl and len(nal) > 2 and (nal[2] & 0x80) != 0
        if is_config:
            if not frames and current is None:
                config += coded
            continue
        if not is_vcl:
            pending += coded
            continue
        if first_slice or current is None:
            if current is not None:
                frames.append(tuple(current))
            current = [is_key, pending + coded]
            pending = b""
        else:
            current[1] += coded
    if current is not None:
        frames.append(tuple(current))
    return config, frames


def packet(pts, payload, config=False, key=False):
    head = pts & ((1 << 62) - 1)
    if config:
        head = PACKET_FLAG_CONFIG
    if key:
        head |= PACKET_FLAG_KEY_FRAME
    return struct.pack(">QI", head, len(payload)) + payload


# ---------------------------------------------------------------------------
# Control messages, as the server reads them (all fields big-endian)


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def read_text(sock, length_bytes=4):
    (length,) = struct.unpack(">I", recv_exact(sock, length_bytes))
    raw = recv_exact(sock, length)
    return raw


def read_control_message(sock):
    (kind,) = recv_exact(sock, 1)
    if kind == 0:
        action, keycode, repeat, meta = struct.unpack(">BIII", recv_exact(sock, 13))
        return {"type": "key", "action": action, "keycode": keycode, "repeat": repeat, "metastate": meta}
    if kind == 1:
        raw = read_text(sock)
        return {"type": "text", "length": len(raw), "text": raw.decode("utf-8", "replace"), "hex": raw.hex()}
    if kind == 2:
        action, pointer, x, y, w, h, pressure, action_button, buttons = struct.unpack(
            ">BqiiHHHII", recv_exact(sock, 31))
        return {"type": "touch", "action": action, "pointer_id": pointer, "x": x, "y": y, "width": w,
                "height": h, "pressure": pressure / 0xFFFF, "pressure_raw": pressure,
                "action_button": action_button, "buttons": buttons}
    if kind == 3:
        x, y, w, h, hs, vs, buttons = struct.unpack(">iiHHhhI", recv_exact(sock, 20))
        # The server reads each amount as a fraction of one notch: value / 32768.
        return {"type": "scroll", "x": x, "y": y, "width": w, "height": h, "hscroll_raw": hs, "vscroll_raw": vs,
                "hscroll": hs / 32768, "vscroll": vs / 32768, "buttons": buttons}
    if kind == 4:
        (action,) = recv_exact(sock, 1)
        return {"type": "back_or_screen_on", "action": action}
    if kind in (5, 6, 7):
        return {"type": {5: "expand_notification_panel", 6: "expand_settings_panel", 7: "collapse_panels"}[kind]}
    if kind == 8:
        (copy_key,) = recv_exact(sock, 1)
        return {"type": "get_clipboard", "copy_key": copy_key}
    if kind == 9:
        sequence, paste = struct.unpack(">QB", recv_exact(sock, 9))
        raw = read_text(sock)
        return {"type": "set_clipboard", "sequence": sequence, "paste": bool(paste), "length": len(raw),
                "text": raw.decode("utf-8", "replace"), "hex": raw.hex()}
    if kind == 10:
        (mode,) = recv_exact(sock, 1)
        return {"type": "set_screen_power_mode", "mode": mode}
    if kind == 11:
        return {"type": "rotate_device"}
    return {"type": "unknown", "byte": kind}


# ---------------------------------------------------------------------------
# The server


class Server:
    def __init__(self, state, options):
        self.state = state
        self.options = options
        self.sc = state.scenario()
        self.sockets = []
        self.lock = threading.Lock()

    def option(self, key, default=None):
        return self.options.get(key, default)

    def dial(self, port, name):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sockets.append(s)
        self.state.event(event="connected", socket=name, local_port=s.getsockname()[1])
        return s

    def shutdown(self, code=0):
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass
        os._exit(code)

    def run(self):
        codec = self.option("video_codec", "h264")
        audio = self.option("audio", "true") == "true"
        audio_codec = self.option("audio_codec", "opus")
        if codec not in ("h264", "h265"):
            fail("Could not find encoder for codec %s on the stand-in phone" % codec)
        if audio and audio_codec != "raw":
            fail("the stand-in phone only streams raw audio")
        if self.option("tunnel_forward", "false") != "false":
            fail("the stand-in phone only dials out (tunnel_forward=false)")

        clip_w, clip_h = self.sc.get("clip_size", [320, 240])
        width, height = self.sc.get("size", [clip_w, clip_h])
        rate = int(self.sc.get("rate", 30))
        pattern = self.sc.get("pattern", {}).get(codec, "testsrc")
        config, frames = access_units(codec, make_clip(self.state, codec, clip_w, clip_h, rate, pattern))
        if not frames:
            fail("the demo clip holds no frames")

        say(sys.stdout, "[server] INFO: Device: [Velmora] Stand-in Phone (Android 14)")
        say(sys.stderr, "[server] WARN: Stand-in scrcpy server: the demo clip stands in for the screen")

        connect = self.sc.get("connect", "all")
        if connect == "none":
            self.state.event(event="idle", reason="never connects")
            while True:
                time.sleep(3600)
        port = self.state.reverse_port()
        if port is None:
            fail("Could not connect to the abstract socket scrcpy: no reverse tunnel")
        try:
            video = self.dial(port, "video")
            if connect == "video_only":
                self.state.event(event="idle", reason="video only")
                while True:
                    time.sleep(3600)
            audio_sock = self.dial(port, "audio") if audio else None
            control = self.dial(port, "control")
        except OSError as e:
            fail("Could not connect to the host: %s" % e)

        name = self.sc.get("device_name", "Stand-in Phone").encode()[:63]
        header = name.ljust(64, b"\x00") + VIDEO_CODEC_IDS[codec] + struct.pack(">II", width, height)
        mode = self.sc.get("header", "full")
        if mode == "none":
            self.state.event(event="idle", reason="sends nothing")
            while True:
                time.sleep(3600)
        if mode == "short":
            video.sendall(header[:40])
            self.state.event(event="closed", reason="short header")
            self.shutdown(0)

        video.sendall(header)
        if audio_sock is not None:
            audio_sock.sendall(AUDIO_CODEC_IDS[audio_codec])
        if self.sc.get("end_after_header"):
            video.close()
            self.state.event(event="closed", socket="video", reason="end after header")
        else:
            threading.Thread(target=self.stream_video, args=(video, config, frames, rate), daemon=True).start()
        if audio_sock is not None:
            threading.Thread(target=self.stream_audio, args=(audio_sock,), daemon=True).start()
        self.serve_control(control)

    def stream_video(self, sock, config, frames, rate):
        try:
            sock.sendall(packet(0, config, config=True))
            start = time.monotonic()
            n = 0
            while True:
                for key, unit in frames:
                    pts = n * 1_000_000 // rate
                    sock.sendall(packet(pts, unit, key=key))
                    n += 1
                    delay = start + n / rate - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
        except OSError:
            self.state.event(event="closed", socket="video", reason="peer gone")
            self.shutdown(0)

    def stream_audio(self, sock):
        # 20 ms of a 440 Hz tone per packet: 960 frames of two s16le channels.
        frames = 960
        try:
            start = time.monotonic()
            n = 0
            while True:
                pcm = bytearray()
                for i in range(frames):
                    t = (n * frames + i) / 48000
                    v = int(8000 * math.sin(2 * math.pi * 440 * t))
                    pcm += struct.pack("<hh", v, v)
                sock.sendall(packet(n * 20_000, bytes(pcm)))
                n += 1
                delay = start + n * 0.02 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except OSError:
            self.state.event(event="closed", socket="audio", reason="peer gone")
            self.shutdown(0)

    def serve_control(self, sock):
        name = "control-%s.jsonl" % self.state.serial
        try:
            while True:
                msg = read_control_message(sock)
                msg["mono_ms"] = time.monotonic() * 1000.0
                self.state.append(name, msg)
                if msg["type"] == "unknown":
                    break
        except (EOFError, OSError):
            pass
        self.state.event(event="closed", socket="control", reason="peer gone")
        self.shutdown(0)


def parse_command(words):
    if not words or not words[0].startswith("CLASSPATH="):
        fail("usage: CLASSPATH=<jar> app_process / com.genymobile.scrcpy.Server <version> key=value...")
    classpath = words[0][len("CLASSPATH="):]
    rest = words[1:]
    if rest[:3] != ["app_process", "/", "com.genymobile.scrcpy.Server"] or len(rest) < 4:
        fail("not a scrcpy server command line: %s" % shlex.join(words))
    version = rest[3]
    options = {}
    for word in rest[4:]:
        key, eq, value = word.partition("=")
        if not eq:
            fail("Invalid key=value pair: \"%s\"" % word)
        options[key] = value
    return classpath, version, options


def main():
    root = os.environ.get(STATE_ENV)
    serial = os.environ.get("VELMORA_FAKE_ADB_SERIAL", "")
    if not root:
        fail("%s is not set" % STATE_ENV)
    words = sys.argv[1:]
    if len(words) == 1:
        words = words[0].split()
    classpath, version, options = parse_command(words)
    state = State(root, serial)
    if not os.path.isfile(state.phone_file(classpath)):
        say(sys.stderr, "Error: Could not find or load main class com.genymobile.scrcpy.Server")
        sys.exit(1)
    if version != VERSION:
        fail("The server version (%s) does not match the client (%s)" % (VERSION, version))
    with open(os.path.join(state.dir, "server-%s.pid" % serial), "w") as f:
        f.write(str(os.getpid()))
    state.event(event="started", pid=os.getpid(), options=options)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(143))
    Server(state, options).run()


if __name__ == "__main__":
    main()
