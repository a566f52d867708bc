#pragma once
// H.264 over RTP (single NAL unit packets, STAP-A, FU-A) from the AirPlay receiver
// executable, turned back into Annex-B access units with a presentation time and a
// key-frame flag. Pure: one datagram in, at most one access unit out; nothing is
// reported for malformed or foreign datagrams, they are ignored.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora_ios::rtp {

/// One whole access unit: every NAL unit after the start code 00 00 00 01.
struct RtpAccessUnit {
    std::vector<std::uint8_t> data;
    std::uint64_t pts_us = 0;  // microseconds of the 90 kHz clock since the first packet
    bool key = false;          // holds an IDR picture
};

class RtpDepacketizer {
public:
    /// The largest access unit collected. Any local process can write to the
    /// receiving port, so the buffer does not grow without end: a unit that would
    /// pass this is dropped and collection starts again at the next NAL unit start.
    static constexpr std::size_t kMaxAccessUnit = 16u * 1024 * 1024;

    /// Accepts only packets of `payload_type` (96 for the receiver's stream).
    explicit RtpDepacketizer(std::uint8_t payload_type = 96) : payload_type_(payload_type & 0x7F) {}

    /// Feeds one datagram; an access unit when the datagram carries the marker bit
    /// and completes a non-empty unit. A packet stamped before the first one with no
    /// wrap counted is given the presentation time 0.
    std::optional<RtpAccessUnit> push(std::span<const std::uint8_t> datagram);

    /// Appends the start code and `nal` to the unit being collected.
    void finish_nal(std::span<const std::uint8_t> nal);

private:
    // Appends the start code and `header` + `body` unless that passes the cap.
    void append_nal(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body);
    void append_fragment(std::span<const std::uint8_t> body);

    std::vector<std::uint8_t> buffer_;
    std::size_t last_size_ = 0;  // size of the last unit handed over, to size the next buffer
    std::optional<std::uint32_t> first_ts_;
    std::uint64_t wrap_offset_ = 0;
    std::uint32_t last_ts_ = 0;
    std::uint8_t payload_type_;
};

/// True when an Annex-B buffer holds an IDR NAL unit (type 5) after a three- or
/// four-byte start code.
bool has_idr(std::span<const std::uint8_t> annex_b);

}  // namespace velmora_ios::rtp
