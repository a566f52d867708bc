/*
 * Builds IPv4 and IPv6 packets in memory and checks them against literal bytes and by parsing them
 * back. Parsing takes two steps: parse_ip_packet looks at the IP header, then parse_tcp or
 * parse_udp works on its result, so damage to the transport part shows up at the second step. The
 * rejection tests start from a good packet and spoil one thing in it. The checksum is compared
 * with a known example and with a slow reference sum, and the framing function with a table of
 * header prefixes. Nothing here needs a socket or a running stack.
 */
#include "netstack/packet.hpp"

#include <gtest/gtest.h>

namespace netstack_packet_test {

using namespace pellix::netstack;

namespace {
// A space is skipped alone and two digits are taken together, so "05 dc" gives 5 and 220. The
// bound i + 1 < size ignores a lone last digit, and an empty string gives no bytes.
std::vector<std::uint8_t> hex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size();) {
        if (h[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}
}  // namespace

TEST(NetstackPacket, Ipv4SynLayoutAndOptions) {
    // A SYN with the options we send: MSS, then NOP + window scale.
    auto src = *parse_ip("192.168.0.1");
    auto dst = *parse_ip("192.168.0.2");
    TcpSegment s;
    s.src_port = 0xC000;
    s.dst_port = 80;
    s.seq = 0x01020304;
    s.flags = tcp_flag::syn;
    s.window = 0xFFFF;
    s.mss = 1460;
    s.wscale = 7;
    std::vector<std::uint8_t> out;
    build_tcp(out, src, dst, s);
    // 20 bytes of IPv4 header, 20 of TCP and 8 of options: 4 for the MSS, 1 for the NOP and 3 for
    // the window scale.
    ASSERT_EQ(out.size(), 48u);
    // IPv4 header: version/IHL, total length 48, DF, TTL 64, TCP.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 10),
              hex("45 00 00 30 00 00 40 00 40 06"));
    // The header checksum verifies, and so does the TCP checksum (by parsing back).
    auto ip = parse_ip_packet(out);
    ASSERT_TRUE(ip);
    auto back = parse_tcp(*ip);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->seq, 0x01020304u);
    EXPECT_EQ(back->mss, std::optional<std::uint16_t>(1460));
    EXPECT_EQ(back->wscale, std::optional<std::uint8_t>(7));
    EXPECT_EQ(back->flags, tcp_flag::syn);
    // TCP options on the wire: MSS, then NOP + window scale.
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 40, out.end()), hex("02 04 05 b4 01 03 03 07"));
}

TEST(NetstackPacket, ChecksumOfTheRfc1071Example) {
    auto data = hex("00 01 f2 03 f4 f5 f6 f7");
    // The four words add up to 0x2ddf0; folding the carry back in gives 0xddf2, and the checksum
    // is its complement, 0x220d.
    EXPECT_EQ(checksum_fold(checksum_add(0, data)), static_cast<std::uint16_t>(~0xddf2 & 0xFFFF));
}

// Every length around the word sizes, odd tails included, and the biggest packet, with
// bytes that carry often: the word-wise sum agrees with 16-bit words summed one by one.
TEST(NetstackPacket, ChecksumAgreesWithOneWordAtATime) {
    auto by_words = [](std::uint32_t sum, std::span<const std::uint8_t> d) {
        std::uint64_t s = sum;
        // An odd last byte is the high half of a word whose low half is zero. The 64-bit sum has
        // room for the carries, so folding can wait until the end.
        for (std::size_t i = 0; i < d.size(); i += 2) s += static_cast<std::uint32_t>(d[i] << 8 | (i + 1 < d.size() ? d[i + 1] : 0));
        while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
        return static_cast<std::uint16_t>(~s & 0xFFFF);
    };
    std::vector<std::uint8_t> data(1 + 65535);  // read from an odd address
    std::uint32_t x = 12345;
    // Setting the two top bits makes each full word at least 0xC0C0, so adding any two of them
    // overflows 16 bits. The fixed seed gives the same bytes on each run.
    for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16 | 0xC0);
    std::vector<std::size_t> lengths(18);
    for (std::size_t i = 0; i < lengths.size(); ++i) lengths[i] = i;
    lengths.insert(lengths.end(), {1499, 1500, 65534, 65535});
    // The nonzero starts are wider than 16 bits, so a partial sum that has not been folded yet
    // must carry over correctly: 0x1FFFE counts as 0xFFFF.
    for (std::size_t n : lengths)
        for (std::uint32_t start : {0u, 0x1FFFEu, 0xFFFFFFu}) {
            auto d = std::span<const std::uint8_t>(data).subspan(1, n);
            EXPECT_EQ(checksum_fold(checksum_add(start, d)), by_words(start, d)) << "length " << d.size();
        }
}

