// The XML property-list form. Reading goes through pugixml with document-type
// processing limited to recognising the one plist document type: no DTD is ever
// loaded and no entity other than XML's five and character references is expanded.
#include "pellix/plist.hpp"
#include "velmora_base/utf8.hpp"
#include "plist_error.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace pellix::plist {

namespace {

// ---------------------------------------------------------------------------------
// base64 through OpenSSL's block coder

void base64_append(std::string& out, const Data& data) {
    // EVP_EncodeBlock takes an int length: feed it whole 3-byte groups in slices.
    constexpr std::size_t kSlice = 3u << 20;
    // Appends to whatever out already holds, so the writer can call it halfway through a line.
    // Base64 takes four characters for each started group of three bytes: 4 bytes make (4 + 2) / 3
    // = 2 groups and 8 characters, and empty data adds nothing.
    const std::size_t start = out.size();
    out.resize(start + 4 * ((data.size() + 2) / 3));
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
    for (std::size_t off = 0; off < data.size(); off += kSlice) {
        const std::size_t n = std::min(kSlice, data.size() - off);
        // EVP_EncodeBlock also writes a terminating NUL that its return value leaves out. The next
        // slice overwrites that NUL, and after the last slice it lands on the string's own
        // terminator. Because kSlice is a multiple of three, padding can appear only at the end of
        // the last slice.
        dst += EVP_EncodeBlock(dst, data.data() + off, static_cast<int>(n));
    }
}

// Decodes the text of a data element, ignoring XML white space and accepting missing padding: "QQ"
// and "QQ==" both give the single byte 0x41. Empty text gives empty data; nullopt means the text
// is not base64.
std::optional<Data> base64_decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        clean.push_back(c);
    }
    std::size_t pad = 0;
    while (!clean.empty() && clean.back() == '=') {
        clean.pop_back();
        ++pad;
    }
    // A quad carries three bytes and a remainder of two or three characters carries one or two.
    // One leftover character has just six bits, less than a byte, so no input could have produced
    // it.
    if (pad > 2 || clean.size() % 4 == 1) return std::nullopt;
    // OpenSSL wants whole quads; put the padding back in canonical form.
    const std::size_t payload = clean.size();
    while (clean.size() % 4 != 0) clean.push_back('=');
    Data out;
    const std::size_t whole = clean.size();
    out.resize(whole / 4 * 3);
    constexpr std::size_t kSlice = 4u << 20;
    std::size_t written = 0;
    // The slice size is a multiple of four, so no quad is split between two calls and the restored
    // padding falls in the last slice.
    for (std::size_t off = 0; off < whole; off += kSlice) {
        const std::size_t n = std::min(kSlice, whole - off);
        int got = EVP_DecodeBlock(out.data() + written, reinterpret_cast<const unsigned char*>(clean.data() + off),
                                  static_cast<int>(n));
        if (got < 0) return std::nullopt;
        written += static_cast<std::size_t>(got);
    }
    // EVP_DecodeBlock counts padding as zero bytes; drop them.
    const std::size_t tail = payload % 4;
    // The number of payload characters past the last full quad tells how many bytes are filler.
    // "QUI" is padded to "QUI=", decodes to three bytes, and has a tail of 3, so one byte is
    // dropped and "AB" remains.
    const std::size_t drop = tail == 2 ? 2 : tail == 3 ? 1 : 0;
    out.resize(written - drop);
    return out;
}

// ---------------------------------------------------------------------------------
// Writer

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Builds the text by walking the value tree: value() picks a write() overload, and the container
// overloads call value() again one level deeper. Each overload writes whole lines, from indent to
// line feed. The first error stops the walk and leaves out cut off in the middle, so its content
// is usable only after success. Depth serves just for the tabs and is not limited here.
class XmlWriter {
public:
    std::expected<void, Error> value(const Value& v, int depth) {
        return std::visit([&](const auto& x) { return write(x, depth); }, v.storage());
    }
    // Public because to_xml puts the header before the value and the closing tag after it in this
    // same buffer.
    std::string out;

private:
    void indent(int depth) { out.append(static_cast<std::size_t>(depth), '\t'); }

