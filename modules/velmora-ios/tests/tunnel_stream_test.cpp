// The tunnel's video path and RTCP on datagram scripts and a virtual clock. The RTP
// comes from real senders (ffmpeg and GStreamer, H.264 and HEVC) captured on
// loopback; losses, reordering, a sequence wrap and stripped marker bits are injected
// into the captured datagrams, and what comes out must decode with ffmpeg to the
// pictures and key flags ffprobe sees.
#include "velmora_ios/tunnel/stream.hpp"

#include "pellix/services/core_device/display_stream/rtp.hpp"

#include "rtp_capture.hpp"

#include "velmora_base/process.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace tunnel_stream_test {

using namespace velmora_ios::tunnel;
namespace vb = velmora_base;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFrames = 45;

struct Source {
    const char* name;
    bool hevc;
    bool gst;
};

const std::vector<Bytes>& captured(const Source& s) {
    static std::map<std::string, std::vector<Bytes>> cache;
    auto it = cache.find(s.name);
    if (it != cache.end()) return it->second;
    auto packets = rtp_capture::capture([&](std::uint16_t port) {
        // Large enough pictures that many take several packets.
        return s.gst ? rtp_capture::gst_sender(s.hevc, kFrames, port, "640x480")
                     : rtp_capture::ffmpeg_sender(s.hevc, kFrames, port, "640x480");
    });
    return cache.emplace(s.name, std::move(packets)).first->second;
}

// ---- RTP editing

void set_seq(Bytes& d, std::uint16_t s) {
    d[2] = static_cast<std::uint8_t>(s >> 8);
    d[3] = static_cast<std::uint8_t>(s);
}
bool marker_of(const Bytes& d) { return (d[1] & 0x80) != 0; }
std::uint16_t seq_of(const Bytes& d) { return static_cast<std::uint16_t>((d[2] << 8) | d[3]); }
std::uint32_t ts_of(const Bytes& d) {
    return (std::uint32_t{d[4]} << 24) | (std::uint32_t{d[5]} << 16) | (std::uint32_t{d[6]} << 8) | d[7];
}
void set_ts(Bytes& d, std::uint32_t t) {
    for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<std::uint8_t>(t >> (24 - 8 * i));
}

// RTCP compounds that hold a full intra request (the end of every key-frame request).
constexpr std::uint8_t kFirHeader[] = {0x84, 206};
std::size_t keyframe_requests(const std::vector<std::pair<std::uint16_t, Bytes>>& sent) {
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const auto& p) {
        return std::search(p.second.begin(), p.second.end(), std::begin(kFirHeader), std::end(kFirHeader)) !=
               p.second.end();
    }));
}

Bytes rtp(std::uint16_t seq, std::uint32_t ts, bool marker, const Bytes& payload, std::uint8_t pt = 123) {
    Bytes d = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | pt), static_cast<std::uint8_t>(seq >> 8),
               static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
               static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts), 0x12, 0x34, 0x56, 0x78};
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

// ---- the path under test

struct Harness {
    explicit Harness(bool video = true, std::size_t limit = 32u << 20) {
        auto [tx, r] = frame_channel(100000);
        rx = std::move(r);
        StreamConfig c{.udid = "U",
                       .video = video,
                       .sender_ssrc = 0xABCDEF01,
                       .origin = t0,
                       .last_frame_ms = &last_frame_ms,
                       .pending_limit = limit};
        state.emplace(
            c, std::move(tx),
            [this](std::uint16_t port, std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
                sent.emplace_back(port, Bytes(b.begin(), b.end()));
                if (send_fails) return std::unexpected(std::string("tunnel closed"));
                return {};
            },
            [this](const std::string& l) { lines.push_back(l); }, t0);
    }
    void feed(const std::vector<Bytes>& datagrams, std::chrono::milliseconds step = 1ms) {
        for (const auto& d : datagrams) {
            now += step;
            state->on_video_datagram(d, 50001, now);
        }
    }
    std::vector<frame::AccessUnit> units() {
        std::vector<frame::AccessUnit> out;
        while (auto f = rx.try_recv())
            if (auto* u = std::get_if<frame::AccessUnit>(&*f)) out.push_back(std::move(*u));
        return out;
    }
    std::size_t lines_with(std::string_view needle) const {
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; }));
    }

    Clock::time_point t0 = Clock::time_point(100s);
    Clock::time_point now = t0;
    std::atomic<std::uint64_t> last_frame_ms{0};
    FrameReceiver rx;
    std::optional<StreamState> state;
    std::vector<std::pair<std::uint16_t, Bytes>> sent;
    std::vector<std::string> lines;
    bool send_fails = false;
};

