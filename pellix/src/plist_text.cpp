// The old text property-list form: { key = value; }, ( a, b ), <hex data> and
// quoted or bare strings. Read only: every value is a string, array, dictionary or
// data, as in the form itself. usbmuxd replies may come in it.
#include "pellix/plist.hpp"
#include "velmora_base/utf8.hpp"

#include <fmt/format.h>

namespace pellix::plist {

namespace {

// Recursive-descent reader over one text view. A single cursor, pos_, moves forward through
// whitespace, comments and tokens, and the first error is handed straight back up through every
// level. The first character of a value picks dictionary, array or data; anything else is read as
// a string, quoted or bare. Nesting depth and the number of values are checked on entry to each
// value, before any of its text is read.
class TextReader {
public:
    TextReader(std::string_view t, const ReadOptions& o) : t_(t), opts_(o) {}

    // Depth starts at 1 for the outermost value. Whitespace and comments may follow that value,
    // but any other leftover text fails the whole read. Empty input fails with "value expected".
    std::expected<Value, Error> run() {
        if (t_.size() > opts_.limits.max_bytes) return fail(Error::Kind::TooLarge, "input too large");
        auto v = value(1);
        if (!v) return v;
        skip();
        if (pos_ != t_.size()) return fail(Error::Kind::Syntax, "text after the value");
        return v;
    }

private:
    static std::unexpected<Error> fail(Error::Kind k, std::string d) { return std::unexpected(Error{k, std::move(d)}); }

    // The offset is the zero-based byte position of the cursor, so it lies one past the culprit
    // when that character was already consumed, as with a bad data digit.
    std::unexpected<Error> syntax(std::string_view what) {
        return fail(Error::Kind::Syntax, fmt::format("{} at offset {}", what, pos_));
    }

    void skip() {
        while (pos_ < t_.size()) {
            const char c = t_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (t_.substr(pos_, 2) == "//") {
                const auto nl = t_.find('\n', pos_);
                pos_ = nl == std::string_view::npos ? t_.size() : nl + 1;
            } else if (t_.substr(pos_, 2) == "/*") {
                const auto end = t_.find("*/", pos_ + 2);
                pos_ = end == std::string_view::npos ? t_.size() : end + 2;
            } else {
                break;
            }
        }
    }

