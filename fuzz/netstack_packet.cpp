// Packets from the device tunnel: the IP framing, the IPv4/IPv6 header and the TCP
// and UDP segments. The fuzzer would rarely guess a length or a checksum, so the
// mutator sets them right in most of its mutants (the IP lengths, the IPv4 header
// checksum, the UDP length and the TCP or UDP checksum) and the readers behind the
// checks are reached; the rest keep what the mutation made of them, for the checks
// themselves. A packet that parses is written again and must read back the same.
#include "netstack/packet.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

using namespace pellix::netstack;

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Makes the lengths of a packet agree with its size and fills in its checksums.
void fix_up(std::uint8_t* p, std::size_t size) {
    if (size == 0 || size > 0xFFFF) return;
    std::span<std::uint8_t> packet(p, size);
    std::size_t header = 0;
    std::uint32_t pseudo = 0;
    std::uint8_t protocol = 0;
    const int version = p[0] >> 4;
    if (version == 4 && size >= 20) {
        header = std::size_t{p[0] & 0x0Fu} * 4;
        if (header < 20 || header > size) return;
        put16(p + 2, static_cast<std::uint16_t>(size));
        put16(p + 10, 0);
        put16(p + 10, checksum_fold(checksum_add(0, packet.first(header))));
        protocol = p[9];
        pseudo = checksum_add(0, packet.subspan(12, 8));
    } else if (version == 6 && size >= 40) {
        header = 40;
        put16(p + 4, static_cast<std::uint16_t>(size - 40));
        protocol = p[6];
        pseudo = checksum_add(0, packet.subspan(8, 32));
    } else {
        return;
    }
    const std::size_t length = size - header;
    pseudo += protocol + static_cast<std::uint32_t>(length);
    std::size_t at = 0;
    if (protocol == kProtoTcp && length >= 20) {
        at = header + 16;
    } else if (protocol == kProtoUdp && length >= 8) {
        put16(p + header + 4, static_cast<std::uint16_t>(length));
        at = header + 6;
    } else {
        return;
    }
    put16(p + at, 0);
    put16(p + at, checksum_fold(checksum_add(pseudo, packet.subspan(header))));
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, max_size);
    if (seed % 8 != 0) fix_up(data, size);
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> packet(data, size);
    std::size_t length = 0;
    const FrameStatus framed = packet_length(packet, length);
    // The length is known once the header says it; it always covers the IP header.
    if (framed == FrameStatus::complete && length < 20) std::abort();
    auto ip = parse_ip_packet(packet);
    if (!ip) return 0;
    // A packet that reads is one whole packet by its own header.
    if (framed != FrameStatus::complete || length != size) std::abort();
    if (ip->src.version != ip->dst.version) std::abort();

    if (auto udp = parse_udp(*ip)) {
        if (ip->protocol == kProtoUdp && udp->payload.size() + 8 != ip->payload.size()) std::abort();
        std::vector<std::uint8_t> again;
        build_udp(again, ip->src, ip->dst, udp->src_port, udp->dst_port, udp->payload);
        auto ip2 = parse_ip_packet(again);
        if (!ip2) std::abort();
        auto udp2 = parse_udp(*ip2);
        if (!udp2 || udp2->src_port != udp->src_port || udp2->dst_port != udp->dst_port ||
            !std::equal(udp2->payload.begin(), udp2->payload.end(), udp->payload.begin(), udp->payload.end()))
            std::abort();
    }

    auto seg = parse_tcp(*ip);
    if (!seg) return 0;
    if (seg->sack.size() > kMaxSackBlocks) std::abort();
    std::vector<std::uint8_t> again;
    TcpSegment copy = *seg;
    const SackBlock blocks[] = {{seg->seq, seg->seq + 1}, {seg->ack, seg->ack + 2}};
    copy.sack = std::span(blocks).first(seg->flags & 1 ? 2 : 0);
    build_tcp(again, ip->src, ip->dst, copy);
    auto ip2 = parse_ip_packet(again);
    if (!ip2) std::abort();
    auto seg2 = parse_tcp(*ip2);
    if (!seg2 || seg2->seq != seg->seq || seg2->ack != seg->ack || seg2->flags != seg->flags ||
        seg2->window != seg->window || seg2->src_port != seg->src_port || seg2->dst_port != seg->dst_port ||
        seg2->mss != seg->mss || seg2->wscale != seg->wscale || seg2->sack_permitted != seg->sack_permitted ||
        !std::equal(seg2->payload.begin(), seg2->payload.end(), seg->payload.begin(), seg->payload.end()))
        std::abort();
    return 0;
}
