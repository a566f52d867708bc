/*
 * Converts between raw IP packets and the address, TCP and UDP values used by the stack. On the
 * way in, packet_length finds where a packet ends, parse_ip_packet checks that one whole packet,
 * and parse_tcp or parse_udp reads its transport part. On the way out, build_tcp and build_udp
 * append an IP header, write the segment behind it and fill in its checksum last. Parsed payloads
 * are views into the input bytes, which must outlive them.
 */
#include "netstack/packet.hpp"

#include "velmora_base/byte_order.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace pellix::netstack {
namespace {

using velmora_base::load_be16;
using velmora_base::load_be32;
using velmora_base::store_be16;
using velmora_base::store_be32;

// Returns an unfolded sum, so the caller can go on adding the segment itself. The addresses are 4
// or 16 bytes long, which keeps the 16-bit words of what follows aligned.
std::uint32_t pseudo_header_sum(const IpAddr& src, const IpAddr& dst, std::uint8_t proto, std::size_t length) {
    std::uint32_t sum = checksum_add(0, src.view());
    sum = checksum_add(sum, dst.view());
    // Both families add the protocol and the upper-layer length as 16-bit words.
    sum += proto;
    sum += static_cast<std::uint32_t>(length >> 16);
    sum += static_cast<std::uint32_t>(length & 0xFFFF);
    return sum;
}

// Writes the IP header for a transport segment of `transport_len` bytes and returns
// the offset where the segment starts.
std::size_t append_ip_header(std::vector<std::uint8_t>& out, const IpAddr& src, const IpAddr& dst,
                             std::uint8_t proto, std::size_t transport_len) {
    // The buffer may already hold earlier packets, so everything is placed relative to its old
    // end.
    std::size_t start = out.size();
    if (src.version == 6) {
        out.resize(start + 40);
        std::uint8_t* h = out.data() + start;
        h[0] = 0x60;
        h[1] = h[2] = h[3] = 0;
        // The IPv6 length field leaves out the 40-byte header, while the IPv4 one below counts its
        // own 20 bytes.
        store_be16(h + 4, static_cast<std::uint16_t>(transport_len));
        h[6] = proto;
        h[7] = 64;
        std::copy_n(src.bytes.data(), 16, h + 8);
        std::copy_n(dst.bytes.data(), 16, h + 24);
        return start + 40;
    }
    out.resize(start + 20);
    std::uint8_t* h = out.data() + start;
    h[0] = 0x45;
    h[1] = 0;
    store_be16(h + 2, static_cast<std::uint16_t>(20 + transport_len));
    store_be16(h + 4, 0);
    store_be16(h + 6, 0x4000);  // don't fragment: the tunnel never fragments
    h[8] = 64;
    h[9] = proto;
    // The checksum field has to be zero while the header is summed, and the result is stored over
    // it afterwards.
    store_be16(h + 10, 0);
    std::copy_n(src.bytes.data(), 4, h + 12);
    std::copy_n(dst.bytes.data(), 4, h + 16);
    store_be16(h + 10, checksum_fold(checksum_add(0, {h, 20})));
    return start + 20;
}

}  // namespace

std::optional<IpAddr> parse_ip(const std::string& text) {
    IpAddr a;
    if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.version = 6;
        return a;
    }
    if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.version = 4;
        return a;
    }
    return std::nullopt;
}

// Partial sums can be chained, but only the last piece may have an odd length, because a trailing
// byte is padded with zero as the high half of a word.
std::uint32_t checksum_add(std::uint32_t sum, std::span<const std::uint8_t> data) {
    // Four bytes at a time, in the host's order, into a 64-bit sum that no packet can
    // overflow: the ones' complement sum does not depend on which byte of a 16-bit word
    // leads, so the folded result only needs swapping to read as the network's order.
    const std::uint8_t* p = data.data();
    const std::size_t n = data.size();
    std::uint64_t wide = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        std::uint32_t word;
        std::memcpy(&word, p + i, 4);
        wide += word;
    }
    while (wide >> 16) wide = (wide & 0xFFFF) + (wide >> 16);
    auto folded = static_cast<std::uint32_t>(wide);
    // On a little-endian host the bytes 12 34 00 00 load as 0x3412, and the swap gives 0x1234,
    // matching the big-endian words added below.
    if constexpr (std::endian::native == std::endian::little) folded = (folded >> 8 | folded << 8) & 0xFFFF;
    sum += folded;
    for (; i + 1 < n; i += 2) sum += load_be16(p + i);
    if (i < n) sum += static_cast<std::uint32_t>(p[i] << 8);
    while (sum >> 24) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

