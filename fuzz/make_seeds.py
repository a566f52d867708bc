#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are small well-formed examples of each format, the same shapes the unit
tests use. Run it again after adding a target; files it writes are committed, and
what a campaign (scripts/fuzz) adds lives beside them.
"""
import os
import plistlib
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


SAMPLE = {
    "Name": "iPhone",
    "Version": 17,
    "Negative": -1,
    "Big": 2**64 - 1,
    "Ratio": 0.5,
    "On": True,
    "Blob": b"\x00\x01\x02\xff",
    "List": ["a", 1, False, {"nested": [1.5, "x"]}],
}


def archive(root_objects):
    return plistlib.dumps(root_objects, fmt=plistlib.FMT_BINARY)


def keyed_archive_dict():
    return archive({
        "$archiver": "NSKeyedArchiver",
        "$version": 100000,
        "$top": {"root": plistlib.UID(1)},
        "$objects": [
            "$null",
            {"NS.keys": [plistlib.UID(2)], "NS.objects": [plistlib.UID(3)], "$class": plistlib.UID(4)},
            "key",
            42,
            {"$classname": "NSDictionary", "$classes": ["NSDictionary", "NSObject"]},
        ],
    })


def keyed_archive_string(text):
    return archive({
        "$archiver": "NSKeyedArchiver",
        "$version": 100000,
        "$top": {"root": plistlib.UID(1)},
        "$objects": ["$null", text],
    })


def keyed_archive_array():
    return archive({
        "$archiver": "NSKeyedArchiver",
        "$version": 100000,
        "$top": {"root": plistlib.UID(1)},
        "$objects": [
            "$null",
            {"NS.objects": [plistlib.UID(2), plistlib.UID(3)], "$class": plistlib.UID(4)},
            "first",
            3.25,
            {"$classname": "NSArray", "$classes": ["NSArray", "NSObject"]},
        ],
    })


def plist_seeds():
    put("plist", "binary_dict", plistlib.dumps(SAMPLE, fmt=plistlib.FMT_BINARY))
    put("plist", "xml_dict", plistlib.dumps(SAMPLE, fmt=plistlib.FMT_XML))
    put("plist", "binary_array", plistlib.dumps([1, "two", b"3", [True]], fmt=plistlib.FMT_BINARY))
    put("plist", "xml_date", plistlib.dumps({"When": __import__("datetime").datetime(2024, 5, 1, 12, 0, 0)},
                                            fmt=plistlib.FMT_XML))
    put("plist", "binary_uid", plistlib.dumps({"ref": plistlib.UID(7)}, fmt=plistlib.FMT_BINARY))
    put("plist", "text_dict", '{ Name = "iPhone"; Count = 3; Data = <0fa1 22>; List = ( a, "b c", { x = y; } ); }')
    put("plist", "text_array", '( "one", two, <00ff>, { } )')
    put("keyed_archive", "dictionary", keyed_archive_dict())
    put("keyed_archive", "string", keyed_archive_string("runningProcesses"))
    put("keyed_archive", "array", keyed_archive_array())


def xpc_body(obj_bytes):
    return struct.pack("<II", 0x42133742, 5) + obj_bytes


def xpc_string(s):
    raw = s.encode() + b"\x00"
    pad = (-len(raw)) % 4
    return struct.pack("<II", 0x9000, len(raw)) + raw + b"\x00" * pad


def xpc_key(s):
    raw = s.encode() + b"\x00"
    return raw + b"\x00" * ((-len(raw)) % 4)


def xpc_dict(items):
    body = b""
    for key, value in items:
        body += xpc_key(key) + value
    return struct.pack("<III", 0xF000, len(body) + 4, len(items)) + body


def xpc_array(values):
    body = b"".join(values)
    return struct.pack("<III", 0xE000, len(body) + 4, len(values)) + body


def xpc_wrapper(flags, body, msg_id):
    return struct.pack("<IIQQ", 0x29B00B92, flags, len(body), msg_id) + body


def xpc_seeds():
    u64 = struct.pack("<IQ", 0x4000, 2**64 - 1)
    i64 = struct.pack("<Iq", 0x3000, -5)
    true = struct.pack("<II", 0x2000, 1)
    null = struct.pack("<I", 0x1000)
    double = struct.pack("<Id", 0x5000, 1.5)
    date = struct.pack("<Iq", 0x7000, 1_000_000_000)
    data = struct.pack("<I I", 0x8000, 5) + b"\x01\x02\x03\x04\x05\x00\x00\x00"
    uuid = struct.pack("<I", 0xA000) + bytes(range(16))
    request = xpc_dict([
        ("MessageType", xpc_string("Request")),
        ("Payload", xpc_dict([("Count", u64), ("Delta", i64), ("Flag", true), ("None", null)])),
        ("List", xpc_array([double, date, data, uuid])),
    ])
    put("xpc", "request", xpc_wrapper(0x101, xpc_body(request), 1))
    put("xpc", "reply", xpc_wrapper(0x20001, xpc_body(xpc_dict([("Ok", true)])), 2))
    put("xpc", "empty", xpc_wrapper(0x1, b"", 0))
    put("xpc", "handshake", xpc_wrapper(0x400001, xpc_body(xpc_dict([])), 0))


def dtx_message(identifier, conv, channel, expects, aux, data, msg_type=2):
    payload = struct.pack("<BBBBIII", msg_type, 0, 0, 0, len(aux), len(aux) + len(data), 0)
    body = payload + aux + data
    header = struct.pack("<IIHHIIIiI", 0x1F3D5B79, 32, 0, 1, len(body), identifier, conv, channel, expects)
    return header + body


def dtx_aux(values):
    items = b""
    for v in values:
        items += struct.pack("<I", 10) + v
    return struct.pack("<IIII", 0x1F0, 0, len(items), 0) + items


def dtx_seeds():
    arg_archive = keyed_archive_string("com.apple.instruments.server.services.deviceinfo")
    aux = dtx_aux([
        struct.pack("<II", 2, len(arg_archive)) + arg_archive,
        struct.pack("<II", 3, 7),
        struct.pack("<Iq", 6, -2),
        struct.pack("<Id", 9, 2.5),
        struct.pack("<II", 1, 5) + b"hello",
    ])
    selector = keyed_archive_string("_requestChannelWithCode:identifier:")
    put("dtx", "request", dtx_message(1, 0, 0, 1, aux, selector))
    put("dtx", "reply", dtx_message(1, 1, 3, 0, b"", keyed_archive_dict(), msg_type=3))
    put("dtx", "ack", dtx_message(5, 1, -1, 0, b"", b"", msg_type=0))
    put("dtx", "array_reply", dtx_message(9, 2, 4, 0, b"", keyed_archive_array(), msg_type=3))

    # The Instruments stream: messages back to back, and one body split over fragments
    # (fragment 0 of several only announces the message).
    request = dtx_message(1, 0, 0, 1, aux, selector)
    put("dtx_stream", "two_messages", request + dtx_message(5, 1, -1, 0, b"", b"", msg_type=0))
    body = request[32:]
    cut = len(body) // 2

    def fragment(index, count, part):
        return struct.pack("<IIHHIIIiI", 0x1F3D5B79, 32, index, count, len(part), 1, 0, 0, 1) + part
    put("dtx_stream", "fragments", fragment(0, 3, b"") + fragment(1, 3, body[:cut]) + fragment(2, 3, body[cut:]))
    put("dtx_stream", "count_zero", fragment(0, 0, body))


def h2_frame(ftype, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


def http2_seeds():
    settings = h2_frame(4, 0, 0, struct.pack(">HI", 3, 100) + struct.pack(">HI", 4, 1048576))
    ack = h2_frame(4, 1, 0, b"")
    window = h2_frame(8, 0, 0, struct.pack(">I", 983041))
    headers = h2_frame(1, 4, 1, b"")
    data1 = h2_frame(0, 0, 1, b"\x92\x0b\xb0\x29" + b"\x00" * 20)
    data3 = h2_frame(0, 1, 3, b"reply bytes")
    rst = h2_frame(3, 0, 3, struct.pack(">I", 8))
    goaway = h2_frame(7, 0, 0, struct.pack(">II", 0, 0))

    # The control byte before each chunk: low bits size it, the top bit takes a payload.
    def chunks(data, control=0x3F):
        out = b""
        step = (control & 0x3F) * 4 + 1
        for i in range(0, len(data), step):
            out += bytes([control]) + data[i:i + step]
        return out
    put("http2", "handshake", chunks(settings + ack + window))
    put("http2", "streams", chunks(settings + headers + data1 + data3 + window, 0xBF))
    put("http2", "small_chunks", chunks(settings + data1 + rst, 0x02))
    put("http2", "goaway", chunks(settings + goaway))


def afc_packet(op, header_payload, payload, num=1):
    entire = 40 + len(header_payload) + len(payload)
    return b"CFA6LPAA" + struct.pack("<QQQQ", entire, 40 + len(header_payload), num, op) + header_payload + payload


def pellix_seeds():
    info = b"st_size\x00" + b"1024\x00" + b"st_ifmt\x00" + b"S_IFREG\x00" + b"st_nlink\x00" + b"1\x00" + \
        b"st_mtime\x00" + b"1700000000000000000\x00" + b"st_birthtime\x00" + b"1700000000000000000\x00" + \
        b"st_blocks\x00" + b"8\x00"
    put("afc", "file_info", afc_packet(2, b"", info))
    put("afc", "status_ok", afc_packet(1, struct.pack("<Q", 0), b""))
    put("afc", "read_data", afc_packet(2, b"", b"file contents"))
    put("afc", "file_handle", afc_packet(14, struct.pack("<Q", 3), b""))

    def mux(body, msg_type=8, tag=1):
        return struct.pack("<IIII", 16 + len(body), 1, msg_type, tag) + body
    devices = {"DeviceList": [{"DeviceID": 3, "MessageType": "Attached", "Properties": {
        "ConnectionType": "USB", "DeviceID": 3, "LocationID": 0, "ProductID": 4776,
        "SerialNumber": "00008110-001A2B3C4D5E6F70"}}]}
    put("usbmuxd", "device_list", mux(plistlib.dumps(devices)))
    put("usbmuxd", "result", mux(plistlib.dumps({"MessageType": "Result", "Number": 0})))
    put("usbmuxd", "pair_record", mux(plistlib.dumps({"PairRecordData": b"bplist00"})))

    def framed(value, fmt=plistlib.FMT_XML):
        body = plistlib.dumps(value, fmt=fmt)
        return struct.pack(">I", len(body)) + body
    put("lockdown_framing", "query_type", framed({"Request": "QueryType", "Type": "com.apple.mobile.lockdown"}) +
        framed({"Request": "GetValue", "Value": "17.0"}))
    put("lockdown_framing", "start_service", framed({"Request": "StartService", "Port": 49152,
                                                     "EnableServiceSSL": True}, plistlib.FMT_BINARY) +
        framed([1, 2, 3], plistlib.FMT_BINARY))
    put("lockdown_framing", "device_error", framed({"Error": "InvalidHostID"}) + framed({"x": 1}))

    ticket = plistlib.dumps({"ApImg4Ticket": b"\x30\x82\x01\x00ticket", "@ServerVersion": "2.0"})
    put("tss", "success", b"STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" + ticket)
    put("tss", "binary", b"STATUS=0&MESSAGE=SUCCESS&REQUEST_STRING=" +
        plistlib.dumps({"ApImg4Ticket": b"t"}, fmt=plistlib.FMT_BINARY))
    put("tss", "failure", "STATUS=94&MESSAGE=This device isn't eligible for the requested build.")

    put("http1", "content_length", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 5\r\n\r\nhello")
    put("http1", "chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
        "6\r\n world\r\n0\r\n\r\n")
    put("http1", "redirect", "HTTP/1.1 302 Found\r\nLocation: https://example.test/next\r\n\r\n")

    pem = ("-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQmN1Y3RpbmcgZm9yIGZ1enppbmcwCgYIKoZIzj0EAwIw\n"
           "-----END CERTIFICATE-----\n")
    key = "-----BEGIN PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\nAAECAwQF\n-----END PRIVATE KEY-----\n"
    record = {
        "DeviceCertificate": pem.encode(), "HostPrivateKey": key.encode(), "HostCertificate": pem.encode(),
        "RootPrivateKey": key.encode(), "RootCertificate": pem.encode(), "SystemBUID": "30A1B2C3-0000-4000-8000-0123456789AB",
        "HostID": "5B7C8D9E-0000-4000-8000-0123456789AB", "EscrowBag": b"\x01\x02", "WiFiMACAddress": "aa:bb:cc:dd:ee:ff",
        "UDID": "00008110-001A2B3C4D5E6F70",
    }
    put("pair_record", "xml", plistlib.dumps(record))
    put("pair_record", "binary", plistlib.dumps(record, fmt=plistlib.FMT_BINARY))
    put("pair_record", "pem", pem + key)


def cdtunnel_seeds():
    # The device's handshake answers of the tunnel tests: "CDTunnel", a big-endian
    # length, the JSON body.
    def frame(body):
        return b"CDTunnel" + struct.pack(">H", len(body)) + body.encode()
    put("cdtunnel_reply", "reply", frame('{"clientParameters":{"address":"fd00::1","mtu":16000},'
                                         '"serverAddress":"fd00::2","serverRSDPort":58783}'))
    put("cdtunnel_reply", "netmask", frame('{"clientParameters":{"address":"fd8b::2","netmask":"ffff:ffff:ffff:ffff::",'
                                           '"mtu":1280},"serverAddress":"fd8b::1","serverRSDPort":1,"type":"x"}'))
    put("cdtunnel_reply", "odd_numbers", frame('{"clientParameters":{"address":"a","mtu":70000.5,"netmask":7},'
                                               '"serverAddress":"b","serverRSDPort":-65537}'))
    put("cdtunnel_reply", "missing_server", frame('{"clientParameters":{"address":"a"}}'))
    put("cdtunnel_reply", "nested", frame('{"clientParameters":' + "[" * 40 + "]" * 40 + '}'))
    put("cdtunnel_reply", "wrong_magic", b"CDTunnek\x00\x02{}")
    put("cdtunnel_reply", "cut_body", b"CDTunnel\x00\x40{\"clientParameters\":{}")
    put("cdtunnel_reply", "body_only", '{"clientParameters":{"address":"10.0.0.2"},"serverAddress":"10.0.0.1"}')


def rtp(pt, seq, ts, payload, marker=False, ext=None):
    first = 0x80 | (0x10 if ext is not None else 0)
    out = struct.pack(">BBHII", first, pt | (0x80 if marker else 0), seq, ts, 0x1234)
    if ext is not None:
        out += struct.pack(">HH", 0xBEDE, len(ext) // 4) + ext
    return out + payload


def datagrams(items):
    return b"".join(struct.pack(">H", len(d)) + d for d in items)


def rtp_seeds():
    sps = b"\x67\x42\xc0\x1f\xda\x01\x40\x16\xe8"
    pps = b"\x68\xce\x3c\x80"
    idr = b"\x65\x88\x84" + b"\x00" * 20
    stap = b"\x78" + struct.pack(">H", len(sps)) + sps + struct.pack(">H", len(pps)) + pps
    fu_start = b"\x7c\x85" + b"\x11" * 30
    fu_end = b"\x7c\x45" + b"\x22" * 30
    put("rtp", "h264", datagrams([rtp(96, 1, 9000, stap), rtp(96, 2, 9000, idr, True),
                                  rtp(96, 4, 12000, fu_end), rtp(96, 3, 12000, fu_start, True)]))
    vps = b"\x40\x01\x0c\x01\xff\xff"
    hsps = b"\x42\x01\x01\x01\x60"
    ap = b"\x60\x01" + struct.pack(">H", len(vps)) + vps + struct.pack(">H", len(hsps)) + hsps
    fu = b"\x62\x01\x93" + b"\x33" * 20
    fu_last = b"\x62\x01\x53" + b"\x44" * 20
    put("rtp", "h265", datagrams([rtp(97, 10, 100, ap), rtp(97, 11, 200, fu), rtp(97, 12, 200, fu_last, True)]))
    sr = struct.pack(">BBHIIIIII", 0x80, 200, 6, 0x1234, 0xE0000000, 0x12345678, 9000, 10, 1000)
    sdes = struct.pack(">BBHI", 0x81, 202, 2, 0x1234) + b"\x01\x02ab\x00\x00"
    put("rtp", "rtcp", datagrams([sr + sdes, rtp(96, 7, 1, idr, ext=b"\x10\x01\x00\x00")]))


def checksum(data, start=0):
    if len(data) % 2:
        data += b"\x00"
    total = start + sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def fixed_packet(p):
    """The lengths and checksums of an IP packet set right, as the target's mutator does."""
    p = bytearray(p)
    if p[0] >> 4 == 4:
        header = (p[0] & 0x0F) * 4
        p[2:4] = struct.pack(">H", len(p))
        p[10:12] = b"\x00\x00"
        p[10:12] = struct.pack(">H", checksum(bytes(p[:header])))
        proto, addresses = p[9], bytes(p[12:20])
    else:
        header = 40
        p[4:6] = struct.pack(">H", len(p) - 40)
        proto, addresses = p[6], bytes(p[8:40])
    length = len(p) - header
    pseudo = sum(struct.unpack(">%dH" % (len(addresses) // 2), addresses)) + proto + length
    if proto == 6:
        at = header + 16
    elif proto == 17:
        p[header + 4:header + 6] = struct.pack(">H", length)
        at = header + 6
    else:
        return bytes(p)
    p[at:at + 2] = b"\x00\x00"
    p[at:at + 2] = struct.pack(">H", checksum(bytes(p[header:]), pseudo))
    return bytes(p)


IPV6_SRC = bytes(15) + b"\x01"
IPV6_DST = bytes(15) + b"\x02"


def ipv6(next_header, transport):
    return struct.pack(">IHBB", 0x60000000, len(transport), next_header, 64) + IPV6_SRC + IPV6_DST + transport


def ipv4(proto, transport, options=b"", flags=0x4000):
    ihl = 5 + len(options) // 4
    return struct.pack(">BBHHHBBH4s4s", 0x40 | ihl, 0, 4 * ihl + len(transport), 1, flags, 64, proto, 0,
                       b"\x0a\x00\x00\x01", b"\x0a\x00\x00\x02") + options + transport


def tcp(flags, payload=b"", options=b"", seq=1000, ack=2000):
    offset = (20 + len(options)) // 4
    return struct.pack(">HHIIBBHHH", 49152, 62078, seq, ack, offset << 4, flags, 65535, 0, 0) + options + payload


def udp(payload):
    return struct.pack(">HHHH", 5353, 5353, 8 + len(payload), 0) + payload


def netstack_seeds():
    # One whole packet each, its lengths and checksums right unless its name says.
    syn_options = b"\x02\x04\x05\xb4\x01\x03\x03\x07\x01\x01\x04\x02"
    timestamps = b"\x01\x01\x08\x0a" + struct.pack(">II", 1, 0)
    sack = b"\x01\x01\x05\x0a" + struct.pack(">II", 3000, 4000)
    seeds = {
        "ipv6_syn": ipv6(6, tcp(0x02, options=syn_options)),
        "ipv6_syn_ack": ipv6(6, tcp(0x12, options=syn_options + timestamps + b"\x00\x00\x00\x00")),
        "ipv6_data": ipv6(6, tcp(0x18, b"payload bytes")),
        "ipv6_sack": ipv6(6, tcp(0x10, options=sack)),
        "ipv6_fin": ipv6(6, tcp(0x11)),
        "ipv6_rst": ipv6(6, tcp(0x04)),
        "ipv6_udp": ipv6(17, udp(b"\x00\x00\x01\x00\x00\x01query")),
        "ipv6_icmp_echo": ipv6(58, b"\x80\x00\x00\x00\x00\x01\x00\x01ping"),
        "ipv6_hop_by_hop": ipv6(0, b"\x06\x00" + bytes(6) + tcp(0x02)),
        "ipv4_udp": ipv4(17, udp(b"query")),
        "ipv4_tcp_options": ipv4(6, tcp(0x12, options=syn_options), options=b"\x01\x01\x01\x00"),
        "ipv4_tcp_data": ipv4(6, tcp(0x18, b"GET / HTTP/1.1\r\n\r\n")),
        "ipv4_icmp_echo": ipv4(1, b"\x08\x00\x00\x00\x00\x01\x00\x01ping"),
        "ipv4_fragment": ipv4(17, udp(b"first part"), flags=0x2000),
    }
    for name, packet in seeds.items():
        put("netstack_packet", name, fixed_packet(packet))
    # An IPv4 datagram without a checksum (allowed there), and one of each family whose
    # checksum is wrong.
    unsummed = bytearray(fixed_packet(ipv4(17, udp(b"no sum"))))
    unsummed[26:28] = b"\x00\x00"
    put("netstack_packet", "ipv4_udp_no_checksum", bytes(unsummed))
    bad = bytearray(fixed_packet(ipv6(6, tcp(0x18, b"x"))))
    bad[-1] ^= 0xFF
    put("netstack_packet", "ipv6_bad_checksum", bytes(bad))
    bad = bytearray(fixed_packet(ipv4(17, udp(b"x"))))
    bad[10] ^= 0xFF
    put("netstack_packet", "ipv4_bad_header_checksum", bytes(bad))


def core_seeds():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "modules", "velmora-core", "tests", "fixtures", "uiautomator_settings.xml"), "rb") as f:
        put("ui_hierarchy", "settings", f.read())
    put("ui_hierarchy", "small", '<?xml version="1.0" encoding="UTF-8"?><hierarchy rotation="0">'
        '<node index="0" text="OK" resource-id="android:id/button1" class="android.widget.Button" '
        'content-desc="" clickable="true" bounds="[0,0][540,200]"><node text="inner" bounds="[1,2][3,4]"/></node>'
        '</hierarchy>')
    put("adb_output", "devices", "List of devices attached\nemulator-5554\tdevice product:sdk model:Pixel_7 "
        "device:emu transport_id:1\n192.168.1.20:5555\toffline\n")
    put("adb_output", "route", "192.168.1.0/24 dev wlan0 proto kernel scope link src 192.168.1.20\n")
    put("adb_output", "addr", "3: wlan0: <BROADCAST,MULTICAST,UP> mtu 1500\n    inet 192.168.1.20/24 brd "
        "192.168.1.255 scope global wlan0\n")
    put("adb_output", "connect", "connected to 192.168.1.20:5555\n")
    put("adb_output", "listing", "directory|4096|1700000000|/sdcard/Download/photos\n"
        "regular file|1234|1700000001|/sdcard/Download/a.txt\n?|0|0|/sdcard/Download/broken\n")
    put("adb_output", "daemon", "* daemon not running; starting now at tcp:5037\nerror: device unauthorized.\n")
    put("adb_output", "ime_window", "  Window #12 Window{a1b2 u0 InputMethod}: ty=INPUT_METHOD\r\n"
        "    mAttrs={(0,0)(fillxfill) gr=BOTTOM type=ime visible=true visibleFrame=[0,1413][1080,2400] "
        "visibleFrame=[0,1][2,3]}\r\n")
    put("adb_output", "ime_hidden", "type=ime visible=false visibleFrame=[0,900.5][1080,2400]\n")
    put("macro_file", "all_events", '{"name":"m","events":['
        '{"timestamp_ms":0,"event":{"type":"touch","action":"down","x":0.5,"y":1.0}},'
        '{"timestamp_ms":5,"event":{"type":"key","keycode":3,"action":"up"}},'
        '{"timestamp_ms":6,"event":{"type":"scroll","x":0.1,"y":0.2,"dx":1.0,"dy":-0.5}},'
        '{"timestamp_ms":7,"event":{"type":"text","text":"a"}},'
        '{"timestamp_ms":8,"event":{"type":"button","button":"back"}},'
        '{"timestamp_ms":9,"event":{"type":"wait","ms":10}}]}')
    put("macro_file", "event", '{"timestamp_ms":3,"event":{"type":"touch","action":"move","x":0.25,"y":0.75}}')
    put("json", "request", '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"velmora_tap",'
        '"arguments":{"x":0.5,"y":0.5,"serial":"emulator-5554"}}}')
    put("json", "values", '[null,true,false,-0,1e308,-12.5e-3,"\\u00e9\\ud83d\\ude00",{"a":[[]]},{"a":1,"a":2}]')
    put("scrcpy_output", "start", "[server] INFO: Device: [Velmora] Stand-in Phone (Android 14)\n"
        "[server] WARN: Audio disabled: it is not supported before Android 11\r\n[server] ERROR: Encoding error: "
        "java.lang.IllegalStateException\n\tat android.media.MediaCodec.native_dequeueOutputBuffer(Native Method)")
    put("scrcpy_output", "odd_bytes", b"caf\xc3\xa9 \xff\xfe\r\r\n\x00\n\n\xe2\x82")
    put("scrcpy_settings", "full", '{"max_size":1024,"max_fps":60,"video_bit_rate":8000000,"video_codec":"h265",'
        '"audio":true,"extra":[1,{"a":2}]}')
    put("scrcpy_settings", "h264", '{"max_size":0,"max_fps":30,"video_bit_rate":4000000,"video_codec":"h264",'
        '"audio":false}')


# Parameter sets as x264 and x265 write them (64x48 test picture).
H264_PARAMS = bytes.fromhex("0000000167f4000a919b288f6022000003000200000300041e244b2c0000000168ebe3c44844")
H265_PARAMS = bytes.fromhex("0000000140010c01ffff0408000003009e0800000300001e959809000000014201010408000003009e0800000300001e90041062cb2b35c995e02dc08080010000030001000003000108000000014401c17318310890")


def video_seeds():
    def packet(head, payload):
        return struct.pack(">QI", head, len(payload)) + payload
    config = 1 << 63
    key = 1 << 62
    put("video_params", "h264_config", packet(config, H264_PARAMS))
    put("video_params", "h265_config", packet(config, H265_PARAMS))
    put("video_params", "h264_key", packet(key | 33333, H264_PARAMS + b"\x00\x00\x01\x65\x88\x84\x00\x33"))
    name = b"Pixel 7" + bytes(64 - 7)
    put("video_params", "stream_header", name + b"h264" + struct.pack(">II", 1080, 2400) + packet(config, H264_PARAMS))
    put("video_params", "three_byte_codes", b"\x00\x00\x01" + H264_PARAMS[4:].replace(b"\x00\x00\x00\x01", b"\x00\x00\x01"))


def audio_seeds():
    # The audio socket: a 12-byte header (the configuration flag in the top bit of
    # the first eight bytes, then the length) before each payload of s16le samples.
    def packet(head, payload):
        return struct.pack(">QI", head, len(payload)) + payload
    config = 1 << 63
    pcm = struct.pack("<4h", 1, -1, 32767, -32768)
    put("audio_stream", "config_and_samples", packet(config, b"\x00\x01\x02") + packet(10, pcm) + packet(20, b"\x07"))
    put("audio_stream", "backlog", b"".join(packet(i, pcm) for i in range(12)))
    put("audio_stream", "empty_packets", packet(0, b"") + packet(config, b"") + packet(5, pcm))
    put("audio_stream", "over_limit", struct.pack(">QI", 0, 0xFFFFFFFF))
    put("audio_stream", "cut_payload", packet(0, pcm) + struct.pack(">QI", 1, 4000) + pcm)


def console_and_mcp_seeds():
    put("console_link", "invoke", '{"type":"invoke","id":3,"cmd":"start_scrcpy","args":{"serial":"emulator-5554",'
        '"onFrame":"__CHANNEL__:12","settings":{"max_size":1024}}}')
    put("console_link", "shell", '{"type":"shell","id":"w1","op":"window_size","args":{}}')
    put("console_link", "listen", '{"type":"listen","event":"devices-changed"}')
    put("console_link", "emit", '{"type":"emit","event":"toast","payload":{"text":"saved","level":"info"}}')
    put("mcp_request", "initialize", '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":'
        '"2025-03-26","capabilities":{},"clientInfo":{"name":"agent","version":"1.0"}}}')
    put("mcp_request", "tap", '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"velmora_tap",'
        '"arguments":{"x":0.5,"y":0.25}}}')
    put("mcp_request", "swipe", '{"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"velmora_swipe",'
        '"arguments":{"start_x":0.1,"start_y":0.9,"end_x":0.1,"end_y":0.2,"duration_ms":300}}}')
    put("mcp_request", "text", '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"velmora_text",'
        '"arguments":{"text":"h\\u00e9llo","submit":true,"text":"again"}}}')
    put("mcp_request", "notification", '{"jsonrpc":"2.0","method":"notifications/initialized"}')
    put("mcp_request", "response", '{"jsonrpc":"2.0","id":7,"result":{}}')
    put("mcp_request", "bad_id", '{"jsonrpc":"2.0","id":[1],"method":"ping"}')
    put("mcp_request", "number_version", '{"jsonrpc":2.0,"id":1,"method":"initialize"}')
    put("mcp_request", "macro", '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"velmora_macro_play",'
        '"arguments":{"name":"login","repeat":3}}}')


def updater_seeds():
    import base64
    import json
    key_id = bytes(range(1, 9))
    public_key = base64.b64encode(b"Ed" + key_id + bytes(range(32))).decode()
    signature = ("untrusted comment: signature from minisign secret key\n" +
                 base64.b64encode(b"ED" + key_id + bytes(64)).decode() + "\n" +
                 "trusted comment: timestamp:1700000000\tfile:velmora-1.5.0-linux-x86_64.tar.gz\n" +
                 base64.b64encode(bytes(range(64))).decode() + "\n")
    offer = {"version": "1.5.0", "notes": "  Fixes.  ", "pub_date": "2026-01-01T00:00:00Z",
             "url": "https://updates.example.test/velmora-1.5.0-linux-x86_64.tar.gz",
             "signature": base64.b64encode(signature.encode()).decode()}
    put("updater", "offer", json.dumps(offer))
    put("updater", "signature", signature)
    put("updater", "public_key", public_key)


def update_archive_seeds():
    import gzip
    import io
    import tarfile

    # Archives as the updater tests make them with tar and Python's tarfile; the
    # times are fixed so the seeds stay the same bytes.
    def archive(entries, fmt=tarfile.GNU_FORMAT):
        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w", format=fmt) as t:
            for name, kind, data in entries:
                info = tarfile.TarInfo(name)
                info.mtime = 0
                if kind == "dir":
                    info.type = tarfile.DIRTYPE
                    info.mode = 0o755
                    t.addfile(info)
                elif kind in ("symlink", "hardlink"):
                    info.type = tarfile.SYMTYPE if kind == "symlink" else tarfile.LNKTYPE
                    info.linkname = data
                    t.addfile(info)
                else:
                    info.size = len(data)
                    info.mode = 0o4777 if kind == "setuid" else 0o755
                    t.addfile(info, io.BytesIO(data))
        return gzip.compress(raw.getvalue(), mtime=0)
    program = ("velmora", "file", b"#!/bin/sh\necho new\n")
    put("update_archive", "program_folder", archive([(".", "dir", None), ("./velmora", "file", b"#!/bin/sh\n"),
                                                      ("./resources", "dir", None),
                                                      ("./resources/new.txt", "file", b"new resources")]))
    put("update_archive", "pax_long_name", archive([program, ("resources/" + "n" * 150 + ".txt", "setuid", b"x")],
                                                   tarfile.PAX_FORMAT))
    put("update_archive", "no_program", archive([("resources/x", "file", b"x")]))
    put("update_archive", "dotdot", archive([program, ("../x", "file", b"escape")]))
    put("update_archive", "absolute", archive([program, ("/tmp/velmora-update-absolute", "file", b"escape")]))
    put("update_archive", "symlink", archive([program, ("resources/link", "symlink", "/etc/passwd")]))
    put("update_archive", "hardlink", archive([program, ("resources/again", "hardlink", "velmora")]))
    put("update_archive", "twice", archive([program, program]))
    put("update_archive", "over_bound", archive([program, ("resources/big", "file", bytes(1 << 20))]))
    put("update_archive", "not_tar", gzip.compress(b"not a tar archive" * 40, mtime=0))


def tcp_engine_seeds():
    def record(flags, seq=0, ack=0, window=0xFF, payload=b""):
        return struct.pack("<BbbBB", flags, seq, ack, window, len(payload)) + payload
    handshake = record(0x12 | 0x40)
    put("tcp_engine", "exchange", handshake + record(0x18, payload=b"world") + record(0x10) + record(0x11))
    put("tcp_engine", "out_of_order", handshake + record(0x18, seq=10, payload=b"later") +
        record(0x18, payload=b"0123456789") + record(0x10, ack=1))
    put("tcp_engine", "reset", handshake + record(0x04))
    put("tcp_engine", "zero_window", handshake + record(0x10, window=0) + record(0x10, window=1))


def ddi_seeds():
    cryptex_identity = {
        "ApBoardID": "0x0C", "ApChipID": "0x8110",
        "Cryptex1,NonceDomain": 1, "Cryptex1,SubType": "0x10", "Cryptex1,UseProductClass": True,
        "Cryptex1,Version": "1.0", "Cryptex1,PreauthorizationVersion": "1",
        "Info": {"BuildNumber": "22A3354"},
        "Manifest": {key: {"Info": {"Path": "Restore/" + name}} for key, name in [
            ("Cryptex1,GenericDmg", "image.dmg"), ("Cryptex1,GenericTrustCache", "trust cache"),
            ("Cryptex1,CryptexInfoPlist", "info.plist"), ("Cryptex1,GenericVolume", "root_hash")]},
    }
    personalised = {
        "ProductBuildVersion": "22A3354",
        "BuildIdentities": [{"ApBoardID": "0x0C", "ApChipID": "0x8110"}, {"ApBoardID": 16, "ApChipID": 33040}],
    }
    put("ddi_manifest", "personalised.xml", plistlib.dumps(personalised))
    put("ddi_manifest", "personalised.bin", plistlib.dumps(personalised, fmt=plistlib.FMT_BINARY))
    put("ddi_manifest", "cryptex.bin", plistlib.dumps(
        {"ProductBuildVersion": "22A3354", "BuildIdentities": [cryptex_identity]}, fmt=plistlib.FMT_BINARY))
    put("ddi_manifest", "escaping_build.xml", plistlib.dumps({"ProductBuildVersion": "../../x"}))

    # First byte 0: a nonce blob; 1: a signing reply; 2: an XPC message from cryptexd.
    put("cryptexd_reply", "nonce", b"\x00" + b"\x01\x02" + bytes(range(32)) + struct.pack("<I", 32))
    put("cryptexd_reply", "nonce_too_long", b"\x00" + b"\x01\x02" + bytes(4) + struct.pack("<I", 0xFFFFFFFF))
    put("cryptexd_reply", "ticket", b"\x01" + plistlib.dumps({"Cryptex1,Ticket": b"\x30\x82"}, fmt=plistlib.FMT_BINARY))
    true = struct.pack("<II", 0x2000, 1)
    u64_zero = struct.pack("<IQ", 0x4000, 0)
    installed = xpc_dict([
        ("error", u64_zero),
        ("argv", xpc_dict([("remote-cryptex-array", xpc_array([
            xpc_dict([("remote-cryptex-identifier", xpc_string("com.apple.MobileAsset.DDI"))])]))])),
    ])
    put("cryptexd_reply", "installed", b"\x02" + xpc_wrapper(0x20001, xpc_body(installed), 3))
    cferr = xpc_dict([("cferr", xpc_dict([("code", u64_zero), ("ok", true)]))])
    put("cryptexd_reply", "cferr", b"\x02" + xpc_wrapper(0x20001, xpc_body(cferr), 4))


def copilot_seeds():
    put("copilot_config", "object", '{"judge":{"provider":"zen","base_url":"","api_key":"k","model":""},'
        '"reply":{"base_url":"https://openrouter.ai/api/v1/","api_key":"","model":"m"},"relationship":"friend",'
        '"candidate_count":4,"screen":{"top_crop":0.1,"me_on_right":false},"enabled":true}')
    put("copilot_config", "array", '[["custom","https://x/y/","k","m"],["b","","mm"],"rel",2,[0.2,0.9]]')
    put("copilot_config", "lent_key", '{"judge":{"provider":"custom","base_url":"HTTPS://Judge.test:443/v1",'
        '"api_key":" k "},"reply":{"base_url":"https://judge.test/api"}}')
    put("copilot_config", "duplicate", '{"judge":{"api_key":"a","api_key":"b"}}')


def model_reply_seeds():
    import json
    # The judge's answers as the routes test's stand-in gives them, and odd ones.
    answers = {
        "literal_question": {"noul": 0.2}, "true_intent": {"choice": "confirm_you_care", "confidence": 0.8},
        "danger_level": {"score": 4, "confidence": 0.6, "legend": {"0": "calm", "9": "rupture", "9.5": "x"}},
        "should_reply_now": {"noul": 0.3}, "best_action": {"choice": "check_history", "confidence": 0.5},
        "she_needs": {"choice": "care"}, "tension_resolved": {"noul": 0.1},
        "best_reply": {"choice": "reply_b", "probabilities": {"reply_a": 0.2, "reply_b": 0.7, "reply_c": 0.1}},
        "ping": {"noul": 0.973}}
    put("model_reply", "judge_answers", json.dumps({"answers": answers}, ensure_ascii=False))
    put("model_reply", "judge_odd_values", json.dumps({"answers": {
        "true_intent": {"choice": "", "confidence": "high"}, "danger_level": {"score": 1e300, "legend": ["9"]},
        "literal_question": {"noul": -1e300}, "ping": {"noul": 1e-320}, "she_needs": 7,
        "best_reply": {"probabilities": {"reply_a": 1e308, "reply_b": -0.0, "reply_e": "1"}}}}))
    put("model_reply", "judge_error", '{"error":"quota"}')

    def completion(content):
        return json.dumps({"id": "stand-in", "object": "chat.completion",
                           "choices": [{"index": 0, "message": {"role": "assistant", "content": content}}]},
                          ensure_ascii=False)
    put("model_reply", "draft_array", completion('["你说的是周末的事吗？", "我记得，是吃饭", "抱歉，提醒我一下"]'))
    put("model_reply", "draft_lines", completion('好的，给你三条：\n1. 好的\n2) 马上来\n- 稍等一下\n3、"行"\n'))
    put("model_reply", "draft_mixed", completion('[开头\n第二\r\n["收到，我马上看", "", 42, "稍等"] a] and [b'))
    put("model_reply", "ping", completion(" 收到\n"))
    put("model_reply", "no_choices", '{"choices":[],"message":{"content":"x"}}')


def ios_link_seeds():
    # Bridge frames: form 1 is the plaintext (tag, direction, sequence, text, padding)
    # that the target encrypts; form 0 is a line as the port delivers it.
    def plain(direction, seq, text, pad_byte=None):
        p = b"VMHB" + bytes([direction]) + struct.pack("<I", seq) + text
        pad = 16 - len(p) % 16
        p += bytes([pad if pad_byte is None else pad_byte]) * pad
        return b"\x01" + p
    put("bridge_frame", "auth_reply", plain(2, 5, b"OK DEV MAC=AA:BB:CC:DD:EE:FF MODEL=VMB1 VER=1.2"))
    put("bridge_frame", "error_reply", plain(2, 9, b"ERR BUSY"))
    put("bridge_frame", "bad_padding", plain(2, 1, b"OK", 0))
    put("bridge_frame", "line", b"\x00$QUJDREVGR0hJSktMTU5PUA==\r\n")
    # Keyboard-app frames: unmasked server frames, one masked, a ping and a close.
    def frame(opcode, payload, mask=None):
        head = bytes([0x80 | opcode])
        n = len(payload)
        m = 0x80 if mask else 0
        if n <= 125:
            head += bytes([m | n])
        elif n <= 0xFFFF:
            head += bytes([m | 126]) + struct.pack(">H", n)
        else:
            head += bytes([m | 127]) + struct.pack(">Q", n)
        if mask:
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
            head += mask
        return head + payload
    put("lectrix_stream", "messages", frame(1, b'{"t":"context","before":"hello"}') + frame(9, b"hb") +
        frame(1, b'{"t":"deny"}') + frame(8, b""))
    put("lectrix_stream", "masked", frame(1, b'{"seq":1,"t":"input","text":"x","v":1}', b"\x11\x22\x33\x44"))
    # The 16-bit length form, and the 64-bit form holding a small length.
    put("lectrix_stream", "long_forms", frame(2, b"z" * 300) + b"\x81\x7f" + struct.pack(">Q", 20) +
        b'{"data":{"pin":"1"}}')


def main():
    plist_seeds()
    xpc_seeds()
    dtx_seeds()
    http2_seeds()
    pellix_seeds()
    rtp_seeds()
    cdtunnel_seeds()
    netstack_seeds()
    core_seeds()
    video_seeds()
    audio_seeds()
    console_and_mcp_seeds()
    updater_seeds()
    update_archive_seeds()
    tcp_engine_seeds()
    ddi_seeds()
    copilot_seeds()
    model_reply_seeds()
    ios_link_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
