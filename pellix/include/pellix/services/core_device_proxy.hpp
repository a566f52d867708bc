#pragma once
// The CoreDeviceProxy service: the CDTunnel handshake that assigns the tunnel's
// addresses, and the software tunnel (our TCP/IP stack) that carries connections to
// the device's ports over the same stream afterwards.

#include "pellix/error.hpp"
#include "pellix/netstack.hpp"
#include "pellix/pellix.hpp"
#include "pellix/read_write.hpp"

#include <cstdint>
#include <string>

namespace pellix::services::core_device_proxy {

inline constexpr std::string_view kServiceName = "com.apple.internal.devicecompute.CoreDeviceProxy";

/// What the device assigned in the handshake.
struct TunnelInfo {
    std::string client_address;
    std::string netmask;  // empty when the reply has none
    std::string server_address;
    std::uint16_t mtu = 1500;
    std::uint16_t server_rsd_port = 0;

    /// `TunnelInfo { client_address: "…", netmask: "…", server_address: "…", mtu: 1500, server_rsd_port: 0 }`
    std::string debug() const;
    bool operator==(const TunnelInfo&) const = default;
};

/// The 55 request bytes: "CDTunnel", the big-endian body length, the JSON body.
std::vector<std::uint8_t> handshake_request();

/// Reads the members of a handshake reply body (UTF-8 JSON).
std::expected<TunnelInfo, PellixError> parse_handshake_reply(std::span<const std::uint8_t> body);

/// One CDTunnel: exists only after a successful handshake; from then on its stream
/// carries IP packets and nothing else.
struct CdTunnel {
    BoxedReadWrite stream;
    TunnelInfo info;

    /// Sends the request and reads the reply. On failure the stream is closed.
    static Task<std::expected<CdTunnel, PellixError>> handshake(BoxedReadWrite stream);
};

class CoreDeviceProxy {
public:
    static std::string_view service_name() { return kServiceName; }

    /// The handshake over a started service connection (plain or TLS); its label and
    /// udid are dropped. Started through lockdown with `connect_service<CoreDeviceProxy>`.
    static Task<Result<CoreDeviceProxy>> from_stream(Pellix connection);
    /// The same over a bare stream.
    static Task<Result<CoreDeviceProxy>> from_stream(BoxedReadWrite stream);

    const TunnelInfo& info() const { return cd_tunnel_.info; }

    /// Consumes the proxy: our stack over the tunnel stream, local address = the
    /// client address, peer = the server address, segments of mtu − 60 bytes, running
    /// on `ex`. Address texts that are no IP addresses give AddrParseError; an mtu of
    /// 60 or less, or addresses of two families, UnexpectedResponse.
    std::expected<netstack::Stack, PellixError> create_software_tunnel(asio::any_io_executor ex,
                                                                       netstack::StackOptions options = {}) &&;

private:
    explicit CoreDeviceProxy(CdTunnel t) : cd_tunnel_(std::move(t)) {}
    CdTunnel cd_tunnel_;
};

/// A connection through the tunnel as a device stream.
BoxedReadWrite make_tunnel_stream(netstack::TcpStream stream);

/// Opens a TCP connection to `port` of the device through the tunnel.
Task<std::expected<BoxedReadWrite, PellixError>> connect_port(netstack::Stack& stack, std::uint16_t port);

/// The stack's carrier over a device stream.
std::unique_ptr<netstack::Carrier> make_carrier(BoxedReadWrite stream);

/// PellixError for a failed tunnel connection step.
PellixError to_pellix_error(netstack::NetError e);

}  // namespace pellix::services::core_device_proxy