TEST(NetstackPacket, CorruptionIsDetected) {
    auto src = *parse_ip("fd00::1");
    auto dst = *parse_ip("fd00::2");
    std::vector<std::uint8_t> payload = {'h', 'e', 'l', 'l', 'o'};
    TcpSegment s{.src_port = 1, .dst_port = 2, .seq = 9, .ack = 7, .flags = tcp_flag::ack, .window = 100};
    s.payload = payload;
    std::vector<std::uint8_t> out;
    build_tcp(out, src, dst, s);
    ASSERT_EQ(out.size(), 40u + 20 + 5);
    EXPECT_EQ(out[0], 0x60);
    // The 20-byte TCP header plus 5 bytes of data; IPv6 leaves its own 40-byte header out of this
    // field.
    EXPECT_EQ(out[5], 25);  // payload length
    auto ip = parse_ip_packet(out);
    ASSERT_TRUE(ip);
    auto seg = parse_tcp(*ip);
    ASSERT_TRUE(seg);
    EXPECT_EQ(std::string(seg->payload.begin(), seg->payload.end()), "hello");
    // IPv6 has no header checksum, so the IP step still succeeds and the TCP checksum has to catch
    // the flipped bit.
    out.back() ^= 1;
    EXPECT_FALSE(parse_tcp(*parse_ip_packet(out)));

    std::vector<std::uint8_t> udp;
    build_udp(udp, src, dst, 5000, 6000, payload);
    auto uip = parse_ip_packet(udp);
    ASSERT_TRUE(uip);
    auto d = parse_udp(*uip);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->dst_port, 6000);
    // The data starts at 40 + 8 = 48, so this changes its third byte.
    udp[50] ^= 0x10;
    EXPECT_FALSE(parse_udp(*parse_ip_packet(udp)));
}

TEST(NetstackPacket, FramingFromTheHeader) {
    // IPv6 needs six bytes before its length can be read, and the 40-byte header is added to it.
    // IPv4 needs four, and its total length already includes the header. The expected length is
    // compared for complete frames alone.
    struct Case {
        std::vector<std::uint8_t> bytes;
        FrameStatus status;
        std::size_t length;
    } cases[] = {
        {{}, FrameStatus::need_more, 0},
        {hex("60 00 00 00"), FrameStatus::need_more, 0},
        {hex("60 00 00 00 01 00"), FrameStatus::complete, 40 + 256},
        {hex("45 00"), FrameStatus::need_more, 0},
        {hex("45 00 05 dc"), FrameStatus::complete, 1500},
        {hex("45 00 00 10"), FrameStatus::unparsable, 0},  // shorter than its own header
        {hex("44 00 00 30"), FrameStatus::unparsable, 0},  // IHL below 5
        {hex("50 00 00 30 00 00"), FrameStatus::unparsable, 0},
        {hex("00"), FrameStatus::unparsable, 0},
    };
    for (const auto& c : cases) {
        std::size_t len = 0;
        EXPECT_EQ(packet_length(c.bytes, len), c.status);
        if (c.status == FrameStatus::complete) {
            EXPECT_EQ(len, c.length);
        }
    }
}

TEST(NetstackPacket, BadHeadersAreRejected) {
    auto src = *parse_ip("10.1.0.1");
    auto dst = *parse_ip("10.1.0.2");
    std::vector<std::uint8_t> p;
    build_udp(p, src, dst, 1, 2, {});
    auto bad_sum = p;
    bad_sum[8] = 1;  // TTL changed, header checksum no longer matches
    EXPECT_FALSE(parse_ip_packet(bad_sum));
    auto fragment = p;
    fragment[6] = 0x20;  // more fragments
    EXPECT_FALSE(parse_ip_packet(fragment));
    auto short_len = p;
    // The header still announces 28 bytes, 20 of IPv4 and 8 of UDP, but 27 are left.
    short_len.pop_back();
    EXPECT_FALSE(parse_ip_packet(short_len));
    EXPECT_FALSE(parse_ip("not an address"));
    EXPECT_EQ(parse_ip("::1")->version, 6);
}

}  // namespace netstack_packet_test
