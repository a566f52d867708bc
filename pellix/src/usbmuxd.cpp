/*
 * Speaks the usbmuxd protocol over a Unix or TCP socket, where a message is a 16-byte
 * little-endian header followed by a plist. An address opens the stream and yields a connection,
 * whose operations write one request and then read one reply, so two of them must not overlap on
 * the same connection. Device listings are decoded in two stages, first into plain reply
 * structures and then into devices with a parsed network address. A successful connect request
 * gives the socket itself away as the stream to the device, which ends its use for further
 * requests.
 */
#include "pellix/usbmuxd.hpp"

#include "error_text.hpp"
#include "pellix/provider.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>
#include <velmora_base/byte_order.hpp>

#include <array>
#include <limits>

namespace pellix::usbmuxd {

using velmora_base::append_le32;
using velmora_base::load_le32;

namespace {

// Missing fields and out-of-range numbers are reported as WrongType too, so the detail text is
// what tells these cases apart.
PellixError decode_error(std::string detail) {
    return PellixError(plist::Error{plist::Error::Kind::WrongType, std::move(detail)});
}

}  // namespace

std::string UsbmuxdAddr::debug() const {
    if (const auto* u = std::get_if<UnixSocket>(&v_)) return fmt::format("UnixSocket(\"{}\")", u->path);
    // Relies on the variant holding either a UnixSocket or a TcpSocket; with a third alternative
    // std::get would throw here and in connect().
    const auto& ep = std::get<TcpSocket>(v_).addr;
    // The brackets keep the colons inside an IPv6 address apart from the one before the port.
    if (ep.address().is_v6()) return fmt::format("TcpSocket([{}]:{})", ep.address().to_string(), ep.port());
    return fmt::format("TcpSocket({}:{})", ep.address().to_string(), ep.port());
}

// Opens a socket of the kind the address holds and wraps it in a connection. The tag is stored
// there and goes into the header of the packets it writes.
Task<Result<UsbmuxdConnection>> UsbmuxdAddr::connect(std::uint32_t tag) const {
    auto ex = co_await asio::this_coro::executor;
    // With redirect_error a failed connect lands in ec instead of being thrown, so it can be
    // returned as a Result.
    boost::system::error_code ec;
    if (const auto* u = std::get_if<UnixSocket>(&v_)) {
        asio::local::stream_protocol::socket s(ex);
        co_await s.async_connect(asio::local::stream_protocol::endpoint(u->path),
                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(PellixError(IoError::from(ec)));
        co_return UsbmuxdConnection(make_unix_stream(std::move(s)), tag);
    }
    asio::ip::tcp::socket s(ex);
    co_await s.async_connect(std::get<TcpSocket>(v_).addr, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(PellixError(IoError::from(ec)));
    co_return UsbmuxdConnection(make_tcp_stream(std::move(s)), tag);
}

std::string Connection::debug() const {
    switch (kind) {
    case Kind::Usb: return "Usb";
    case Kind::Network: return fmt::format("Network({})", address.to_string());
    case Kind::Unknown: return fmt::format("Unknown(\"{}\")", text);
    }
    // Reached if kind holds a value outside the enumerators; without it, control would run off the
    // end of a function that must return a string.
    return "Unknown";
}

provider::UsbmuxdProvider UsbmuxdDevice::to_provider(UsbmuxdAddr addr, std::string_view label) const {
    // The label is copied into a string, so the caller's view need not outlive the provider.
    return provider::UsbmuxdProvider(std::move(addr), device_id, udid, device_id, std::string(label));
}

// ---------------------------------------------------------------------------------

Result<UsbmuxdDevice> des::DeviceListResponse::into_usbmuxd_dev() const {
    // Turns one decoded list entry into a device. A network entry with a missing or too short
    // address is an error, whereas an unfamiliar connection type or address family still gives a
    // device, marked Unknown with a text saying what was seen.
    Connection conn;
    const auto& ct = properties.connection_type;
    if (ct == "USB") {
        conn.kind = Connection::Kind::Usb;
    } else if (ct == "Network") {
        if (!properties.network_address) {
            spdlog::warn("Device is network attached, but has no network info");
            return std::unexpected(PellixError::unexpected_response("network device missing NetworkAddress field"));
        }
        const auto& a = *properties.network_address;
        // Eight bytes cover the reads of a[0] and a[1] below for any family; the lambdas then
        // check the full length their own layout needs.
        if (a.size() < 8) {
            spdlog::warn("Device address bytes len < 8");
            return std::unexpected(
                PellixError::unexpected_response("network address too short, expected at least 8 bytes"));
        }
        auto v4 = [&]() -> Result<Connection> {
            if (a.size() < 16) {
                spdlog::warn("IPv4 address is less than 16 bytes");
                return std::unexpected(
                    PellixError::unexpected_response("IPv4 network address too short, expected 16 bytes"));
            }
            // In an IPv4 socket address, two bytes of length and family and two of port come
            // first, so the address is bytes 4 to 7. The port is not used.
            asio::ip::address_v4::bytes_type b{a[4], a[5], a[6], a[7]};
            return Connection{Connection::Kind::Network, asio::ip::address_v4(b), {}};
        };
        auto v6 = [&]() -> Result<Connection> {
            if (a.size() < 28) {
                spdlog::warn("IPv6 address is less than 28 bytes");
                return std::unexpected(
                    PellixError::unexpected_response("IPv6 network address too short, expected 28 bytes"));
            }
            asio::ip::address_v6::bytes_type b{};
            // The IPv6 address sits in bytes 8 to 23, after length, family, port and flow
            // information. The last four of the 28 bytes, the scope id, are dropped, so a
            // link-local address loses its interface.
            std::copy(a.begin() + 8, a.begin() + 24, b.begin());
            return Connection{Connection::Kind::Network, asio::ip::address_v6(b), {}};
        };
        auto unknown = [](std::uint8_t family) {
            return Connection{Connection::Kind::Unknown, {}, fmt::format("Network {:02X}", family)};
        };
        // A placeholder, since a Result needs some value; each branch below replaces it.
        Result<Connection> r = Connection{};
        // The first byte is either the family itself or a length with the family in the second
        // byte. Bytes 02 00 go to v4 directly, 10 02 mean length 16 and IPv4, 1C 1E mean length 28
        // and IPv6, and 1E goes to v6 directly. A known length with another family becomes
        // Unknown, for example "Network 1E" for 10 1E.
        if (a[0] == 2) {
            r = v4();
        } else if (a[0] == 16) {
            if (a[1] == 2) {
                r = v4();
            } else {
                spdlog::warn("Expected IPv4 family ({:02X}) but got {:02X} for length 0x10", 2, a[1]);
                r = unknown(a[1]);
            }
        } else if (a[0] == 28) {
            if (a[1] == 30) {
                r = v6();
            } else {
                spdlog::warn("Expected IPv6 family ({:02X}) but got {:02X} for length 0x1C", 30, a[1]);
                r = unknown(a[1]);
            }
        } else if (a[0] == 30) {
            r = v6();
        } else {
            spdlog::warn("Unknown IP address protocol: {:02X}", a[0]);
            r = unknown(a[0]);
        }
        if (!r) return std::unexpected(std::move(r.error()));
        conn = std::move(*r);
    } else {
        // Keeps the unrecognised type string, so debug() can show it.
        conn = Connection{Connection::Kind::Unknown, {}, ct};
    }
    spdlog::debug("Connection type: {}", conn.debug());
    return UsbmuxdDevice{properties.serial_number, device_id, std::move(conn)};
}

// Checks types strictly: one malformed entry fails the whole reply, whereas get_devices() merely
// leaves out entries that decode well but cannot be converted.
Result<des::ListDevicesResponse> des::ListDevicesResponse::decode(const plist::Dictionary& reply) {
    const plist::Value* list = reply.get("DeviceList");
    if (!list) return std::unexpected(decode_error("missing field `DeviceList`"));
    const auto* arr = list->as_array();
    if (!arr) return std::unexpected(decode_error("`DeviceList` is not an array"));
    ListDevicesResponse out;
    for (const auto& entry : *arr) {
        const auto* d = entry.as_dictionary();
        if (!d) return std::unexpected(decode_error("device entry is not a dictionary"));
        DeviceListResponse dev;
        const plist::Value* id = d->get("DeviceID");
        if (!id) return std::unexpected(decode_error("missing field `DeviceID`"));
        auto idv = id->as_integer();
        if (!idv) return std::unexpected(decode_error("`DeviceID` is not an integer"));
        auto u = idv->as_unsigned();
        // A negative id has no unsigned form and gives nullopt, and the limit protects the
        // narrowing cast below: 4294967295 is accepted, 4294967296 is refused instead of turning
        // into 0.
        if (!u || *u > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(decode_error(fmt::format("`DeviceID` {} is out of range", idv->to_string())));
        dev.device_id = static_cast<std::uint32_t>(*u);
        const plist::Value* props = d->get("Properties");
        if (!props) return std::unexpected(decode_error("missing field `Properties`"));
        const auto* pd = props->as_dictionary();
        if (!pd) return std::unexpected(decode_error("`Properties` is not a dictionary"));
        const plist::Value* ct = pd->get("ConnectionType");
        if (!ct) return std::unexpected(decode_error("missing field `ConnectionType`"));
        if (!ct->as_string()) return std::unexpected(decode_error("`ConnectionType` is not a string"));
        dev.properties.connection_type = *ct->as_string();
        // Optional at this stage, since the connection type decides whether it is needed;
        // into_usbmuxd_dev() insists on it for network devices. If present, it must be data.
        if (const plist::Value* na = pd->get("NetworkAddress")) {
            if (!na->as_data()) return std::unexpected(decode_error("`NetworkAddress` is not data"));
            dev.properties.network_address = *na->as_data();
        }
        const plist::Value* sn = pd->get("SerialNumber");
        if (!sn) return std::unexpected(decode_error("missing field `SerialNumber`"));
        if (!sn->as_string()) return std::unexpected(decode_error("`SerialNumber` is not a string"));
        dev.properties.serial_number = *sn->as_string();
        out.device_list.push_back(std::move(dev));
    }
    return out;
}

// ---------------------------------------------------------------------------------

Result<raw_packet::RawPacket> raw_packet::RawPacket::make(plist::Dictionary dict, std::uint32_t version,
                                                          std::uint32_t message_type, std::uint32_t tag) {
    // Serialised here to learn the length and to report a failure early; the text is then
    // discarded, and to_bytes() produces it again. The dictionary has to stay intact until the
    // move below.
    auto xml = plist::to_xml(plist::Value(dict));
    if (!xml) return std::unexpected(PellixError(std::move(xml.error())));
    // Subtracting from the maximum avoids wrapping in the test itself. The largest body allowed is
    // 4294967279 bytes, which with the 16-byte header gives exactly 4294967295.
    if (xml->size() > std::numeric_limits<std::uint32_t>::max() - 16)
        return std::unexpected(PellixError::Kind::IntegerOverflow);
    RawPacket p;
    p.plist = std::move(dict);
    p.length = static_cast<std::uint32_t>(xml->size() + 16);
    p.version = version;
    p.message_type = message_type;
    p.tag = tag;
    return p;
}

// Lays out length, version, message type and tag as four little-endian 32-bit words, then the XML.
Result<std::vector<std::uint8_t>> raw_packet::RawPacket::to_bytes() const {
    auto xml = plist::to_xml(plist::Value(plist));
    if (!xml) return std::unexpected(PellixError(std::move(xml.error())));
    std::vector<std::uint8_t> out;
    out.reserve(16 + xml->size());
    // Computed from the XML just made rather than from the length field, so header and body agree
    // even if plist was changed after make(). The count includes the header: a 300-byte body gives
    // 316, written as 3C 01 00 00.
    append_le32(out, static_cast<std::uint32_t>(xml->size() + 16));
    append_le32(out, version);
    append_le32(out, message_type);
    append_le32(out, tag);
    out.insert(out.end(), xml->begin(), xml->end());
    return out;
}

plist::Dictionary list_devices_request() {
    plist::Dictionary d;
    d.insert("MessageType", "ListDevices");
    d.insert("ClientVersionString", std::string(UsbmuxdConnection::kClientVersionString));
    d.insert("kLibUSBMuxVersion", 3);
    return d;
}

plist::Dictionary connect_request(std::uint32_t device_id, std::uint16_t port) {
    plist::Dictionary d;
    d.insert("MessageType", "Connect");
    d.insert("DeviceID", device_id);
    // The protocol wants the port with its two bytes swapped. Port 62078 is 0xF27E and is sent as
    // 0x7EF2, or 32498. The shift is done in int, so the cast is needed to drop the bits above 16.
    d.insert("PortNumber", static_cast<std::uint16_t>((port >> 8) | (port << 8)));
    return d;
}

// Connects to the default address with tag 0.
Task<Result<UsbmuxdConnection>> UsbmuxdConnection::default_connection() {
    co_return co_await UsbmuxdAddr::default_addr().connect(0);
}

// Frames the dictionary as one packet and writes it whole. The reply is left in the stream, so a
// caller must follow with read_plist() before sending the next request.
Task<Result<void>> UsbmuxdConnection::write_plist(plist::Dictionary dict) {
    if (!socket_) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    // The header carries version 1 and message type 8 for each request sent this way; what is
    // being asked stands in the plist's MessageType.
    auto packet = raw_packet::RawPacket::make(std::move(dict), 1, 8, tag_);
    if (!packet) co_return std::unexpected(std::move(packet.error()));
    auto bytes = packet->to_bytes();
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (auto r = co_await write_all(*socket_, *bytes); !r) co_return std::unexpected(PellixError(std::move(r.error())));
    co_return Result<void>{};
}

// Reads exactly one packet, header first, and returns its dictionary. Of the header only the
// length is used; version, type and tag are not compared with the request, so replies are matched
// to requests purely by order.
Task<Result<plist::Dictionary>> UsbmuxdConnection::read_plist() {
    if (!socket_) co_return std::unexpected(PellixError::Kind::NoEstablishedConnection);
    std::array<std::uint8_t, 16> header{};
    if (auto r = co_await read_exact(*socket_, header); !r) co_return std::unexpected(PellixError(std::move(r.error())));
    const std::uint32_t length = load_le32(header.data());
    // A length below the header's own size leaves no body; refuse it rather than
    // let the subtraction wrap.
    if (length < 16)
        co_return std::unexpected(PellixError::unexpected_response(
            fmt::format("usbmuxd packet length {} is shorter than its 16-byte header", length)));
    // Checked before the body is allocated, because the length comes from the other side. After
    // this refusal the body is still unread, so another read_plist() on the connection would start
    // in the middle of it.
    if (length > max_packet_)
        co_return std::unexpected(PellixError::unexpected_response(
            fmt::format("usbmuxd packet of {} bytes is larger than the {}-byte limit", length, max_packet_)));
    const std::uint32_t body_len = length - 16;
    spdlog::debug("Reading {} bytes from muxer", body_len);
    std::vector<std::uint8_t> body(body_len);
    // A length of exactly 16 is valid framing with an empty body, so there is nothing to wait for.
    if (body_len)
        if (auto r = co_await read_exact(*socket_, body); !r) co_return std::unexpected(PellixError(std::move(r.error())));
    auto value = plist::from_bytes(std::span<const std::uint8_t>(body));
    if (!value) co_return std::unexpected(PellixError(std::move(value.error())));
    auto* dict = value->as_dictionary();
    if (!dict)
        co_return std::unexpected(PellixError(plist::Error{
            plist::Error::Kind::WrongType, fmt::format("expected a dictionary, got {}", plist::kind_name(value->kind()))}));
    // The rendering shows data as "<N bytes>", so a pair record's keys stay out.
    if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("Read from muxer: {}", plist::to_debug_string(*value));
    co_return std::move(*dict);
}

// Asks for the list and converts its entries one by one. An entry that fails conversion is left
// out without failing the call: of three devices with one network entry lacking its address, two
// are returned.
Task<Result<std::vector<UsbmuxdDevice>>> UsbmuxdConnection::get_devices() {
    if (auto r = co_await write_plist(list_devices_request()); !r) co_return std::unexpected(std::move(r.error()));
    auto reply = co_await read_plist();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto decoded = des::ListDevicesResponse::decode(*reply);
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    std::vector<UsbmuxdDevice> out;
    for (const auto& entry : decoded->device_list)
        if (auto dev = entry.into_usbmuxd_dev()) out.push_back(std::move(*dev));
    co_return out;
}

// Matches the identifier exactly, including case, and returns the first hit. A device listed
// twice, for instance over USB and over the network, comes back in whichever form the list gives
// first.
Task<Result<UsbmuxdDevice>> UsbmuxdConnection::get_device(std::string udid) {
    auto devices = co_await get_devices();
    if (!devices) co_return std::unexpected(std::move(devices.error()));
    for (auto& d : *devices)
        if (d.udid == udid) co_return std::move(d);
    co_return std::unexpected(PellixError::Kind::DeviceNotFound);
}

// Takes the connection by value because it is used up: on success its socket moves into the
// returned object, and on failure it is closed along with self unless ownership is shared
// elsewhere.
Task<Result<Pellix>> UsbmuxdConnection::connect_to_device(UsbmuxdConnection self, std::uint32_t device_id,
                                                          std::uint16_t port, std::string label) {
    spdlog::debug("Connecting to device {} on port {}", device_id, port);
    if (auto r = co_await self.write_plist(connect_request(device_id, port)); !r)
        co_return std::unexpected(std::move(r.error()));
    auto reply = co_await self.read_plist();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const plist::Value* number = reply->get("Number");
    std::optional<plist::Integer> n = number ? number->as_integer() : std::nullopt;
    if (!n) co_return std::unexpected(PellixError::unexpected_response("missing Number field in usbmuxd connect response"));
    // A negative Number becomes nullopt, which equals none of the codes below and so ends as an
    // unknown error code.
    const auto code = n->as_unsigned();
    // After a zero result the same socket carries the device's own traffic, so it is handed over
    // and must not see further usbmuxd packets.
    if (code == 0u) co_return Pellix(std::move(self).take_socket(), std::move(label));
    if (code == 1u) co_return std::unexpected(PellixError(UsbmuxdError::bad_command()));
    if (code == 2u) co_return std::unexpected(PellixError(UsbmuxdError::bad_device()));
    if (code == 3u) co_return std::unexpected(PellixError(UsbmuxdError::connection_refused()));
    if (code == 6u) co_return std::unexpected(PellixError(UsbmuxdError::usb_bad_version()));
    co_return std::unexpected(PellixError::unexpected_response("unknown usbmuxd connect error code"));
}

// Requests the stored pairing record for one device. Unlike connect_to_device, this leaves the
// connection with its owner, so more requests can follow.
Task<Result<pairing_file::PairingFile>> UsbmuxdConnection::get_pair_record(std::string udid) {
    spdlog::debug("Getting pair record for {}", udid);
    plist::Dictionary req;
    req.insert("MessageType", "ReadPairRecord");
    req.insert("PairRecordID", udid);
    if (auto r = co_await write_plist(std::move(req)); !r) co_return std::unexpected(std::move(r.error()));
    auto reply = co_await read_plist();
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const plist::Value* data = reply->get("PairRecordData");
    if (!data || !data->as_data())
        co_return std::unexpected(PellixError::unexpected_response("missing PairRecordData in pair record response"));
    // The record arrives as bytes inside the reply's plist, so it needs a second parse of its own,
    // and that parser's error is passed on unchanged.
    co_return pairing_file::PairingFile::from_bytes(*data->as_data());
}

// ---------------------------------------------------------------------------------
// Error texts

namespace {

using UsbmuxdErrorRow = error_text::Row<UsbmuxdError::Kind>;
// One row for each error kind, in the order of the enum, with its name, whether it carries text
// and its message. The "{}" appears in exactly those rows marked Carries::Text. A new kind needs a
// row at the matching position.
constexpr UsbmuxdErrorRow kUsbmuxdErrorRows[] = {
    {UsbmuxdError::Kind::ConnectionRefused, "ConnectionRefused", error_text::Carries::Nothing,
     "device refused connection"},
    {UsbmuxdError::Kind::BadCommand, "BadCommand", error_text::Carries::Nothing, "bad command"},
    {UsbmuxdError::Kind::BadDevice, "BadDevice", error_text::Carries::Nothing, "bad device"},
    {UsbmuxdError::Kind::UsbBadVersion, "UsbBadVersion", error_text::Carries::Nothing, "usb bad version"},
    {UsbmuxdError::Kind::MissingField, "MissingField", error_text::Carries::Text,
     "request missing required field: {}"},
    {UsbmuxdError::Kind::UnexpectedFieldType, "UnexpectedFieldType", error_text::Carries::Text,
     "request field had an unexpected type: {}"},
    {UsbmuxdError::Kind::UnknownMessageType, "UnknownMessageType", error_text::Carries::Text,
     "unknown or unsupported MessageType: {}"},
};
// Ties the table size to the last enumerator: seven rows, so UnknownMessageType must be 6. A kind
// added after it must be named here instead, otherwise the count no longer covers the whole enum.
static_assert(std::size(kUsbmuxdErrorRows) == static_cast<std::size_t>(UsbmuxdError::Kind::UnknownMessageType) + 1);
static_assert(error_text::in_declared_order(kUsbmuxdErrorRows));
static_assert(error_text::payloads_carried(kUsbmuxdErrorRows));

}  // namespace

// The row found for kind supplies the wording, and text supplies the detail for kinds that carry
// one.
std::string UsbmuxdError::message() const {
    return error_text::message(error_text::find(kUsbmuxdErrorRows, kind), text);
}

std::string UsbmuxdError::debug() const { return error_text::debug(error_text::find(kUsbmuxdErrorRows, kind), text); }

}  // namespace pellix::usbmuxd
