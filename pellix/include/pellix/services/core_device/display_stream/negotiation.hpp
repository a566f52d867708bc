#pragma once
// The negotiation offers handed to the display service before a media stream starts:
// a binary property list of four keys around a zlib-compressed protobuf media blob
// (what we are willing to receive) and an uncompressed protobuf host description.
// Plain computations; nothing here touches the network.

#include "pellix/error.hpp"
#include "pellix/services/core_device/display_stream/protobuf.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pellix::services::core_device {

/// Negotiator modes of the two offers.
inline constexpr std::uint64_t kScreenVideoMode = 5;
inline constexpr std::uint64_t kScreenAudioMode = 6;
/// Payload types offered: 123 for H.264, 100 for HEVC.
inline constexpr std::uint8_t kH264PayloadType = 123;
inline constexpr std::uint8_t kHevcPayloadType = 100;

/// The host's description.
struct CallInfoBlob {
    std::uint32_t first_number = 0;
    std::uint32_t second_number = 0;
    std::string model_identifier;
    std::string version_text;
    std::string os_build;
    std::optional<std::string> sixth_text;
    std::optional<std::string> seventh_text;

    /// Fields 1 to 5 always (texts also when empty), 6 and 7 when present.
    std::vector<std::uint8_t> encode() const;
};

/// One capability entry of the blob tail: fields 1 and 2, and 3 when given.
struct CapabilityEntry {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::optional<std::uint64_t> c;
    void encode_into(Encoder& e) const;
};

/// One format option of a payload format: 1, v, 50115, 0.
struct FormatOption {
    std::uint64_t value = 0;
    void encode_into(Encoder& e) const;
};

/// One payload format entry (H.264 or HEVC) of the video stream message.
struct PayloadFormat {
    std::uint8_t payload_type = kH264PayloadType;
    void encode_into(Encoder& e) const;
};

/// The video stream message: H.264 always, HEVC too when `codec_selector` is 0.
struct VideoStreamMessage {
    std::uint32_t stream_id = 0;
    std::uint8_t codec_selector = 1;
    void encode_into(Encoder& e) const;
};

struct AudioStreamMessage {
    std::uint32_t stream_id = 0;
    void encode_into(Encoder& e) const;
};

/// The tail both blobs end with: version text, ten capability entries, the NTP time.
void write_blob_tail(Encoder& e, std::uint64_t ntp_time);

/// The video media blob, uncompressed.
std::vector<std::uint8_t> build_screen_media_blob_with_fls(std::uint32_t stream_id, std::uint64_t ntp_time,
                                                           std::uint8_t codec_selector);
/// The audio media blob, uncompressed.
std::vector<std::uint8_t> build_screen_audio_media_blob(std::uint32_t stream_id, std::uint64_t ntp_time);

/// A 64-bit NTP timestamp of an instant: seconds since 1900 (modulo 2^32) above, the
/// fraction below. Instants before 1970 give the value of 1970 itself.
std::uint64_t ntp_timestamp(std::chrono::system_clock::time_point t);
std::uint64_t ntp_timestamp_now();

/// The four-key binary property list around `blob` (compressed here).
Result<std::vector<std::uint8_t>> build_offer_plist(const std::string& call_id, const CallInfoBlob& host,
                                                    std::span<const std::uint8_t> blob, std::uint64_t mode);

/// The video offer (mode 5) at the current time.
Result<std::vector<std::uint8_t>> build_screen_video_offer_with_codec(const std::string& call_id,
                                                                      const CallInfoBlob& host,
                                                                      std::uint32_t stream_id,
                                                                      std::uint8_t codec_selector);
/// The audio offer (mode 6) at the current time, with a fresh random stream id.
Result<std::vector<std::uint8_t>> build_screen_audio_offer(const std::string& call_id, const CallInfoBlob& host);

}  // namespace pellix::services::core_device
