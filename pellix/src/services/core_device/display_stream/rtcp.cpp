/*
 * Reads the first sender report out of an RTCP compound packet and builds the packets a receiver
 * sends back. The append helpers each add one complete packet to a shared buffer, and the build
 * functions reserve the exact size and call them in the order the packets must travel. Block and
 * name limits are applied alike in the size and append helpers, so sizes and contents agree.
 */
#include "pellix/services/core_device/display_stream/rtcp.hpp"

#include "velmora_base/byte_order.hpp"

#include <algorithm>
#include <cstddef>

namespace pellix {

namespace {

// The packet header counts blocks in five bits, so blocks past the 31st are left out.
constexpr std::size_t kMaxReportBlocks = 31;
// The name's length travels in one byte, so a longer name is cut.
constexpr std::size_t kMaxCnameBytes = 255;

// The 16-bit fields take the low half of a counter or length.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    velmora_base::append_be16(out, static_cast<std::uint16_t>(v));
}

std::size_t receiver_report_size(std::span<const ReportBlock> blocks) {
    return 8 + 24 * std::min(blocks.size(), kMaxReportBlocks);
}

// A 5-byte name fills 16 bytes exactly with one zero; a 6-byte name needs 17 and is padded to 20.
std::size_t sdes_size(std::string_view cname) {
    const std::size_t m = std::min(cname.size(), kMaxCnameBytes);
    // Header (8), item type and length (2), the text, at least one terminating zero,
    // then zero padding to a whole word.
    return (8 + 2 + m + 1 + 3) / 4 * 4;
}

void append_receiver_report(std::vector<std::uint8_t>& out, std::uint32_t sender_ssrc,
                            std::span<const ReportBlock> blocks) {
    const std::size_t n = std::min(blocks.size(), kMaxReportBlocks);
    const std::size_t total = 8 + 24 * n;
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
    out.push_back(201);
    // RTCP lengths count 32-bit words minus one: a report with one block is 32 bytes and gets 7.
    put16(out, static_cast<std::uint32_t>(total / 4 - 1));
    velmora_base::append_be32(out, sender_ssrc);
    for (std::size_t i = 0; i < n; ++i) {
        const ReportBlock& b = blocks[i];
        velmora_base::append_be32(out, b.ssrc);
        out.push_back(b.fraction_lost);
        // The loss count has 24 bits on the wire, so the top byte of a larger value is dropped.
        out.push_back(static_cast<std::uint8_t>(b.cumulative_lost >> 16));
        out.push_back(static_cast<std::uint8_t>(b.cumulative_lost >> 8));
        out.push_back(static_cast<std::uint8_t>(b.cumulative_lost));
        velmora_base::append_be32(out, b.highest_seq);
        velmora_base::append_be32(out, b.jitter);
        velmora_base::append_be32(out, b.lsr);
        velmora_base::append_be32(out, b.dlsr);
    }
}

void append_sdes(std::vector<std::uint8_t>& out, std::uint32_t sender_ssrc, std::string_view cname) {
    const std::size_t m = std::min(cname.size(), kMaxCnameBytes);
    const std::size_t total = sdes_size(cname);
    const std::size_t start = out.size();
    out.push_back(0x81);
    out.push_back(202);
    put16(out, static_cast<std::uint32_t>(total / 4 - 1));
    velmora_base::append_be32(out, sender_ssrc);
    out.push_back(1);  // CNAME
    out.push_back(static_cast<std::uint8_t>(m));
    out.insert(out.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(m));
    // Measured from start because the buffer may already hold an earlier packet of the compound.
    out.resize(start + total, 0);  // end-of-items zero and word padding
}

void append_pli(std::vector<std::uint8_t>& out, std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
    // Format 1 of type 206, with a length of 2 for 12 bytes in all.
    out.insert(out.end(), {0x81, 206, 0x00, 0x02});
    velmora_base::append_be32(out, sender_ssrc);
    velmora_base::append_be32(out, media_ssrc);
}

void append_fir(std::vector<std::uint8_t>& out, std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                std::uint8_t fir_sequence) {
    // Format 4 of type 206, with a length of 4 for 20 bytes in all; the target stream is named in
    // the entry below, not in the header.
    out.insert(out.end(), {0x84, 206, 0x00, 0x04});
    velmora_base::append_be32(out, sender_ssrc);
    velmora_base::append_be32(out, 0);  // media source field is unused for FIR
    velmora_base::append_be32(out, media_ssrc);
    // A new request needs a new sequence number, since a repeated one counts as a repeat of the
    // same request. The three zeros are reserved bytes.
    out.insert(out.end(), {fir_sequence, 0, 0, 0});
}

}  // namespace

