/*
 * Checks the byte-level video helpers on small hand-written buffers: finding NAL units behind
 * start codes, rewriting them with length prefixes, and deriving codec strings and decoder
 * configuration records from parameter sets. The splitting tests start from raw streams, while the
 * config tests hand ready-made units straight to the parsers, so zero runs inside a unit can't be
 * taken for start codes there. The last tests fix the exact JSON text of the events and the rule
 * by which delta frames are dropped under load.
 */
#include "app_lib/video.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace video_codec_test {

using namespace app_lib;
using V = std::vector<std::uint8_t>;

namespace {

std::vector<V> units_of(const V& buf) {
    std::vector<V> out;
    for (auto u : split_nals(buf)) out.emplace_back(u.begin(), u.end());
    return out;
}

// Callers use the list within the full expression that holds the temporary vectors, so the unit
// bytes outlive the parse even if the list only refers to them.
NalList list_of(const std::vector<V>& units) {
    NalList out;
    for (auto& u : units) out.emplace_back(u);
    return out;
}

// An H.265 SPS unit whose RBSP begins with the given 13 bytes (header 42 01).
V h265_sps(std::initializer_list<std::uint8_t> rbsp13, std::size_t extra = 4) {
    V u{0x42, 0x01};
    u.insert(u.end(), rbsp13);
    // Filler from 0x80 up adds no zero or 3 that unescaping could act on. The unit is 2 + 13 +
    // `extra` bytes long, so 19 by default.
    for (std::size_t i = 0; i < extra; ++i) u.push_back(static_cast<std::uint8_t>(0x80 + i));
    return u;
}

}  // namespace

TEST(SplitNals, CasesWithoutUnits) {
    EXPECT_TRUE(split_nals(V{}).empty());
    EXPECT_TRUE(split_nals(V{0, 0}).empty());
    EXPECT_TRUE(split_nals(V{1, 2, 3, 4, 5}).empty());
    EXPECT_TRUE(nals_to_avcc(V{}).empty());
    EXPECT_TRUE(nals_to_avcc(V{1, 2, 3, 4}).empty());
}

TEST(SplitNals, StartCodes) {
    // Both start code lengths count, and the extra zero of a four-byte code must not stick to the
    // unit before it: the fourth case wants {0xAA}, not {0xAA, 0}. Bytes ahead of the first start
    // code are dropped.
    struct Case {
        V in;
        std::vector<V> units;
    } cases[] = {
        {{0, 0, 0, 1, 0x67, 0x42}, {{0x67, 0x42}}},
        {{0, 0, 1, 0x67, 0x42}, {{0x67, 0x42}}},
        {{0, 0, 1, 0xAA, 0, 0, 1, 0xBB}, {{0xAA}, {0xBB}}},
        {{0, 0, 1, 0xAA, 0, 0, 0, 1, 0xBB}, {{0xAA}, {0xBB}}},
        {{0xAA, 0, 0, 1, 0xBB}, {{0xBB}}},
        {{0, 0, 1, 0, 0, 1, 0xBB}, {{0xBB}}},  // an empty unit is left out
        {{0, 0, 1}, {}},
    };
    for (auto& c : cases) EXPECT_EQ(units_of(c.in), c.units);
}

TEST(NalsToAvcc, LengthPrefixes) {
    // Either start code form becomes a four-byte big-endian length, here 2 and then 1.
    V in{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68};
    EXPECT_EQ(nals_to_avcc(in), (V{0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 1, 0x68}));
}

TEST(H264Config, CodecStringAndRecord) {
    V sps{0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9};
    V pps{0x68, 0xEB, 0xE3};
    auto cfg = parse_h264_config(list_of({sps, pps}));
    EXPECT_EQ(cfg.codec, "avc1.64001f");
    // After version 1 come SPS bytes 1 to 3, then 0xFF for four-byte lengths and 0xE1 for one SPS
    // (0xE0 | 1). Each unit follows a 16-bit length, and the PPS list has its own count byte.
    EXPECT_EQ(cfg.record, (V{1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, 6, 0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 1, 0, 3, 0x68,
                             0xEB, 0xE3}));
}

