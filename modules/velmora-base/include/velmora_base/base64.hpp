#pragma once
// Standard base64 (RFC 4648 section 4: "A"-"Z", "a"-"z", "0"-"9", "+", "/", with "="
// padding). The encoder appends to a caller's buffer so hot paths can reuse one.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velmora_base {

/// Characters that `n` bytes encode to.
constexpr std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }

/// Appends the encoding of `data` to `out`.
void base64_append(std::string& out, std::span<const std::uint8_t> data);
void base64_append(std::string& out, std::string_view data);

/// The encoding of `data`.
std::string base64_encode(std::string_view data);

/// Decodes canonical padded base64: a length that is a multiple of four, "=" only at
/// the end, and unused bits of the last group zero. The error names the fault, e.g.
/// "Invalid symbol 33, offset 4." or "Invalid padding".
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace velmora_base
