#pragma once
// Property-list values and their XML and binary ("bplist00") forms.
//
// Dictionaries keep insertion order; replacing a key keeps its place and removal is
// a swap-remove (the last entry takes the removed one's place), which request
// builders rely on. Integers keep signed and unsigned apart, so -1 and 2^64-1 stay
// different values. The codec is pure: bytes in, values out, no I/O.

#include "pellix/error.hpp"

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace pellix::plist {

/// A fault of the codec or a value of the wrong type (held by `PellixError` as its
/// Plist variant).
struct Error {
    enum class Kind : std::uint8_t {
        Syntax,          // the bytes are not a property list of either form
        Malformed,       // a structural fault: bad trailer, offset, reference, count
        Cycle,           // a binary object refers back to an object that contains it
        TooDeep,         // nesting deeper than the limit
        TooLarge,        // input bytes or object count above the limit
        DuplicateKey,    // a dictionary holds one key twice
        InvalidUtf8,     // a string is not valid UTF-8 (or not valid UTF-16)
        Unsupported,     // a value this format cannot hold (control characters in XML...)
        Doctype,         // an XML document type other than the plain plist one
        WrongType,       // the value is not of the type asked for
    };
    Kind kind = Kind::Syntax;
    std::string detail;

    /// "{kind text}: {detail}" or just the kind text.
    std::string message() const;
    std::string debug() const;
    bool operator==(const Error&) const = default;
};

class Value;

/// An integer in the range [-2^63, 2^64-1]: a signed 64-bit value, or an unsigned
/// one for values above 2^63-1. Equal when the numbers are equal.
class Integer {
public:
    constexpr Integer() = default;
    template <std::signed_integral T>
    constexpr Integer(T v) : bits_(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))), negative_(v < 0) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    constexpr Integer(T v) : bits_(static_cast<std::uint64_t>(v)), negative_(false) {}

    constexpr bool is_negative() const { return negative_; }
    /// The value as i64, or nothing above 2^63-1.
    constexpr std::optional<std::int64_t> as_signed() const {
        if (!negative_ && bits_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(bits_);
    }
    /// The value as u64, or nothing when negative.
    constexpr std::optional<std::uint64_t> as_unsigned() const {
        if (negative_) return std::nullopt;
        return bits_;
    }
    /// Two's-complement bits (for negative values) or the unsigned value.
    constexpr std::uint64_t bits() const { return bits_; }
    std::string to_string() const;

    friend constexpr bool operator==(const Integer&, const Integer&) = default;

private:
    std::uint64_t bits_ = 0;
    bool negative_ = false;
};

/// An exact instant: seconds since 2001-01-01T00:00:00Z, as the binary form stores it.
struct Date {
    double seconds_since_2001 = 0;

    /// Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double kUnixOffset = 978307200.0;
    static constexpr Date from_unix_seconds(double s) { return Date{s - kUnixOffset}; }
    constexpr double to_unix_seconds() const { return seconds_since_2001 + kUnixOffset; }
    /// "YYYY-MM-DDTHH:MM:SSZ" (whole seconds, rounded down), the XML form; nothing
    /// for instants outside the years 1 to 9999.
    std::optional<std::string> to_xml_string() const;
    /// Reads the XML form; the date may stop after any field ("2024", "2024-05").
    static std::optional<Date> from_xml_string(std::string_view text);

    /// Same instant; two NaN dates are equal, so values survive a round trip.
    friend bool operator==(const Date& a, const Date& b) {
        return a.seconds_since_2001 == b.seconds_since_2001 ||
               (a.seconds_since_2001 != a.seconds_since_2001 && b.seconds_since_2001 != b.seconds_since_2001);
    }
};

/// A keyed-archive object reference.
struct Uid {
    std::uint64_t value = 0;
    friend bool operator==(const Uid&, const Uid&) = default;
};

using Data = std::vector<std::uint8_t>;
using Array = std::vector<Value>;

