#pragma once
// Pieces of the developer-image code that its tests check on their own but no other
// module needs: the manifest's id reader and the downloader's texts and encoding.

#include "pellix/plist.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_ios::developer_image {

/// An id of a manifest: an integer from 0 to 2^64-1, or a text that is hexadecimal
/// after any number of leading "0x" and decimal without one. Anything else: nothing.
std::optional<std::uint64_t> read_id(const pellix::plist::Value& value);

/// The status with its standard reason phrase ("404 Not Found").
std::string status_text(long status);

/// A URL fit for a message: any "user:password@" removed.
std::string url_for_message(std::string_view url);

/// One path segment percent-encoded (unreserved characters stay).
std::string encode_segment(std::string_view segment);

}  // namespace velmora_ios::developer_image
