// The Android session's audio socket: 12-byte packet headers (the configuration flag
// and a length) each with its PCM payload, read by the session's reader into the
// playback queue until the stream ends. The bytes come through one end of a local
// socket pair, as the phone's would through the TCP socket, and the other end closes.
#include "app_lib/audio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader logs its first packets and every configuration packet; that goes to
    // nowhere here (libFuzzer keeps its own stream, and sanitizer reports do not go
    // through stdio).
    static const bool quiet = [] {
        if (std::FILE* sink = std::fopen("/dev/null", "w")) stderr = sink;
        return true;
    }();
    (void)quiet;
    static asio::io_context io;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // The input goes in before the reader starts; a write that would wait for room
    // ends it there, and the stream ends where the input stopped.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fds[1], data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fds[1]);

    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.assign(asio::ip::tcp::v6(), fds[0], ec);
    if (ec) std::abort();
    app_lib::PlaybackQueue queue;
    std::optional<std::string> ended;
    // Named, so its captures outlive the task that runs in it.
    auto read = [&]() -> velmora_base::Task<void> { ended = co_await app_lib::playback_loop(socket, queue); };
    asio::co_spawn(io, read(), asio::detached);
    io.restart();
    io.run();
    // The stream always ends with a reason, and the backlog never grows past its bound.
    if (!ended || ended->empty() || queue.len() > 9) std::abort();
    return 0;
}