TEST(H264Config, OnlyPpsGivesDefaultAndNoRecord) {
    auto cfg = parse_h264_config(list_of({{0x68, 0xEB}}));
    EXPECT_EQ(cfg.codec, "avc1.42001e");
    EXPECT_TRUE(cfg.record.empty());
}

TEST(H264Config, TwoSpsAndShortSps) {
    V a{0x67, 0x42, 0xC0, 0x1E, 0x01};
    V b{0x67, 0x4D, 0x40, 0x28, 0x02};
    // Three bytes stop short of the level byte, so this unit must neither name the codec nor be
    // counted: 0xE2 below is 0xE0 | 2, not 3.
    V short_sps{0x67, 0x64, 0x00};
    auto cfg = parse_h264_config(list_of({a, short_sps, b}));
    EXPECT_EQ(cfg.codec, "avc1.4d4028");  // the last SPS names the codec
    ASSERT_GE(cfg.record.size(), 6u);
    EXPECT_EQ(cfg.record[1], 0x42);  // the first one gives the profile bytes
    EXPECT_EQ(cfg.record[3], 0x1E);
    EXPECT_EQ(cfg.record[5], 0xE2);
    EXPECT_EQ(cfg.record.back(), 0);  // no PPS
}

TEST(HevcRbsp, RemovesEmulationPrevention) {
    // The two header bytes go as well as the 3 that follows two zeros.
    EXPECT_EQ(hevc_rbsp(V{0x42, 0x01, 0x01, 0, 0, 3, 0x01}), (V{0x01, 0, 0, 0x01}));
    EXPECT_EQ(hevc_rbsp(V{0x42, 0x01, 0, 0}), (V{0, 0}));
    EXPECT_TRUE(hevc_rbsp(V{0x42, 0x01}).empty());
}

TEST(H265Config, CodecStrings) {
    // The second RBSP byte holds tier and profile: 0x22 has the tier bit 0x20, hence H, and
    // profile 2. The compatibility flags are printed bit-reversed, so 0x60000000 becomes 6. Of the
    // six constraint bytes trailing zeros are cut, but the first one stays, as in ".00". The
    // thirteenth byte is the level.
    struct Case {
        V sps;
        std::string codec;
    } cases[] = {
        {h265_sps({0x01, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93}), "hev1.1.6.L93.90"},
        {h265_sps({0x01, 0x01, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 93}), "hev1.1.6.L93.00"},
        {h265_sps({0x01, 0x01, 0x60, 0, 0, 0, 0xB0, 0, 0, 0, 0, 0x01, 93}), "hev1.1.6.L93.B0.00.00.00.00.01"},
        {h265_sps({0x01, 0x22, 0x20, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 120}), "hev1.2.4.H120.90"},
    };
    for (auto& c : cases) EXPECT_EQ(parse_h265_config(list_of({c.sps})).codec, c.codec);
}

TEST(H265Config, DefaultsAndShortRbsp) {
    EXPECT_EQ(parse_h265_config({}).codec, "hev1.1.6.L93.B0");
    auto cfg = parse_h265_config(list_of({{0x42, 0x01, 0x01, 0x01}}));
    EXPECT_EQ(cfg.codec, "hev1.1.6.L93.B0");
    EXPECT_TRUE(cfg.record.empty());
    // An H.264 stream read as H.265 gives the default and no record.
    auto h264 = parse_h265_config(list_of({{0x67, 0x64, 0x00, 0x1F}, {0x68, 0xEB}}));
    // Read as H.265, the bytes 0x67 and 0x68 give types 51 and 52, outside the 32 to 34 of VPS,
    // SPS and PPS.
    EXPECT_EQ(h264.codec, "hev1.1.6.L93.B0");
    EXPECT_TRUE(h264.record.empty());
}

