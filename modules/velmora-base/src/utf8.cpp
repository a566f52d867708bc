#include "velmora_base/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <limits>

namespace velmora_base::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// ICU walks texts with 32-bit offsets; a longer text is walked in pieces that end
// on a sequence boundary, so no sequence is split.
constexpr std::size_t kPiece = std::numeric_limits<std::int32_t>::max() - 8;

// Calls `f(c, at, len)` for each scalar value from `from`, c negative for an invalid
// sequence; stops early when `f` returns false. Returns the offset reached.
template <class F>
std::size_t walk(std::string_view s, std::size_t from, F&& f) {
    const std::uint8_t* p = bytes_of(s);
    while (from < s.size()) {
        const std::size_t base = from;
        const std::size_t rest = s.size() - base;
        const auto len = static_cast<std::int32_t>(rest > kPiece ? kPiece : rest);
        std::int32_t i = 0;
        // A piece cut short stops a few bytes early so its last sequence is whole.
        const std::int32_t stop = rest > kPiece ? len - 4 : len;
        while (i < stop) {
            const std::int32_t start = i;
            if (p[base + i] < 0x80) {
                ++i;
                if (!f(static_cast<std::int32_t>(p[base + start]), base + start, std::size_t{1})) return base + start;
                continue;
            }
            UChar32 c;
            U8_NEXT(p + base, i, len, c);
            if (!f(c, base + static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)))
                return base + static_cast<std::size_t>(start);
        }
        from = base + static_cast<std::size_t>(i);
    }
    return s.size();
}

}  // namespace

std::optional<std::size_t> find_invalid(std::string_view bytes) {
    // Runs of ASCII, the common case in device and file texts, are skipped eight
    // bytes at a time before ICU looks at anything else.
    const std::uint8_t* p = bytes_of(bytes);
    std::size_t i = 0;
    while (i + 8 <= bytes.size()) {
        std::uint64_t w = 0;
        for (int k = 0; k < 8; ++k) w |= std::uint64_t{p[i + k]} << (8 * k);
        if (w & 0x8080808080808080ull) break;
        i += 8;
    }
    while (i < bytes.size() && p[i] < 0x80) ++i;
    if (i == bytes.size()) return std::nullopt;
    std::optional<std::size_t> bad;
    walk(bytes, i, [&](std::int32_t c, std::size_t at, std::size_t) {
        if (c >= 0) return true;
        bad = at;
        return false;
    });
    return bad;
}

std::vector<Scalar> scalars(std::string_view s) {
    std::vector<Scalar> out;
    out.reserve(s.size());
    walk(s, 0, [&](std::int32_t c, std::size_t at, std::size_t len) {
        out.push_back({c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), at, len});
        return true;
    });
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    walk(s, 0, [&](std::int32_t, std::size_t, std::size_t) {
        ++n;
        return true;
    });
    return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    const std::size_t end = n == 0 ? 0 : walk(s, 0, [&](std::int32_t, std::size_t, std::size_t) { return seen++ < n; });
    return s.substr(0, end);
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    walk(bytes, 0, [&](std::int32_t c, std::size_t at, std::size_t len) {
        if (c < 0)
            out += kReplacement;
        else
            out.append(bytes.substr(at, len));
        return true;
    });
    return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_start(std::string_view s) {
    const std::size_t lead = walk(s, 0, [](std::int32_t c, std::size_t, std::size_t) {
        return c >= 0 && u_isUWhiteSpace(c);
    });
    return s.substr(lead);
}

std::string_view trim_end(std::string_view s) {
    // Backwards by whole sequences: a White_Space character is at most three bytes,
    // so the walk only ever steps over short valid sequences.
    const std::uint8_t* p = bytes_of(s);
    std::size_t end = s.size();
    while (end > 0) {
        const std::size_t from = end > 4 ? end - 4 : 0;
        auto i = static_cast<std::int32_t>(end - from);
        UChar32 c;
        U8_PREV(p + from, 0, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = from + static_cast<std::size_t>(i);
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace velmora_base::utf8