// Folds the carries back in and complements the result. Summing data that includes its own correct
// checksum gives 0xFFFF, which comes out as 0; the parsers rely on that to verify.
std::uint16_t checksum_fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// Lets a stream reader cut packets apart: it asks for just the bytes up to the length field, 6 for
// IPv6 and 4 for IPv4. `length` is meaningful only with `complete`, and may exceed what `buf`
// holds so far.
FrameStatus packet_length(std::span<const std::uint8_t> buf, std::size_t& length) {
    if (buf.empty()) return FrameStatus::need_more;
    switch (buf[0] >> 4) {
        case 6:
            if (buf.size() < 6) return FrameStatus::need_more;
            length = 40 + load_be16(&buf[4]);
            return FrameStatus::complete;
        case 4:
            if (buf.size() < 4) return FrameStatus::need_more;
            length = load_be16(&buf[2]);
            if (length < 20 || (buf[0] & 0x0F) < 5) return FrameStatus::unparsable;
            return FrameStatus::complete;
        default:
            return FrameStatus::unparsable;
    }
}

std::optional<IpPacket> parse_ip_packet(std::span<const std::uint8_t> p) {
    IpPacket ip;
    if (p.size() >= 40 && p[0] >> 4 == 6) {
        // The span must be exactly one packet; trailing bytes are refused just as missing ones
        // are.
        if (40u + load_be16(&p[4]) != p.size()) return std::nullopt;
        ip.src.version = ip.dst.version = 6;
        std::copy_n(&p[8], 16, ip.src.bytes.data());
        std::copy_n(&p[24], 16, ip.dst.bytes.data());
        ip.protocol = p[6];
        ip.payload = p.subspan(40);
        return ip;
    }
    if (p.size() >= 20 && p[0] >> 4 == 4) {
        // The low nibble counts 32-bit words, so 5 means 20 bytes and anything above that carries
        // options, which are skipped.
        std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
        if (ihl < 20 || ihl > p.size() || load_be16(&p[2]) != p.size()) return std::nullopt;
        if (checksum_fold(checksum_add(0, p.first(ihl))) != 0) return std::nullopt;
        // A fragment cannot be handled without reassembly, which the tunnel never needs.
        if ((load_be16(&p[6]) & 0x3FFF) != 0) return std::nullopt;
        ip.src.version = ip.dst.version = 4;
        // The other 12 bytes stay zero, which matters because IpAddr equality compares all 16.
        std::copy_n(&p[12], 4, ip.src.bytes.data());
        std::copy_n(&p[16], 4, ip.dst.bytes.data());
        ip.protocol = p[9];
        ip.payload = p.subspan(ihl);
        return ip;
    }
    return std::nullopt;
}