    std::expected<void, Error> escaped(std::string_view s) {
        // The whole string is checked before anything is copied. After that the loop can work byte
        // by byte, since the bytes of a multi-byte UTF-8 sequence are all 0x80 or above and match
        // none of the cases.
        if (auto bad = velmora_base::utf8::find_invalid(s)) return std::unexpected(make_error(Error::Kind::InvalidUtf8, "string"));
        // Start of the stretch not yet copied. For "a<b" the loop reaches i = 1, appends "a" and
        // "&lt;" and sets run to 2; the append after the loop adds "b". A string with nothing to
        // escape is copied in one piece there.
        std::size_t run = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            const char* rep = nullptr;
            switch (c) {
                case '&': rep = "&amp;"; break;
                case '<': rep = "&lt;"; break;
                case '>': rep = "&gt;"; break;
                // A raw carriage return would come back as a line feed.
                case '\r': rep = "&#13;"; break;
                default:
                    // XML 1.0 has no way to write these characters, not even as a character
                    // reference, so the string is refused instead of altered. Tab and line feed
                    // pass through raw.
                    if (c < 0x20 && c != '\t' && c != '\n')
                        return std::unexpected(
                            make_error(Error::Kind::Unsupported, "control character in a string"));
            }
            if (rep) {
                out.append(s.substr(run, i - run));
                out.append(rep);
                run = i + 1;
            }
        }
        out.append(s.substr(run));
        return {};
    }

    std::expected<void, Error> write(const Array& a, int depth) {
        indent(depth);
        if (a.empty()) {
            out += "<array/>\n";
            return {};
        }
        out += "<array>\n";
        for (const auto& e : a)
            if (auto r = value(e, depth + 1); !r) return r;
        indent(depth);
        out += "</array>\n";
        return {};
    }

    std::expected<void, Error> write(const Dictionary& d, int depth) {
        indent(depth);
        if (d.empty()) {
            out += "<dict/>\n";
            return {};
        }
        out += "<dict>\n";
        // A key and its value stand on separate lines at the same depth, in the order in which the
        // dictionary iterates. The reader relies on this strict alternation.
        for (const auto& [k, v] : d) {
            indent(depth + 1);
            out += "<key>";
            // Keys obey the same rules as string values, so one key with invalid UTF-8 or a
            // control character fails the whole document.
            if (auto r = escaped(k); !r) return r;
            out += "</key>\n";
            if (auto r = value(v, depth + 1); !r) return r;
        }
        indent(depth);
        out += "</dict>\n";
        return {};
    }

    std::expected<void, Error> write(bool b, int depth) {
        indent(depth);
        out += b ? "<true/>\n" : "<false/>\n";
        return {};
    }

    std::expected<void, Error> write(const Data& d, int depth) {
        indent(depth);
        out += "<data>";
        // Goes out as one unbroken line without escaping, since the base64 alphabet contains none
        // of XML's special characters.
        base64_append(out, d);
        out += "</data>\n";
        return {};
    }

    std::expected<void, Error> write(const Date& d, int depth) {
        // Converted before anything is appended, because a date may have no XML form.
        auto text = d.to_xml_string();
        if (!text) return std::unexpected(make_error(Error::Kind::Unsupported, "date outside the years 1 to 9999"));
        indent(depth);
        out += "<date>";
        out += *text;
        out += "</date>\n";
        return {};
    }

    std::expected<void, Error> write(double r, int depth) {
        indent(depth);
        out += "<real>";
        // Non-finite values get fixed spellings that XmlReader::real() accepts; the sign of a NaN
        // is not kept. For finite values fmt's "{}" gives the shortest decimal that reads back as
        // the same double, so 0.1 is written as 0.1.
        if (std::isnan(r))
            out += "nan";
        else if (std::isinf(r))
            out += r > 0 ? "inf" : "-inf";
        else
            fmt::format_to(std::back_inserter(out), "{}", r);
        out += "</real>\n";
        return {};
    }

    std::expected<void, Error> write(const Integer& i, int depth) {
        indent(depth);
        out += "<integer>";
        out += i.to_string();
        out += "</integer>\n";
        return {};
    }

    std::expected<void, Error> write(const std::string& s, int depth) {
        indent(depth);
        out += "<string>";
        if (auto r = escaped(s); !r) return r;
        out += "</string>\n";
        return {};
    }

    // XML property lists have no element for a UID, so it is written as a dictionary with the one
    // key CF$UID. XmlReader::dict() has no special case for that key and returns an ordinary
    // dictionary.
    std::expected<void, Error> write(const Uid& u, int depth) {
        indent(depth);
        out += "<dict>\n";
        indent(depth + 1);
        out += "<key>CF$UID</key>\n";
        indent(depth + 1);
        fmt::format_to(std::back_inserter(out), "<integer>{}</integer>\n", u.value);
        indent(depth);
        out += "</dict>\n";
        return {};
    }
};

