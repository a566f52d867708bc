#include "pellix/services/core_device/display_stream/avc.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace avc_test {

using namespace pellix;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes annexb(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

Bytes take(AvcDepacketizer& d) { return std::exchange(d.output, {}); }

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84};
const Bytes kSlice = {0x41, 0x9A, 0x02};
const Bytes kAud = {0x09, 0xF0};

}  // namespace

TEST(AvcDepacketizer, FirstPacketIsConsumedAtOnce) {
    AvcDepacketizer d;
    d.push(1000, 1, kSlice);
    EXPECT_EQ(take(d), annexb({kSlice}));
}

TEST(AvcDepacketizer, ReordersAndDropsRepeats) {
    AvcDepacketizer d;
    const Bytes a = {0x41, 1}, b = {0x41, 2}, c = {0x41, 3};
    d.push(1, 7, a);
    EXPECT_EQ(take(d), annexb({a}));
    d.push(3, 7, c);
    EXPECT_TRUE(take(d).empty());
    d.push(3, 7, Bytes{0x41, 0x33});  // a repeat of a waiting packet replaces it
    d.push(2, 7, b);
    EXPECT_EQ(take(d), annexb({b, Bytes{0x41, 0x33}}));
    d.push(2, 7, b);  // already consumed
    EXPECT_TRUE(take(d).empty());
}

TEST(AvcDepacketizer, WrapsAroundSequenceNumbers) {
    AvcDepacketizer d;
    const Bytes a = {0x41, 1}, b = {0x41, 2};
    d.push(65535, 7, a);
    d.push(0, 7, b);
    EXPECT_EQ(take(d), annexb({a, b}));
    d.push(65534, 7, a);
    EXPECT_TRUE(take(d).empty());
}

TEST(AvcDepacketizer, SkipsALostPacketWhenTheWindowOverflows) {
    AvcDepacketizer d;
    d.push(4, 0, Bytes{0x41, 4});
    take(d);
    for (std::uint16_t s = 6; s < 6 + 128; ++s) d.push(s, 0, Bytes{0x41, static_cast<std::uint8_t>(s)});
    EXPECT_TRUE(d.output.empty());
    d.push(6 + 128, 0, Bytes{0x41, 0});  // the 129th waiting packet
    auto out = take(d);
    EXPECT_EQ(out.size(), 129u * 6u);
    d.push(5, 0, Bytes{0x41, 5});  // too late now
    EXPECT_TRUE(take(d).empty());
    d.push(6 + 129, 0, Bytes{0x41, 1});
    EXPECT_EQ(take(d), annexb({Bytes{0x41, 1}}));
}

TEST(AvcDepacketizer, SkipNearWrapDropsSeriallyOlderEntries) {
    AvcDepacketizer d;
    d.push(64998, 0, Bytes{0x41, 0});
    take(d);
    // 64999 is lost; 65000..65127 wait, then 0 arrives: 129 waiting.
    for (std::uint32_t s = 65000; s < 65128; ++s) d.push(static_cast<std::uint16_t>(s), 0, Bytes{0x41, 1});
    d.push(0, 0, Bytes{0x41, 2});
    // The skip goes to the numerically smallest key (0); what lies serially behind it
    // must not come out later as current video.
    EXPECT_EQ(take(d), annexb({Bytes{0x41, 2}}));
    d.push(1, 0, Bytes{0x41, 3});
    EXPECT_EQ(take(d), annexb({Bytes{0x41, 3}}));
    d.push(65100, 0, Bytes{0x41, 4});  // now serially older than next: dropped
    d.push(2, 0, Bytes{0x41, 5});
    EXPECT_EQ(take(d), annexb({Bytes{0x41, 5}}));
}

TEST(AvcDepacketizer, DelimiterOnTimestampChangeOnly) {
    AvcDepacketizer d;
    d.push(1, 100, kSlice);
    d.push(2, 100, kSlice);
    d.push(3, 200, Bytes{});  // an empty payload still marks the new picture
    d.push(4, 200, kSlice);
    d.push(5, 300, kSlice);
    EXPECT_EQ(take(d), annexb({kSlice, kSlice, kAud, kSlice, kAud, kSlice}));
}

TEST(AvcDepacketizer, ASendersOwnDelimitersAreNotDoubled) {
    // GStreamer's x264enc puts a delimiter in front of every picture itself.
    AvcDepacketizer d;
    d.push(1, 100, kAud);
    d.push(2, 100, kIdr);
    d.push(3, 200, kAud);
    d.push(4, 200, kSlice);
    EXPECT_EQ(take(d), annexb({kIdr, kAud, kSlice}));
}

TEST(AvcDepacketizer, RebuildsFragmentedUnits) {
    AvcDepacketizer d;
    d.push(1, 0, Bytes{0x7C, 0x85, 0xAA});
    d.push(2, 0, Bytes{0x7C, 0x05, 0xBB});
    EXPECT_TRUE(d.output.empty());
    d.push(3, 0, Bytes{0x7C, 0x45, 0xCC});
    EXPECT_EQ(take(d), annexb({Bytes{0x65, 0xAA, 0xBB, 0xCC}}));

    d.push(4, 0, Bytes{0x5C, 0xC1, 0x11});  // start and end together
    EXPECT_EQ(take(d), annexb({Bytes{0x41, 0x11}}));
    d.push(5, 0, Bytes{0x7C});  // too short to carry an FU header
    d.push(6, 0, Bytes{0x7C, 0x45, 0xCC});  // end without a start
    EXPECT_TRUE(take(d).empty());
    d.push(7, 0, Bytes{0x7C, 0x85, 0xAA});
    d.push(8, 0, kSlice);                   // single unit cuts the fragment off
    d.push(9, 0, Bytes{0x7C, 0x05, 0xBB});  // middle after a single unit
    d.push(10, 0, Bytes{0x7C, 0x45, 0xCC});
    EXPECT_EQ(take(d), annexb({kSlice}));
}

