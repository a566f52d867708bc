// The video task over a loopback socket with scripted packets.
#include "app_lib/video.hpp"

#include "socket_pair.hpp"
#include "velmora_base/base64.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace video_task_test {

using namespace app_lib;
using namespace app_lib::testing;
namespace vb = velmora_base;

namespace {

// The flags sit in the top two bits of the 64-bit packet timestamp, the rest being the time
// itself: KEY | 1000 must come out as a key frame at 1000.
constexpr std::uint64_t CONFIG = 1ull << 63;
constexpr std::uint64_t KEY = 1ull << 62;

// A channel that keeps what it is sent in memory. Tests set `open` and `queued` before the loop
// starts and read `messages` without the lock once it has returned.
class Recorder final : public Channel {
public:
    bool send(const Json& m) override {
        std::lock_guard lock(mutex);
        // Stored even when `open` is false, so a test can count what was sent to a closed channel.
        messages.push_back(m);
        return open;
    }
    bool send_bytes(std::string_view) override { return open; }
    bool send_json(std::string_view text) override { return send(Json::parse(text)); }
    // A fixed number that sending doesn't change, so the loop sees the same backlog at every
    // packet.
    std::size_t waiting() const override { return queued; }

    std::mutex mutex;
    std::vector<Json> messages;
    bool open = true;
    std::size_t queued = 0;
};

// Writes `bytes` as the phone, closes its side, and runs `forward_loop` to its end.
std::string run_loop(Recorder& channel, const std::string& bytes, bool h265 = false, VideoLimits limits = {}) {
    auto [phone, ours] = socket_pair();
    // The whole stream is written before anyone reads, which works only while it fits the socket
    // buffers; a much larger one would block here. Closing afterwards gives the loop the end of
    // stream it needs to return.
    boost::asio::write(phone, boost::asio::buffer(bytes));
    phone.close();
    // The socket is moved into a parameter, so the coroutine's frame owns it for as long as
    // `forward_loop` reads from it.
    return vb::block_on([](boost::asio::ip::tcp::socket s, Recorder& ch, bool h265, VideoLimits l) -> vb::Task<std::string> {
        co_return co_await forward_loop(s, ch, h265, l);
    }(std::move(ours), channel, h265, limits));
}

// The length is spelled out because the text starts with a zero byte, at which a plain C string
// would end. It holds a five-byte SPS and a three-byte PPS, each behind a four-byte start code: 4
// + 5 + 4 + 3 = 16.
const std::string H264_CONFIG("\x00\x00\x00\x01\x67\x64\x00\x1f\xac\x00\x00\x00\x01\x68\xeb\xe3", 16);

}  // namespace

