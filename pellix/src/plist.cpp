// Property-list value type: integers, dates, the ordered dictionary and the debug
// rendering. The readers and writers live in plist_xml.cpp and plist_binary.cpp.
#include "pellix/plist.hpp"

#include "error_text.hpp"
#include "key_index.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace pellix::plist {

// `bits_` holds the raw 64-bit pattern and `negative_` says how to read it: all ones prints as -1
// with the flag set and as 18446744073709551615 without it.
std::string Integer::to_string() const {
    if (negative_) return std::to_string(static_cast<std::int64_t>(bits_));
    return std::to_string(bits_);
}

// ---------------------------------------------------------------------------------
// Dates. Civil-date arithmetic on the proleptic Gregorian calendar (days counted
// from 1970-01-01), valid far beyond the years 1..9999 the XML form can hold.

namespace {

// Counts years from March, so that a leap day falls at the end of its year and month lengths
// follow one formula. 1970-01-01 becomes year 1969, era 4, year of era 369, day of year 306; that
// is day 135080 of the era, and 4 * 146097 + 135080 - 719468 = 0.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Integer division truncates toward zero, so negative years are shifted first to round down:
    // year -1 gives era -1 and year of era 399, which keeps `yoe` within 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // `(153 * n + 2) / 5` is the number of days before the n-th month after March: April has n = 1
    // and gives 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t y;
    unsigned m, d;
};

// The inverse of `days_from_civil`. Day 0 becomes 719468, which is era 4 and day 135080 of it;
// that yields year 369 of the era and day 306, hence January 1st, and the final step turns 1969
// into 1970.
constexpr Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. Without this, day 1460, the leap day that
    // closes the fourth year, would count as the first day of the fifth; (1460 - 1) / 365 keeps it
    // in year 3.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be within 1..12, because it indexes the table directly.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// 0001-01-01 and 9999-12-31T23:59:59 as Unix seconds.
constexpr double kMinUnix = static_cast<double>(days_from_civil(1, 1, 1)) * 86400.0;
constexpr double kMaxUnix = static_cast<double>(days_from_civil(9999, 12, 31)) * 86400.0 + 86399.0;

}  // namespace

// Returns nothing for a date that is not finite or lies outside years 1..9999. Fractions of a
// second round down, so half a second before 1970 is written as 1969-12-31T23:59:59Z.
std::optional<std::string> Date::to_xml_string() const {
    const double unix = std::floor(to_unix_seconds());
    // Must come before the cast below, since converting a NaN or an out-of-range double to an
    // integer is undefined.
    if (!std::isfinite(unix) || unix < kMinUnix || unix > kMaxUnix) return std::nullopt;
    const auto secs = static_cast<std::int64_t>(unix);
    std::int64_t days = secs / 86400;
    std::int64_t rem = secs % 86400;
    // The remainder takes the sign of the dividend. For -1 second, day 0 and remainder -1 become
    // day -1 and 86399, the last second of 1969-12-31.
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    const Civil c = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.y, c.m, c.d, rem / 3600, (rem / 60) % 60, rem % 60);
}