rtp_capture::Decoded probe(const std::vector<frame::AccessUnit>& units, bool hevc) {
    std::vector<Bytes> bytes;
    for (const auto& u : units) bytes.push_back(u.data);
    return rtp_capture::decode(bytes, hevc);
}

std::vector<bool> keys_of(const std::vector<frame::AccessUnit>& units) {
    std::vector<bool> k;
    for (const auto& u : units) k.push_back(u.key);
    return k;
}

const Source kSources[] = {{"ffmpeg-h264", false, false},
                           {"ffmpeg-hevc", true, false},
                           {"gst-h264", false, true},
                           {"gst-hevc", true, true}};

class CapturedStream : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override {
        packets = captured(GetParam());
        if (packets.size() < static_cast<std::size_t>(kFrames))
            GTEST_SKIP() << "no RTP captured from " << GetParam().name << " (is the sender installed?)";
    }
    std::vector<Bytes> packets;
};

// The first packet of a picture of at least `packets` packets after the first
// picture (the one before it ended with a marker bit); 0 when there is none.
std::size_t first_of_a_picture(const std::vector<Bytes>& p, std::size_t packets) {
    for (std::size_t i = 1; i + packets <= p.size(); ++i) {
        if (!marker_of(p[i - 1]) || i < p.size() / 4) continue;
        bool long_enough = true;
        for (std::size_t k = i; k + 1 < i + packets; ++k) long_enough = long_enough && !marker_of(p[k]);
        if (long_enough) return i;
    }
    return 0;
}

}  // namespace

