#pragma once
// The one UTF-8 check of the device library, for texts that come from a device or a
// file: property-list strings, pair records, DTX strings.

#include <cstddef>
#include <optional>
#include <string_view>

namespace pellix {

/// Offset of the first invalid UTF-8 sequence, or nothing when `bytes` is valid.
/// Overlong forms, UTF-16 surrogates and values past U+10FFFF are invalid. Pure.
std::optional<std::size_t> find_invalid_utf8(std::string_view bytes);

}  // namespace pellix