// `ip.protocol` is not looked at here, so the caller has to match it to kProtoTcp first.
std::optional<TcpSegment> parse_tcp(const IpPacket& ip) {
    auto s = ip.payload;
    if (s.size() < 20) return std::nullopt;
    // The high nibble is the header length in 32-bit words: 0x60 gives 6, hence 24 bytes with 4 of
    // options.
    std::size_t offset = static_cast<std::size_t>(s[12] >> 4) * 4;
    if (offset < 20 || offset > s.size()) return std::nullopt;
    if (checksum_fold(checksum_add(pseudo_header_sum(ip.src, ip.dst, kProtoTcp, s.size()), s)) != 0)
        return std::nullopt;
    TcpSegment seg;
    seg.src_port = load_be16(&s[0]);
    seg.dst_port = load_be16(&s[2]);
    seg.seq = load_be32(&s[4]);
    seg.ack = load_be32(&s[8]);
    seg.flags = s[13] & 0x3F;
    seg.window = load_be16(&s[14]);
    for (std::size_t i = 20; i < offset;) {
        std::uint8_t kind = s[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        // Kinds 0 and 1 are single bytes; others carry a length that counts the kind and length
        // bytes too. A length below 2 would stall the loop or misalign it, so parsing stops there
        // and keeps the options already read.
        if (i + 1 >= offset) break;
        std::size_t len = s[i + 1];
        if (len < 2 || i + len > offset) break;
        // A known kind with an unexpected length is stepped over like an unknown one.
        if (kind == 2 && len == 4) seg.mss = load_be16(&s[i + 2]);
        if (kind == 3 && len == 3) seg.wscale = s[i + 2];
        if (kind == 4 && len == 2) seg.sack_permitted = true;
        i += len;
    }
    seg.payload = s.subspan(offset);
    return seg;
}

std::optional<UdpDatagram> parse_udp(const IpPacket& ip) {
    auto s = ip.payload;
    // The UDP length must match the IP payload exactly, so padding is refused as well.
    if (s.size() < 8 || load_be16(&s[4]) != s.size()) return std::nullopt;
    std::uint16_t sum = load_be16(&s[6]);
    if (!(sum == 0 && ip.src.version == 4) &&
        checksum_fold(checksum_add(pseudo_header_sum(ip.src, ip.dst, kProtoUdp, s.size()), s)) != 0)
        return std::nullopt;
    return UdpDatagram{load_be16(&s[0]), load_be16(&s[2]), s.subspan(8)};
}

// `seg.payload` must not point into `out`, since growing the buffer can move its storage.
void build_tcp(std::vector<std::uint8_t>& out, const IpAddr& src, const IpAddr& dst, const TcpSegment& seg) {
    const std::size_t blocks = std::min(seg.sack.size(), kMaxSackBlocks);
    // Each option is padded to a multiple of 4, as the header length is stored in words. That
    // 4-bit field tops out at 15 words, or 60 bytes, so four SACK blocks (36 bytes) leave room for
    // just one other option.
    std::size_t options = (seg.mss ? 4 : 0) + (seg.wscale ? 4 : 0) + (seg.sack_permitted ? 4 : 0) +
                          (blocks > 0 ? 4 + 8 * blocks : 0);
    std::size_t header = 20 + options;
    std::size_t len = header + seg.payload.size();
    std::size_t at = append_ip_header(out, src, dst, kProtoTcp, len);
    out.resize(at + len);
    // Taken only after the resize, which may have moved the buffer.
    std::uint8_t* t = out.data() + at;
    store_be16(t, seg.src_port);
    store_be16(t + 2, seg.dst_port);
    store_be32(t + 4, seg.seq);
    store_be32(t + 8, seg.ack);
    // A 24-byte header gives 24 / 4 = 6, stored as 0x60.
    t[12] = static_cast<std::uint8_t>(header / 4 << 4);
    t[13] = seg.flags;
    store_be16(t + 14, seg.window);
    store_be16(t + 16, 0);
    store_be16(t + 18, 0);
    std::uint8_t* o = t + 20;
    if (seg.mss) {
        o[0] = 2;
        o[1] = 4;
        store_be16(o + 2, *seg.mss);
        o += 4;
    }
    if (seg.wscale) {
        o[0] = 1;  // NOP keeps the options 32-bit aligned
        o[1] = 3;
        o[2] = 3;
        o[3] = *seg.wscale;
        o += 4;
    }
    if (seg.sack_permitted) {
        o[0] = 1;
        o[1] = 1;
        o[2] = 4;
        o[3] = 2;
        o += 4;
    }
    if (blocks > 0) {
        // Two NOPs put the 32-bit block edges on a word boundary. The option length leaves them
        // out: two blocks give 2 + 16 = 18.
        o[0] = 1;
        o[1] = 1;
        o[2] = 5;
        o[3] = static_cast<std::uint8_t>(2 + 8 * blocks);
        o += 4;
        for (std::size_t b = 0; b < blocks; ++b, o += 8) {
            store_be32(o, seg.sack[b].left);
            store_be32(o + 4, seg.sack[b].right);
        }
    }
    std::copy(seg.payload.begin(), seg.payload.end(), t + header);
    // Comes last because the checksum covers the options and payload as well as the header.
    store_be16(t + 16, checksum_fold(checksum_add(pseudo_header_sum(src, dst, kProtoTcp, len), {t, len})));
}

void build_udp(std::vector<std::uint8_t>& out, const IpAddr& src, const IpAddr& dst, std::uint16_t src_port,
               std::uint16_t dst_port, std::span<const std::uint8_t> payload) {
    std::size_t len = 8 + payload.size();
    std::size_t at = append_ip_header(out, src, dst, kProtoUdp, len);
    out.resize(at + len);
    std::uint8_t* u = out.data() + at;
    store_be16(u, src_port);
    store_be16(u + 2, dst_port);
    store_be16(u + 4, static_cast<std::uint16_t>(len));
    store_be16(u + 6, 0);
    std::copy(payload.begin(), payload.end(), u + 8);
    std::uint16_t sum = checksum_fold(checksum_add(pseudo_header_sum(src, dst, kProtoUdp, len), {u, len}));
    // In ones' complement 0xFFFF is also zero, so the receiver's check still succeeds.
    store_be16(u + 6, sum == 0 ? 0xFFFF : sum);  // zero means "no checksum"
}

}  // namespace pellix::netstack
