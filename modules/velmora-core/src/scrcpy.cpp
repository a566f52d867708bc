// Starting and stopping the scrcpy server on a phone.
#include "velmora_core/scrcpy.hpp"

#include "velmora_base/byte_order.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"
#include "velmora_core/adb.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>

#include <algorithm>
#include <array>
#include <cstdio>

namespace velmora_core::scrcpy {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One wording for socket errors. A connection closed before a read was full arrives as eof and
// gets its own text; errors from the operating system use the shared os_error_text, and the rest
// keep the library's message.
std::string io_error_text(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return "failed to fill whole buffer";
    if (ec.category() == boost::system::system_category()) return velmora_base::os_error_text(ec.value());
    return ec.message();
}

// Copies one output pipe of the server to our standard error, a line at a time,
// until the pipe closes.
Task<void> forward_lines(std::unique_ptr<asio::readable_pipe> pipe, std::string prefix) {
    std::string buffer;
    // The limit of 1 MiB bounds the memory a line without an end can take. When it is reached, the
    // read ends with not_found instead of growing further.
    auto dyn = asio::dynamic_buffer(buffer, 1 << 20);
    for (;;) {
        // n counts up to and including the line feed, but the buffer may already hold more. With
        // "ab\ncd" n is 3, the line is "ab", and "cd" stays for the next round.
        auto [ec, n] = co_await asio::async_read_until(*pipe, dyn, '\n', asio::as_tuple(asio::use_awaitable));
        std::string_view line;
        std::size_t take = 0;
        if (!ec) {
            line = std::string_view(buffer).substr(0, n - 1);
            take = n;
        } else if (ec == asio::error::not_found) {
            line = buffer;  // an endless line: show what fits and go on
            take = buffer.size();
        } else {
            // End of stream: a last line without its line feed still counts.
            if (!buffer.empty()) {
                std::string out = output_line(prefix, buffer);
                std::fwrite(out.data(), 1, out.size(), stderr);
            }
            co_return;
        }
        // The line is a view into the buffer, so it has to be copied and written before the erase
        // below moves the bytes.
        std::string out = output_line(prefix, line);
        std::fwrite(out.data(), 1, out.size(), stderr);
        buffer.erase(0, take);
    }
}

// The socket is set only when ec is clear. It is optional because a socket cannot be made without
// an executor.
struct Accepted {
    boost::system::error_code ec;
    std::optional<tcp::socket> socket;
};

Task<Accepted> accept_one(tcp::acceptor& acceptor) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Accepted{ec, std::nullopt};
    co_return Accepted{ec, std::move(socket)};
}

// Two failures are told apart: an empty result from with_timeout means the limit ran out, while a
// set ec means the accept itself failed. Only after both checks may the socket be taken out.
Task<std::expected<tcp::socket, std::string>> accept_within(tcp::acceptor& acceptor, Clock::duration limit,
                                                            std::string_view what) {
    auto got = co_await velmora_base::with_timeout(accept_one(acceptor), limit);
    if (!got) co_return std::unexpected("Timeout waiting for " + std::string(what) + " connection");
    if (got->ec) co_return std::unexpected("Accept failed: " + io_error_text(got->ec));
    co_return std::move(*got->socket);
}

// Completes when the whole span is filled or an error came, so a clear code means every byte is
// there. The span must stay alive until then.
Task<boost::system::error_code> read_exact(tcp::socket& socket, std::span<std::uint8_t> out) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(out.data(), out.size()),
                                             asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

Task<std::expected<void, std::string>> read_within(tcp::socket& socket, std::span<std::uint8_t> out,
                                                   Clock::duration limit, std::string_view what) {
    auto ec = co_await velmora_base::with_timeout(read_exact(socket, out), limit);
    // An empty optional is the timeout; the next line looks at the error code inside it. Mixing up
    // the two tests would report a good read as a failure.
    if (!ec) co_return std::unexpected("Timeout waiting for " + std::string(what));
    if (*ec) co_return std::unexpected(io_error_text(*ec));
    co_return std::expected<void, std::string>{};
}

}  // namespace

