// The audio task over a loopback socket, playing into a queue nobody drains.
#include "app_lib/audio.hpp"

#include "socket_pair.hpp"

#include <gtest/gtest.h>

namespace audio_test {

using namespace app_lib;
using namespace app_lib::testing;
namespace vb = velmora_base;

namespace {

// Sends scrcpy audio packets over a loopback socket into playback_loop and checks what reaches the
// PlaybackQueue and the log. This helper writes all the bytes and closes the sending end before
// the loop starts, so the bytes must fit the socket's buffers, and the loop's return value is the
// reason it stopped. The queue belongs to the test and has no player behind it: its length shows
// what was kept, and render is called by hand to look at the samples. The last test covers
// AudioHandle, which opens its output through a factory the test supplies.
std::string run_playback(PlaybackQueue& q, const std::string& bytes, std::uint32_t max = MAX_AUDIO_PACKET) {
    auto [phone, ours] = socket_pair();
    boost::asio::write(phone, boost::asio::buffer(bytes));
    phone.close();
    // The socket is moved into a parameter of the coroutine, so it lives in the coroutine's frame
    // for as long as playback_loop uses it by reference.
    return vb::block_on([](boost::asio::ip::tcp::socket s, PlaybackQueue& q, std::uint32_t max) -> vb::Task<std::string> {
        co_return co_await playback_loop(s, q, max);
    }(std::move(ours), q, max));
}

}  // namespace

TEST(Audio, SamplesAreQueuedAndConfigIsNot) {
    PlaybackQueue q;
    ::testing::internal::CaptureStderr();
    // Bit 63 of the first field marks a configuration packet. After it come two little-endian
    // 16-bit samples (01 00 is 1, ff ff is -1), half a sample and an empty packet.
    std::string stream = scrcpy_packet(1ull << 63, "cfg") + scrcpy_packet(0, std::string("\x01\x00\xff\xff", 4)) +
                         scrcpy_packet(0, "x") + scrcpy_packet(0, "");
    EXPECT_EQ(run_playback(q, stream), "early eof");
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[audio] config packet: 3 bytes\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[audio] packet #1: 4 bytes, sink queue: 0\n"), std::string::npos) << err;
    // The length logged is the one before the packet is added: 0 for the first, 1 for the second.
    // The configuration packet does not use up a number.
    EXPECT_NE(err.find("[audio] packet #2: 1 bytes, sink queue: 1\n"), std::string::npos) << err;
    ASSERT_EQ(q.len(), 1u);  // the 1-byte packet held no sample
    std::int16_t out[4];
    q.render(out, 4);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(out[2], 0);  // silence past the end
    EXPECT_EQ(q.len(), 0u);
}

TEST(Audio, ABacklogOfMoreThanEightIsDropped) {
    PlaybackQueue q;
    std::string stream;
    for (int i = 0; i < 9; ++i) stream += scrcpy_packet(0, std::string("\x01\x00", 2));
    ::testing::internal::CaptureStderr();
    run_playback(q, stream);
    EXPECT_EQ(q.len(), 9u);  // eight waiting: nothing dropped, the ninth joins
    // The queue carries over from the first run. This packet holds the sample 2 and the earlier
    // ones hold 1, so the render below tells which of them survived.
    run_playback(q, scrcpy_packet(0, std::string("\x02\x00", 2)));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(q.len(), 1u);  // nine waiting: all dropped first
    std::int16_t out[1];
    q.render(out, 1);
    EXPECT_EQ(out[0], 2);
}

TEST(Audio, VolumeScalesAndAnOversizePacketEndsTheStream) {
    PlaybackQueue q;
    q.append({1000, -1000});
    // The volume changes after the samples were queued and still silences them, so it is applied
    // at render time and not at append.
    q.set_volume(0.0f);
    std::int16_t out[2];
    q.render(out, 2);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    // The header announces 2000 bytes and no body follows. Getting the limit error and not "early
    // eof" shows that the size is checked before the body is read.
    EXPECT_EQ(run_playback(q, scrcpy_header_only(0, 2000), 1000),
              "audio packet of 2000 bytes is over the limit of 1000 bytes");
}

TEST(Audio, HandleOpensAndReleasesItsOutput) {
    // Counts its own destruction in a counter the test shares, so the count can still be read once
    // the output is gone.
    struct Probe final : AudioOutput {
        std::shared_ptr<std::atomic<int>> closed;
        ~Probe() override { ++*closed; }
    };
    auto closed = std::make_shared<std::atomic<int>>(0);
    auto h = AudioHandle::create([closed](std::shared_ptr<PlaybackQueue>) -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
        auto p = std::make_unique<Probe>();
        p->closed = closed;
        return p;
    });
    ASSERT_TRUE(h);
    h->reset();
    // Waits up to 5 seconds (500 times 10 ms) for the output to close, so the test does not depend
    // on that happening before reset() returns.
    for (int i = 0; i < 500 && *closed == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(*closed, 1);

    ::testing::internal::CaptureStderr();
    auto failed = AudioHandle::create([](std::shared_ptr<PlaybackQueue>) -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
        return std::unexpected(std::string("[audio] failed to open output stream"));
    });
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed);
    // The factory's own reason goes to the log, while the caller gets a fixed message.
    EXPECT_EQ(failed.error(), "Failed to initialize audio output");
    EXPECT_NE(err.find("[audio] failed to open output stream"), std::string::npos);
}

}  // namespace audio_test