// ---------------------------------------------------------------------------------
// Reader

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strips only XML's four white space characters. The result is a view into the caller's text,
// which must stay alive as long as the view is used.
std::string_view trim_xml(std::string_view s) {
    while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
    return s;
}

bool all_space(std::string_view s) { return trim_xml(s).empty(); }

// The one document type we accept: "plist", optionally with Apple's public
// identifier and one of the system identifiers its writers use. Anything else (an
// internal subset with entity declarations, another DTD) is refused outright.
bool doctype_allowed(std::string_view v) {
    v = trim_xml(v);
    if (v.find('[') != std::string_view::npos) return false;
    if (v == "plist") return true;
    static constexpr std::string_view kAllowed[] = {
        R"(plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd")",
        R"(plist PUBLIC "-//Apple Computer//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd")",
        R"(plist PUBLIC "-//Apple Computer//DTD PLIST 1.0//EN" "file://localhost/System/Library/DTDs/PropertyList.dtd")",
        R"(plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "file://localhost/System/Library/DTDs/PropertyList.dtd")",
    };
    // Collapse runs of white space so line breaks inside the declaration do not matter.
    std::string norm;
    // Remembers that white space was seen but writes it only before the next other character, as
    // one blank. "plist\n   PUBLIC" becomes "plist PUBLIC", which is how the allowed forms are
    // spelled. Runs inside the quoted identifiers are collapsed too.
    bool space = false;
    for (char c : v) {
        if (is_xml_space(c)) {
            space = true;
            continue;
        }
        if (space && !norm.empty()) norm.push_back(' ');
        space = false;
        norm.push_back(c);
    }
    // The comparison is exact, including case and quote style.
    for (auto a : kAllowed)
        if (norm == a) return true;
    return false;
}

// Turns a parsed pugixml tree into a Value and enforces the caller's limits on the way. value()
// dispatches on the element name, and array() and dict() come back to it through elements(). Both
// counters run over the whole document, so a reader serves one document. The options are held by
// reference and must outlive the reader.
class XmlReader {
public:
    explicit XmlReader(const ReadOptions& o) : opts_(o) {}