// Drops one carriage return at the end, so "ok\r" with the prefix "[x] " becomes "[x] ok" and a
// line feed. Bytes that are not valid UTF-8 are replaced, which keeps the log readable as text.
std::string output_line(std::string_view prefix, std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string out(prefix);
    out += velmora_base::lossy_utf8(line);
    out += '\n';
    return out;
}

// The layout is fixed: 64 bytes of name, then codec id, width and height as big-endian 32-bit
// numbers at 64, 68 and 72, which ends at byte 76. The name stops at its first zero byte, or takes
// all 64 if there is none.
VideoHeader parse_video_header(std::span<const std::uint8_t, video_header_len> bytes) {
    const std::span<const std::uint8_t> name = bytes.first(64);
    const auto end = std::find(name.begin(), name.end(), std::uint8_t{0});
    return VideoHeader{
        .device_name = velmora_base::lossy_utf8(
            std::string_view(reinterpret_cast<const char*>(name.data()), static_cast<std::size_t>(end - name.begin()))),
        .codec_id = velmora_base::load_be32(bytes.data() + 64),
        .width = velmora_base::load_be32(bytes.data() + 68),
        .height = velmora_base::load_be32(bytes.data() + 72),
    };
}

namespace {

// What accept_streams hands over once every step has worked. If a later step fails, the sockets
// accepted so far are closed as their owners go out of scope.
struct Sockets {
    tcp::socket video;
    std::optional<tcp::socket> audio;
    tcp::socket control;
    std::uint32_t width;
    std::uint32_t height;
};

// Steps after the launch: the three accepts in the server's order, then the header.
Task<std::expected<Sockets, std::string>> accept_streams(tcp::acceptor& acceptor, bool audio,
                                                         const StartLimits& limits) {
    // Nothing on a connection says what it is for; only the order tells them apart. Without audio,
    // the second connection is already the control one, so the flag here must match the one in the
    // command line.
    auto video = co_await accept_within(acceptor, limits.video_accept, "video");
    if (!video) co_return std::unexpected(video.error());

    std::optional<tcp::socket> audio_socket;
    if (audio) {
        auto a = co_await accept_within(acceptor, limits.audio_accept, "audio");
        if (!a) co_return std::unexpected(a.error());
        std::array<std::uint8_t, 4> codec_id;  // read past, not used
        // These four bytes have to be taken off the stream here, or the receiver of the audio
        // socket would find them in front of the sound data.
        auto r = co_await read_within(*a, codec_id, limits.header_read, "audio header");
        if (!r) co_return std::unexpected(r.error());
        audio_socket.emplace(std::move(*a));
    }

    auto control = co_await accept_within(acceptor, limits.control_accept, "control");
    if (!control) co_return std::unexpected(control.error());

    // Device name, codec id, width and height: one bounded read.
    std::array<std::uint8_t, video_header_len> raw;
    auto r = co_await read_within(*video, raw, limits.header_read, "video header");
    if (!r) co_return std::unexpected(r.error());
    const VideoHeader header = parse_video_header(raw);
    co_return Sockets{
        .video = std::move(*video),
        .audio = std::move(audio_socket),
        .control = std::move(*control),
        .width = header.width,
        .height = header.height,
    };
}

// Listens on the loopback address only, so the port is not reachable from the network; adb
// connects to it from this same computer. Port 0 lets the system pick. On an error the half-open
// acceptor closes itself on return.
std::expected<tcp::acceptor, std::string> open_listener(const asio::any_io_executor& ex, std::uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address_v4("127.0.0.1", ec);
    tcp::endpoint endpoint(address, port);
    tcp::acceptor acceptor(ex);
    auto os_text = [](const boost::system::error_code& e) { return io_error_text(e); };
    acceptor.open(tcp::v4(), ec);
    if (ec) return std::unexpected(os_text(ec));
    // Lets a named port be bound again while old connections on it are still in their closing
    // wait, as after a quick restart.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return std::unexpected(os_text(ec));
    acceptor.non_blocking(true, ec);
    if (ec) return std::unexpected(os_text(ec));
    acceptor.bind(endpoint, ec);
    if (ec) return std::unexpected(os_text(ec));
    // The backlog of 4 holds the up to three connections of one server, which may arrive before
    // the first accept runs.
    acceptor.listen(4, ec);
    if (ec) return std::unexpected(os_text(ec));
    return acceptor;
}

}  // namespace

