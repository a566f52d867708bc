/*
 * Small text helpers that trim, split and join, escape text for literals, percent-encoding and
 * JSON, and word durations. trim, split_whitespace and lines return views into the caller's bytes,
 * so that text must outlive the result; the other functions build a new string or append to one.
 * Whitespace and letter case are judged by ASCII bytes alone. Invalid UTF-8 is handled by
 * utf8::lossy, which append_json_string reaches through lossy_utf8 once it meets a non-ASCII byte.
 */
#include "velmora_base/text.hpp"

#include "velmora_base/utf8.hpp"

#include <cstdint>

namespace velmora_base {

std::string lossy_utf8(std::string_view bytes) { return utf8::lossy(bytes); }

namespace {
// The range '\t' to '\r' takes in tab, newline, vertical tab, form feed and carriage return.
// Callers cast to unsigned char first, and bytes from 0x80 up do not match, so multi-byte
// characters are never cut.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(static_cast<unsigned char>(s[i]))) ++i;
        std::size_t start = i;
        while (i < s.size() && !is_space(static_cast<unsigned char>(s[i]))) ++i;
        // Trailing whitespace leaves start equal to i at the end of the text; the test keeps that
        // from adding an empty word.
        if (i > start) words.push_back(s.substr(start, i - start));
    }
    return words;
}

// A final newline ends the last line and does not open another: "a\n" gives one line, "\n" gives
// one empty line, and empty text gives none.
std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        auto nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        // The '\r' goes only when a '\n' followed it, so "a\r\nb\r" gives "a" and "b\r".
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace velmora_base

namespace velmora_base {

std::string quoted_literal(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto hex_escape = [](std::string& out, unsigned cp) {
        out += "\\u{";
        std::string digits;
        do {
            digits.insert(digits.begin(), kHex[cp & 0xF]);
            cp >>= 4;
        } while (cp);
        out += digits;
        out += '}';
    };
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            hex_escape(out, c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls, are two bytes C2 80..C2 9F.
            hex_escape(out, static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string percent_encode(std::string_view s, std::string_view keep) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        // keep can spare only ASCII characters. Bytes from 0x80 up are encoded one by one even if
        // listed there, so C3 A9 becomes %C3%A9.
        if (unreserved || (c < 0x80 && keep.find(ch) != std::string_view::npos)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string duration_text(std::chrono::nanoseconds d) {
    // Negative durations are shown as zero, which falls past the units to "0ns".
    auto n = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    struct Unit {
        std::uint64_t size;
        std::size_t digits;
        const char* name;
    };
    static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
    for (const auto& u : units) {
        // Units run from largest to smallest, so the first that fits leaves a whole part of at
        // least 1.
        if (n < u.size) continue;
        std::string s = std::to_string(n / u.size);
        std::string frac = std::to_string(n % u.size);
        // The remainder loses its leading zeros in to_string and must be padded back before
        // trailing zeros are dropped: 1050 ns has remainder 50, padded to "050", cut to "05",
        // giving "1.05µs".
        frac.insert(0, u.digits - frac.size(), '0');
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        if (!frac.empty()) s += "." + frac;
        return s + u.name;
    }
    return std::to_string(n) + "ns";
}

std::string limit_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    // Whole seconds, zero included, are shown in seconds: 2000 gives "2 s" and 1500 gives "1500
    // ms".
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

namespace {
constexpr char kHexLower[] = "0123456789abcdef";
}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    // ASCII texts (the common case) pass through without a copy.
    std::string fixed;
    std::string_view v = s;
    for (unsigned char c : s) {
        if (c >= 0x80) {
            // One conversion covers the whole text, so the scan can stop here. fixed is declared
            // outside the loop because v views it until the end.
            fixed = lossy_utf8(s);
            v = fixed;
            break;
        }
    }
    out.push_back('"');
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kHexLower[c >> 4]);
                out.push_back(kHexLower[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

}  // namespace velmora_base
