#pragma once
// Full Unicode case mapping and white space, through ICU (root locale).

#include <string>
#include <string_view>

namespace velmora_core::detail {

/// The full lower-case mapping of UTF-8 text (ß stays, İ becomes i̇, Σ becomes σ).
/// Invalid UTF-8 sequences become U+FFFD first.
std::string unicode_lower(std::string_view utf8);

/// `utf8` without leading and trailing White_Space code points.
std::string_view unicode_trim(std::string_view utf8);

}  // namespace velmora_core::detail