/// Insertion-ordered dictionary with string keys.
class Dictionary {
public:
    using Entry = std::pair<std::string, Value>;
    using const_iterator = std::vector<Entry>::const_iterator;
    using iterator = std::vector<Entry>::iterator;

    Dictionary();
    Dictionary(std::initializer_list<Entry> entries);
    Dictionary(const Dictionary&);
    Dictionary(Dictionary&&) noexcept;
    Dictionary& operator=(const Dictionary&);
    Dictionary& operator=(Dictionary&&) noexcept;
    ~Dictionary();

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    /// Mutable iteration reaches the values; keys must not be changed through it.
    iterator begin();
    iterator end();
    const Entry& at_index(std::size_t i) const;

    const Value* get(std::string_view key) const;
    Value* get(std::string_view key);
    bool contains(std::string_view key) const;
    std::optional<std::size_t> find_index(std::string_view key) const;

    /// Adds `key` at the end, or replaces the value in place when it exists.
    /// Returns the replaced value.
    std::optional<Value> insert(std::string key, Value value);
    /// Adds `key` at the end when it is absent and returns true; leaves the
    /// dictionary, `key` and `value` untouched and returns false when it is present.
    bool try_insert(std::string&& key, Value&& value);
    /// Adds `key` at the end with the value made from `args` and returns that value
    /// (valid until the dictionary next changes); nothing, and the dictionary untouched,
    /// when `key` is present. For readers, which build entries where they stay.
    template <class... Args>
    Value* try_emplace(std::string_view key, Args&&... args);
    /// Removes `key` by swap-remove: the last entry moves into its place.
    std::optional<Value> remove(std::string_view key);
    void clear();
    /// Room for `n` entries; the hash index, when one is needed, is sized once for them.
    void reserve(std::size_t n);

    /// Same entries, order not considered.
    friend bool operator==(const Dictionary& a, const Dictionary& b);

private:
    // Small dictionaries are searched linearly; the hash index is built once a
    // dictionary grows beyond this, so hostile input with many keys stays linear.
    static constexpr std::size_t kLinearLimit = 12;
    void append(std::string&& key, Value&& value);
    // try_emplace's two halves: the key's hash when it is absent (0 while searched
    // linearly), then the index told of the entry just added with it.
    std::optional<std::uint32_t> vacant(std::string_view key) const;
    Value* placed(std::uint32_t hash);

    std::vector<Entry> entries_;
    // Entry positions by key hash (see key_index.hpp); empty while searched linearly.
    std::vector<std::uint64_t> index_;
};

enum class Kind : std::uint8_t { Array, Dictionary, Boolean, Data, Date, Real, Integer, String, Uid };

/// Name of a kind ("Dictionary").
std::string_view kind_name(Kind kind);

class Value {
public:
    using Storage = std::variant<Array, Dictionary, bool, Data, Date, double, Integer, std::string, Uid>;

    /// An empty dictionary.
    Value() : v_(Dictionary{}) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dictionary d) : v_(std::move(d)) {}
    Value(bool b) : v_(b) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Date d) : v_(d) {}
    Value(double r) : v_(r) {}
    Value(Integer i) : v_(i) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Value(T i) : v_(Integer(i)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Uid u) : v_(u) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const Storage& storage() const { return v_; }
    Storage& storage() { return v_; }

    const Array* as_array() const { return std::get_if<Array>(&v_); }
    Array* as_array() { return std::get_if<Array>(&v_); }
    const Dictionary* as_dictionary() const { return std::get_if<Dictionary>(&v_); }
    Dictionary* as_dictionary() { return std::get_if<Dictionary>(&v_); }
    std::optional<bool> as_boolean() const {
        if (const auto* b = std::get_if<bool>(&v_)) return *b;
        return std::nullopt;
    }
    const Data* as_data() const { return std::get_if<Data>(&v_); }
    std::optional<Date> as_date() const {
        if (const auto* d = std::get_if<Date>(&v_)) return *d;
        return std::nullopt;
    }
    std::optional<double> as_real() const {
        if (const auto* r = std::get_if<double>(&v_)) return *r;
        return std::nullopt;
    }
    std::optional<Integer> as_integer() const {
        if (const auto* i = std::get_if<Integer>(&v_)) return *i;
        return std::nullopt;
    }
    std::optional<std::int64_t> as_signed_integer() const;
    std::optional<std::uint64_t> as_unsigned_integer() const;
    const std::string* as_string() const { return std::get_if<std::string>(&v_); }
    // Inline: the keyed-archive decoder asks every member of every object.
    std::optional<Uid> as_uid() const {
        if (const auto* u = std::get_if<Uid>(&v_)) return *u;
        return std::nullopt;
    }

    /// Typed equality: an integer never equals a real, a string never equals data.
    /// Reals compare by value, except that NaN equals NaN.
    friend bool operator==(const Value& a, const Value& b);