TEST_P(CapturedStream, EveryPictureDecodesWithItsKeyFlag) {
    Harness h;
    h.feed(packets);
    auto units = h.units();
    ASSERT_EQ(units.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(units.front().pts_ns, 0u);
    for (std::size_t i = 1; i < units.size(); ++i) EXPECT_GT(units[i].pts_ns, units[i - 1].pts_ns);
    EXPECT_TRUE(units.front().key);
    auto p = probe(units, GetParam().hevc);
    EXPECT_TRUE(p.clean);
    EXPECT_EQ(p.frames, kFrames);
    EXPECT_EQ(p.keys, keys_of(units));
    EXPECT_EQ(h.lines_with("first RTP: pt="), 1u);
    EXPECT_EQ(h.lines_with(GetParam().hevc ? "(HEVC)" : "(H.264)"), 1u);
    EXPECT_EQ(h.lines_with("first frame emitted:"), 1u);
    EXPECT_EQ(h.lines_with("RTP gap"), 0u);
    EXPECT_EQ(h.state->frames(), static_cast<std::uint64_t>(kFrames));
    EXPECT_EQ(h.state->packets(), packets.size());
    EXPECT_GT(h.last_frame_ms, 0u);
}

TEST_P(CapturedStream, ALostPacketCostsItsPictureOnly) {
    const std::size_t lost = first_of_a_picture(packets, 2);
    ASSERT_NE(lost, 0u) << "no picture of two packets or more";
    auto script = packets;
    script.erase(script.begin() + static_cast<std::ptrdiff_t>(lost));
    Harness h;
    h.feed(script);
    auto units = h.units();
    EXPECT_EQ(units.size(), static_cast<std::size_t>(kFrames - 1));
    EXPECT_EQ(h.lines_with("RTP gap"), 1u);
    EXPECT_EQ(h.lines_with(": dropping picture"), 1u);
}

TEST_P(CapturedStream, ReorderedPacketsCostOnePicture) {
    const std::size_t at = first_of_a_picture(packets, 3);
    ASSERT_NE(at, 0u) << "no picture of three packets or more";
    auto script = packets;
    std::swap(script[at], script[at + 1]);
    Harness h;
    h.feed(script);
    EXPECT_EQ(h.units().size(), static_cast<std::size_t>(kFrames - 1));
    EXPECT_EQ(h.lines_with("RTP gap"), 1u);
}

TEST_P(CapturedStream, SequenceNumbersWrapWithoutAGap) {
    auto script = packets;
    for (std::size_t i = 0; i < script.size(); ++i)
        set_seq(script[i], static_cast<std::uint16_t>(65536 - script.size() / 2 + i));
    Harness h;
    h.feed(script);
    auto units = h.units();
    EXPECT_EQ(units.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(h.lines_with("RTP gap"), 0u);
    auto p = probe(units, GetParam().hevc);
    EXPECT_TRUE(p.clean);
    EXPECT_EQ(p.frames, kFrames);
}

TEST_P(CapturedStream, WithoutMarkerBitsPicturesAreCutAtDelimitersAndTheLastOneFlushedWhenStale) {
    auto script = packets;
    for (auto& d : script) d[1] &= 0x7F;
    Harness h;
    h.feed(script);
    auto units = h.units();
    // Every picture but the last was cut at the next picture's delimiter.
    EXPECT_EQ(units.size(), static_cast<std::size_t>(kFrames - 1));
    h.now += 499ms;
    h.state->flush_stale_pending(h.now);
    EXPECT_TRUE(h.units().empty());
    h.now += 1ms;
    h.state->flush_stale_pending(h.now);
    auto last = h.units();
    ASSERT_EQ(last.size(), 1u);
    units.push_back(std::move(last[0]));
    auto p = probe(units, GetParam().hevc);
    EXPECT_TRUE(p.clean);
    EXPECT_EQ(p.frames, kFrames);
    EXPECT_EQ(p.keys, keys_of(units));
}

TEST_P(CapturedStream, ALossBeforeSyncDiscardsThePictureCutNext) {
    const std::size_t lost = first_of_a_picture(packets, 2);
    auto script = packets;
    for (auto& d : script) d[1] &= 0x7F;
    ASSERT_NE(lost, 0u);
    script.erase(script.begin() + static_cast<std::ptrdiff_t>(lost));
    Harness h;
    h.feed(script);
    // The picture before the loss (still waiting for the delimiter that was lost
    // with it), the broken one, and the last one (not stale yet) do not come out.
    EXPECT_EQ(h.units().size(), static_cast<std::size_t>(kFrames - 3));
    EXPECT_EQ(h.lines_with("RTP gap"), 1u);
}

TEST_P(CapturedStream, AnUnknownPayloadTypeDisablesVideo) {
    auto script = packets;
    std::vector<Bytes> many;
    while (many.size() < 450)
        for (const auto& d : script) many.push_back(d);
    many.resize(450);
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i][1] = static_cast<std::uint8_t>((many[i][1] & 0x80) | 96);
        set_seq(many[i], static_cast<std::uint16_t>(i + 1));
    }
    Harness h;
    h.feed(many);
    EXPECT_TRUE(h.units().empty());
    EXPECT_EQ(h.lines_with("payload type 96: tunnel video disabled"), 3u);  // packets 1, 201, 401
}

TEST_P(CapturedStream, AnOversizedPictureIsDroppedLikeALostOne) {
    Harness h(true, 2000);
    h.feed(packets);
    EXPECT_GE(h.lines_with("[tunnel] access unit over 2000 bytes: dropping picture"), 1u);
    for (const auto& u : h.units()) EXPECT_LE(u.data.size(), 2000u);
}

