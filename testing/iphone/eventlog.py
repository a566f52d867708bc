"""The stand-in's request log: one JSON object per line, flushed at once, so a test
can read what the stand-in saw while it still runs."""
import base64
import datetime
import json
import plistlib
import threading
import time


def json_safe(value):
    """Turns a property-list value into plain JSON: data becomes {"$data": base64},
    dates {"$date": ISO text}, UIDs {"$uid": n}; dictionaries keep their order."""
    if isinstance(value, dict):
        return {str(k): json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    if isinstance(value, (bytes, bytearray)):
        return {"$data": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, datetime.datetime):
        return {"$date": value.isoformat()}
    if isinstance(value, plistlib.UID):
        return {"$uid": value.data}
    return value


class EventLog:
    def __init__(self, path=None):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def event(self, name, **fields):
        if self._file is None:
            return
        record = {"time": round(time.time(), 6), "event": name}
        record.update({k: json_safe(v) for k, v in fields.items()})
        line = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()

    def close(self):
        if self._file is not None:
            self._file.close()
            self._file = None
