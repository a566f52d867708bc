/*
 * Splits an RTP packet into header fields, extension and payload, and tells RTCP packets apart
 * from RTP. Each length is checked before the bytes behind it are read, and a bad one gives an
 * empty result. Payload and extension are taken as subspans of the input, so the caller's buffer
 * must outlive the packet.
 */
#include "pellix/services/core_device/display_stream/rtp.hpp"

#include "velmora_base/byte_order.hpp"

#include <cstddef>

namespace pellix {

std::optional<RtpPacket> RtpPacket::parse(std::span<const std::uint8_t> d) {
    const std::size_t len = d.size();
    if (len < 12) return std::nullopt;
    // The top two bits must hold version 2, which is the range 0x80 to 0xBF.
    if (d[0] < 0x80 || d[0] > 0xBF) return std::nullopt;

    RtpPacket p;
    p.version = 2;
    p.padding = (d[0] & 0x20) != 0;
    p.extension = (d[0] & 0x10) != 0;
    p.marker = (d[1] & 0x80) != 0;
    p.payload_type = d[1] & 0x7F;
    p.sequence_number = velmora_base::load_be16(&d[2]);
    p.timestamp = velmora_base::load_be32(&d[4]);
    p.ssrc = velmora_base::load_be32(&d[8]);

    const std::size_t csrc_count = d[0] & 0x0F;
    if (csrc_count > (len - 12) / 4) return std::nullopt;
    std::size_t h = 12;
    if (csrc_count > 0) {
        p.csrc.reserve(csrc_count);
        for (std::size_t i = 0; i < csrc_count; ++i, h += 4) p.csrc.push_back(velmora_base::load_be32(&d[h]));
    }

    if (p.extension) {
        if (h + 4 > len) return std::nullopt;
        const std::size_t words = velmora_base::load_be16(&d[h + 2]);
        if (h + 4 + 4 * words > len) return std::nullopt;
        p.extension_profile = velmora_base::load_be16(&d[h]);
        p.extension_data = d.subspan(h + 4, 4 * words);
        h += 4 + 4 * words;
    }

    std::size_t end = len;
    if (p.padding) {
        // The last byte counts the padding, itself included. In a 40-byte packet with a 12-byte
        // header, a value of 4 leaves bytes 12 to 35 as payload.
        const std::size_t pad = d[len - 1];
        const std::size_t remaining = len > h ? len - h : 0;
        if (pad == 0 || pad > remaining) return std::nullopt;
        end = len - pad;
    }
    p.payload = d.subspan(h, end - h);
    return p;
}

// These values would read as RTP with the marker set and payload types 72 to 78, so streams
// sharing the port must not use those types.
bool is_rtcp(std::span<const std::uint8_t> d) { return d.size() >= 2 && d[1] >= 200 && d[1] <= 206; }

}  // namespace pellix