    // Skips blanks and comments even when the character doesn't match; at the end of input it
    // returns false.
    bool take(char c) {
        skip();
        if (pos_ < t_.size() && t_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // A slash counts as a bare character, yet skip runs before each token: "//" at the start of a
    // token opens a comment, while a//b stays one string.
    static bool bare(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
               c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
    }

    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Three bytes are enough because callers pass at most 0xFFFF and never a surrogate. 0x20AC
    // becomes E2 82 AC.
    static void put_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    std::expected<std::string, Error> string() {
        skip();
        if (pos_ >= t_.size()) return syntax("value expected");
        const char q = t_[pos_];
        std::string out;
        if (q != '"' && q != '\'') {
            while (pos_ < t_.size() && bare(t_[pos_])) out.push_back(t_[pos_++]);
            if (out.empty()) return syntax("value expected");
            // Bare characters are all ASCII, so the UTF-8 check below is needed for quoted strings
            // only.
            return out;
        }
        ++pos_;
        for (;;) {
            if (pos_ >= t_.size()) return syntax("unterminated string");
            char c = t_[pos_++];
            if (c == q) break;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= t_.size()) return syntax("unterminated string");
            c = t_[pos_++];
            switch (c) {
                case 'n': out.push_back('\n'); break;
                case 't': out.push_back('\t'); break;
                case 'r': out.push_back('\r'); break;
                case 'a': out.push_back('\a'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'v': out.push_back('\v'); break;
                case 'U':
                case 'u': {
                    std::uint32_t cp = 0;
                    // Exactly four digits are taken, so \U00e9 gives 0xE9 and a fifth digit is
                    // ordinary text. Running out of input counts as a bad digit.
                    for (int i = 0; i < 4; ++i) {
                        const int d = pos_ < t_.size() ? hex_digit(t_[pos_]) : -1;
                        if (d < 0) return syntax("bad \\U escape");
                        cp = cp * 16 + static_cast<std::uint32_t>(d);
                        ++pos_;
                    }
                    // Halves of a surrogate pair are refused even when both are present, since
                    // each escape is converted alone.
                    if (cp >= 0xD800 && cp <= 0xDFFF) return fail(Error::Kind::InvalidUtf8, "surrogate in \\U escape");
                    put_utf8(out, cp);
                    break;
                }
                default:
                    if (c >= '0' && c <= '7') {
                        std::uint32_t v = static_cast<std::uint32_t>(c - '0');
                        // Up to two more octal digits follow the first. \351 is 3*64 + 5*8 + 1 =
                        // 233, written as the two bytes C3 A9; \777 would be 511 and is refused.
                        for (int i = 0; i < 2 && pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '7'; ++i)
                            v = v * 8 + static_cast<std::uint32_t>(t_[pos_++] - '0');
                        if (v > 0xFF) return syntax("bad octal escape");
                        put_utf8(out, v);
                    } else {
                        // Quotes, backslashes and unknown escapes stand for the character itself.
                        out.push_back(c);
                    }
            }
        }
        if (velmora_base::utf8::find_invalid(out)) return fail(Error::Kind::InvalidUtf8, "string is not UTF-8");
        return out;
    }

    std::expected<Value, Error> value(std::size_t depth) {
        if (depth > opts_.limits.max_depth) return fail(Error::Kind::TooDeep, {});
        // Containers and their members all count, dictionary keys do not: { a = 1; } costs two.
        if (++objects_ > opts_.limits.max_objects) return fail(Error::Kind::TooLarge, "too many objects");
        skip();
        if (pos_ >= t_.size()) return syntax("value expected");
        const char c = t_[pos_];
        if (c == '{') {
            ++pos_;
            Dictionary d;
            // Every entry needs its semicolon, including the last one.
            while (!take('}')) {
                auto k = string();
                if (!k) return std::unexpected(k.error());
                if (!take('=')) return syntax("'=' expected");
                auto v = value(depth + 1);
                if (!v) return v;
                if (!take(';')) return syntax("';' expected");
                // A true result from insert is taken to mean the key was already there; it is an
                // error only under Reject.
                if (d.insert(*k, std::move(*v)) && opts_.duplicate_keys == DuplicateKeys::Reject)
                    return fail(Error::Kind::DuplicateKey, std::move(*k));
            }
            return Value(std::move(d));
        }
        if (c == '(') {
            ++pos_;
            Array a;
            if (take(')')) return Value(std::move(a));
            for (;;) {
                auto v = value(depth + 1);
                if (!v) return v;
                a.push_back(std::move(*v));
                if (take(')')) break;
                if (!take(',')) return syntax("',' or ')' expected");
                // A comma may precede the closing bracket: ( a, ) has one member, but ( , ) fails
                // because a value must come first.
                if (take(')')) break;
            }
            return Value(std::move(a));
        }
        if (c == '<') {
            ++pos_;
            Data d;
            // Holds the first digit of a pair, or -1 between pairs. Blanks and comments may split
            // a pair: <4 1> gives 4*16 + 1 = 0x41.
            int high = -1;
            for (;;) {
                skip();
                if (pos_ >= t_.size()) return syntax("unterminated data");
                const char h = t_[pos_++];
                if (h == '>') break;
                const int v = hex_digit(h);
                if (v < 0) return syntax("bad data digit");
                if (high < 0) {
                    high = v;
                } else {
                    d.push_back(static_cast<std::uint8_t>(high * 16 + v));
                    high = -1;
                }
            }
            if (high >= 0) return syntax("odd number of data digits");
            return Value(std::move(d));
        }
        auto s = string();
        if (!s) return std::unexpected(s.error());
        return Value(std::move(*s));
    }

    std::string_view t_;
    // Held by reference, as the text is by view, so both must outlive the reader.
    const ReadOptions& opts_;
    std::size_t pos_ = 0;
    std::size_t objects_ = 0;
};

}  // namespace

std::expected<Value, Error> from_text(std::string_view text, const ReadOptions& options) {
    return TextReader(text, options).run();
}

}  // namespace pellix::plist