TEST(H265Config, RecordLayout) {
    V vps{0x40, 0x01, 0x0C};
    V sps = h265_sps({0x01, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93}, 2);  // 17 bytes
    V pps{0x44, 0x01, 0xC1};
    auto cfg = parse_h265_config(list_of({vps, sps, pps}));
    // Version 1, twelve profile, tier and level bytes copied from the SPS, nine fixed bytes, then
    // the array count at index 22. Each array opens with 0x80 | type (0xA0 for VPS type 32), a
    // 16-bit unit count and a 16-bit length per unit.
    V expect{1, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93, 0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x03, 3,
             0xA0, 0, 1, 0, 3, 0x40, 0x01, 0x0C, 0xA1, 0, 1, 0, 17};
    expect.insert(expect.end(), sps.begin(), sps.end());
    for (std::uint8_t b : {0xA2, 0, 1, 0, 3, 0x44, 0x01, 0xC1}) expect.push_back(b);
    EXPECT_EQ(cfg.record, expect);
}

TEST(H265Config, OnlySpsAndShortFirstSps) {
    V sps = h265_sps({0x01, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93}, 2);
    auto only = parse_h265_config(list_of({sps}));
    ASSERT_GT(only.record.size(), 23u);
    EXPECT_EQ(only.record[22], 1);
    EXPECT_EQ(only.record[23], 0xA1);
    // A first SPS of 14 bytes gives no record even when a later one is long enough.
    V first = h265_sps({0x01, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93}, 0);
    // Removes the level byte, the last of the 13 RBSP bytes the record needs.
    first.pop_back();
    ASSERT_EQ(first.size(), 14u);
    EXPECT_TRUE(parse_h265_config(list_of({first, sps})).record.empty());
}

TEST(FrameEvents, WireForm) {
    std::string s;
    write_config_event(s, "avc1.64001f", V{1, 2, 3});
    EXPECT_EQ(s, R"({"event":"config","data":{"codec":"avc1.64001f","description":"AQID"}})");
    s.clear();
    // Width and height appear in the text only when they are passed; the call above leaves both
    // out.
    write_config_event(s, "hev1.1.6.L93.B0", V{}, 1170u, 2532u);
    EXPECT_EQ(s, R"({"event":"config","data":{"codec":"hev1.1.6.L93.B0","description":"","width":1170,"height":2532}})");
    s.clear();
    write_packet_event(s, true, V{0, 0, 0, 1}, 33333);
    EXPECT_EQ(s, R"({"event":"packet","data":{"key":true,"data":"AAAAAQ==","timestamp":33333}})");
    s.clear();
    write_packet_event(s, false, V{}, 0);
    EXPECT_EQ(s, R"({"event":"packet","data":{"key":false,"data":"","timestamp":0}})");
    s.clear();
    write_disconnected_event(s, "bad \"x\"\n\x01");
    EXPECT_EQ(s, R"({"event":"disconnected","data":{"reason":"bad \"x\"\n\u0001"}})");
    s.clear();
    write_lectrix_event(s, "USB");
    EXPECT_EQ(s, R"({"event":"lectrix","data":{"host":"USB"}})");
    // The writer's texts parse as the JSON they claim to be.
    EXPECT_EQ(Json::parse(s)["data"]["host"], "USB");
}

TEST(FrameGate, DropsDeltasUntilNextKey) {
    // With a limit of 2, deltas pass at 0 or 1 waiting and are refused from 2 on.
    FrameGate gate(2);
    EXPECT_TRUE(gate.admit(false, 0));
    EXPECT_TRUE(gate.admit(false, 1));
    EXPECT_FALSE(gate.admit(false, 2));
    // An empty queue isn't enough to resume, since later deltas build on the frame that was lost.
    EXPECT_FALSE(gate.admit(false, 0));  // still skipping: no key frame yet
    EXPECT_TRUE(gate.admit(true, 5));    // key frames always go
    EXPECT_TRUE(gate.admit(false, 1));
    EXPECT_EQ(gate.dropped(), 2u);
}

}  // namespace video_codec_test
