/*
 * Feeds hand-made packets to HevcDepacketizer and compares the byte stream it builds. Each push
 * gives a sequence number, a timestamp and a payload; finished units collect in the public output
 * member, which the tests empty between steps. The cases cover delimiters, aggregated and
 * fragmented units, the repetition of parameter sets, and packets out of order.
 */
#include "pellix/services/core_device/display_stream/hevc.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace hevc_test {

using namespace pellix;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builds the expected stream: a four-byte start code goes before each unit.
Bytes annexb(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const auto& u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Empties the output too, so each check sees what was added since the last one.
Bytes take(HevcDepacketizer& d) { return std::exchange(d.output, {}); }

// The unit type is bits 1 to 6 of the first byte: 0x40 >> 1 = 32.
const Bytes kVps = {0x40, 0x01, 0x0C};
const Bytes kSps = {0x42, 0x01, 0x01};
const Bytes kPps = {0x44, 0x01, 0xC1};
const Bytes kIdr = {0x26, 0x01, 0xAF};    // IDR_W_RADL (19)
const Bytes kTrail = {0x02, 0x01, 0xD0};  // TRAIL_R (1)
const Bytes kAud = {0x46, 0x01, 0x50};

}  // namespace

TEST(HevcDepacketizer, SingleUnitsAndDelimiters) {
    HevcDepacketizer d;
    d.push(1, 10, kVps);
    d.push(2, 10, kSps);
    d.push(3, 10, kPps);
    d.push(4, 10, kIdr);
    d.push(5, 20, kTrail);
    d.push(6, 30, Bytes{0x02});  // too short to look at, still advances
    d.push(7, 30, kTrail);
    // A delimiter appears where the timestamp changes, but not before the first picture. The short
    // packet at 30 adds none of its own.
    EXPECT_EQ(take(d), annexb({kVps, kSps, kPps, kIdr, kAud, kTrail, kAud, kTrail}));
}

TEST(HevcDepacketizer, ASendersOwnDelimitersAreNotDoubled) {
    HevcDepacketizer d;
    // This delimiter is dropped, as the stream has not started yet.
    d.push(1, 10, kAud);
    d.push(2, 10, kTrail);
    d.push(3, 20, kAud);
    d.push(4, 20, kTrail);
    EXPECT_EQ(take(d), annexb({kTrail, kAud, kTrail}));
}

TEST(HevcDepacketizer, FragmentRebuildsHeaderAndGetsParameterSets) {
    HevcDepacketizer d;
    Bytes ap = {0x60, 0x01};  // aggregation packet (48) with VPS, SPS, PPS
    for (const auto& u : {kVps, kSps, kPps}) {
        // Each unit in the packet is preceded by its size in two bytes, high byte first.
        ap.insert(ap.end(), {0x00, static_cast<std::uint8_t>(u.size())});
        ap.insert(ap.end(), u.begin(), u.end());
    }
    ap.insert(ap.end(), {0x00, 0x20, 0x01});  // truncated last unit is cut off
    d.push(1, 0, ap);
    EXPECT_EQ(take(d), annexb({kVps, kSps, kPps}));
    // A picture in between, so that the parameter sets no longer count as just sent.
    d.push(2, 0, kTrail);
    // The third byte holds start (0x80), end (0x40) and the type: 0x93 starts type 19, 0x53 ends
    // it. The rebuilt first byte is 19 << 1 = 0x26.
    d.push(3, 0, Bytes{0x62, 0x01, 0x93, 0xAA});
    d.push(4, 0, Bytes{0x62, 0x01, 0x13, 0xBB});
    d.push(5, 0, Bytes{0x62, 0x01, 0x53, 0xCC});
    EXPECT_EQ(take(d), annexb({kTrail, kVps, kSps, kPps, Bytes{0x26, 0x01, 0xAA, 0xBB, 0xCC}}));
    d.push(6, 0, Bytes{0x62, 0x01});        // 2-byte FU ignored
    d.push(7, 0, Bytes{0x62, 0x01, 0x53, 0xCC});  // end without start
    EXPECT_TRUE(take(d).empty());
}

TEST(HevcDepacketizer, ParameterSetRules) {
    HevcDepacketizer d;
    d.push(1, 0, kIdr);  // nothing cached yet: just the unit
    EXPECT_EQ(take(d), annexb({kIdr}));
    d.push(2, 0, kSps);
    d.push(3, 0, Bytes{0x4E, 0x01, 0x05});  // SEI (39): leaves params_sent alone
    d.push(4, 0, Bytes{0x2A, 0x01, 0x01});  // CRA (21) right after the SPS: no copy
    EXPECT_EQ(take(d), annexb({kSps, Bytes{0x4E, 0x01, 0x05}, Bytes{0x2A, 0x01, 0x01}}));
    d.push(5, 0, Bytes{0x30, 0x01, 0x00});  // reserved 24 clears params_sent
    d.push(6, 0, Bytes{0x20, 0x01, 0x01});  // BLA_W_LP (16)
    // Just the SPS was cached, so it is repeated alone.
    EXPECT_EQ(take(d), annexb({Bytes{0x30, 0x01, 0x00}, kSps, Bytes{0x20, 0x01, 0x01}}));
}

TEST(HevcDepacketizer, ReorderAndResyncShareTheDesign) {
    HevcDepacketizer d;
    d.push(10, 0, kTrail);
    d.push(12, 0, Bytes{0x02, 0x01, 12});
    d.push(11, 0, Bytes{0x02, 0x01, 11});
    EXPECT_EQ(take(d), annexb({kTrail, Bytes{0x02, 0x01, 11}, Bytes{0x02, 0x01, 12}}));
    // Held back, because 13 is missing; resync(14) makes 14 the next one due.
    d.push(14, 0, Bytes{0x02, 0x01, 14});
    d.resync(14);
    d.push(15, 0, Bytes{0x02, 0x01, 15});
    EXPECT_EQ(take(d), annexb({Bytes{0x02, 0x01, 14}, Bytes{0x02, 0x01, 15}}));
}

}  // namespace hevc_test
