#pragma once
// Unicode text helpers of the copilot: trimming by the White_Space property,
// counting and walking scalar values, the Alphabetic property. Texts are UTF-8;
// an invalid sequence counts as one U+FFFD, which is neither space nor letter.

#include "velmora_base/utf8.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_copilot::unicode {

/// The scalar values of `s`, with the byte offset where each begins.
using Scalar = velmora_base::utf8::Scalar;
std::vector<Scalar> scalars(std::string_view s);

bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);

/// `s` without White_Space characters at both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

/// Number of scalar values.
std::size_t char_count(std::string_view s);

/// The first `n` scalar values of `s` (all of it when it is shorter).
std::string_view first_chars(std::string_view s, std::size_t n);

/// The text of a single-precision number in its shortest form that reads back as the
/// same float, as a double (so a JSON writer prints 0.8, not 0.800000011920929).
double shortest_double(float f);

}  // namespace velmora_copilot::unicode
