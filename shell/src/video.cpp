#include "app_lib/video.hpp"

#include "velmora_core/scrcpy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace app_lib {
namespace asio = boost::asio;
using velmora_base::Task;

bool FrameGate::admit(bool key, std::size_t waiting) {
    if (key) {
        skipping_ = false;
        return true;
    }
    if (!skipping_ && waiting >= capacity_) skipping_ = true;
    if (skipping_) {
        ++dropped_;
        return false;
    }
    return true;
}

// ---- the Android video task

namespace {

std::string read_failure(const boost::system::error_code& ec) {
    // The stream ending before a whole header or payload is the usual way a session
    // ends (the server was killed); it reads the same wherever it happens.
    if (ec == asio::error::eof) return "early eof";
    return ec.message();
}

// One trace line, built on the stack and written whole: the reader may follow the file
// while it grows, and a packet costs no allocation for it.
void note_packet(int fd, const PacketHeader& packet) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    char line[128];
    char* at = line;
    char* const end = line + sizeof line;
    const auto text = [&](std::string_view s) { at = std::copy(s.begin(), s.end(), at); };
    const auto number = [&](auto v) { at = std::to_chars(at, end, v).ptr; };
    text(R"({"pts":)");
    number(packet.timestamp());
    text(packet.key() ? R"(,"key":true,"bytes":)" : R"(,"key":false,"bytes":)");
    number(packet.size);
    text(R"(,"mono_ns":)");
    number(static_cast<long long>(ns));
    text("}\n");
    // A trace that cannot be written loses its line, never the video.
    (void)!::write(fd, line, static_cast<std::size_t>(at - line));
}

}  // namespace

int video_trace_fd() {
    static const int fd = [] {
        const char* path = std::getenv(std::string(VIDEO_TRACE_ENV).c_str());
        if (!path || !*path) return -1;
        const int opened = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (opened < 0) std::fprintf(stderr, "[video] trace file %s cannot be opened: %s\n", path, std::strerror(errno));
        return opened;
    }();
    return fd;
}

Task<std::string> forward_loop(asio::ip::tcp::socket& video, Channel& channel, bool h265, VideoLimits limits,
                               int trace_fd) {
    // Reused across packets: the payload, the length-prefixed form, the unit list
    // and the JSON text. A steady stream allocates nothing once they have grown.
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> converted;
    NalList units;
    std::string json;
    FrameGate gate(limits.channel_queue);
    std::uint8_t header[12];
    for (;;) {
        auto [ec, n] = co_await asio::async_read(video, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return read_failure(ec);
        const PacketHeader packet = read_packet_header(header);
        const std::uint32_t size = packet.size;
        if (size == 0) continue;
        if (size > limits.max_packet)
            co_return "video packet of " + std::to_string(size) + " bytes is over the limit of " +
                std::to_string(limits.max_packet) + " bytes";
        payload.resize(size);
        auto [pec, pn] = co_await asio::async_read(video, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
        (void)pn;
        if (pec) co_return read_failure(pec);
        if (trace_fd >= 0 && !packet.config()) note_packet(trace_fd, packet);
        json.clear();
        if (packet.config()) {
            split_nals(payload, units);
            CodecConfig cfg = h265 ? parse_h265_config(units) : parse_h264_config(units);
            write_config_event(json, cfg.codec, cfg.record);
            (void)channel.send_json(json);
            continue;
        }
        const bool key = packet.key();
        if (!gate.admit(key, channel.waiting())) continue;
        nals_to_avcc(payload, converted);
        write_packet_event(json, key, converted, packet.timestamp());
        (void)channel.send_json(json);
    }
}

Task<void> stream_video(asio::ip::tcp::socket& video, std::shared_ptr<Channel> channel, StopSignal stop, bool h265,
                        VideoLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, loop_error, failure, stop_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, forward_loop(video, *channel, h265, limits), asio::deferred),
            asio::co_spawn(ex, stop->notified(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_error;
    if (order[0] != 0) co_return;  // stopped: the console asked for it, nothing to say
    if (loop_error) failure = "video task failed";
    std::string json;
    write_disconnected_event(json, failure);
    (void)channel->send_json(json);
}

Task<void> run_video_task(VideoTask task) {
    co_await stream_video(task.video, task.channel, task.stop, task.h265, task.limits);
    boost::system::error_code ignored;
    task.video.close(ignored);

    std::optional<ScrcpySession> mine;
    if (task.slot) {
        auto lock = co_await task.slot->mutex.lock();
        if (holds_session(*task.slot, task.stop)) mine = task.slot->take();
    }
    // A session that left the slot earlier was stopped by whoever took it; a newer
    // one on the same phone must not be touched.
    if (mine) {
        if (task.stop_server) co_await task.stop_server(task.serial, task.port);
        mine.reset();
    }
    if (task.server) {
        task.server->kill();
        (void)co_await task.server->wait();
    }
}

}  // namespace app_lib
