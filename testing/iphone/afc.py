"""AFC ("com.apple.afc") over a folder of the test machine, for the stand-in.

Wire format: every packet is a 40-byte header of five little-endian 64-bit numbers
(magic "CFA6LPAA", whole length, 40 + header payload length, packet number,
operation), then the header payload (arguments), then the payload (bulk data).
Replies: Data (2) with a payload for ReadDir, GetFileInfo and Read; FileOpenRes (14)
with the 8-byte handle for FileOpen; Status (1) with an 8-byte code otherwise.

Paths are resolved inside the root folder only: ".." cannot climb above it, and a
symbolic link whose target leaves the folder is refused (PermDenied) when followed.

Knobs, all in the config's "faults" (each optional):
  afc_root         the folder served (default: a fresh temporary folder)
  afc_status       {path: code}: every request naming that path gets Status code
  afc_replies      {packet number: reply}: the reply to that request, built from
                   "operation", "header_payload_hex", "payload_hex" and optional raw
                   "magic_hex", "entire_len", "header_payload_len", "packet_num"
  afc_read_extra   bytes added to every Read reply beyond what was asked
  afc_close_after  close the connection after this many requests (no reply to the
                   last one)
  afc_truncate_reply {packet number: n}: send only the first n bytes of that reply,
                   then close
  afc_reply_delay  seconds to wait before every reply
  afc_stall        [path, ...]: a request naming one of these paths is read and never
                   answered; the connection stays open and reads nothing more
"""
import asyncio
import os
import stat
import struct
import tempfile

import lockdown
from services import service

NAME = "com.apple.afc"
lockdown.LOCKDOWN_SERVICES.setdefault(NAME, {"ssl": False})

MAGIC = b"CFA6LPAA"
HEADER = struct.Struct("<8sQQQQ")
MAX_PACKET = 64 * 1024 * 1024

OP_STATUS = 1
OP_DATA = 2
OP_READ_DIR = 3
OP_REMOVE_PATH = 8
OP_MAKE_DIR = 9
OP_GET_FILE_INFO = 10
OP_FILE_OPEN = 13
OP_FILE_OPEN_RES = 14
OP_READ = 15
OP_WRITE = 16
OP_FILE_CLOSE = 20

# Status codes.
OK = 0
UNKNOWN_PACKET_TYPE = 6
INVALID_ARG = 7
OBJECT_NOT_FOUND = 8
OBJECT_IS_DIR = 9
PERM_DENIED = 10
OBJECT_EXISTS = 16
IO_ERROR = 20
DIR_NOT_EMPTY = 33

_default_root = None


def default_root():
    global _default_root
    if _default_root is None:
        _default_root = tempfile.mkdtemp(prefix="velmora-afc-")
    return _default_root