    std::expected<Value, Error> value(const pugi::xml_node& n, std::size_t depth) {
        // Checked on entry, before any recursion, so the limit also bounds the stack used here.
        // The outermost value has depth 1: with max_depth 2 an array of strings passes, but an
        // array inside an array fails as soon as the inner one has an element.
        if (depth > opts_.limits.max_depth) return std::unexpected(make_error(Error::Kind::TooDeep));
        // Containers and scalars both count. Dictionary keys do not, since dict() reads them
        // directly through text(), though their bytes are charged.
        if (++objects_ > opts_.limits.max_objects)
            return std::unexpected(make_error(Error::Kind::TooLarge, "too many objects"));
        const std::string_view name = n.name();
        if (name == "dict") return dict(n, depth);
        if (name == "array") return array(n, depth);
        if (name == "string") {
            // Kept exactly as written, without trimming: a string holding a single space comes
            // back as that space.
            auto t = text(n);
            if (!t) return std::unexpected(t.error());
            return Value(std::move(*t));
        }
        if (name == "integer") return integer(n);
        if (name == "real") return real(n);
        if (name == "true" || name == "false") {
            // The element name alone decides the value. White space inside is tolerated, any other
            // text is an error, and text() refuses child elements.
            auto t = text(n);
            if (!t) return std::unexpected(t.error());
            if (!all_space(*t)) return std::unexpected(make_error(Error::Kind::Syntax, "text inside <" + std::string(name) + ">"));
            return Value(name == "true");
        }
        if (name == "data") {
            auto t = text(n, false);
            if (!t) return std::unexpected(t.error());
            auto d = base64_decode(*t);
            if (!d) return std::unexpected(make_error(Error::Kind::Syntax, "invalid base64 in <data>"));
            if (!charge(d->size())) return std::unexpected(make_error(Error::Kind::TooLarge, "values too large"));
            return Value(std::move(*d));
        }
        if (name == "date") {
            auto t = text(n);
            if (!t) return std::unexpected(t.error());
            auto d = Date::from_xml_string(trim_xml(*t));
            if (!d) return std::unexpected(make_error(Error::Kind::Syntax, "invalid date"));
            return Value(*d);
        }
        return std::unexpected(make_error(Error::Kind::Syntax, fmt::format("unknown element <{}>", name)));
    }

private:
    bool charge(std::size_t n) {
        // A running total for the whole document, not a limit per value. Reaching the limit
        // exactly is still accepted; callers stop reading on false.
        value_bytes_ += n;
        return value_bytes_ <= opts_.limits.max_value_bytes;
    }

    // The character content of a leaf element; an element inside it is an error.
    // Base64 text needs no UTF-8 check (anything outside its alphabet fails the
    // decode) and is not charged: the decoded bytes are.
    std::expected<std::string, Error> text(const pugi::xml_node& n, bool checked = true) {
        std::string out;
        for (auto c = n.first_child(); c; c = c.next_sibling()) {
            switch (c.type()) {
                case pugi::node_pcdata:
                // CDATA sections split the content into several sibling nodes, so the pieces are
                // joined in document order: a<![CDATA[<b>]]>c gives "a<b>c".
                case pugi::node_cdata: out += c.value(); break;
                case pugi::node_comment:
                case pugi::node_pi: break;
                default:
                    return std::unexpected(
                        make_error(Error::Kind::Syntax, fmt::format("element inside <{}>", n.name())));
            }
        }
        if (!checked) return out;
        if (velmora_base::utf8::find_invalid(out)) return std::unexpected(make_error(Error::Kind::InvalidUtf8, "text is not UTF-8"));
        if (!charge(out.size())) return std::unexpected(make_error(Error::Kind::TooLarge, "values too large"));
        return out;
    }

    // Element children of a container; stray text is an error.
    template <class F>
    std::expected<void, Error> elements(const pugi::xml_node& n, F&& f) {
        // Visits the children in document order and stops at the first error from the callback.
        // The line breaks and tabs between elements arrive as text nodes of their own, which is
        // why white space has to be let through.
        for (auto c = n.first_child(); c; c = c.next_sibling()) {
            switch (c.type()) {
                case pugi::node_element:
                    if (auto r = f(c); !r) return r;
                    break;
                case pugi::node_pcdata:
                case pugi::node_cdata:
                    if (!all_space(c.value()))
                        return std::unexpected(
                            make_error(Error::Kind::Syntax, fmt::format("text inside <{}>", n.name())));
                    break;
                default: break;
            }
        }
        return {};
    }

    std::expected<Value, Error> array(const pugi::xml_node& n, std::size_t depth) {
        Array out;
        auto r = elements(n, [&](const pugi::xml_node& c) -> std::expected<void, Error> {
            auto v = value(c, depth + 1);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
            return {};
        });
        if (!r) return std::unexpected(r.error());
        return Value(std::move(out));
    }