// Parts left out take their defaults, so "2024Z" reads as 2024-01-01T00:00:00Z. Fractions, numeric
// zone offsets and trailing characters are refused.
std::optional<Date> Date::from_xml_string(std::string_view t) {
    // YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z
    std::size_t pos = 0;
    // Reads exactly `n` digits and moves `pos` only on success. `pos` never passes the end of the
    // text, so the subtraction cannot wrap.
    auto digits = [&](std::size_t n) -> std::optional<unsigned> {
        if (t.size() - pos < n) return std::nullopt;
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = t[pos + i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        pos += n;
        return v;
    };
    auto take = [&](char c) {
        if (pos < t.size() && t[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    unsigned fields[6] = {0, 1, 1, 0, 0, 0};
    auto y = digits(4);
    if (!y) return std::nullopt;
    fields[0] = *y;
    constexpr char kSeparators[] = {'-', '-', 'T', ':', ':'};
    // The first separator that is missing ends the loop. Whatever stands there must then be the
    // closing 'Z', so a part cannot be skipped: "2024-05T10Z" fails at the 'T'.
    for (int i = 1; i < 6; ++i) {
        if (!take(kSeparators[i - 1])) break;
        auto v = digits(2);
        if (!v) return std::nullopt;
        fields[i] = *v;
    }
    if (!take('Z') || pos != t.size()) return std::nullopt;
    // The month is checked first because `days_in_month` uses it as an array index. The day check
    // then depends on the year: 02-29 passes for 2024 and fails for 2023.
    if (fields[1] < 1 || fields[1] > 12) return std::nullopt;
    if (fields[2] < 1 || fields[2] > days_in_month(fields[0], fields[1])) return std::nullopt;
    if (fields[3] > 23 || fields[4] > 59 || fields[5] > 59) return std::nullopt;
    const std::int64_t days = days_from_civil(fields[0], fields[1], fields[2]);
    const std::int64_t unix = days * 86400 + fields[3] * 3600 + fields[4] * 60 + fields[5];
    return Date::from_unix_seconds(static_cast<double>(unix));
}

// ---------------------------------------------------------------------------------
// Dictionary

Dictionary::Dictionary() = default;
Dictionary::Dictionary(const Dictionary&) = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary&) = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
Dictionary::~Dictionary() = default;

// A repeated key keeps its first position and takes the last value: a=1, b=2, a=3 gives a=3, b=2.
Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    reserve(entries.size());
    for (const auto& e : entries) insert(e.first, e.second);
}

const Dictionary::Entry& Dictionary::at_index(std::size_t i) const { return entries_.at(i); }

// Small dictionaries have an empty `index_` and are scanned in order; otherwise the hash index
// answers. A non-empty index must therefore cover every entry, and each method that changes
// `entries_` has to keep it in step.
std::optional<std::size_t> Dictionary::find_index(std::string_view key) const {
    if (index_.empty()) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].first == key) return i;
        return std::nullopt;
    }
    return detail::KeyIndex::find(index_, entries_, key, detail::KeyIndex::hash(key));
}

// Returns null for an absent key. The pointer is good only until the dictionary next changes: an
// insertion may reallocate the entries and a removal may move another entry into the slot.
const Value* Dictionary::get(std::string_view key) const {
    auto i = find_index(key);
    return i ? &entries_[*i].second : nullptr;
}

Value* Dictionary::get(std::string_view key) {
    auto i = find_index(key);
    return i ? &entries_[*i].second : nullptr;
}

void Dictionary::reserve(std::size_t n) {
    entries_.reserve(n);
    if (n > kLinearLimit) detail::KeyIndex::reserve(index_, entries_, n);
}

// Does not look for duplicates; the caller must know that the key is absent. The hash is taken
// from the stored entry because `key` has already been moved from. On first passing
// `kLinearLimit`, all entries so far go into the index together.
void Dictionary::append(std::string&& key, Value&& value) {
    entries_.emplace_back(std::move(key), std::move(value));
    if (!index_.empty())
        detail::KeyIndex::add(index_, entries_, entries_.size() - 1, detail::KeyIndex::hash(entries_.back().first));
    else if (entries_.size() > kLinearLimit)
        detail::KeyIndex::reserve(index_, entries_, entries_.size());
}

// Keeps the existing value when the key is present, unlike `insert`. On false neither argument has
// been moved from, so the caller still owns both.
bool Dictionary::try_insert(std::string&& key, Value&& value) {
    if (index_.empty()) {
        if (find_index(key)) return false;
        append(std::move(key), std::move(value));
        return true;
    }
    // One hash of the key serves the lookup and the new slot.
    const std::uint32_t h = detail::KeyIndex::hash(key);
    if (detail::KeyIndex::find(index_, entries_, key, h)) return false;
    entries_.emplace_back(std::move(key), std::move(value));
    detail::KeyIndex::add(index_, entries_, entries_.size() - 1, h);
    return true;
}

// First half of an insertion in two steps: nothing if the key is taken, else the hash to pass to
// `placed` once the entry has been added. Without an index the 0 is only a filler, which `placed`
// ignores.
std::optional<std::uint32_t> Dictionary::vacant(std::string_view key) const {
    if (index_.empty()) {
        if (find_index(key)) return std::nullopt;
        return 0;
    }
    const std::uint32_t h = detail::KeyIndex::hash(key);
    if (detail::KeyIndex::find(index_, entries_, key, h)) return std::nullopt;
    return h;
}

// Expects the new entry at the end of `entries_` already. The index must not be built between
// `vacant` and this call, or the filler 0 would be stored as a real hash.
Value* Dictionary::placed(std::uint32_t hash) {
    if (!index_.empty())
        detail::KeyIndex::add(index_, entries_, entries_.size() - 1, hash);
    else if (entries_.size() > kLinearLimit)
        detail::KeyIndex::reserve(index_, entries_, entries_.size());
    return &entries_.back().second;
}