class AfcFault(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def packet(op, num, header_payload=b"", payload=b""):
    hlen = HEADER.size + len(header_payload)
    return HEADER.pack(MAGIC, hlen + len(payload), hlen, num, op) + header_payload + payload


def status(num, code):
    return packet(OP_STATUS, num, struct.pack("<Q", code))


class Tree:
    """The served folder and the path rules."""

    def __init__(self, root):
        self.root = os.path.realpath(root)

    def local(self, device_path):
        """The local path for a device path, its last component not followed."""
        text = device_path.decode("utf-8", "surrogateescape")
        parts = []
        for part in text.split("/"):
            if part in ("", "."):
                continue
            if part == "..":
                if parts:
                    parts.pop()
                continue
            parts.append(part)
        # Every component but the last is followed; the result must stay inside.
        parent = os.path.realpath(os.path.join(self.root, *parts[:-1])) if parts else self.root
        if not self.inside(parent):
            raise AfcFault(PERM_DENIED)
        return os.path.join(parent, parts[-1]) if parts else self.root

    def followed(self, local):
        real = os.path.realpath(local)
        if not self.inside(real):
            raise AfcFault(PERM_DENIED)
        return real

    def inside(self, path):
        return path == self.root or path.startswith(self.root + os.sep)


def os_fault(e):
    if isinstance(e, FileNotFoundError):
        return OBJECT_NOT_FOUND
    if isinstance(e, IsADirectoryError):
        return OBJECT_IS_DIR
    if isinstance(e, FileExistsError):
        return OBJECT_EXISTS
    if isinstance(e, PermissionError):
        return PERM_DENIED
    if isinstance(e, OSError) and e.errno == 39:  # ENOTEMPTY
        return DIR_NOT_EMPTY
    if isinstance(e, NotADirectoryError):
        return OBJECT_NOT_FOUND
    return IO_ERROR


IFMT = {
    stat.S_IFDIR: "S_IFDIR",
    stat.S_IFREG: "S_IFREG",
    stat.S_IFLNK: "S_IFLNK",
    stat.S_IFCHR: "S_IFCHR",
    stat.S_IFBLK: "S_IFBLK",
    stat.S_IFIFO: "S_IFIFO",
    stat.S_IFSOCK: "S_IFSOCK",
}


def nul_list(strings):
    return b"".join(s.encode("utf-8", "surrogateescape") + b"\0" for s in strings)


class Session:
    def __init__(self, ctx, tree):
        self.ctx = ctx
        self.tree = tree
        self.files = {}
        self.next_fd = 3
        self.read_extra = int(ctx.faults.get("afc_read_extra", 0))

    def handle(self, op, num, hp, payload):
        if op == OP_READ_DIR:
            local = self.tree.followed(self.tree.local(hp))
            names = [".", ".."] + sorted(os.listdir(local))
            return packet(OP_DATA, num, b"", nul_list(names))
        if op == OP_GET_FILE_INFO:
            local = self.tree.local(hp)
            st = os.lstat(local)
            kv = [
                "st_size", str(st.st_size),
                "st_blocks", str(st.st_blocks),
                "st_nlink", str(st.st_nlink),
                "st_ifmt", IFMT.get(stat.S_IFMT(st.st_mode), "S_IFREG"),
                "st_mtime", str(st.st_mtime_ns),
                "st_birthtime", str(st.st_ctime_ns),
            ]
            if stat.S_ISLNK(st.st_mode):
                kv += ["st_link_target", os.readlink(local)]
            return packet(OP_DATA, num, b"", nul_list(kv))
        if op == OP_REMOVE_PATH:
            local = self.tree.local(hp)
            if os.path.isdir(local) and not os.path.islink(local):
                os.rmdir(local)
            else:
                os.unlink(local)
            return status(num, OK)
        if op == OP_MAKE_DIR:
            os.mkdir(self.tree.local(hp))
            return status(num, OK)
        if op == OP_FILE_OPEN:
            if len(hp) < 8:
                raise AfcFault(INVALID_ARG)
            (mode,) = struct.unpack_from("<Q", hp)
            flags = {
                1: os.O_RDONLY,
                2: os.O_RDWR,
                3: os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                4: os.O_RDWR | os.O_CREAT | os.O_TRUNC,
                5: os.O_WRONLY | os.O_CREAT | os.O_APPEND,
                6: os.O_RDWR | os.O_CREAT | os.O_APPEND,
            }.get(mode)
            if flags is None:
                raise AfcFault(INVALID_ARG)
            local = self.tree.local(hp[8:])
            if os.path.islink(local):
                local = self.tree.followed(local)
            if os.path.isdir(local):
                raise AfcFault(OBJECT_IS_DIR)
            fd = os.open(local, flags | os.O_NOFOLLOW, 0o644)
            handle = self.next_fd
            self.next_fd += 1
            self.files[handle] = fd
            self.ctx.log.event("afc_open", conn=self.ctx.conn_id, mode=mode, handle=handle)
            return packet(OP_FILE_OPEN_RES, num, struct.pack("<Q", handle))
        if op == OP_READ:
            if len(hp) < 16:
                raise AfcFault(INVALID_ARG)
            handle, length = struct.unpack_from("<QQ", hp)
            fd = self.file(handle)
            want = min(length + self.read_extra, MAX_PACKET - 64)
            return packet(OP_DATA, num, b"", os.read(fd, want))
        if op == OP_WRITE:
            if len(hp) < 8:
                raise AfcFault(INVALID_ARG)
            (handle,) = struct.unpack_from("<Q", hp)
            fd = self.file(handle)
            view = memoryview(payload)
            while view:
                view = view[os.write(fd, view):]
            return status(num, OK)
        if op == OP_FILE_CLOSE:
            if len(hp) < 8:
                raise AfcFault(INVALID_ARG)
            (handle,) = struct.unpack_from("<Q", hp)
            os.close(self.file(handle))
            del self.files[handle]
            self.ctx.log.event("afc_close", conn=self.ctx.conn_id, handle=handle)
            return status(num, OK)
        raise AfcFault(UNKNOWN_PACKET_TYPE)

    def file(self, handle):
        fd = self.files.get(handle)
        if fd is None:
            raise AfcFault(INVALID_ARG)
        return fd

    def close_all(self):
        for fd in self.files.values():
            os.close(fd)
        self.files.clear()


def scripted(spec, num):
    hp = bytes.fromhex(spec.get("header_payload_hex", ""))
    payload = bytes.fromhex(spec.get("payload_hex", ""))
    magic = bytes.fromhex(spec["magic_hex"]) if "magic_hex" in spec else MAGIC
    hlen = spec.get("header_payload_len", HEADER.size + len(hp))
    entire = spec.get("entire_len", hlen + len(payload))
    return HEADER.pack(magic, entire, hlen, spec.get("packet_num", num), spec.get("operation", OP_STATUS)) + hp + payload


def request_paths(op, hp):
    if op in (OP_READ_DIR, OP_GET_FILE_INFO, OP_REMOVE_PATH, OP_MAKE_DIR):
        return hp
    if op == OP_FILE_OPEN:
        return hp[8:]
    return None


@service(NAME)
async def afc(ctx, reader, writer):
    faults = ctx.faults
    # TLS when lockdown said so (the "lockdown_services" knob turns it on).
    if lockdown.services_table(faults).get(NAME, {}).get("ssl"):
        if not await lockdown.upgrade(ctx, writer, NAME):
            return
    root = faults.get("afc_root") or default_root()
    session = Session(ctx, Tree(root))
    statuses = {k.encode("utf-8"): int(v) for k, v in faults.get("afc_status", {}).items()}
    replies = faults.get("afc_replies", {})
    truncate = faults.get("afc_truncate_reply", {})
    close_after = faults.get("afc_close_after")
    delay = float(faults.get("afc_reply_delay", 0))
    stalls = {p.encode("utf-8") for p in faults.get("afc_stall", [])}
    served = 0
    try:
        while True:
            try:
                header = await reader.readexactly(HEADER.size)
            except Exception:
                return
            magic, entire, hlen, num, op = HEADER.unpack(header)
            if magic != MAGIC or hlen < HEADER.size or entire < hlen or entire > MAX_PACKET:
                ctx.log.event("afc_bad_header", conn=ctx.conn_id, header=header)
                return
            hp = await reader.readexactly(hlen - HEADER.size)
            payload = await reader.readexactly(entire - hlen)
            # Log the request without file contents: its sizes and the arguments.
            ctx.log.event("afc_request", conn=ctx.conn_id, num=num, op=op, header_payload=hp.hex(),
                          payload_len=len(payload))
            served += 1
            if close_after is not None and served >= int(close_after):
                return
            path = request_paths(op, hp)
            if path is not None and path in stalls:
                ctx.log.event("afc_stalled", conn=ctx.conn_id, num=num)
                await asyncio.Event().wait()
            if delay:
                await asyncio.sleep(delay)
            if str(num) in replies:
                reply = scripted(replies[str(num)], num)
            elif path is not None and path in statuses:
                reply = status(num, statuses[path])
            else:
                try:
                    reply = session.handle(op, num, hp, payload)
                except AfcFault as e:
                    reply = status(num, e.code)
                except OSError as e:
                    reply = status(num, os_fault(e))
            if str(num) in truncate:
                writer.write(reply[: int(truncate[str(num)])])
                await writer.drain()
                return
            writer.write(reply)
            await writer.drain()
    except (ConnectionError, OSError, EOFError):
        pass
    finally:
        session.close_all()
        try:
            writer.close()
        except Exception:
            pass
