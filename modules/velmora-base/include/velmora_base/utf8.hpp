#pragma once
// UTF-8 for every module, over ICU: the check for text from a device, a file or a
// peer, decoding into scalar values, the lossy form for display, and trimming by
// the Unicode White_Space property. Everything here is pure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_base::utf8 {

/// Offset of the first invalid sequence, or nothing when `bytes` is valid. Overlong
/// forms, UTF-16 surrogates and values past U+10FFFF are invalid.
std::optional<std::size_t> find_invalid(std::string_view bytes);

inline bool is_valid(std::string_view bytes) { return !find_invalid(bytes).has_value(); }

/// One scalar value and the bytes it came from. An invalid sequence (its maximal
/// subpart, as the Unicode standard recommends) is one U+FFFD.
struct Scalar {
    char32_t c;
    std::size_t at;
    std::size_t len;
};
std::vector<Scalar> scalars(std::string_view s);

/// Number of scalar values, invalid sequences counted as above.
std::size_t char_count(std::string_view s);

/// The first `n` scalar values of `s` (all of it when it is shorter).
std::string_view first_chars(std::string_view s, std::size_t n);

/// `bytes` with every invalid sequence replaced by U+FFFD, one per maximal subpart.
std::string lossy(std::string_view bytes);

/// The White_Space property: ASCII space, tab and line ends, U+0085, U+00A0,
/// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

/// `s` without White_Space characters at both ends (or one end). An invalid
/// sequence is not white space, so it stops the trim.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace velmora_base::utf8