// Replaces an existing value in place and returns the old one, so the key keeps its position. An
// empty result means that the key was new.
std::optional<Value> Dictionary::insert(std::string key, Value value) {
    if (index_.empty()) {
        if (auto i = find_index(key)) return std::exchange(entries_[*i].second, std::move(value));
        append(std::move(key), std::move(value));
        return std::nullopt;
    }
    const std::uint32_t h = detail::KeyIndex::hash(key);
    if (auto i = detail::KeyIndex::find(index_, entries_, key, h)) return std::exchange(entries_[*i].second, std::move(value));
    entries_.emplace_back(std::move(key), std::move(value));
    detail::KeyIndex::add(index_, entries_, entries_.size() - 1, h);
    return std::nullopt;
}

// Fills the gap with the last entry instead of shifting the rest, so the order can change:
// removing b from a, b, c, d leaves a, d, c.
std::optional<Value> Dictionary::remove(std::string_view key) {
    auto found = find_index(key);
    if (!found) return std::nullopt;
    const std::size_t i = *found;
    Value out = std::move(entries_[i].second);
    const std::size_t last = entries_.size() - 1;
    // The index is updated while both entries are still in their slots. The move that follows is
    // skipped for the last entry, which would otherwise be moved onto itself.
    if (!index_.empty()) detail::KeyIndex::remove(index_, entries_, i, last);
    if (i != last) entries_[i] = std::move(entries_[last]);
    entries_.pop_back();
    if (!index_.empty() && entries_.size() <= kLinearLimit) index_.clear();
    return out;
}

void Dictionary::clear() {
    entries_.clear();
    index_.clear();
}

// Order does not matter. Keys are unique within a dictionary, so equal sizes and a match for each
// key of `a` are enough.
bool operator==(const Dictionary& a, const Dictionary& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
        const Value* other = b.get(k);
        if (!other || !(*other == v)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------
// Value

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Array: return "Array";
        case Kind::Dictionary: return "Dictionary";
        case Kind::Boolean: return "Boolean";
        case Kind::Data: return "Data";
        case Kind::Date: return "Date";
        case Kind::Real: return "Real";
        case Kind::Integer: return "Integer";
        case Kind::String: return "String";
        case Kind::Uid: return "Uid";
    }
    // The switch has no default label, so a compiler that checks enumerations can point out a kind
    // without a name. This line serves values outside the enumeration.
    return "Unknown";
}

std::optional<std::int64_t> Value::as_signed_integer() const {
    if (const auto* i = std::get_if<Integer>(&v_)) return i->as_signed();
    return std::nullopt;
}
std::optional<std::uint64_t> Value::as_unsigned_integer() const {
    if (const auto* i = std::get_if<Integer>(&v_)) return i->as_unsigned();
    return std::nullopt;
}

// Kinds must match, so Integer 1 and Real 1.0 differ. Two NaNs count as equal, which lets a value
// holding one compare equal to its own copy.
bool operator==(const Value& a, const Value& b) {
    if (a.v_.index() != b.v_.index()) return false;
    if (const auto* x = std::get_if<double>(&a.v_)) {
        const double y = std::get<double>(b.v_);
        return *x == y || (std::isnan(*x) && std::isnan(y));
    }
    return a.v_ == b.v_;
}

// ---------------------------------------------------------------------------------
// Debug rendering

namespace {

// `indent` is the nesting depth, four spaces each. A value never pads its own first line, because
// the container has already written the padding or the key before it.
void render(const Value& v, std::string& out, int indent) {
    auto pad = [&](int n) { out.append(static_cast<std::size_t>(n) * 4, ' '); };
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Array>) {
                if (x.empty()) {
                    out += "Array([])";
                    return;
                }
                out += "Array([\n";
                for (const auto& e : x) {
                    pad(indent + 1);
                    render(e, out, indent + 1);
                    out += ",\n";
                }
                pad(indent);
                out += "])";
            } else if constexpr (std::is_same_v<T, Dictionary>) {
                if (x.empty()) {
                    out += "Dictionary({})";
                    return;
                }
                out += "Dictionary({\n";
                for (const auto& [k, e] : x) {
                    pad(indent + 1);
                    // The debug format quotes and escapes the key, so a line break within it
                    // cannot split the output line.
                    fmt::format_to(std::back_inserter(out), "{:?}: ", k);
                    render(e, out, indent + 1);
                    out += ",\n";
                }
                pad(indent);
                out += "})";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "Boolean(true)" : "Boolean(false)";
            } else if constexpr (std::is_same_v<T, Data>) {
                // Only the size is shown, which keeps large binary payloads out of the log.
                fmt::format_to(std::back_inserter(out), "Data(<{} bytes>)", x.size());
            } else if constexpr (std::is_same_v<T, Date>) {
                if (auto s = x.to_xml_string())
                    fmt::format_to(std::back_inserter(out), "Date({})", *s);
                else
                    fmt::format_to(std::back_inserter(out), "Date({}s since 2001)", x.seconds_since_2001);
            } else if constexpr (std::is_same_v<T, double>) {
                fmt::format_to(std::back_inserter(out), "Real({})", x);
            } else if constexpr (std::is_same_v<T, Integer>) {
                fmt::format_to(std::back_inserter(out), "Integer({})", x.to_string());
            } else if constexpr (std::is_same_v<T, std::string>) {
                fmt::format_to(std::back_inserter(out), "String({:?})", x);
            } else if constexpr (std::is_same_v<T, Uid>) {
                fmt::format_to(std::back_inserter(out), "Uid({})", x.value);
            }
        },
        v.storage());
}

}  // namespace

