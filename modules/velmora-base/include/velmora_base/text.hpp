#pragma once
// Small text helpers shared by every module. Byte strings are std::string.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_base {

/// Decodes bytes as UTF-8; every invalid sequence becomes U+FFFD (maximal subparts
/// replaced one at a time, as the Unicode standard recommends). `utf8::lossy`.
std::string lossy_utf8(std::string_view bytes);

/// Strips ASCII white space (space, tab, line feed, vertical tab, form feed and
/// carriage return) from both ends; `utf8::trim` strips all of Unicode's.
std::string_view trim(std::string_view s);

/// ASCII letters lower-cased, everything else unchanged.
std::string ascii_lower(std::string_view s);

/// Splits at runs of white space; no empty words.
std::vector<std::string_view> split_whitespace(std::string_view s);

/// Splits at line feeds, dropping a carriage return before each line feed. A final
/// line feed does not make an empty last line.
std::vector<std::string_view> lines(std::string_view s);

/// `s` as a double-quoted literal for messages: `"` and `\` get a backslash, tab, line
/// feed and carriage return become \t, \n and \r, other control characters (C0, DEL
/// and C1) become \u{hex}. Everything else, invalid UTF-8 bytes included, is kept.
std::string quoted_literal(std::string_view s);

/// `s` percent-encoded for a URL: the unreserved characters of RFC 3986 (ASCII
/// letters, digits, "-", ".", "_", "~") and those in `keep` stay, every other byte
/// becomes "%" and two upper-case hex digits.
std::string percent_encode(std::string_view s, std::string_view keep = {});

/// Appends `s` as a JSON string: quotes, `"` and `\` escaped, control characters
/// below U+0020 as \n, \r, \t, \b, \f or \u00xx (lower-case hex), everything else
/// as UTF-8 (invalid sequences replaced by U+FFFD). The same bytes as Python's
/// `json.dumps(s, ensure_ascii=False)`.
void append_json_string(std::string& out, std::string_view s);

/// Joins with `sep` between the items.
std::string join(const std::vector<std::string>& items, std::string_view sep);

/// A duration as messages and log lines write it: the value in the largest of s, ms,
/// µs and ns in which it is at least 1, with the fractional digits it needs and no
/// trailing zeros ("10s", "1.5s", "850ms", "2.803417ms"); zero and negative
/// durations are "0ns".
std::string duration_text(std::chrono::nanoseconds d);
/// A time limit as messages name it: "120 s" when it is whole seconds, "300 ms"
/// otherwise.
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace velmora_base
