#pragma once
// RTCP of the display stream: reading the device's sender reports and building the
// feedback the host sends back (receiver reports with a source description, key-frame
// requests, frame acknowledgements, rate control). Pure functions; timing and the
// choice of identifiers are the caller's.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pellix {

/// What the host keeps of a device sender report.
struct SenderReport {
    std::uint32_t ssrc = 0;        // the reporting source
    std::uint32_t ntp_middle = 0;  // middle 32 bits of the NTP timestamp, echoed as LSR

    /// The first sender report of a compound RTCP packet; nothing when there is none
    /// or a packet before it claims more bytes than remain.
    static std::optional<SenderReport> parse_first(std::span<const std::uint8_t> compound);
};

/// One reception report block (one per reported source).
struct ReportBlock {
    std::uint32_t ssrc = 0;
    std::uint32_t cumulative_lost = 0;  // low 24 bits are sent
    std::uint32_t highest_seq = 0;      // extended highest sequence number received
    std::uint32_t jitter = 0;
    std::uint32_t lsr = 0;
    std::uint32_t dlsr = 0;
    std::uint8_t fraction_lost = 0;
};

/// Receiver report (RR); at most the first 31 blocks are written.
std::vector<std::uint8_t> build_receiver_report(std::uint32_t sender_ssrc, std::span<const ReportBlock> blocks);

/// Source description with one CNAME item (text cut to 255 bytes).
std::vector<std::uint8_t> build_sdes(std::uint32_t sender_ssrc, std::string_view cname);

/// Receiver report directly followed by the source description, as one compound.
std::vector<std::uint8_t> build_liveness(std::uint32_t sender_ssrc, std::string_view cname,
                                         std::span<const ReportBlock> blocks);

/// Liveness compound, then picture loss indication, then full intra request.
std::vector<std::uint8_t> build_keyframe_request(std::uint32_t sender_ssrc, std::string_view cname,
                                                 std::uint32_t media_ssrc, std::span<const ReportBlock> blocks,
                                                 std::uint8_t fir_sequence);

/// 16-byte application packet acknowledging the frame with this RTP timestamp.
std::vector<std::uint8_t> build_frame_ack(std::uint32_t sender_ssrc, std::uint32_t rtp_timestamp);

/// 32-byte rate-control report; each 16-bit field takes the low 16 bits of its value.
std::vector<std::uint8_t> build_rctl(std::uint32_t sender_ssrc, std::uint32_t elapsed_ms, std::uint32_t frame_count,
                                     std::uint32_t last_sequence);

}  // namespace pellix
