/*
 * Checks the RTP parser and the RTCP parser and builders against datagrams written out by hand,
 * without a socket. The parsing half feeds well-formed and damaged input to RtpPacket, is_rtcp and
 * SenderReport; the building half compares whole packets, then sizes and single bytes where inputs
 * exceed their fields. The empty receiver report serves both halves, as input to the sender report
 * search and as the expected output of its builder. No test alters shared data, so their order
 * does not matter.
 */
#include "pellix/services/core_device/display_stream/rtcp.hpp"
#include "pellix/services/core_device/display_stream/rtp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtp_test {

using namespace pellix;
using Bytes = std::vector<std::uint8_t>;

TEST(RtpPacket, ParsesMinimalHeader) {
    const Bytes d = {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x0B};
    auto p = RtpPacket::parse(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->version, 2);
    EXPECT_FALSE(p->marker);
    EXPECT_EQ(p->payload_type, 96);
    EXPECT_EQ(p->sequence_number, 1);
    EXPECT_EQ(p->timestamp, 10u);
    EXPECT_EQ(p->ssrc, 11u);
    EXPECT_TRUE(p->csrc.empty());
    EXPECT_TRUE(p->payload.empty());
    EXPECT_EQ(p->extension_profile, 0);
    EXPECT_TRUE(p->extension_data.empty());
}

TEST(RtpPacket, ParsesCsrcExtensionPaddingAndMarker) {
    // The last byte, 3, counts itself among the padding. The payload starts at 28: 12 fixed bytes,
    // two 4-byte CSRCs, then a 4-byte extension header and its one word. The parsed packet holds
    // views into d, so d must outlive it.
    const Bytes d = {0xB2, 0xFB, 0xFF, 0xFE, 0x12, 0x34, 0x56, 0x78, 0xCA, 0xFE, 0xBA, 0xBE,  // P, X, CC=2, M, PT 123
                     0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,                          // CSRCs
                     0xBE, 0xDE, 0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD,                          // extension
                     0x65, 0x88, 0x80,                                                        // payload
                     0x00, 0x00, 0x03};                                                       // padding
    auto p = RtpPacket::parse(d);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->padding);
    EXPECT_TRUE(p->extension);
    EXPECT_TRUE(p->marker);
    EXPECT_EQ(p->payload_type, 123);
    EXPECT_EQ(p->sequence_number, 0xFFFE);
    EXPECT_EQ(p->timestamp, 0x12345678u);
    EXPECT_EQ(p->ssrc, 0xCAFEBABEu);
    EXPECT_EQ(p->csrc, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(p->extension_profile, 0xBEDE);
    EXPECT_EQ(Bytes(p->extension_data.begin(), p->extension_data.end()), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), (Bytes{0x65, 0x88, 0x80}));
    // The payload is a view into the datagram, not a copy.
    EXPECT_EQ(p->payload.data(), d.data() + 28);
}

TEST(RtpPacket, RejectsMalformedDatagrams) {
    // The cases alter copies of this valid header. 15 CSRCs would need 12 + 60 = 72 bytes, the
    // overlong extension claims 8 bytes where 4 follow, and a padding count must lie between 1 and
    // the number of bytes left.
    const Bytes base = {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x0B};
    struct Case {
        const char* what;
        Bytes d;
        bool ok;
    } cases[] = {
        {"version 1", [&] { auto b = base; b[0] = 0x40; return b; }(), false},
        {"version 3", [&] { auto b = base; b[0] = 0xC0; return b; }(), false},
        {"11 bytes", Bytes(base.begin(), base.end() - 1), false},
        {"15 CSRCs in 20 bytes", [&] { auto b = base; b[0] = 0x8F; b.resize(20); return b; }(), false},
        {"extension past end", [&] { auto b = base; b[0] = 0x90; b.insert(b.end(), {0, 0, 0, 2, 1, 2, 3, 4}); return b; }(), false},
        {"extension header cut", [&] { auto b = base; b[0] = 0x90; b.insert(b.end(), {0, 0}); return b; }(), false},
        {"empty extension", [&] { auto b = base; b[0] = 0x90; b.insert(b.end(), {0, 0, 0, 0}); return b; }(), true},
        {"padding count 0", [&] { auto b = base; b[0] = 0xA0; b.insert(b.end(), {1, 2, 0}); return b; }(), false},
        {"padding equals rest", [&] { auto b = base; b[0] = 0xA0; b.insert(b.end(), {1, 2, 3}); return b; }(), true},
        {"padding one more", [&] { auto b = base; b[0] = 0xA0; b.insert(b.end(), {1, 2, 4}); return b; }(), false},
    };
    for (const auto& c : cases) {
        auto p = RtpPacket::parse(c.d);
        EXPECT_EQ(p.has_value(), c.ok) << c.what;
        if (p) {
            EXPECT_TRUE(p->payload.empty()) << c.what;
        }
    }
}

