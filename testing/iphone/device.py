"""The stand-in's model of the attached iPhones."""
import ipaddress
import struct
import time

LOCKDOWN_PORT = 62078
FIRST_SERVICE_PORT = 49152


def network_address_bytes(address):
    """A socket address as the daemon reports it: a length byte and a family byte,
    then the port and the address in network order."""
    ip = ipaddress.ip_address(address)
    if ip.version == 4:
        return struct.pack(">BBH4s8x", 16, 2, 0, ip.packed)
    return struct.pack(">BBHI16sI", 28, 30, 0, 0, ip.packed, 0)


class Device:
    def __init__(self, spec, index):
        self.udid = spec.get("udid", "00008030-0000000000000%03d" % index)
        self.device_id = int(spec.get("device_id", index + 1))
        self.connection_type = spec.get("connection_type", "USB")
        self.network_address = spec.get("network_address")
        # Raw "NetworkAddress" bytes given in hex, for odd addresses in tests.
        self.network_address_hex = spec.get("network_address_hex")
        self.pair_record_path = spec.get("pair_record")
        self.values = dict(spec.get("values", {}))
        # Per-device lockdown behaviour: "refuse" (usbmuxd refuses the lockdown port)
        # or "silent" (lockdown reads requests and answers only the first
        # "lockdown_answers" of each connection, default none).
        self.lockdown_mode = spec.get("lockdown")
        self.lockdown_answers = int(spec.get("lockdown_answers", 0))
        # False: usbmuxd holds no pair record for this device.
        self.paired = spec.get("paired", True)
        self.ports = {LOCKDOWN_PORT: "lockdown"}
        for port, name in spec.get("ports", {}).items():
            self.ports[int(port)] = name
        # Device ports relayed to local addresses ("relay" service).
        self.relays = {int(port): target for port, target in spec.get("relays", {}).items()}
        self._next_port = FIRST_SERVICE_PORT
        # A restart in progress: the device is gone from the daemon's list until
        # this monotonic instant.
        self.away_until = 0.0
        # Developer Mode as AMFI keeps it across connections (None: not yet read
        # from the config); "pending" once an enable was accepted and until the
        # confirmation after the restart.
        self.developer_mode = None
        self.developer_mode_pending = False

    def present(self):
        now = time.monotonic()
        return not (getattr(self, "away_from", 0.0) <= now < self.away_until)

    def restart(self, seconds, after=0.0):
        """Leaves the daemon's list `after` seconds from now, for `seconds`."""
        now = time.monotonic()
        self.away_from = now + after
        self.away_until = now + after + seconds

    def open_port(self, service_name):
        """Puts a service on a fresh port (what lockdown's StartService does)."""
        while self._next_port in self.ports:
            self._next_port += 1
        port = self._next_port
        self.ports[port] = service_name
        self._next_port += 1
        return port

    def list_entry(self):
        props = {
            "ConnectionType": self.connection_type,
            "DeviceID": self.device_id,
            "SerialNumber": self.udid,
        }
        if self.network_address_hex is not None:
            props["NetworkAddress"] = bytes.fromhex(self.network_address_hex)
        elif self.network_address is not None:
            props["NetworkAddress"] = network_address_bytes(self.network_address)
        return {"DeviceID": self.device_id, "MessageType": "Attached", "Properties": props}

    def pair_record_bytes(self):
        if not self.pair_record_path or not self.paired:
            return None
        with open(self.pair_record_path, "rb") as f:
            return f.read()
