#include "unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdlib>

namespace velmora_copilot::unicode {

std::vector<Scalar> scalars(std::string_view s) {
    std::vector<Scalar> out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    int32_t len = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < len) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, len, c);
        out.push_back({c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), static_cast<std::size_t>(start),
                       static_cast<std::size_t>(i - start)});
    }
    return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

namespace {
// The offset after the leading white space.
std::size_t lead(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    int32_t len = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < len) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return static_cast<std::size_t>(start);
    }
    return s.size();
}
// The offset where the trailing white space begins.
std::size_t tail(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    int32_t i = static_cast<int32_t>(s.size());
    while (i > 0) {
        int32_t end = i;
        UChar32 c;
        U8_PREV(p, 0, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return static_cast<std::size_t>(end);
    }
    return 0;
}
}  // namespace

std::string_view trim_start(std::string_view s) { return s.substr(lead(s)); }
std::string_view trim_end(std::string_view s) { return s.substr(0, tail(s)); }
std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::size_t char_count(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    int32_t len = static_cast<int32_t>(s.size());
    int32_t i = 0;
    std::size_t n = 0;
    while (i < len) {
        UChar32 c;
        U8_NEXT(p, i, len, c);
        (void)c;
        ++n;
    }
    return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    int32_t len = static_cast<int32_t>(s.size());
    int32_t i = 0;
    for (std::size_t k = 0; k < n && i < len; ++k) {
        UChar32 c;
        U8_NEXT(p, i, len, c);
        (void)c;
    }
    return s.substr(0, static_cast<std::size_t>(i));
}

double shortest_double(float f) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

}  // namespace velmora_copilot::unicode
