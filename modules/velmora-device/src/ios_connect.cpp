// The iPhone connect steps both front ends take: the bridge search and the AirPlay
// receiver's start.

#include "velmora_device/connect.hpp"

#include "velmora_base/text.hpp"

#include <cstdlib>

namespace velmora_device {

namespace asio = boost::asio;

// A variable that is set but empty comes back as an empty string, not as nullopt, so detect_bridge
// then tries that empty name instead of searching.
std::optional<std::string> named_bridge_port() {
    const char* named = std::getenv("UART_HID_PORT");
    // A value that is not UTF-8 counts as unset: it names no port we could open.
    if (!named || velmora_base::lossy_utf8(named) != named) return std::nullopt;
    return std::string(named);
}

// Given a name, only that port is tried; without one, hid_detect_first chooses. A refused port, an
// empty search and a job that throws all end as nullopt, so the caller learns that there is no
// bridge but not why.
Task<std::optional<FoundBridge>> detect_bridge(std::shared_ptr<IosLinkServices> links,
                                               std::optional<std::string> named_port) {
    std::unique_ptr<HidSession> session;
    std::string port;
    // The serial handshake blocks for up to a few seconds: never on the runtime.
    try {
        if (named_port) {
            port = *named_port;
            auto job = [links, port]() -> std::unique_ptr<HidSession> {
                auto s = links->hid_connect(port);
                // The error text is dropped here; a null session is the only sign of failure
                // passed on.
                return s ? std::move(*s) : nullptr;
            };
            session = co_await velmora_base::spawn_blocking(std::move(job));
        } else {
            auto job = [links] { return links->hid_detect_first(); };
            session = co_await velmora_base::spawn_blocking(std::move(job));
            // The search hands back only a session, so the port name is read from it now, before
            // the session moves into the HidBridge.
            if (session) port = session->port();
        }
    } catch (...) {
        // A job that failed in itself found no bridge.
        session.reset();
    }
    if (!session) co_return std::nullopt;
    co_return FoundBridge{std::make_shared<HidBridge>(std::move(session)), std::move(port)};
}

// Port 0 lets the system pick a free port, which is read back from the bound socket. The socket is
// returned still open, so the port stays taken while the receiver is started.
std::expected<RtpSocket, std::string> bind_rtp_socket(asio::any_io_executor ex) {
    asio::ip::udp::socket socket(ex);
    boost::system::error_code ec;
    asio::ip::udp::resolver resolver(ex);
    auto addresses = resolver.resolve("127.0.0.1", "0", ec);
    std::string last = ec ? ec.message() : std::string("could not resolve to any address");
    bool bound = false;
    if (!ec) {
        for (const auto& a : addresses) {
            // A new socket for each address: one that opened but failed to bind is still open, and
            // opening it again would fail.
            socket = asio::ip::udp::socket(ex);
            socket.open(a.endpoint().protocol(), ec);
            if (!ec) socket.bind(a.endpoint(), ec);
            if (!ec) {
                bound = true;
                break;
            }
            last = ec.message();
        }
    }
    if (!bound) return std::unexpected("Failed to bind RTP socket: " + last);
    auto local = socket.local_endpoint(ec);
    if (ec) return std::unexpected("Failed to get RTP port: " + ec.message());
    return RtpSocket{std::move(socket), local.port()};
}

// The library is preferred, and a failure there is final: no child process is tried after it. Only
// the child path needs the executor and a socket, which is bound first because uxplay_spawn must
// be told its port.
std::expected<Receiver, velmora_base::FailureText> start_receiver(IosLinkServices& links, asio::any_io_executor ex) {
    constexpr std::string_view kStartFailed = "Failed to start uxplay: ";
    if (links.uxplay_available()) {
        auto started = links.uxplay_start(std::string(kReceiverName), kReceiverFps);
        if (!started) return std::unexpected(velmora_base::FailureText(std::move(started.error())).prefixed(kStartFailed));
        if (!started->events) return std::unexpected(velmora_base::FailureText("uxplay event receiver unavailable"));
        return Receiver(std::move(*started));
    }
    auto rtp = bind_rtp_socket(std::move(ex));
    if (!rtp) return std::unexpected(velmora_base::FailureText(std::move(rtp.error())));
    auto process = links.uxplay_spawn(rtp->port, std::string(kReceiverName), kReceiverFps);
    if (!process) return std::unexpected(velmora_base::FailureText(std::move(process.error())).prefixed(kStartFailed));
    return Receiver(SpawnedReceiver{std::move(*rtp), std::move(*process)});
}

std::string client_host(std::string_view address) {
    while (address.starts_with('[')) address.remove_prefix(1);
    while (address.starts_with("::ffff:")) address.remove_prefix(7);
    if (auto pct = address.find('%'); pct != std::string_view::npos) address = address.substr(0, pct);
    while (address.ends_with(']')) address.remove_suffix(1);
    return std::string(address);
}

}  // namespace velmora_device
