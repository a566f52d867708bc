// Packets from the device tunnel: the IP framing, the IPv4/IPv6 header and the TCP
// and UDP segments. The input's checksums are set right first (the fuzzer would
// rarely guess them), so the readers behind the checks are reached; a segment that
// parses is written again and must read back with the same fields.
#include "netstack/packet.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace pellix::netstack;

namespace {

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Sets the IPv4 header checksum and the TCP/UDP checksum over the pseudo header.
void fix_checksums(std::vector<std::uint8_t>& p) {
    if (p.empty()) return;
    const int version = p[0] >> 4;
    std::size_t header = 0;
    std::uint8_t protocol = 0;
    std::uint32_t pseudo = 0;
    if (version == 4 && p.size() >= 20) {
        header = std::size_t{p[0] & 0x0Fu} * 4;
        if (header < 20 || header > p.size()) return;
        put16(&p[10], 0);
        put16(&p[10], checksum_fold(checksum_add(0, std::span(p).first(header))));
        protocol = p[9];
        const std::size_t total = std::min<std::size_t>(get16(&p[2]), p.size());
        if (total < header) return;
        pseudo = checksum_add(0, std::span(p).subspan(12, 8));
        pseudo += protocol + static_cast<std::uint32_t>(total - header);
        p.resize(total);
    } else if (version == 6 && p.size() >= 40) {
        header = 40;
        protocol = p[6];
        const std::size_t total = std::min<std::size_t>(40 + std::size_t{get16(&p[4])}, p.size());
        pseudo = checksum_add(0, std::span(p).subspan(8, 32));
        pseudo += protocol + static_cast<std::uint32_t>(total - header);
        p.resize(total);
    } else {
        return;
    }
    std::size_t at = 0;
    if (protocol == 6 && p.size() >= header + 20) at = header + 16;
    else if (protocol == 17 && p.size() >= header + 8) at = header + 6;
    else return;
    put16(&p[at], 0);
    put16(&p[at], checksum_fold(checksum_add(pseudo, std::span(p).subspan(header))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> raw(data, size);
    std::size_t length = 0;
    // The length is known once the header says it; it always covers the IP header.
    if (packet_length(raw, length) == FrameStatus::complete && length < 20) std::abort();

    std::vector<std::uint8_t> packet(data, data + size);
    if (size > 0 && (data[0] & 1)) fix_checksums(packet);  // half the inputs keep their checksums
    auto ip = parse_ip_packet(packet);
    if (!ip) return 0;
    if (auto udp = parse_udp(*ip)) (void)udp;
    auto seg = parse_tcp(*ip);
    if (!seg) return 0;
    if (seg->sack.size() > kMaxSackBlocks) std::abort();
    std::vector<std::uint8_t> again;
    TcpSegment copy = *seg;
    copy.sack = {};
    build_tcp(again, ip->src, ip->dst, copy);
    auto ip2 = parse_ip_packet(again);
    if (!ip2) std::abort();
    auto seg2 = parse_tcp(*ip2);
    if (!seg2 || seg2->seq != seg->seq || seg2->ack != seg->ack || seg2->flags != seg->flags ||
        seg2->window != seg->window || seg2->src_port != seg->src_port || seg2->dst_port != seg->dst_port ||
        seg2->payload.size() != seg->payload.size() ||
        !std::equal(seg2->payload.begin(), seg2->payload.end(), seg->payload.begin()))
        std::abort();
    return 0;
}
