#pragma once
// H.264 over RTP (single NAL unit packets, STAP-A, FU-A) from the AirPlay receiver
// executable, turned back into Annex-B access units with a presentation time and a
// key-frame flag. Pure: one datagram in, at most one access unit out; nothing is
// reported for malformed or foreign datagrams, they are ignored. Beside it, the
// paced key-frame request the receiver task sends back to the stream's sender.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmora_ios::rtp {

/// One whole access unit: every NAL unit after the start code 00 00 00 01.
struct RtpAccessUnit {
    std::vector<std::uint8_t> data;
    std::uint64_t pts_us = 0;  // microseconds of the 90 kHz clock since the first packet
    bool key = false;          // holds an IDR picture
    std::uint32_t ssrc = 0;    // of the packet that completed it: the stream's source
    std::uint16_t sequence = 0;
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

/// RTCP canonical name of the receiver's key-frame requests.
inline constexpr std::string_view kCanonicalName = "velmora@receiver";

/// Key-frame requests for the receiver's stream, paced: the RTCP compound the tunnel
/// sends for one (receiver report, source description, picture loss indication,
/// full intra request), at most once per `interval`. Pure: time comes in as an
/// argument, the bytes go out through the caller.
class KeyframeRequests {
public:
    explicit KeyframeRequests(std::uint32_t sender_ssrc,
                              std::chrono::steady_clock::duration interval = std::chrono::seconds(1))
        : sender_ssrc_(sender_ssrc), interval_(interval) {}

    /// The request to send now to the source of `unit`, or nothing while the last
    /// one is more recent than the interval.
    std::optional<std::vector<std::uint8_t>> due(const RtpAccessUnit& unit, std::chrono::steady_clock::time_point now);

private:
    std::uint32_t sender_ssrc_;
    std::chrono::steady_clock::duration interval_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::uint8_t fir_sequence_ = 0;
};

/// True when an Annex-B buffer holds an IDR NAL unit (type 5) after a three- or
/// four-byte start code.
bool has_idr(std::span<const std::uint8_t> annex_b);

}  // namespace velmora_ios::rtp
