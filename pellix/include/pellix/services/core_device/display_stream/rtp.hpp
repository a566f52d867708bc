#pragma once
// RTP packets of the display stream: parsing one datagram, and telling RTCP from RTP
// on the shared media socket. Pure functions over the caller's bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pellix {

/// One parsed RTP datagram. `payload` and `extension_data` point into the datagram
/// given to `parse`, which must outlive this value; only the CSRC list is copied.
struct RtpPacket {
    std::uint8_t version = 2;
    bool padding = false;
    bool extension = false;
    bool marker = false;
    std::uint8_t payload_type = 0;
    std::uint16_t sequence_number = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::vector<std::uint32_t> csrc;
    std::uint16_t extension_profile = 0;          // 0 without a header extension
    std::span<const std::uint8_t> extension_data;  // empty without a header extension
    std::span<const std::uint8_t> payload;         // after header, CSRCs and extension, less padding

    /// Nothing when the datagram is no valid version-2 RTP packet; never fails otherwise.
    static std::optional<RtpPacket> parse(std::span<const std::uint8_t> datagram);
};

/// True when the datagram has at least two bytes and its second byte is an RTCP
/// packet type (200..206). Checked on every datagram before choosing a parser.
bool is_rtcp(std::span<const std::uint8_t> datagram);

}  // namespace pellix
