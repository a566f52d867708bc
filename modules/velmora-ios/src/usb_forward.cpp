// The USB port forward: an accept task on 127.0.0.1 and a copying task per client.

#include "velmora_ios/usb_forward.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <iostream>
#include <optional>
#include <vector>

namespace velmora_ios {

namespace asio = velmora_base::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Each pass through a copy loop costs a read, a write and two coroutine resumptions;
// with a few KiB per pass that overhead, not the kernel, sets the pace of a bulk
// transfer. A quarter MiB per direction lets one pass take whatever the socket holds.
constexpr std::size_t kCopyBuffer = 256 * 1024;
// Out of file descriptors, accepting fails at once again: a short pause instead of
// a busy loop.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

void log_line(const std::string& text) { std::cerr << "[usb-forward] " + text + "\n" << std::flush; }

std::string since(Clock::time_point start) {
    return velmora_base::duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

struct CopyFailed {};

// Local client -> device. At the client's end, the device side's write half is shut.
velmora_base::Task<void> client_to_device(tcp::socket& local, pellix::ReadWrite& device) {
    std::vector<std::uint8_t> buf(kCopyBuffer);
    for (;;) {
        auto [ec, n] = co_await local.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            if (!co_await device.shutdown()) throw CopyFailed{};
            co_return;
        }
        if (ec) throw CopyFailed{};
        if (!co_await pellix::write_all(device, std::span<const std::uint8_t>(buf.data(), n))) throw CopyFailed{};
    }
}

// Device -> local client, the same way round.
velmora_base::Task<void> device_to_client(pellix::ReadWrite& device, tcp::socket& local) {
    std::vector<std::uint8_t> buf(kCopyBuffer);
    for (;;) {
        auto n = co_await device.read_some(buf);
        if (!n) throw CopyFailed{};
        if (*n == 0) {
            boost::system::error_code ec;
            local.shutdown(tcp::socket::shutdown_send, ec);
            if (ec) throw CopyFailed{};
            co_return;
        }
        auto [ec, written] = co_await asio::async_write(local, asio::buffer(buf.data(), *n),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) throw CopyFailed{};
    }
}

velmora_base::Task<void> serve(tcp::socket local, std::string udid, std::uint16_t port,
                               pellix::usbmuxd::UsbmuxdAddr daemon) {
    const auto start = Clock::now();
    auto device = co_await connect_device_port(udid, port, std::move(daemon));
    if (!device) {
        log_line(udid + ":" + std::to_string(port) + " unreachable in " + since(start) + ": " +
                 velmora_base::quoted_literal(device.error()));
        // The client learns of the failure as the end of the stream once it speaks or closes.
        std::array<std::uint8_t, 4096> buf;
        (void)co_await local.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        co_return;
    }
    log_line("connected " + udid + ":" + std::to_string(port) + " in " + since(start));
    try {
        // Both directions at once; a failure of either cancels the other.
        co_await (client_to_device(local, **device) && device_to_client(**device, local));
    } catch (const CopyFailed&) {
    } catch (const boost::system::system_error&) {
    }
    log_line("connection closed");
}

// One accepted client; no socket with an error.
struct Accepted {
    boost::system::error_code ec;
    std::optional<tcp::socket> client;
};

velmora_base::Task<Accepted> accept_next(tcp::acceptor& acceptor) {
    auto [ec, client] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Accepted{ec, std::nullopt};
    co_return Accepted{ec, std::move(client)};
}

velmora_base::Task<void> accept_loop(tcp::acceptor acceptor, std::string udid, std::uint16_t port,
                                     velmora_base::CancellationToken stop, std::uint16_t local_port,
                                     pellix::usbmuxd::UsbmuxdAddr daemon) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // The runtime may have several threads: the accept and the stop race on a strand,
        // or a client accepted as the stop comes could complete one while the other is
        // being cancelled from another thread.
        auto next = co_await velmora_base::until_cancelled(accept_next(acceptor), stop);
        if (!next) break;
        auto& [ec, client] = *next;
        if (ec) {
            if (co_await velmora_base::with_timeout(stop.cancelled(), kAcceptPause)) break;
            continue;
        }
        // Each client on a strand of its own, for the same reason: its two directions
        // run side by side, and either one's failure cancels the other.
        velmora_base::spawn_detached(asio::make_strand(ex), serve(std::move(*client), udid, port, daemon),
                                     "usb-forward");
    }
    // Closed before the line is written: once it shows, new clients are refused.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    log_line("stopped (was 127.0.0.1:" + std::to_string(local_port) + " -> " + udid + ":" + std::to_string(port) + ")");
}

}  // namespace

velmora_base::Task<std::expected<pellix::BoxedReadWrite, std::string>> connect_device_port(
    std::string udid, std::uint16_t device_port, pellix::usbmuxd::UsbmuxdAddr daemon) {
    auto conn = co_await daemon.connect(0);
    if (!conn) co_return std::unexpected("usbmuxd connect: " + conn.error().debug());
    auto device = co_await conn->get_device(udid);
    if (!device) co_return std::unexpected("device " + udid + " not visible to usbmuxd: " + device.error().debug());
    auto linked = co_await pellix::usbmuxd::UsbmuxdConnection::connect_to_device(std::move(*conn), device->device_id,
                                                                                  device_port, "Velmora");
    if (!linked)
        co_return std::unexpected("usbmuxd forward to port " + std::to_string(device_port) + " refused: " +
                                  linked.error().debug() + " (is the service running on the phone?)");
    auto stream = std::move(*linked).get_socket();
    if (!stream) co_return std::unexpected(std::string("usbmuxd returned an empty socket"));
    co_return stream;
}

std::expected<UsbForward, std::string> UsbForward::start(std::string udid, std::uint16_t device_port,
                                                         const asio::any_io_executor& ex,
                                                         pellix::usbmuxd::UsbmuxdAddr daemon) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(ex);
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("bind local forward port: " + velmora_base::os_error_text(ec.value()));
    const auto local = acceptor.local_endpoint(ec);
    if (ec) return std::unexpected("local forward addr: " + velmora_base::os_error_text(ec.value()));
    acceptor.non_blocking(true, ec);
    if (ec) return std::unexpected("nonblocking forward listener: " + velmora_base::os_error_text(ec.value()));
    // Registering with the runtime happened when the acceptor was opened on `ex`.
    velmora_base::CancellationToken stop;
    velmora_base::spawn_detached(
        ex, accept_loop(std::move(acceptor), std::move(udid), device_port, stop, local.port(), std::move(daemon)),
        "usb-forward");
    return UsbForward(stop, local.port());
}

UsbForward::UsbForward(UsbForward&& o) noexcept : stop_(std::move(o.stop_)), local_port_(o.local_port_) {
    o.stop_.reset();
}

UsbForward& UsbForward::operator=(UsbForward&& o) noexcept {
    if (this != &o) {
        if (stop_) stop_->cancel();
        stop_ = std::move(o.stop_);
        o.stop_.reset();
        local_port_ = o.local_port_;
    }
    return *this;
}

UsbForward::~UsbForward() {
    if (stop_) stop_->cancel();
}

}  // namespace velmora_ios
