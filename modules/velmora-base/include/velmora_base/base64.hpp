#pragma once
// Standard base64 (RFC 4648 section 4: "+" and "/", "=" padding), one copy for every
// module.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmora_base {

/// The base64 text of `bytes`, padded.
std::string base64_encode(std::string_view bytes);

/// Characters that `n` bytes encode to.
constexpr std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }

/// Appends the padded base64 text of `bytes` to `out`, so a hot path can keep
/// reusing one buffer.
void base64_append(std::string& out, std::span<const std::uint8_t> bytes);

/// The bytes of a padded base64 text. Strict: no white space, no missing or extra
/// padding, no bits set after the last byte. The error names what is wrong and where.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace velmora_base