    std::expected<Value, Error> dict(const pugi::xml_node& n, std::size_t depth) {
        Dictionary out;
        // Holds the key that is waiting for its value, so it also tells what the next element must
        // be. A second key element in the value's place goes to value(), which has no such name
        // and reports an unknown element.
        std::optional<std::string> key;
        auto r = elements(n, [&](const pugi::xml_node& c) -> std::expected<void, Error> {
            if (!key) {
                if (std::string_view(c.name()) != "key")
                    return std::unexpected(make_error(Error::Kind::Syntax, "dictionary value without a key"));
                auto t = text(c);
                if (!t) return std::unexpected(t.error());
                key = std::move(*t);
                return {};
            }
            auto v = value(c, depth + 1);
            if (!v) return std::unexpected(v.error());
            std::string k = std::move(*key);
            // Moving out of the optional leaves it engaged. Without the reset, the next key
            // element would be taken for a value.
            key.reset();
            // A true result from insert is taken to mean that the key was already there; it is an
            // error only under DuplicateKeys::Reject. k is passed without a move because the error
            // message needs it afterwards.
            if (out.insert(k, std::move(*v)) && opts_.duplicate_keys == DuplicateKeys::Reject)
                return std::unexpected(make_error(Error::Kind::DuplicateKey, k));
            return {};
        });
        if (!r) return std::unexpected(r.error());
        // The walk ended between a key and its value, which the callback cannot notice by itself.
        if (key) return std::unexpected(make_error(Error::Kind::Syntax, "key without a value"));
        return Value(std::move(out));
    }

    // Accepts decimal or 0x digits with an optional sign, from -2^63 up to 2^64 - 1. Sign and
    // magnitude are handled apart: "-0x10" loses its sign, then its prefix, parses as 16 in base
    // 16 and becomes -16.
    std::expected<Value, Error> integer(const pugi::xml_node& n) {
        auto t = text(n);
        if (!t) return std::unexpected(t.error());
        std::string_view s = trim_xml(*t);
        bool negative = false;
        if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
            negative = s.front() == '-';
            s.remove_prefix(1);
        }
        int base = 10;
        // The length test leaves a bare "0x" to the decimal path, where parsing stops at the x and
        // the end check refuses it.
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        }
        std::uint64_t mag = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
        // The end pointer test rejects trailing characters such as "12a", and ec covers values
        // that need more than 64 bits. A second sign, as in "+-5", fails too, because from_chars
        // takes no minus for an unsigned type.
        if (s.empty() || ec != std::errc{} || p != s.data() + s.size())
            return std::unexpected(make_error(Error::Kind::Syntax, "invalid integer"));
        // Built from the unsigned magnitude, so values from 2^63 upwards are kept.
        if (!negative) return Value(Integer(mag));
        // The magnitude of the smallest int64_t, one more than that of the largest.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (mag > kMinMagnitude) return std::unexpected(make_error(Error::Kind::Syntax, "integer out of range"));
        if (mag == 0) return Value(Integer(std::int64_t{0}));
        // Negates in unsigned arithmetic, since negating 2^63 as a signed number would overflow.
        // For 5, ~5 + 1 is 2^64 - 5, which converts to -5; 2^63 maps to itself and converts to the
        // minimum.
        return Value(Integer(static_cast<std::int64_t>(~mag + 1)));
    }

    std::expected<Value, Error> real(const pugi::xml_node& n) {
        auto t = text(n);
        if (!t) return std::unexpected(t.error());
        std::string_view s = trim_xml(*t);
        bool negative = false;
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
            negative = s.front() == '-';
            s.remove_prefix(1);
        }
        // from_chars takes "inf", "infinity" and "nan" in any case, but no sign.
        double d = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
        // from_chars does accept a leading minus, so without the second sign test "--1" would be
        // read as 1. The end pointer test also refuses hexadecimal input such as "0x10", where
        // parsing stops at the x.
        if (s.empty() || s.front() == '+' || s.front() == '-' || p != s.data() + s.size() ||
            (ec != std::errc{} && ec != std::errc::result_out_of_range))
            return std::unexpected(make_error(Error::Kind::Syntax, "invalid real"));
        if (ec == std::errc::result_out_of_range) {
            // Out of range: from_chars leaves d alone; follow strtod (infinity or 0).
            d = std::strtod(std::string(s).c_str(), nullptr);
        }
        // The sign is applied to the finished double, so "-0" keeps its negative zero and "-inf"
        // works.
        return Value(negative ? -d : d);
    }

    const ReadOptions& opts_;
    std::size_t objects_ = 0;
    std::size_t value_bytes_ = 0;
};

}  // namespace