TEST(AvcDepacketizer, DropsOverlongFragmentedUnit) {
    AvcDepacketizer d;
    Bytes chunk(1 << 20, 0x11);
    chunk[0] = 0x7C;
    chunk[1] = 0x85;
    std::uint16_t seq = 1;
    d.push(seq++, 0, chunk);
    chunk[1] = 0x05;
    for (int i = 0; i < 16; ++i) d.push(seq++, 0, chunk);
    chunk[1] = 0x45;
    d.push(seq++, 0, chunk);
    EXPECT_TRUE(take(d).empty());
    d.push(seq++, 0, Bytes{0x7C, 0xC5, 0x01});
    EXPECT_EQ(take(d), annexb({Bytes{0x65, 0x01}}));
}

TEST(AvcDepacketizer, SplitsAggregationPackets) {
    AvcDepacketizer d;
    Bytes stap = {0x78, 0x00, 0x04};
    stap.insert(stap.end(), kSps.begin(), kSps.end());
    stap.insert(stap.end(), {0x00, 0x04});
    stap.insert(stap.end(), kPps.begin(), kPps.end());
    stap.insert(stap.end(), {0x00, 0x09, 0x65});  // claims more than remains
    d.push(1, 0, stap);
    EXPECT_EQ(take(d), annexb({kSps, kPps}));
}

TEST(AvcDepacketizer, InjectsParameterSetsBeforeIdr) {
    AvcDepacketizer d;
    d.push(1, 0, kSps);
    d.push(2, 0, kPps);
    d.push(3, 0, kIdr);  // right after in-band sets: no second copy
    EXPECT_EQ(take(d), annexb({kSps, kPps, kIdr}));
    d.push(4, 1, kSlice);
    d.push(5, 2, kIdr);
    EXPECT_EQ(take(d), annexb({kAud, kSlice, kAud, kSps, kPps, kIdr}));
    d.push(6, 3, kIdr);  // params already sent for this IDR run
    EXPECT_EQ(take(d), annexb({kAud, kIdr}));
}

TEST(AvcDepacketizer, ReadsInBandDecoderConfiguration) {
    const Bytes sps2 = {0x67, 0x64, 0x00, 0x28, 0xAC};
    const Bytes pps2 = {0x68, 0xEE, 0x3C};
    Bytes cfg = {0x80, 0x00, 0x00, 0x00, 'a', 'v', 'c', 'C', 0x01, 0x64, 0x00, 0x28, 0xFF, 0xE1, 0x00, 0x05};
    cfg.insert(cfg.end(), sps2.begin(), sps2.end());
    cfg.insert(cfg.end(), {0x02, 0x00, 0x00, 0x00, 0x03});  // two PPS: an empty one, then pps2
    cfg.insert(cfg.end(), pps2.begin(), pps2.end());

    AvcDepacketizer d;
    d.push(1, 0, kSps);
    d.push(2, 0, kPps);
    d.push(3, 0, cfg);
    EXPECT_EQ(take(d), annexb({kSps, kPps}));  // the configuration itself adds nothing
    d.push(4, 0, kIdr);
    EXPECT_EQ(take(d), annexb({sps2, pps2, kIdr}));

    // A record cut inside its PPS list keeps what it read and leaves params_sent alone.
    Bytes cut(cfg.begin(), cfg.end() - 2);
    cut[16] = 0x67;
    cut[17] = 0x01;  // a new SPS body
    d.push(5, 0, cut);
    d.push(6, 0, kIdr);
    EXPECT_EQ(take(d), annexb({kIdr}));
    d.push(7, 0, kSlice);
    d.push(8, 0, kIdr);
    EXPECT_EQ(take(d), annexb({kSlice, Bytes{0x67, 0x01, 0x00, 0x28, 0xAC}, pps2, kIdr}));

    // Too short to hold a record, or no tag at all: ignored.
    d.push(9, 0, Bytes{0x80, 'a', 'v', 'c', 'C', 1, 2, 3});
    d.push(10, 0, Bytes{0xFF, 0xFF, 0xFF});
    EXPECT_TRUE(take(d).empty());
}

TEST(AvcDepacketizer, ResyncDropsOlderAndDrainsOnNextPush) {
    AvcDepacketizer d;
    d.push(1, 0, Bytes{0x41, 1});
    d.push(3, 0, Bytes{0x41, 3});
    d.push(5, 0, Bytes{0x41, 5});
    d.push(6, 0, Bytes{0x41, 6});
    take(d);
    d.resync(5);
    EXPECT_TRUE(d.output.empty());
    d.push(2, 0, Bytes{0x41, 2});  // older than the new position
    d.push(7, 0, Bytes{0x41, 7});
    EXPECT_EQ(take(d), annexb({Bytes{0x41, 5}, Bytes{0x41, 6}, Bytes{0x41, 7}}));
}

TEST(AvcDepacketizer, IgnoresUnusedTypes) {
    AvcDepacketizer d;
    for (std::uint8_t t : {0, 25, 26, 27, 29, 30, 31}) d.push(t, 0, Bytes{t, 1, 2, 3});
    EXPECT_TRUE(d.output.empty());
}

}  // namespace avc_test