TEST(VideoTask, ConfigAndPackets) {
    Recorder ch;
    // The first packet carries both flags and must count as config, not as a key frame.
    std::string stream = scrcpy_packet(CONFIG | KEY, H264_CONFIG) + scrcpy_packet(0, "") +
                         scrcpy_packet(KEY | 1000, std::string("\x00\x00\x01\x65\x88", 5)) +
                         scrcpy_packet(2000, "no start code");
    EXPECT_EQ(run_loop(ch, stream), "early eof");
    ASSERT_EQ(ch.messages.size(), 3u);  // the empty packet gave nothing
    EXPECT_EQ(ch.messages[0].dump(),
              R"({"event":"config","data":{"codec":"avc1.64001f","description":"AWQAH//hAAVnZAAfrAEAA2jr4w=="}})");
    // The base64 is 00 00 00 02 65 88: the three-byte start code has become a length of 2.
    EXPECT_EQ(ch.messages[1].dump(), R"({"event":"packet","data":{"key":true,"data":"AAAAAmWI","timestamp":1000}})");
    // A payload without a start code still gives an event, with empty data, unlike the packet of
    // zero length.
    EXPECT_EQ(ch.messages[2].dump(), R"({"event":"packet","data":{"key":false,"data":"","timestamp":2000}})");
}

TEST(VideoTask, PacketBeforeConfigAndH264ReadAsH265) {
    Recorder ch;
    // The packet ahead of the config is forwarded at once. The `true` below picks the H.265
    // parser, which finds no usable SPS in H.264 data and falls back to its default codec.
    std::string stream = scrcpy_packet(5, std::string("\x00\x00\x01\x41", 4)) + scrcpy_packet(CONFIG, H264_CONFIG);
    EXPECT_EQ(run_loop(ch, stream, true), "early eof");
    ASSERT_EQ(ch.messages.size(), 2u);
    EXPECT_EQ(ch.messages[0]["event"], "packet");
    EXPECT_EQ(ch.messages[1]["data"]["codec"], "hev1.1.6.L93.B0");
    EXPECT_EQ(ch.messages[1]["data"]["description"], "");
}

TEST(VideoTask, TruncatedStreamsEndWithEarlyEof) {
    Recorder a;
    // Cut inside the packet header; the next stream is cut inside its payload, with 3 of 10
    // announced bytes. Both end alike, and the partial payload is not passed on.
    EXPECT_EQ(run_loop(a, std::string("\x00\x00\x00", 3)), "early eof");
    Recorder b;
    EXPECT_EQ(run_loop(b, scrcpy_header_only(0, 10) + "abc"), "early eof");
    EXPECT_TRUE(b.messages.empty());
}

TEST(VideoTask, AnImplausiblePacketSizeEndsTheStream) {
    Recorder ch;
    VideoLimits limits;
    limits.max_packet = 1000;
    // Only a header is sent. The size must be checked before the payload is read, or the reason
    // would be "early eof" instead.
    auto reason = run_loop(ch, scrcpy_header_only(0, 1001), false, limits);
    EXPECT_EQ(reason, "video packet of 1001 bytes is over the limit of 1000 bytes");
    Recorder big;
    // The largest 32-bit size against the default limit of 64 MiB.
    EXPECT_EQ(run_loop(big, scrcpy_header_only(0, 0xFFFFFFFF)),
              "video packet of 4294967295 bytes is over the limit of 67108864 bytes");
}

TEST(VideoTask, ASlowConsoleLosesDeltasUntilTheNextKeyFrame) {
    Recorder ch;
    // Equal to the limit set below, which already counts as full.
    ch.queued = 5;
    VideoLimits limits;
    limits.channel_queue = 5;
    std::string frame("\x00\x00\x01\x41", 4);
    std::string stream = scrcpy_packet(CONFIG, H264_CONFIG) + scrcpy_packet(1, frame) + scrcpy_packet(KEY | 2, frame) +
                         scrcpy_packet(3, frame);
    run_loop(ch, stream, false, limits);
    // Config always goes; the delta is dropped; the key frame goes; the next delta
    // is dropped again, the queue being still full.
    ASSERT_EQ(ch.messages.size(), 2u);
    EXPECT_EQ(ch.messages[0]["event"], "config");
    EXPECT_EQ(ch.messages[1]["data"]["timestamp"], 2);
}

TEST(VideoTask, AClosedChannelDoesNotStopTheLoop) {
    Recorder ch;
    ch.open = false;
    std::string stream = scrcpy_packet(1, "a") + scrcpy_packet(2, "b");
    // Each send returns false, yet both packets are tried and the loop ends only with the stream.
    EXPECT_EQ(run_loop(ch, stream), "early eof");
    EXPECT_EQ(ch.messages.size(), 2u);
}

TEST(VideoTask, TheTraceNotesEachMediaPacketAsItArrives) {
    // The pipe catches the trace: the loop writes to fds[1], and the test reads fds[0] once the
    // loop is done. The few short lines fit the pipe's buffer, so nothing has to drain it
    // meanwhile.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto [phone, ours] = socket_pair();
    boost::asio::write(phone, boost::asio::buffer(scrcpy_packet(CONFIG, H264_CONFIG) + scrcpy_packet(KEY | 16666, "abc") +
                                                  scrcpy_packet(33333, "de")));
    phone.close();
    // Taken from the steady clock on both sides of the run, to bracket the `mono_ns` stamps.
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    Recorder ch;
    vb::block_on([](boost::asio::ip::tcp::socket s, Recorder& ch, int trace) -> vb::Task<std::string> {
        co_return co_await forward_loop(s, ch, false, {}, trace);
    }(std::move(ours), ch, fds[1]));
    const auto after = std::chrono::steady_clock::now().time_since_epoch();
    ::close(fds[1]);
    std::string text(4096, '\0');
    // A failed read returns -1, which cast to an unsigned size would ask for a huge string.
    // Clamped to 0 it leaves the text empty, and the line count check fails instead.
    text.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(fds[0], text.data(), text.size()))));
    ::close(fds[0]);

    // The config packet is no frame: only the two media packets, in order, each on a
    // line of its own, stamped on the steady clock while the loop ran.
    std::vector<Json> lines;
    // Only text closed by a newline counts as a line, so an unfinished last one would be missed by
    // the count below.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(Json::parse(text.substr(at, nl - at)));
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(lines[0]["pts"], 16666);
    EXPECT_EQ(lines[0]["key"], true);
    // The payload size as received: "abc" has 3 bytes though it holds no NAL unit.
    EXPECT_EQ(lines[0]["bytes"], 3);
    EXPECT_EQ(lines[1]["pts"], 33333);
    EXPECT_EQ(lines[1]["key"], false);
    EXPECT_EQ(lines[1]["bytes"], 2);
    const auto ns = [](auto d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
    // The stamps must run in order from `before` to `after`; equal values pass, as the clock may
    // not advance between two readings.
    EXPECT_GE(lines[0]["mono_ns"].get<long long>(), ns(before));
    EXPECT_LE(lines[0]["mono_ns"].get<long long>(), lines[1]["mono_ns"].get<long long>());
    EXPECT_LE(lines[1]["mono_ns"].get<long long>(), ns(after));
    EXPECT_EQ(ch.messages.size(), 3u);  // the video itself goes on as before
}

