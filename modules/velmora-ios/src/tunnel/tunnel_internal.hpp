#pragma once
// The tunnel's own pieces that its files and tests share: the registry of live
// handles, and the pure helpers of the video path and the input executor.

#include "velmora_ios/tunnel/handle.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmora_ios::tunnel {

// ---- the registry

/// UDID to the device's handle; a dead entry counts as absent until replaced.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<TunnelHandle>> tunnels;
};

/// The process-wide registry, created on first use.
Registry& registry();

// ---- pure helpers of the video path and the input executor

/// Normalised screen coordinates to device units 0..65535: values above 1.0 give
/// 65535, negatives and NaN 0, the rest rounded half away from zero.
std::pair<std::uint16_t, std::uint16_t> norm_to_u16(double x, double y);

/// The US-layout key of an ASCII character on the Keyboard/Keypad page: (usage,
/// shift); nothing for characters without a key (carriage return among them).
std::optional<std::pair<std::uint64_t, bool>> ascii_to_usage(char c);

/// The next start code at or after `from`: (its position, the NAL unit's position).
std::optional<std::pair<std::size_t, std::size_t>> next_annexb_nal(std::span<const std::uint8_t> bytes,
                                                                   std::size_t from);

/// True when the Annex-B bytes hold an IDR slice (H.264) or an IRAP picture (HEVC).
bool annexb_contains_key(std::span<const std::uint8_t> bytes, bool hevc);

/// (width, height) from a PNG's IHDR; nothing unless both are non-zero.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_png_size(std::span<const std::uint8_t> bytes);

}  // namespace velmora_ios::tunnel
