#pragma once
// JSON for records with a fixed member order, in both directions.
//
// Writing: compact or indented by two spaces, floats in their shortest round-trip form
// and always with a fraction or an exponent (0.5, 1.0), non-finite floats as null.
//
// Reading: a strict field reader for records. It names its failures the way users of
// our JSON have always seen them: "missing field `x`", "duplicate field `x`",
// "unknown variant `x`, expected one of `a`, `b`", "invalid type: string \"x\",
// expected u64", "invalid value: integer `-1`, expected u64", "invalid length 1,
// expected struct X with 2 elements". Keys of an object may come in any order; keys
// that are not fields are ignored; a record may also be given as an array of its
// field values in field order.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_core::json {

/// Objects keep their members in insertion order. Documents from `parse` may hold the
/// same key twice, so the field reader can refuse duplicates.
using Json = nlohmann::ordered_json;

template <class T = void>
using Read = std::expected<T, std::string>;

// ---- writing ----

/// The shortest text that reads back to `v`, with ".0" added when it would otherwise
/// look like an integer; "null" when `v` is not finite.
std::string format_float(double v);

/// Compact form: no whitespace at all.
std::string write_compact(const Json& v);

/// Indented form: every member and element on its own line, two spaces per level,
/// ": " after keys, empty arrays and objects as [] and {}, no final line feed.
std::string write_pretty(const Json& v);

/// Appends `value` to the object `obj` without looking for an existing key.
void push_member(Json& obj, std::string key, Json value);

// ---- reading ----

/// Deepest nesting of arrays and objects `parse` accepts. Code that walks a document
/// (copies, writers, readers) recurses once per level, so a document from outside
/// must not choose how deep that goes; real documents stay far below this.
inline constexpr std::size_t kMaxDepth = 256;

/// Parses a whole document; object members keep their order and duplicates.
/// The error is the parser's description; a document nested deeper than `kMaxDepth`
/// is refused with "nested too deeply" before it is built.
Read<Json> parse(std::string_view text);

/// How a value is named in errors: string "x", integer `5`, floating point `1.5`,
/// boolean `true`, null, sequence, map.
std::string describe(const Json& v);

std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view got, std::span<const std::string_view> expected);

Read<> read(const Json& v, bool& out);
Read<> read(const Json& v, std::string& out);
Read<> read(const Json& v, std::uint64_t& out);
Read<> read(const Json& v, std::uint32_t& out);
Read<> read(const Json& v, std::uint16_t& out);
Read<> read(const Json& v, std::uint8_t& out);
Read<> read(const Json& v, std::int64_t& out);
Read<> read(const Json& v, std::int32_t& out);
Read<> read(const Json& v, double& out);

/// null reads as nothing; anything else as the inner type.
template <class T>
Read<> read(const Json& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    if (auto r = read(v, inner); !r) return r;
    out = std::move(inner);
    return {};
}

template <class T>
Read<> read(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
        T x{};
        if (auto r = read(item, x); !r) return r;
        out.push_back(std::move(x));
    }
    return {};
}

struct Field {
    std::string_view name;
    bool required = true;  // an optional field that is absent keeps its default
};

/// Reads one record. `expecting` names it in errors ("struct TimedEvent");
/// `on_field(i, value)` reads field i. Objects: members in any order, unknown keys
/// ignored, a field given twice refused, required fields checked after the last
/// member in field order. Arrays: exactly one value per field, in field order.
Read<> read_struct(const Json& v, std::string_view expecting, std::span<const Field> fields,
                   const std::function<Read<>(std::size_t, const Json&)>& on_field);

inline Read<> read_struct(const Json& v, std::string_view expecting, std::initializer_list<Field> fields,
                          const std::function<Read<>(std::size_t, const Json&)>& on_field) {
    return read_struct(v, expecting, std::span<const Field>(fields.begin(), fields.size()), on_field);
}

/// An internally tagged value: which variant the tag names, and the record without
/// its tag (an object without the tag member, or an array without its first value).
struct Tagged {
    std::size_t variant = 0;
    Json rest;
};

/// Reads the tag member `tag` of an object (or the first value of an array) and looks
/// it up in `variants`; `expecting` names the whole value ("internally tagged enum X").
Read<Tagged> read_tag(const Json& v, std::string_view tag, std::string_view expecting,
                      std::span<const std::string_view> variants);

}  // namespace velmora_core::json