// The first packet, which holds the stream's parameter sets (the only ones, for a
// sender that sends them once), comes after the second: the depacketiser has moved
// past it. Every picture that follows has no configuration to decode with, so the
// first of them asks the device for a key frame at once instead of after a silence
// that never comes. The sender answers with a key frame and its parameter sets (the
// stream again, from its first packet, numbered on), and from there it decodes.
TEST_P(CapturedStream, ALateFirstPacketIsAnsweredWithAKeyFrameRequestAtOnce) {
    // GStreamer sends the parameter sets twice before each key picture, each in a
    // packet of its own: a sender that sends them once keeps only the first ones.
    const bool hevc = GetParam().hevc;
    std::vector<Bytes> script;
    std::set<int> seen;
    for (const auto& d : packets) {
        const int type = d.size() <= 12 ? -1 : hevc ? (d[12] >> 1) & 0x3F : d[12] & 0x1F;
        const bool parameter_set = hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
        if (parameter_set && !seen.insert(type).second) continue;
        script.push_back(d);
    }
    for (std::size_t i = 0; i < script.size(); ++i) set_seq(script[i], static_cast<std::uint16_t>(seq_of(packets[0]) + i));
    std::swap(script[0], script[1]);
    Harness h;
    h.feed(script);
    const auto first_pass = h.now - h.t0;
    const std::size_t asked = keyframe_requests(h.sent);
    EXPECT_GE(asked, 1u) << "no key-frame request while pictures could not be decoded";
    // At most once a second of the (virtual) clock.
    EXPECT_LE(asked, 1u + static_cast<std::size_t>(first_pass / 1s));
    ASSERT_FALSE(h.sent.empty());
    EXPECT_EQ(h.sent.front().first, 50001);  // to the device's video port
    EXPECT_EQ(h.lines_with("picture without parameter sets"), 1u);
    (void)h.units();

    auto answer = packets;
    const std::uint16_t next_seq = static_cast<std::uint16_t>(seq_of(script.back()) + 1);
    const std::uint32_t ts_shift = ts_of(packets.back()) - ts_of(packets.front()) + 3000;
    for (std::size_t i = 0; i < answer.size(); ++i) {
        set_seq(answer[i], static_cast<std::uint16_t>(next_seq + i));
        set_ts(answer[i], ts_of(answer[i]) + ts_shift);
    }
    h.sent.clear();
    h.feed(answer);
    EXPECT_EQ(keyframe_requests(h.sent), 0u) << "asked again once the parameter sets had come";
    auto units = h.units();
    ASSERT_EQ(units.size(), static_cast<std::size_t>(kFrames));
    EXPECT_TRUE(units.front().key);
    auto p = probe(units, GetParam().hevc);
    EXPECT_TRUE(p.clean);
    EXPECT_EQ(p.frames, kFrames);
}

INSTANTIATE_TEST_SUITE_P(Senders, CapturedStream, ::testing::ValuesIn(kSources),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

TEST(TunnelStream, PresentationTimesFromTheRtpClock) {
    Harness h;
    const Bytes idr = {0x65, 0x88, 0x80};
    h.feed({rtp(1, 1000, true, idr), rtp(2, 91000, true, idr), rtp(3, 500, true, idr)});
    auto u = h.units();
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[0].pts_ns, 0u);
    EXPECT_EQ(u[1].pts_ns, 1'000'000'000u);
    // Below the first time stamp: the 32-bit difference wraps to a large value.
    EXPECT_EQ(u[2].pts_ns, std::uint64_t{4294966796u} * 100000 / 9);
    EXPECT_TRUE(u[0].key);
}

TEST(TunnelStream, TheDeviceTrailerIsRemovedFromLongEnoughUnitsOnly) {
    const Bytes trailer = {0x04, 0xF0, 0x0A, 0xC0, 0x00, 0x00, 0x03, 0x00, 0x00, 0x04, 0xEC, 0x0A, 0xB0, 0x03};
    Bytes sixteen = {0x41, 0x9A};
    sixteen.insert(sixteen.end(), trailer.begin(), trailer.end());
    Bytes fifteen = {0x41};
    fifteen.insert(fifteen.end(), trailer.begin(), trailer.end());
    Harness h;
    h.state->emit_access_unit([&] {
        Bytes u = {0, 0, 0, 1};
        u.insert(u.end(), sixteen.begin(), sixteen.end());
        return u;
    }(), 0, h.now);
    h.state->emit_access_unit([&] {
        Bytes u = {0xAA, 0, 0, 1};  // a stray byte before the first start code stays with an unchanged unit
        u.insert(u.end(), fifteen.begin(), fifteen.end());
        return u;
    }(), 1, h.now);
    h.state->emit_access_unit(Bytes{}, 2, h.now);  // empty: discarded
    auto u = h.units();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].data, (Bytes{0, 0, 0, 1, 0x41, 0x9A}));
    EXPECT_EQ(u[1].data.size(), 4u + 15u);
    EXPECT_EQ(u[1].data[0], 0xAA);
}