TEST(RtpPacket, TellsRtcpFromRtp) {
    // The second byte decides, from 200 to 206, so a single byte is too little to tell. A marked
    // RTP packet with payload type 72 gives 128 + 72 = 200 and is taken for RTCP.
    EXPECT_FALSE(is_rtcp(Bytes{0x80}));
    EXPECT_FALSE(is_rtcp(Bytes{0x80, 199}));
    EXPECT_TRUE(is_rtcp(Bytes{0x80, 200}));
    EXPECT_TRUE(is_rtcp(Bytes{0x80, 206}));
    EXPECT_FALSE(is_rtcp(Bytes{0x80, 207}));
    EXPECT_FALSE(is_rtcp(Bytes{0x80, 0x7B}));       // PT 123
    EXPECT_TRUE(is_rtcp(Bytes{0x80, 0x80 | 72}));   // marker + PT 72 reads as an SR
}

namespace {
const Bytes kSr = {0x80, 200, 0x00, 0x06, 0x11, 0x22, 0x33, 0x44,  // SR from 0x11223344
                   0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02,  // NTP
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // RTP ts, packets
                   0x00, 0x00, 0x00, 0x00};                         // octets
const Bytes kEmptyRr = {0x80, 201, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04};
}  // namespace

TEST(SenderReport, FindsFirstSenderReport) {
    auto sr = SenderReport::parse_first(kSr);
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->ssrc, 0x11223344u);
    // The middle 32 bits of the 64-bit NTP time: the low half of the seconds and the high half of
    // the fraction.
    EXPECT_EQ(sr->ntp_middle, 0xCCDDEEFFu);

    Bytes compound = kEmptyRr;
    compound.insert(compound.end(), kSr.begin(), kSr.end());
    sr = SenderReport::parse_first(compound);
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->ssrc, 0x11223344u);
}

TEST(SenderReport, SkipsShortSenderReportAndStopsOnOverlongPacket) {
    // Length 2 gives (2 + 1) * 4 = 12 bytes, too few for the sender fields, so this packet is
    // passed over despite its type, and SSRC 9 is not returned.
    Bytes short_sr = {0x80, 200, 0x00, 0x02, 0, 0, 0, 9, 0, 0, 0, 0};
    Bytes compound = short_sr;
    compound.insert(compound.end(), kSr.begin(), kSr.end());
    auto sr = SenderReport::parse_first(compound);
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->ssrc, 0x11223344u);

    // Length 9 claims 40 bytes but 36 are there. With no next boundary to go to, the search ends
    // and the good sender report behind stays unfound.
    Bytes overlong = {0x80, 201, 0x00, 0x09, 1, 2, 3, 4};
    overlong.insert(overlong.end(), kSr.begin(), kSr.end());
    EXPECT_FALSE(SenderReport::parse_first(overlong));
    EXPECT_FALSE(SenderReport::parse_first(kEmptyRr));
    EXPECT_FALSE(SenderReport::parse_first(Bytes{0x80, 200, 0}));
}

TEST(Rtcp, ReceiverReportBytes) {
    EXPECT_EQ(build_receiver_report(0x01020304, {}), kEmptyRr);

    // The loss count has 24 bits on the wire, behind the fraction byte, so 0x12345678 goes out as
    // 34 56 78.
    const ReportBlock b{.ssrc = 0xCAFEBABE, .cumulative_lost = 0x12345678, .highest_seq = 0x0001FFFE,
                        .jitter = 7, .lsr = 0xCCDDEEFF, .dlsr = 0x10, .fraction_lost = 0x40};
    const Bytes want = {0x81, 201, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04,
                        0xCA, 0xFE, 0xBA, 0xBE, 0x40, 0x34, 0x56, 0x78,
                        0x00, 0x01, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x07,
                        0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x00, 0x00, 0x10};
    EXPECT_EQ(build_receiver_report(0x01020304, std::span(&b, 1)), want);

    // The count field has five bits, so 40 blocks are cut to 31: 0x80 | 31 is 0x9F, the size is
    // 752 bytes and the length 188 - 1 = 187.
    std::vector<ReportBlock> many(40, b);
    auto rr = build_receiver_report(1, many);
    EXPECT_EQ(rr.size(), 8u + 24u * 31u);
    EXPECT_EQ(rr[0], 0x9F);
    EXPECT_EQ(rr[3], (8 + 24 * 31) / 4 - 1);
}