private:
    Storage v_;
};

// Dictionary's inline members need Value complete (its entries hold Values).
inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline Dictionary::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline Dictionary::const_iterator Dictionary::end() const { return entries_.end(); }
inline Dictionary::iterator Dictionary::begin() { return entries_.begin(); }
inline Dictionary::iterator Dictionary::end() { return entries_.end(); }
inline bool Dictionary::contains(std::string_view key) const { return find_index(key).has_value(); }
template <class... Args>
Value* Dictionary::try_emplace(std::string_view key, Args&&... args) {
    const auto hash = vacant(key);
    if (!hash) return nullptr;
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    return placed(*hash);
}

// ---------------------------------------------------------------------------------
// Codec

struct Limits {
    /// Input bytes accepted by a reader.
    std::size_t max_bytes = 128u * 1024 * 1024;
    /// Containers inside containers; the top value is depth 1.
    std::size_t max_depth = 512;
    /// Values produced, containers and their members all counted. Bounds what a
    /// binary list whose objects share references can expand into.
    std::size_t max_objects = 4u * 1024 * 1024;
    /// Bytes of strings and data produced. A binary list can refer to one large
    /// object many times; this keeps such a list from expanding without bound.
    std::size_t max_value_bytes = 512u * 1024 * 1024;
};

enum class DuplicateKeys : std::uint8_t { Reject, KeepLast };

struct ReadOptions {
    Limits limits{};
    DuplicateKeys duplicate_keys = DuplicateKeys::Reject;
};

/// Reads one property list: binary when the bytes begin with "bplist00", XML when
/// the first character after white space (and a byte-order mark) is '<', the old
/// text form otherwise.
std::expected<Value, Error> from_bytes(std::span<const std::uint8_t> bytes, const ReadOptions& options = {});
std::expected<Value, Error> from_bytes(std::string_view bytes, const ReadOptions& options = {});
std::expected<Value, Error> from_binary(std::span<const std::uint8_t> bytes, const ReadOptions& options = {});
/// XML reader: never loads a DTD and never expands entities other than XML's own.
/// Only the plain plist document type is accepted.
std::expected<Value, Error> from_xml(std::string_view text, const ReadOptions& options = {});

/// The old text form ({ key = value; }, ( a, b ), <0fa1>, "strings"); read only.
std::expected<Value, Error> from_text(std::string_view text, const ReadOptions& options = {});

/// The XML document: declaration, plist document type, tab indentation, keys in
/// order. UIDs are written as {"CF$UID": n} dictionaries, as the XML form has no UID.
/// Fails on strings that are not UTF-8 or hold characters XML cannot carry.
std::expected<std::string, Error> to_xml(const Value& value);
/// The binary form ("bplist00").
std::expected<std::vector<std::uint8_t>, Error> to_binary(const Value& value);

/// Readable multi-line rendering for debug logs. Data is shown as "<N bytes>" so no
/// key material or file content reaches a log.
std::string to_debug_string(const Value& value);

}  // namespace pellix::plist