TEST(TunnelStream, SequenceZeroCountsAsNone) {
    Harness h;
    const Bytes p = {0x41, 0x9A};
    h.feed({rtp(65535, 1, true, p), rtp(0, 2, true, p), rtp(5, 3, true, p)});
    EXPECT_EQ(h.lines_with("RTP gap"), 0u);
    // The depacketiser itself waits for 1 to 4 before it hands out 5.
    EXPECT_EQ(h.units().size(), 2u);
}

TEST(TunnelStream, AudioOnlyStreamCountsButDoesNotDepacketise) {
    Harness h(false);
    h.feed({rtp(1, 1, true, {0x65, 0x88})});
    EXPECT_TRUE(h.units().empty());
    EXPECT_EQ(h.state->packets(), 1u);
    EXPECT_EQ(h.lines_with("first RTP: pt=123 (H.264) ssrc=12345678 from :50001"), 1u);
    h.state->send_frame_feedback(h.now);
    EXPECT_TRUE(h.sent.empty());  // no feedback without video
}

TEST(TunnelStream, SilenceAsksForKeyFramesOnceTheLimitIsPassed) {
    Harness h;
    h.feed({rtp(1, 1, true, {0x65, 0x88})});
    const auto last_rtp = h.now;
    int keyframe_requests = 0, liveness = 0;
    for (int s = 5; s <= 25; s += 5) {
        h.now = last_rtp + std::chrono::seconds(s);
        h.sent.clear();
        h.state->send_keepalive(h.now);
        for (const auto& [port, b] : h.sent) {
            EXPECT_EQ(port, 50001);
            ASSERT_GE(b.size(), 2u);
            EXPECT_EQ(b[1], 201);  // each compound starts with a receiver report
            static const std::uint8_t fir_header[] = {0x84, 206};  // payload-specific feedback, FIR
            const bool fir = std::search(b.begin(), b.end(), std::begin(fir_header), std::end(fir_header)) != b.end();
            fir ? ++keyframe_requests : ++liveness;
        }
    }
    EXPECT_EQ(liveness, 5);
    EXPECT_EQ(keyframe_requests, 3);  // at 15, 20 and 25 s: strictly more than 10 s
    EXPECT_EQ(h.lines_with("[tunnel] no RTP for 15s \u2014 requesting keyframe"), 1u);
    EXPECT_EQ(h.lines_with("no RTP"), 1u);
    // A packet ends the silence; the next silence is reported again.
    h.feed({rtp(2, 2, true, {0x41, 0x9A})});
    h.now += 11s;
    h.state->send_keepalive(h.now);
    EXPECT_EQ(h.lines_with("no RTP"), 2u);
}

TEST(TunnelStream, PicturesWithoutParameterSetsAskForAKeyFrameAtMostOnceASecond) {
    for (bool hevc : {false, true}) {
        SCOPED_TRACE(hevc ? "HEVC" : "H.264");
        const std::uint8_t pt = hevc ? 100 : 123;
        const Bytes slice = hevc ? Bytes{0x02, 0x01, 0xD0} : Bytes{0x41, 0x9A};
        Harness h;
        std::uint16_t seq = 1;
        std::uint32_t ts = 0;
        auto picture = [&](const Bytes& payload, std::chrono::milliseconds after) {
            h.feed({rtp(seq++, ts += 9000, true, payload, pt)}, after);
        };
        // One picture every 100 ms for 3 s: requests at 0.1, 1.1 and 2.1 s.
        for (int i = 0; i < 30; ++i) picture(slice, 100ms);
        EXPECT_EQ(keyframe_requests(h.sent), 3u);
        EXPECT_EQ(h.units().size(), 30u);  // the pictures still go on
        // A second past the last request, the answer: a key frame with its
        // parameter sets in one aggregation packet. After it nobody asks again.
        Bytes agg = hevc ? Bytes{0x60, 0x01} : Bytes{0x18};
        const std::vector<Bytes> sets =
            hevc ? std::vector<Bytes>{{0x40, 0x01, 0x0C}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xC1}, {0x26, 0x01, 0xAF}}
                 : std::vector<Bytes>{{0x67, 0x42, 0x00, 0x1E}, {0x68, 0xCE, 0x38, 0x80}, {0x65, 0x88, 0x80}};
        for (const auto& n : sets) {
            agg.push_back(static_cast<std::uint8_t>(n.size() >> 8));
            agg.push_back(static_cast<std::uint8_t>(n.size()));
            agg.insert(agg.end(), n.begin(), n.end());
        }
        picture(agg, 1000ms);
        for (int i = 0; i < 20; ++i) picture(slice, 100ms);
        EXPECT_EQ(keyframe_requests(h.sent), 3u);
        auto units = h.units();
        ASSERT_EQ(units.size(), 21u);
        EXPECT_TRUE(units.front().key);
        EXPECT_EQ(h.lines_with("[tunnel] picture without parameter sets \u2014 requesting keyframe"), 1u);
    }
}

