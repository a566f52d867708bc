/*
 * Parses JSON text into a document that keeps repeated keys, writes documents back as text, and
 * reads values into C++ types. Parsing runs through a SAX handler that appends members without
 * looking up their keys, which is what lets read_struct and read_tag report a duplicate later.
 * Readers return either success or an error string built by the message helpers, and the first
 * failure ends the read. The scalar readers assign their output after the checks have passed, so a
 * failed read leaves it unchanged.
 */
#include "velmora_core/json.hpp"

#include "velmora_base/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace velmora_core::json {

namespace {

using Members = Json::object_t::Container;

// The replace handler turns invalid UTF-8 into the replacement character, where the default
// handler would throw. Non-ASCII text is written as is, because ensure_ascii is false.
std::string dump_string(const Json& s) { return s.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Recurses through containers. The level counts the enclosing ones and sets the indentation, and a
// negative indent selects the compact form. With indent 2, a member of the outermost object starts
// on its own line after two spaces, and the closing brace returns to column zero.
void write_value(std::string& out, const Json& v, int indent, int level) {
    auto newline = [&](int lvl) {
        if (indent < 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(indent * lvl), ' ');
    };
    switch (v.type()) {
        case Json::value_t::object: {
            const auto& members = v.get_ref<const Json::object_t&>();
            if (members.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, value] : members) {
                if (!first) out += ',';
                first = false;
                newline(level + 1);
                // Wrapping the key in a Json gives it the same escaping and UTF-8 replacement as a
                // string value.
                out += dump_string(Json(key));
                out += indent < 0 ? ":" : ": ";
                write_value(out, value, indent, level + 1);
            }
            newline(level);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                newline(level + 1);
                write_value(out, item, indent, level + 1);
            }
            newline(level);
            out += ']';
            return;
        }
        // Floats bypass the library's dump so that format_float decides their layout.
        case Json::value_t::number_float:
            out += format_float(v.get<double>());
            return;
        case Json::value_t::string:
            out += dump_string(v);
            return;
        default:
            out += v.dump();
            return;
    }
}

// Builds a document whose objects keep duplicate keys, in order.
class DuplicateKeepingSax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return add(Json(nullptr)) != nullptr; }
    bool boolean(bool b) { return add(Json(b)) != nullptr; }
    bool number_integer(number_integer_t n) { return add(Json(n)) != nullptr; }
    bool number_unsigned(number_unsigned_t n) { return add(Json(n)) != nullptr; }
    bool number_float(number_float_t x, const string_t&) { return add(Json(x)) != nullptr; }
    bool string(string_t& s) { return add(Json(std::move(s))) != nullptr; }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) {
        // Checked before add, so a refused container never enters the tree. Returning false from a
        // handler stops the parse.
        if (too_deep()) return false;
        stack_.push_back(add(Json::object()));
        return true;
    }
    // The key arrives before its value and waits in key_ until the following add moves it into a
    // member. A nested object can reuse key_, because start_object has by then attached that
    // object under its own key.
    bool key(string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (too_deep()) return false;
        stack_.push_back(add(Json::array()));
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto p = what.find("] "); !what.empty() && what.front() == '[' && p != std::string_view::npos)
            what.remove_prefix(p + 2);
        error_ = std::string(what);
        return false;
    }

    Json root;
    std::string error_;

private:
    bool too_deep() {
        if (stack_.size() < kMaxDepth) return false;
        error_ = "nested too deeply";
        return true;
    }

    // Attaches the value to the innermost open container, or makes it the root when none is open,
    // and returns the address of the stored value so that start_object and start_array can push it
    // as the new innermost container.
    Json* add(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json* top = stack_.back();
        if (top->is_array()) {
            auto& items = top->get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        // Casting to the underlying container gives a plain append with no key lookup, so a
        // repeated key becomes a second member.
        auto& members = static_cast<Members&>(top->get_ref<Json::object_t&>());
        members.emplace_back(std::move(key_), std::move(v));
        return &members.back().second;
    }

    // Open containers, innermost last. The pointers refer to elements inside their parents'
    // storage and stay valid because a parent receives nothing more until its open child is
    // popped; appending to it earlier could reallocate that storage and leave the child's pointer
    // dangling.
    std::vector<Json*> stack_;
    std::string key_;
};