// The order is fixed by what depends on what: the file must be on the phone before the launch, and
// the listener and the tunnel must exist by then too, because the server connects back as soon as
// it runs. The call returns once the streams are connected and the video size is known.
Task<std::expected<ScrcpyStreams, std::string>> start_server(std::string serial, std::filesystem::path server_file,
                                                             StreamSettings settings, std::uint16_t port,
                                                             StartLimits limits) {
    // Checked before anything touches the phone: the line reaches its shell.
    auto command_line = server_command_line(settings);
    if (!command_line) co_return std::unexpected(command_line.error());

    co_await adb::kill_scrcpy_server(serial);
    // A stale forward can only hold a port we name; one the system picks is free.
    if (port != 0) (void)co_await adb::remove_forward(serial, port);  // usually there is none

    if (auto pushed = co_await adb::push_file(serial, server_file, std::string(server_device_path)); !pushed)
        co_return std::unexpected(pushed.error());

    auto ex = co_await asio::this_coro::executor;
    auto acceptor = open_listener(ex, port);
    if (!acceptor) co_return std::unexpected(acceptor.error());
    boost::system::error_code ec;
    // Asked from the socket, since for port 0 the real number exists only after the bind. The
    // tunnel and the returned port both use it.
    const std::uint16_t bound = acceptor->local_endpoint(ec).port();
    if (ec) co_return std::unexpected(io_error_text(ec));

    // The server connects to this name on the phone and adb carries it to the bound port here,
    // which fits tunnel_forward=false in the command line.
    if (auto tunnel = co_await adb::reverse(serial, std::string(tunnel_socket_name), bound); !tunnel)
        co_return std::unexpected(tunnel.error());

    auto child = co_await adb::shell(serial, *command_line);
    if (!child) co_return std::unexpected(child.error());
    // The pipes are emptied for as long as the server runs; a full pipe would block its next
    // write. Each forwarder owns its pipe and ends when that closes, so nobody has to wait for it.
    if (child->stdout_pipe)
        velmora_base::spawn_detached(ex, forward_lines(std::move(child->stdout_pipe), "[scrcpy-server] "),
                                     "scrcpy-server");
    if (child->stderr_pipe)
        velmora_base::spawn_detached(ex, forward_lines(std::move(child->stderr_pipe), "[scrcpy-server stderr] "),
                                     "scrcpy-server");

    auto sockets = co_await accept_streams(*acceptor, settings.audio, limits);
    if (!sockets) {
        // Nothing lost by ending it: the next start kills the phone side anyway, and
        // a reaped child leaves no zombie and no stray pipes behind.
        child->kill();
        (void)co_await child->wait();
        co_return std::unexpected(sockets.error());
    }
    // All expected connections are in, so the port takes no further ones. The accepted sockets are
    // not affected.
    acceptor->close();
    co_return ScrcpyStreams{
        .video = std::move(sockets->video),
        .audio = std::move(sockets->audio),
        .control = std::move(sockets->control),
        .width = sockets->width,
        .height = sockets->height,
        .port = bound,
        .server = std::move(*child),
    };
}

Task<void> stop_server(std::string serial, std::uint16_t port) {
    (void)port;  // the tunnel is named by its phone side
    // Only this one tunnel is removed, so other reverse tunnels of the phone stay. The outcome is
    // dropped, and the server is killed even if there was no tunnel left.
    std::vector<std::string> args{"-s", serial, "reverse", "--remove", std::string(tunnel_socket_name)};
    (void)co_await adb::run_adb(std::move(args));
    co_await adb::kill_scrcpy_server(std::move(serial));
}

}  // namespace velmora_core::scrcpy