std::optional<SenderReport> SenderReport::parse_first(std::span<const std::uint8_t> c) {
    std::size_t o = 0;
    // o never passes the end, because next is checked before it is taken over, so this unsigned
    // subtraction cannot wrap.
    while (c.size() - o >= 4) {
        const std::size_t words = velmora_base::load_be16(c.data() + o + 2);
        const std::size_t next = o + 4 + 4 * words;
        if (next > c.size()) return std::nullopt;
        // Three words after the first four bytes reach to offset 16, enough for both reads below.
        // A shorter report is stepped over like any other packet type.
        if (c[o + 1] == 200 && words >= 3) {
            // The NTP time fills bytes 8 to 15 of the report. Its middle 32 bits start at byte 10
            // and are the form a report block echoes as lsr.
            return SenderReport{.ssrc = velmora_base::load_be32(&c[o + 4]),
                                .ntp_middle = velmora_base::load_be32(&c[o + 10])};
        }
        o = next;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> build_receiver_report(std::uint32_t sender_ssrc, std::span<const ReportBlock> blocks) {
    std::vector<std::uint8_t> out;
    out.reserve(receiver_report_size(blocks));
    append_receiver_report(out, sender_ssrc, blocks);
    return out;
}

std::vector<std::uint8_t> build_sdes(std::uint32_t sender_ssrc, std::string_view cname) {
    std::vector<std::uint8_t> out;
    out.reserve(sdes_size(cname));
    append_sdes(out, sender_ssrc, cname);
    return out;
}

std::vector<std::uint8_t> build_liveness(std::uint32_t sender_ssrc, std::string_view cname,
                                         std::span<const ReportBlock> blocks) {
    std::vector<std::uint8_t> out;
    out.reserve(receiver_report_size(blocks) + sdes_size(cname));
    // The report goes first because a compound RTCP packet has to open with one; the name follows
    // it.
    append_receiver_report(out, sender_ssrc, blocks);
    append_sdes(out, sender_ssrc, cname);
    return out;
}

std::vector<std::uint8_t> build_keyframe_request(std::uint32_t sender_ssrc, std::string_view cname,
                                                 std::uint32_t media_ssrc, std::span<const ReportBlock> blocks,
                                                 std::uint8_t fir_sequence) {
    std::vector<std::uint8_t> out;
    // The last two numbers are the fixed sizes of the PLI and FIR packets.
    out.reserve(receiver_report_size(blocks) + sdes_size(cname) + 12 + 20);
    append_receiver_report(out, sender_ssrc, blocks);
    append_sdes(out, sender_ssrc, cname);
    append_pli(out, sender_ssrc, media_ssrc);
    append_fir(out, sender_ssrc, media_ssrc, fir_sequence);
    return out;
}

std::vector<std::uint8_t> build_frame_ack(std::uint32_t sender_ssrc, std::uint32_t rtp_timestamp) {
    std::vector<std::uint8_t> out;
    out.reserve(16);
    out.insert(out.end(), {0x80, 204, 0x00, 0x03});
    velmora_base::append_be32(out, sender_ssrc);
    velmora_base::append_be32(out, 5);  // name field the device expects on frame acknowledgements
    velmora_base::append_be32(out, rtp_timestamp);
    return out;
}

std::vector<std::uint8_t> build_rctl(std::uint32_t sender_ssrc, std::uint32_t elapsed_ms, std::uint32_t frame_count,
                                     std::uint32_t last_sequence) {
    std::vector<std::uint8_t> out;
    out.reserve(32);
    // Type 204 again, written in hex, with a length of 7 for the 32 bytes reserved above.
    out.insert(out.end(), {0x80, 0xCC, 0x00, 0x07});
    velmora_base::append_be32(out, sender_ssrc);
    out.insert(out.end(), {'R', 'C', 'T', 'L', 0x85, 0x00, 0x00, 0x04});
    // The counters keep their low 16 bits and wrap: 65537 goes out as 1.
    put16(out, frame_count & 0xFFFF);
    out.insert(out.end(), 6, 0);
    put16(out, elapsed_ms & 0xFFFF);
    out.insert(out.end(), 2, 0);
    put16(out, last_sequence & 0xFFFF);
    out.insert(out.end(), 2, 0);
    return out;
}

}  // namespace pellix