template <class T>
Read<> read_unsigned(const Json& v, T& out, std::string_view name) {
    // Documents from `parse` hold non-negative integers as unsigned; values built in
    // code may hold them as signed.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        auto n = v.get<std::uint64_t>();
        // Compared in 64 bits before narrowing: 300 read as u8 exceeds 255 and gives "invalid
        // value: integer `300`, expected u8".
        if (n > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(v, name));
        out = static_cast<T>(n);
        return {};
    }
    // Negative integers end here, with the right kind but the wrong range. A float such as 1.0
    // goes on to the invalid type error, even though its value is whole.
    if (v.is_number_integer()) return std::unexpected(invalid_value(v, name));
    return std::unexpected(invalid_type(v, name));
}

template <class T>
Read<> read_signed(const Json& v, T& out, std::string_view name) {
    // Has to precede the is_number_integer test, which also holds for unsigned values. Read as
    // int64_t, a number above the signed 64-bit maximum would turn negative and could pass the
    // range check.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::unexpected(invalid_value(v, name));
        out = static_cast<T>(n);
        return {};
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
            return std::unexpected(invalid_value(v, name));
        out = static_cast<T>(n);
        return {};
    }
    return std::unexpected(invalid_type(v, name));
}

}  // namespace

std::string format_float(double v) {
    if (!std::isfinite(v)) return "null";
    // Shortest digits from to_chars, laid out the way JSON writers commonly do: plain
    // decimals for magnitudes from 1e-5 up to 1e16, an exponent outside that range.
    char buf[64];
    // Scientific form puts one digit before the point and always has an exponent, so 1500 arrives
    // as 1.5e+03 and splits into the digits 15 and the exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // std::from_chars does not accept a leading plus sign; left in place, it would make the
    // conversion fail and exp10 stay zero.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    const int len = static_cast<int>(digits.size());
    const int k = exp10 - (len - 1);  // exponent of the last digit
    const int kk = len + k;           // position of the decimal point
    // Whole numbers: 1500 has k = 2 and kk = 4, giving 15, two zeros and ".0". The suffix makes
    // the text parse as a float again. Zero also lands here, as 0.0.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 12.5 has the digits 125 and kk = 2.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.00012 has the digits 12 and kk = -3, so three zeros follow the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // 1e16 has kk = 17 and 1e-6 has kk = -5, so both come here. The exponent is written
        // without a plus sign or padding.
        out += digits.substr(0, 1);
        if (len > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

std::string write_compact(const Json& v) {
    std::string out;
    write_value(out, v, -1, 0);
    return out;
}

std::string write_pretty(const Json& v) {
    std::string out;
    write_value(out, v, 2, 0);
    return out;
}

// Appends without looking for an existing key, so duplicates survive. A value that is not an
// object, null included, is first replaced by an empty object and its old content is lost.
void push_member(Json& obj, std::string key, Json value) {
    if (!obj.is_object()) obj = Json::object();
    static_cast<Members&>(obj.get_ref<Json::object_t&>()).emplace_back(std::move(key), std::move(value));
}

Read<Json> parse(std::string_view text) {
    DuplicateKeepingSax sax;
    // The final argument asks for strict parsing: anything but whitespace after the first complete
    // value is an error.
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    // A syntax error or excessive nesting leaves its text in error_; the fallback covers a handler
    // that stops the parse without setting one.
    if (!ok) return std::unexpected(sax.error_.empty() ? std::string("invalid JSON") : sax.error_);
    return std::move(sax.root);
}

// Supplies the "found" half of the type and value messages. Containers are named by kind alone, so
// their contents do not end up in an error.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + format_float(v.get<double>()) + "`";
        case Json::value_t::string: return "string " + velmora_base::quoted_literal(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
    return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t len, std::string_view expected) {
    return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

// The wording depends on the number of choices: two give "expected `a` or `b`", three give
// "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
    std::string out = "unknown variant `" + std::string(got) + "`, ";
    if (expected.empty()) return out + "there are no variants";
    if (expected.size() == 1) return out + "expected `" + std::string(expected[0]) + "`";
    if (expected.size() == 2)
        return out + "expected `" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
    out += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(expected[i]) + "`";
    }
    return out;
}

Read<> read(const Json& v, bool& out) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
}