TEST(VideoTask, StopEndsTheTaskSilentlyAndLeavesANewerSessionAlone) {
    auto [phone, ours] = socket_pair();
    auto ch = std::make_shared<Recorder>();
    auto slot = std::make_shared<AsyncSlot<ScrcpySession>>();
    auto stop = make_stop_signal();
    auto newer = make_stop_signal();
    // The session has the task's serial but another stop signal, so the signal is what tells the
    // two apart.
    slot->value = ScrcpySession{.serial = "S", .control = nullptr, .stop = newer, .audio_handle = nullptr, .screen_size = {}};
    std::atomic<int> stops{0};
    VideoTask task{.video = std::move(ours), .channel = ch, .stop = stop, .h265 = false, .serial = "S", .port = 1,
                   .server = std::nullopt, .slot = slot, .limits = {},
                   .stop_server = [&stops](std::string, std::uint16_t) -> vb::Task<void> {
                       ++stops;
                       co_return;
                   }};
    // Signalled before the task runs, so the notification has to be kept until the task waits for
    // it. The phone's side stays open, which leaves the stop as the only thing that can end the
    // stream.
    stop->notify_one();
    vb::block_on(run_video_task(std::move(task)));
    // A requested stop sends no "disconnected" event.
    EXPECT_TRUE(ch->messages.empty());
    EXPECT_TRUE(slot->value.has_value());  // not this task's session
    EXPECT_EQ(stops, 0);
}

TEST(VideoTask, AFailedStreamTakesItsOwnSessionOut) {
    auto [phone, ours] = socket_pair();
    auto ch = std::make_shared<Recorder>();
    auto slot = std::make_shared<AsyncSlot<ScrcpySession>>();
    auto stop = make_stop_signal();
    // Here the slot holds the task's own stop signal, which marks the session as its own.
    slot->value = ScrcpySession{.serial = "S", .control = nullptr, .stop = stop, .audio_handle = nullptr, .screen_size = {}};
    std::atomic<int> stops{0};
    // `stop_server` is a coroutine lambda that reaches `stops` through its closure, so the closure
    // must live until the call has finished, and `stops` must outlast the whole run.
    VideoTask task{.video = std::move(ours), .channel = ch, .stop = stop, .h265 = false, .serial = "S", .port = 1,
                   .server = std::nullopt, .slot = slot, .limits = {},
                   .stop_server = [&stops](std::string, std::uint16_t) -> vb::Task<void> {
                       ++stops;
                       co_return;
                   }};
    // Closing without a single byte makes the first header read fail, and the loop's reason goes
    // into the event below.
    phone.close();
    vb::block_on(run_video_task(std::move(task)));
    ASSERT_EQ(ch->messages.size(), 1u);
    EXPECT_EQ(ch->messages[0].dump(), R"({"event":"disconnected","data":{"reason":"early eof"}})");
    // After a failure the task both empties the slot and stops the server, exactly once.
    EXPECT_FALSE(slot->value.has_value());
    EXPECT_EQ(stops, 1);
}

}  // namespace video_task_test