std::expected<std::string, Error> to_xml(const Value& value) {
    XmlWriter w;
    w.out.reserve(256);
    w.out += kHeader;
    // Depth 0 puts the top value at the left margin, level with the plist tags. On failure the
    // partly written text is dropped with the writer.
    if (auto r = w.value(value, 0); !r) return std::unexpected(r.error());
    w.out += "</plist>\n";
    // out is a member of w, so returning it without the move would copy the whole document.
    return std::move(w.out);
}

// Works in three stages: size check and parse, inspection of the top-level nodes, then conversion
// of the one value. The tree is complete before the reader starts, so max_bytes is the limit that
// bounds the parse itself, while the depth, object and value limits apply during conversion.
std::expected<Value, Error> from_xml(std::string_view text, const ReadOptions& options) {
    if (text.size() > options.limits.max_bytes)
        return std::unexpected(make_error(Error::Kind::TooLarge, "input too large"));
    if (all_space(text)) return std::unexpected(make_error(Error::Kind::Syntax, "empty document"));
    pugi::xml_document doc;
    // parse_ws_pcdata keeps strings made only of white space, which pugixml would otherwise drop.
    // parse_doctype turns the document type into a node so that it can be checked below instead of
    // being skipped unseen. parse_eol folds CR LF and lone CR into LF, the reason why the writer
    // escapes carriage returns.
    constexpr unsigned kFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata |
                                pugi::parse_doctype | pugi::parse_declaration;
    // load_buffer parses a copy, so the caller's text is not modified. With encoding_auto the
    // encoding is guessed from the first bytes and the content converted, so UTF-16 input works
    // too.
    const pugi::xml_parse_result res = doc.load_buffer(text.data(), text.size(), kFlags, pugi::encoding_auto);
    if (!res)
        return std::unexpected(
            make_error(Error::Kind::Syntax, fmt::format("{} at offset {}", res.description(), res.offset)));

    pugi::xml_node root;
    // All top-level nodes are looked at before any value is read, so a refused document type or a
    // second root element ends the call before conversion begins.
    for (auto c = doc.first_child(); c; c = c.next_sibling()) {
        switch (c.type()) {
            case pugi::node_doctype:
                if (!doctype_allowed(c.value())) return std::unexpected(make_error(Error::Kind::Doctype));
                break;
            case pugi::node_element:
                if (root) return std::unexpected(make_error(Error::Kind::Syntax, "more than one root element"));
                root = c;
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata:
                if (!all_space(c.value()))
                    return std::unexpected(make_error(Error::Kind::Syntax, "text outside the root element"));
                break;
            default: break;
        }
    }
    if (!root) return std::unexpected(make_error(Error::Kind::Syntax, "no root element"));

    XmlReader reader(options);
    // A document without the plist wrapper is accepted: its root element is then taken as the
    // value itself.
    if (std::string_view(root.name()) != "plist") return reader.value(root, 1);
    pugi::xml_node only;
    // The wrapper must hold exactly one element. Node kinds not tested here are passed over.
    for (auto c = root.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) {
            if (only) return std::unexpected(make_error(Error::Kind::Syntax, "more than one value in <plist>"));
            only = c;
        } else if ((c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) && !all_space(c.value())) {
            return std::unexpected(make_error(Error::Kind::Syntax, "text inside <plist>"));
        }
    }
    if (!only) return std::unexpected(make_error(Error::Kind::Syntax, "empty <plist>"));
    return reader.value(only, 1);
}

}  // namespace pellix::plist
