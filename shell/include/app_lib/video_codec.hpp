#pragma once
// The video stream's pure steps: the parameter sets of H.264 and H.265, units to
// the length-prefixed form, the 12-byte packet header of the scrcpy stream and the
// console's frame events. Bytes in, values out; the socket work is in video.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib {

using Bytes = std::span<const std::uint8_t>;

// ---- parameter sets (pure)

/// Views into one buffer, one per NAL unit, without start codes, in stream order.
using NalList = std::vector<Bytes>;

/// The NAL units of an Annex-B buffer. Empty units and bytes before the first start
/// code are left out.
NalList split_nals(Bytes buffer);
/// The same into a caller's list (cleared first), so a loop can reuse it.
void split_nals(Bytes buffer, NalList& out);

/// Every unit of `split_nals`, each preceded by its length (u32 big-endian).
std::vector<std::uint8_t> nals_to_avcc(Bytes buffer);
/// The same into a caller's buffer (cleared first).
void nals_to_avcc(Bytes buffer, std::vector<std::uint8_t>& out);

/// A decoder configuration: the codec string and the record (empty when the
/// parameter sets did not allow one).
struct CodecConfig {
    std::string codec;
    std::vector<std::uint8_t> record;
};

/// "avc1.PPCCLL" from the last SPS (default "avc1.42001e") and the avcC record from
/// the first SPS and every SPS and PPS.
CodecConfig parse_h264_config(const NalList& nals);

/// "hev1.P.C.TL.CC..." from the last usable SPS (default "hev1.1.6.L93.B0") and the
/// hvcC record from the first SPS and every VPS, SPS and PPS.
CodecConfig parse_h265_config(const NalList& nals);

/// An H.265 unit's payload after its two-byte header without emulation-prevention bytes.
std::vector<std::uint8_t> hevc_rbsp(Bytes unit);

// ---- frame events (the console's `onFrame` messages)

/// "config": `width`/`height` are left out when absent.
void write_config_event(std::string& out, std::string_view codec, Bytes record,
                        std::optional<std::uint32_t> width = std::nullopt,
                        std::optional<std::uint32_t> height = std::nullopt);
/// "packet" with `data` already in length-prefixed form.
void write_packet_event(std::string& out, bool key, Bytes data, std::uint64_t timestamp);
void write_disconnected_event(std::string& out, std::string_view reason);
void write_lectrix_event(std::string& out, std::string_view host);

// ---- the scrcpy packet header

/// Flag bits in the header's first 8 bytes; the rest is the presentation time.
inline constexpr std::uint64_t kConfigFlag = 1ull << 63;
inline constexpr std::uint64_t kKeyFlag = 1ull << 62;

/// One packet header: the 64-bit flags and time word, then the payload size.
struct PacketHeader {
    std::uint64_t head = 0;
    std::uint32_t size = 0;
    bool config() const { return (head & kConfigFlag) != 0; }
    bool key() const { return (head & kKeyFlag) != 0; }
    std::uint64_t timestamp() const { return head & ~(kConfigFlag | kKeyFlag); }
};

/// Reads the 12 big-endian header bytes.
PacketHeader read_packet_header(std::span<const std::uint8_t, 12> bytes);

}  // namespace app_lib