TEST(Rtcp, SourceDescriptionBytes) {
    // Header, SSRC, item header and text take 4 + 4 + 2 + 14 = 24 bytes, already a word boundary,
    // so the terminator adds four zeros and makes 28.
    const Bytes want = {0x81, 202, 0x00, 0x06, 0x00, 0x00, 0x00, 0x2A, 0x01, 14,
                        'v', 'e', 'l', 'm', 'o', 'r', 'a', '@', 'h', 'o', 's', 't', '0', '1',
                        0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(build_sdes(42, "velmora@host01"), want);

    // A text that already ends on a word boundary still gets a zero byte (and a word).
    auto four = build_sdes(1, "ab");  // 8 + 2 + 2 = 12: the terminator needs a new word
    EXPECT_EQ(four.size(), 16u);
    EXPECT_EQ(four[3], 3);

    // The item length is one byte, so the text is cut to 255. That makes 8 + 2 + 255 = 265 bytes,
    // padded to 268; index 264 is the last character and 265 the first zero.
    auto big = build_sdes(1, std::string(300, 'x'));
    EXPECT_EQ(big.size(), 268u);
    EXPECT_EQ(big[9], 255);
    EXPECT_EQ(big[10 + 254], 'x');
    EXPECT_EQ(big[10 + 255], 0);
    EXPECT_EQ((big[2] << 8 | big[3]), 268 / 4 - 1);
}

TEST(Rtcp, KeyframeRequestIsLivenessPliFir) {
    const ReportBlock b{.ssrc = 0x0A0B0C0D, .highest_seq = 500};
    auto k = build_keyframe_request(0x01020304, "velmora@host01", 0x0A0B0C0D, std::span(&b, 1), 9);
    // 60 bytes of liveness (32 report, 28 description), 12 of PLI and 20 of FIR. The description
    // thus starts at 32 and its type is at 33.
    ASSERT_EQ(k.size(), 92u);
    auto liveness = build_liveness(0x01020304, "velmora@host01", std::span(&b, 1));
    ASSERT_EQ(liveness.size(), 60u);
    EXPECT_TRUE(std::equal(liveness.begin(), liveness.end(), k.begin()));
    EXPECT_EQ(k[1], 201);
    EXPECT_EQ(k[33], 202);
    // The FIR zeroes the media SSRC and puts the target in its entry, followed by the request
    // number 9 in the top byte of the last word.
    const Bytes pli_fir = {0x81, 206, 0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D,
                           0x84, 206, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00,
                           0x0A, 0x0B, 0x0C, 0x0D, 0x09, 0x00, 0x00, 0x00};
    EXPECT_EQ(Bytes(k.begin() + 60, k.end()), pli_fir);
}

TEST(Rtcp, FrameAckAndRateControlBytes) {
    EXPECT_EQ(build_frame_ack(0x01020304, 0xDEADBEEF),
              (Bytes{0x80, 204, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x05, 0xDE, 0xAD, 0xBE, 0xEF}));
    // The arguments are not laid out in call order: 30 sits at byte 16, 1500 at 24 and 4242 at 28.
    EXPECT_EQ(build_rctl(0x01020304, 1500, 30, 4242),
              (Bytes{0x80, 0xCC, 0x00, 0x07, 0x01, 0x02, 0x03, 0x04, 'R', 'C', 'T', 'L', 0x85, 0x00, 0x00, 0x04,
                     0x00, 30, 0, 0, 0, 0, 0, 0, 0x05, 0xDC, 0, 0, 0x10, 0x92, 0, 0}));
    // Values wider than 16 bits lose their upper part rather than spill into neighbouring bytes:
    // 0x12345 goes out as 23 45.
    auto r = build_rctl(1, 0x12345, 0x10001, 0x1FFFF);
    EXPECT_EQ(r[16], 0x00);
    EXPECT_EQ(r[17], 0x01);
    EXPECT_EQ(r[24], 0x23);
    EXPECT_EQ(r[25], 0x45);
    EXPECT_EQ(r[28], 0xFF);
    EXPECT_EQ(r[29], 0xFF);
}

}  // namespace rtp_test