std::string to_debug_string(const Value& value) {
    std::string out;
    render(value, out, 0);
    return out;
}

std::expected<Value, Error> from_bytes(std::span<const std::uint8_t> bytes, const ReadOptions& options) {
    static constexpr std::string_view kMagic = "bplist00";
    if (bytes.size() >= kMagic.size() &&
        std::string_view(reinterpret_cast<const char*>(bytes.data()), kMagic.size()) == kMagic)
        return from_binary(bytes, options);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // `i` serves only to find the first significant character; the chosen reader gets the whole
    // text, byte-order mark and blanks included. Input with nothing but blanks goes to the XML
    // reader.
    std::size_t i = 0;
    if (text.starts_with("\xEF\xBB\xBF")) i = 3;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    // XML begins with '<' (or is UTF-16 with a byte-order mark); so does a bare
    // data value of the text form, which no peer sends on its own.
    if (i >= text.size() || text[i] == '<' || text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE"))
        return from_xml(text, options);
    return from_text(text, options);
}

std::expected<Value, Error> from_bytes(std::string_view bytes, const ReadOptions& options) {
    return from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), options);
}

// ---------------------------------------------------------------------------------
// Error texts

namespace {

// The detail is added after the text by `Error::message`, when there is one.
using PlistErrorRow = error_text::Row<Error::Kind>;
constexpr PlistErrorRow kPlistErrorRows[] = {
    {Error::Kind::Syntax, "Syntax", error_text::Carries::Text, "not a property list"},
    {Error::Kind::Malformed, "Malformed", error_text::Carries::Text, "malformed property list"},
    {Error::Kind::Cycle, "Cycle", error_text::Carries::Text, "property list object refers to itself"},
    {Error::Kind::TooDeep, "TooDeep", error_text::Carries::Text, "property list nested too deeply"},
    {Error::Kind::TooLarge, "TooLarge", error_text::Carries::Text, "property list too large"},
    {Error::Kind::DuplicateKey, "DuplicateKey", error_text::Carries::Text, "duplicate dictionary key"},
    {Error::Kind::InvalidUtf8, "InvalidUtf8", error_text::Carries::Text, "invalid string encoding"},
    {Error::Kind::Unsupported, "Unsupported", error_text::Carries::Text, "value cannot be written in this form"},
    {Error::Kind::Doctype, "Doctype", error_text::Carries::Text, "document type not allowed"},
    {Error::Kind::WrongType, "WrongType", error_text::Carries::Text, "unexpected property-list type"},
};
// Relies on `WrongType` being the last enumerator. One added after it needs both a row in the
// table and a change here.
static_assert(std::size(kPlistErrorRows) == static_cast<std::size_t>(Error::Kind::WrongType) + 1);
static_assert(error_text::in_declared_order(kPlistErrorRows));

}  // namespace

// The detail follows a colon: a Syntax error with "empty body" reads "not a property list: empty
// body".
std::string Error::message() const {
    const PlistErrorRow* row = error_text::find(kPlistErrorRows, kind);
    const std::string_view text = row ? row->message : "property list error";
    if (detail.empty()) return std::string(text);
    return fmt::format("{}: {}", text, detail);
}

std::string Error::debug() const {
    const PlistErrorRow* row = error_text::find(kPlistErrorRows, kind);
    if (!row) return fmt::format("Other({:?})", detail);
    return error_text::debug(row, detail);
}

}  // namespace pellix::plist
