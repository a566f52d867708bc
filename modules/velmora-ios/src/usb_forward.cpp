// The USB port forward: an accept task on 127.0.0.1 and a copying task per client.

#include "velmora_ios/usb_forward.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <optional>
#include <utility>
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

// ---- the kernel-to-kernel path
//
// Where the device stream is a plain kernel socket (usbmuxd's Unix socket), bytes go
// from socket to socket through a pipe with splice(2) and never enter our memory.

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// The most a pipe is asked to hold; the system may give less, which only means more
// passes.
constexpr int kPipeSize = 1 << 20;
constexpr std::size_t kSpliceChunk = 1 << 20;

// A waitable handle on a socket another object owns: a duplicate of its descriptor,
// so the owner's own registration is never touched.
std::optional<asio::posix::stream_descriptor> waiter_for(const asio::any_io_executor& ex, int fd) {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::nullopt;
    boost::system::error_code ec;
    asio::posix::stream_descriptor d(ex);
    d.assign(dup, ec);
    if (ec) {
        ::close(dup);
        return std::nullopt;
    }
    return d;
}

// One direction: `from` -> pipe -> `to`, waiting on `from_wait` / `to_wait` whenever
// a socket has nothing to give or no room. At the end of `from`, `to`'s sending side
// is shut.
using Waiter = asio::posix::stream_descriptor;

// Writing to a socket whose peer has gone raises SIGPIPE, which ends the process, and
// splice(2) has no MSG_NOSIGNAL. So the signal is blocked on this thread around the
// call, and one the call raised is taken off before the thread's mask comes back.
ssize_t splice_to_socket(int pipe_out, int to, std::size_t n) {
    sigset_t pipe_only, old;
    ::sigemptyset(&pipe_only);
    ::sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const ssize_t m = ::splice(pipe_out, nullptr, to, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    const int error = errno;
    if (m < 0 && error == EPIPE) {
        const timespec now{};
        (void)::sigtimedwait(&pipe_only, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return m;
}

velmora_base::Task<void> splice_one_way(int from, Waiter& from_wait, int to, Waiter& to_wait) {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) throw CopyFailed{};
    const Fd out(ends[0]), in(ends[1]);
    (void)::fcntl(in.get(), F_SETPIPE_SZ, kPipeSize);
    for (;;) {
        const ssize_t n = ::splice(from, nullptr, in.get(), nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n == 0) {
            if (::shutdown(to, SHUT_WR) != 0 && errno != ENOTCONN) throw CopyFailed{};
            co_return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) throw CopyFailed{};
            auto [ec] = co_await from_wait.async_wait(Waiter::wait_read, asio::as_tuple(asio::use_awaitable));
            if (ec) throw CopyFailed{};
            continue;
        }
        for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
            const ssize_t m = splice_to_socket(out.get(), to, left);
            if (m > 0) {
                left -= static_cast<std::size_t>(m);
                continue;
            }
            if (m < 0 && errno == EINTR) continue;
            if (m == 0 || errno != EAGAIN) throw CopyFailed{};
            auto [ec] = co_await to_wait.async_wait(Waiter::wait_write, asio::as_tuple(asio::use_awaitable));
            if (ec) throw CopyFailed{};
        }
    }
}

// Both directions between two kernel sockets; false when the path cannot be set up
// (the caller copies instead, nothing having moved yet).
velmora_base::Task<bool> splice_both_ways(tcp::socket& local, pellix::ReadWrite& device) {
    const int device_fd = device.native_socket();
    if (device_fd < 0) co_return false;
    auto ex = co_await asio::this_coro::executor;
    const int local_fd = local.native_handle();
    auto device_waiter = waiter_for(ex, device_fd);
    auto local_waiter = waiter_for(ex, local_fd);
    if (!device_waiter || !local_waiter) co_return false;
    for (int fd : {local_fd, device_fd}) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) co_return false;
    }
    // One direction waits to read a socket while the other waits to write it: a
    // handle keeps one wait of each kind.
    co_await velmora_base::on_own_strand(splice_one_way(local_fd, *local_waiter, device_fd, *device_waiter) &&
                                         splice_one_way(device_fd, *device_waiter, local_fd, *local_waiter));
    co_return true;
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
        if (!co_await splice_both_ways(local, **device))
            co_await velmora_base::on_own_strand(client_to_device(local, **device) &&
                                                 device_to_client(**device, local));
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
