#pragma once
// The keyed-archive coder: property-list values to and from the archives Apple's
// Foundation writes with its keyed archiver (a binary property list holding
// "$archiver", "$version", "$top" and the flat "$objects" table whose members refer
// to each other through UIDs). Instruments puts its selectors, arguments and
// results in this form.
//
// Pure: bytes in, values out. Decoding never trusts the archive: references are
// checked, cycles are refused, nesting is bounded, and shared objects cannot
// expand into more values than the limits allow.

#include "pellix/plist.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pellix::keyed_archive {

/// What went wrong, as a short English text.
struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
};

/// The value a nil reference (object 0, "$null") or an NSNull decodes to, since a
/// property list has no null.
inline constexpr std::string_view kNull = "$null";

struct DecodeLimits {
    /// Archives nested deeper than this are refused.
    std::size_t max_depth = 256;
    /// Values produced, containers and members counted; bounds what an archive
    /// whose objects share references can expand into.
    std::size_t max_values = 1u << 20;
    /// Limits of the property-list reader underneath.
    plist::Limits plist{};
};

/// Archives `value`. Strings, numbers, booleans and data are stored as they are;
/// arrays become NSArray, dictionaries NSDictionary and dates NSDate. A UID cannot
/// be archived (it is the archive's own reference type).
std::expected<std::vector<std::uint8_t>, Error> encode(const plist::Value& value);

/// Reads an archive back into a value. NSArray, NSSet, NSOrderedSet (and their
/// mutable kinds) become arrays; NSDictionary a dictionary; NSString, NSData,
/// NSDate their plain values; nil and NSNull the text "$null". An object of any
/// other class becomes a dictionary holding "$classname" and its own keys decoded
/// (nil members left out), so an unfamiliar answer is still readable.
std::expected<plist::Value, Error> decode(std::span<const std::uint8_t> bytes, const DecodeLimits& limits = {});

}  // namespace pellix::keyed_archive
