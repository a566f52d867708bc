/*
 * Puts one namespace over the shared UTF-8 functions of velmora_base, so the copilot splits and
 * trims text by the same rules as the base module. The Alphabetic test asks ICU instead, and the
 * float widening goes through decimal text.
 */
#include "unicode.hpp"

#include "velmora_base/utf8.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdlib>

namespace velmora_copilot::unicode {

std::vector<Scalar> scalars(std::string_view s) { return velmora_base::utf8::scalars(s); }

bool is_white_space(char32_t c) { return velmora_base::utf8::is_white_space(c); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

std::string_view trim_start(std::string_view s) { return velmora_base::utf8::trim_start(s); }
std::string_view trim_end(std::string_view s) { return velmora_base::utf8::trim_end(s); }
std::string_view trim(std::string_view s) { return velmora_base::utf8::trim(s); }

std::size_t char_count(std::string_view s) { return velmora_base::utf8::char_count(s); }

std::string_view first_chars(std::string_view s, std::size_t n) { return velmora_base::utf8::first_chars(s, n); }

double shortest_double(float f) {
    char buf[64];
    // A plain cast would keep the float's binary rounding error. 64 bytes are enough for the
    // shortest form, and since to_chars writes no terminating zero, the parse has to stop at
    // r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

}  // namespace velmora_copilot::unicode