Read<> read(const Json& v, std::string& out) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    out = v.get_ref<const std::string&>();
    return {};
}

Read<> read(const Json& v, std::uint64_t& out) { return read_unsigned(v, out, "u64"); }
Read<> read(const Json& v, std::uint32_t& out) { return read_unsigned(v, out, "u32"); }
Read<> read(const Json& v, std::uint16_t& out) { return read_unsigned(v, out, "u16"); }
Read<> read(const Json& v, std::uint8_t& out) { return read_unsigned(v, out, "u8"); }
Read<> read(const Json& v, std::int64_t& out) { return read_signed(v, out, "i64"); }
Read<> read(const Json& v, std::int32_t& out) { return read_signed(v, out, "i32"); }

// Integers are accepted as well; beyond 2^53 in magnitude they may be rounded to the nearest
// double.
Read<> read(const Json& v, double& out) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    out = v.get<double>();
    return {};
}

// Accepts an object matched by name or an array matched by position, and passes on_field the index
// into fields together with the value. Objects deliver fields in document order, not in the order
// of fields. Calls made before a failure are not undone, so the caller's target may be partly
// filled when an error returns.
Read<> read_struct(const Json& v, std::string_view expecting, std::span<const Field> fields,
                   const std::function<Read<>(std::size_t, const Json&)>& on_field) {
    if (v.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
            std::size_t i = 0;
            while (i < fields.size() && fields[i].name != key) ++i;
            if (i == fields.size()) continue;  // not a field: ignored
            // Applies to known fields; an unknown key may repeat, since it was skipped above.
            if (seen[i]) return std::unexpected(duplicate_field(key));
            seen[i] = true;
            if (auto r = on_field(i, value); !r) return r;
        }
        // Runs after the whole object has been visited, so an error from a present field takes
        // precedence over a missing one.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!seen[i] && fields[i].required) return std::unexpected(missing_field(fields[i].name));
        return {};
    }
    if (v.is_array()) {
        const std::string expected =
            std::string(expecting) + " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
        // The positional form needs an element for each field, and the required flag plays no
        // part: with three fields, two elements fail even if the third is optional.
        if (v.size() != fields.size()) return std::unexpected(invalid_length(v.size(), expected));
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (auto r = on_field(i, v[i]); !r) return r;
        return {};
    }
    return std::unexpected(invalid_type(v, expecting));
}

// Finds which variant the tag names and returns its index, along with a copy of the remaining
// content in rest. The tag may sit anywhere in an object but must be the first element of an
// array. The rest keeps the container kind, so it has a shape that read_struct accepts.
Read<Tagged> read_tag(const Json& v, std::string_view tag, std::string_view expecting,
                      std::span<const std::string_view> variants) {
    const Json* tag_value = nullptr;
    Tagged out;
    if (v.is_object()) {
        out.rest = Json::object();
        for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
            if (key == tag) {
                if (tag_value) return std::unexpected(duplicate_field(tag));
                // Points into v rather than into a copy, so it stays usable while rest is being
                // filled.
                tag_value = &value;
            } else {
                // Keeps repeated keys other than the tag, so a later read_struct on rest can still
                // report them.
                push_member(out.rest, key, value);
            }
        }
    } else if (v.is_array()) {
        out.rest = Json::array();
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i == 0)
                tag_value = &v[0];
            else
                out.rest.push_back(v[i]);
        }
    } else {
        return std::unexpected(invalid_type(v, expecting));
    }
    // An empty array also ends here, as it has no first element to serve as the tag.
    if (!tag_value) return std::unexpected(missing_field(tag));
    if (!tag_value->is_string()) return std::unexpected(invalid_type(*tag_value, "variant identifier"));
    const auto& name = tag_value->get_ref<const std::string&>();
    for (std::size_t i = 0; i < variants.size(); ++i) {
        if (variants[i] == name) {
            out.variant = i;
            return out;
        }
    }
    return std::unexpected(unknown_variant(name, variants));
}

}  // namespace velmora_core::json
