#pragma once
// The client of usbmuxd, the host daemon through which every attached iPhone is
// seen: list the devices (ListDevices), turn a daemon socket into a byte stream to
// one TCP port of one device (Connect), read the host's pair record of a device
// (ReadPairRecord).
//
// Packets: four little-endian u32 header words (whole length, version, message
// type, tag) and one property-list dictionary. Replies are matched to requests by
// order only; nothing here sets a time limit or retries.

#include "pellix/error.hpp"
#include "pellix/pairing_file.hpp"
#include "pellix/pellix.hpp"
#include "pellix/plist.hpp"
#include "pellix/read_write.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellix::provider {
class UsbmuxdProvider;
}

namespace pellix::usbmuxd {

/// Why the daemon refused a Connect (its result codes 1, 2, 3 and 6), or which field
/// a request or reply lacked (held by `PellixError` as its Usbmuxd variant).
struct UsbmuxdError {
    enum class Kind : std::uint8_t {
        ConnectionRefused,
        BadCommand,
        BadDevice,
        UsbBadVersion,
        MissingField,
        UnexpectedFieldType,
        UnknownMessageType,
    };
    Kind kind = Kind::ConnectionRefused;
    /// The field name (MissingField, UnexpectedFieldType) or the message type text.
    std::string text;

    static UsbmuxdError connection_refused() { return {Kind::ConnectionRefused, {}}; }
    static UsbmuxdError bad_command() { return {Kind::BadCommand, {}}; }
    static UsbmuxdError bad_device() { return {Kind::BadDevice, {}}; }
    static UsbmuxdError usb_bad_version() { return {Kind::UsbBadVersion, {}}; }
    static UsbmuxdError missing_field(std::string field) { return {Kind::MissingField, std::move(field)}; }

    std::string message() const;
    std::string debug() const;
    bool operator==(const UsbmuxdError&) const = default;
};

/// Where the daemon listens.
struct UnixSocket {
    std::string path;
    bool operator==(const UnixSocket&) const = default;
};
struct TcpSocket {
    asio::ip::tcp::endpoint addr;
    bool operator==(const TcpSocket&) const = default;
};

class UsbmuxdConnection;

class UsbmuxdAddr {
public:
    static constexpr std::string_view kDefaultPath = "/var/run/usbmuxd";

    UsbmuxdAddr(UnixSocket s) : v_(std::move(s)) {}
    UsbmuxdAddr(TcpSocket s) : v_(std::move(s)) {}

    /// The Unix socket "/var/run/usbmuxd". No environment variable or setting is
    /// consulted.
    static UsbmuxdAddr default_addr() { return UnixSocket{std::string(kDefaultPath)}; }

    const std::variant<UnixSocket, TcpSocket>& value() const { return v_; }
    /// "UnixSocket(\"/var/run/usbmuxd\")" or "TcpSocket(127.0.0.1:27015)".
    std::string debug() const;

    /// Opens a new daemon socket; every packet sent on it carries `tag`.
    Task<Result<UsbmuxdConnection>> connect(std::uint32_t tag) const;

    bool operator==(const UsbmuxdAddr&) const = default;

private:
    std::variant<UnixSocket, TcpSocket> v_;
};

/// How the daemon reaches a device.
struct Connection {
    enum class Kind : std::uint8_t { Usb, Network, Unknown };
    Kind kind = Kind::Usb;
    asio::ip::address address;  // Network
    std::string text;           // Unknown
    /// "Usb", "Network(10.0.0.2)", "Unknown(usb)".
    std::string debug() const;
    bool operator==(const Connection&) const = default;
};

struct UsbmuxdDevice {
    std::string udid;
    std::uint32_t device_id = 0;
    Connection connection_type;

    /// The provider for this device (fields copied).
    provider::UsbmuxdProvider to_provider(UsbmuxdAddr addr, std::string_view label) const;
    bool operator==(const UsbmuxdDevice&) const = default;
};

namespace des {
struct DevicePropertiesResponse {
    std::string connection_type;
    std::optional<std::vector<std::uint8_t>> network_address;
    std::string serial_number;
};
struct DeviceListResponse {
    std::uint32_t device_id = 0;
    DevicePropertiesResponse properties;
    /// The fallible conversion into a device; a failure logs a warning line.
    Result<UsbmuxdDevice> into_usbmuxd_dev() const;
};
struct ListDevicesResponse {
    std::vector<DeviceListResponse> device_list;
    /// Decodes a ListDevices reply; every fault is Plist.
    static Result<ListDevicesResponse> decode(const plist::Dictionary& reply);
};
}  // namespace des

namespace raw_packet {
struct RawPacket {
    plist::Dictionary plist;
    std::uint32_t length = 0;
    std::uint32_t version = 0;
    std::uint32_t message_type = 0;
    std::uint32_t tag = 0;

    static Result<RawPacket> make(plist::Dictionary plist, std::uint32_t version, std::uint32_t message_type,
                                  std::uint32_t tag);
    /// Header words then the XML body.
    Result<std::vector<std::uint8_t>> to_bytes() const;
};
}  // namespace raw_packet

class UsbmuxdConnection {
public:
    /// Largest packet we accept from the daemon; replies are device lists and pair
    /// records of a few kilobytes, so anything near this is a broken peer.
    static constexpr std::uint32_t kDefaultMaxPacket = 16u * 1024 * 1024;
    /// Our own client identification; no other client's string is imitated.
    static constexpr std::string_view kClientVersionString = "velmora-pellix";

    UsbmuxdConnection(BoxedReadWrite socket, std::uint32_t tag) : socket_(std::move(socket)), tag_(tag) {}
    UsbmuxdConnection(UsbmuxdConnection&&) noexcept = default;
    UsbmuxdConnection& operator=(UsbmuxdConnection&&) noexcept = default;

    /// `connect` on the default address with tag 0.
    static Task<Result<UsbmuxdConnection>> default_connection();

    std::uint32_t tag() const { return tag_; }
    void set_max_packet(std::uint32_t n) { max_packet_ = n; }

    Task<Result<void>> write_plist(plist::Dictionary dict);
    Task<Result<plist::Dictionary>> read_plist();

    Task<Result<std::vector<UsbmuxdDevice>>> get_devices();
    /// The first device whose UDID equals `udid` byte for byte, or DeviceNotFound.
    Task<Result<UsbmuxdDevice>> get_device(std::string udid);
    /// Consumes the connection; on success its socket carries the device port.
    static Task<Result<Pellix>> connect_to_device(UsbmuxdConnection self, std::uint32_t device_id, std::uint16_t port,
                                                  std::string label);
    Task<Result<pairing_file::PairingFile>> get_pair_record(std::string udid);

    BoxedReadWrite take_socket() && { return std::move(socket_); }

private:
    BoxedReadWrite socket_;
    std::uint32_t tag_ = 0;
    std::uint32_t max_packet_ = kDefaultMaxPacket;
};

/// The ListDevices request (keys in wire order).
plist::Dictionary list_devices_request();
/// The Connect request; the port goes out with its two bytes exchanged.
plist::Dictionary connect_request(std::uint32_t device_id, std::uint16_t port);

}  // namespace pellix::usbmuxd
