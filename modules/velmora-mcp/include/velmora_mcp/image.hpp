#pragma once
// Still images of the phone's screen: decoding a capture (PNG or JPEG), shrinking it
// with our separable Lanczos-3 resampler, and encoding it as PNG or JPEG for an agent.
// Pure functions: bytes in, values out; nothing here blocks on anything but the CPU.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_mcp::image {

/// 8-bit samples, rows top to bottom without padding, channels interleaved.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    /// 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
    std::uint32_t channels = 0;
    std::vector<std::uint8_t> pixels;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

/// The most pixels a capture may have; a header that claims more is refused rather
/// than allocated.
inline constexpr std::uint64_t kMaxPixels = 64ull * 1024 * 1024;

/// A PNG or a JPEG, told apart by their first bytes. The colour type is kept (grey,
/// grey and alpha, RGB, RGBA); a palette becomes RGB or RGBA, 16-bit samples 8-bit.
/// The error is the decoder's message.
std::expected<Image, std::string> decode(std::string_view bytes);

/// The size a PNG or JPEG header states, without decoding the pixels; nothing when
/// the bytes are neither.
std::optional<Size> probe(std::string_view bytes);

/// The size that fits `size` within `limit` on its longer side: both sides scaled by
/// limit / longer side, rounded half up, at least 1. Never larger than `size`; a
/// limit of 0 keeps the size.
Size fit_within(Size size, std::uint32_t limit);

/// `src` resampled to `width` x `height` with a separable Lanczos filter of radius 3
/// (sums in float); when shrinking, the filter is widened by the scale so every
/// source pixel counts. Channels are filtered independently. A large image is shared
/// out over a few short-lived threads; the result does not depend on how.
Image resize_lanczos3(const Image& src, std::uint32_t width, std::uint32_t height);

/// PNG at the highest compression level with adaptive per-row filtering, in the
/// image's own colour type. The error is the encoder's message.
std::expected<std::string, std::string> encode_png(const Image& img);

/// Baseline JPEG of the image as 8-bit RGB (alpha dropped, grey spread to RGB), at
/// `quality` clamped to 1..100. The error is the encoder's message.
std::expected<std::string, std::string> encode_jpeg(const Image& img, int quality);

}  // namespace velmora_mcp::image