TEST(TunnelStream, SilenceBeforeAnyPeerIsReportedButNothingIsSent) {
    Harness h;
    h.now += 11s;
    h.state->send_keepalive(h.now);
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.lines_with("no RTP for 11s"), 1u);
}

TEST(TunnelStream, FeedbackAcknowledgesEveryUnitThenRateControl) {
    Harness h;
    const Bytes p = {0x41, 0x9A};
    h.feed({rtp(7, 1000, true, p), rtp(8, 4000, true, p)});
    h.sent.clear();  // the key-frame request for pictures without parameter sets
    h.state->send_frame_feedback(h.now);
    ASSERT_EQ(h.sent.size(), 3u);
    EXPECT_EQ(h.sent[0].second.size(), 16u);
    EXPECT_EQ(h.sent[2].second.size(), 32u);
    EXPECT_EQ(std::string(h.sent[2].second.begin() + 8, h.sent[2].second.begin() + 12), "RCTL");
    h.sent.clear();
    h.send_fails = true;
    h.feed({rtp(9, 7000, true, p), rtp(10, 9000, true, p)});
    h.state->send_frame_feedback(h.now);
    // After a failed acknowledgement the rest of the tick's are skipped; rate control still goes.
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.sent[1].second.size(), 32u);
    h.sent.clear();
    h.send_fails = false;
    h.state->send_frame_feedback(h.now);
    ASSERT_EQ(h.sent.size(), 1u);  // the list was emptied
}

TEST(TunnelStream, SenderReportsFeedTheReportBlock) {
    Harness h;
    h.feed({rtp(1, 1, true, {0x41, 0x9A})});
    // A sender report: V=2, PT=200, length 6, SSRC, NTP 0x11223344 55667788, ...
    Bytes sr = {0x80, 200, 0, 6, 0x12, 0x34, 0x56, 0x78, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                0,    0,   0, 0, 0,    0,    0,    0,    0,    0,    0,    0};
    h.state->on_video_datagram(sr, 50001, h.now);
    EXPECT_EQ(h.state->packets(), 1u);  // RTCP is not counted as RTP
    h.sent.clear();  // the key-frame request for a picture without parameter sets
    h.state->send_keepalive(h.now);
    ASSERT_EQ(h.sent.size(), 1u);
    const Bytes& rr = h.sent[0].second;
    // The block's last-sender-report field holds the middle of the NTP time stamp.
    ASSERT_GE(rr.size(), 28u);
    EXPECT_EQ((Bytes(rr.begin() + 24, rr.begin() + 28)), (Bytes{0x33, 0x44, 0x55, 0x66}));
}

TEST(TunnelStream, GarbageDatagramsAreDroppedSilently) {
    Harness h;
    h.feed({Bytes{}, Bytes{0x00}, Bytes{0x40, 0x60, 1, 2}, Bytes(11, 0x80)});
    EXPECT_EQ(h.state->packets(), 0u);
    EXPECT_TRUE(h.lines.empty());
}

}  // namespace tunnel_stream_test
