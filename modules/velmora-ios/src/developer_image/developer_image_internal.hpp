#pragma once
// Pieces of the developer-image code that its tests check on their own but no other
// module needs: the manifest's id reader, the downloader's texts and encoding, the
// cache's file reader and folder names, the process's record of prepared phones,
// and the Cryptex manifest and cryptexd reply readers.

#include "velmora_ios/developer_image/cache.hpp"
#include "velmora_ios/developer_image/cryptex.hpp"
#include "velmora_ios/developer_image/progress.hpp"

#include "pellix/plist.hpp"

#include "velmora_base/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_ios::developer_image {

using velmora_base::Task;

/// An id of a manifest: an integer from 0 to 2^64-1, or a text that is hexadecimal
/// after any number of leading "0x" and decimal without one. Anything else: nothing.
std::optional<std::uint64_t> read_id(const pellix::plist::Value& value);

/// A build name from a downloaded manifest used as a folder: one plain path
/// component (not empty, ".", "..", no '/', '\\' or NUL).
bool is_plain_component(std::string_view name);

/// The status with its standard reason phrase ("404 Not Found").
std::string status_text(long status);

/// A URL fit for a message: any "user:password@" removed.
std::string url_for_message(std::string_view url);

/// One path segment percent-encoded (unreserved characters stay).
std::string encode_segment(std::string_view segment);

/// The bases `Downloader::create` uses for this value of VELMORA_DDI_BASE.
std::vector<std::string> bases_from(std::optional<std::string_view> override_value);

/// "classic-{}" with the route.
std::string classic_dir_name(std::string_view route);

/// A file read whole; on failure the system's text alone, which each caller words
/// in its own message.
std::expected<Bytes, std::string> read_whole_file(const std::filesystem::path& file);
/// One file of a cache folder read whole: "read {}: {}" (file name, error text).
std::expected<Bytes, std::string> read_folder_file(const std::filesystem::path& folder, std::string_view name);
/// The same on the blocking pool.
Task<std::expected<Bytes, std::string>> read_folder_file_async(std::filesystem::path folder, std::string name);

/// The upload callback's values in bytes: chunk `index` of chunks 0..`last_index`.
ImageProgress upload_progress(std::uint64_t index, std::uint64_t last_index);

/// The major number of a version ("17.0.1" gives 17).
std::optional<std::uint32_t> major_of(std::string_view version);

/// Phones whose Developer Mode this process has turned on.
void mark_enabled(const std::string& udid);
bool enabled_already(const std::string& udid);

/// Phones this process has prepared, and how long ago.
void mark_prepared(const std::string& udid);
std::optional<std::chrono::steady_clock::duration> prepared_recently(const std::string& udid);

}  // namespace velmora_ios::developer_image

namespace velmora_ios::cryptex {

/// "read cryptex {}: {}" (file name, error text) on failure.
std::expected<Bytes, std::string> read_folder_file(const std::filesystem::path& folder, std::string_view name);

/// Manifest[key].Info.Path of a Cryptex build identity.
std::expected<std::string, std::string> payload_path(const pellix::plist::Dictionary& identity, std::string_view key);
std::expected<std::uint64_t, std::string> manifest_u64(const pellix::plist::Dictionary& identity, std::string_view key);
std::expected<bool, std::string> manifest_bool(const pellix::plist::Dictionary& identity, std::string_view key);
std::expected<std::string, std::string> manifest_string(const pellix::plist::Dictionary& identity,
                                                        std::string_view key);

/// A cryptexd reply as a routine's result: "cryptexd {}: unexpected reply {}",
/// "cryptexd {}: {}" for "cferr", "cryptexd {}: error {}", else "argv" (or empty).
std::expected<pellix::plist::Dictionary, std::string> unwrap_reply(std::string_view routine,
                                                                   pellix::plist::Value reply);
/// A value as messages show it: kind name and content, data by length.
std::string diagnostic(const pellix::plist::Value& value);
/// The ticket of a Cryptex1 TSS reply ("Cryptex1,Ticket", else "ApImg4Ticket").
std::expected<Bytes, std::string> tss_ticket(const pellix::plist::Value& reply);
/// The nonce of a "get-nonce" blob: bytes from 2, their count in the last four.
std::expected<Bytes, std::string> nonce_from_blob(std::span<const std::uint8_t> blob);
/// The asset name of the developer image cryptex.
inline constexpr std::string_view kDdiAssetName = "com.apple.MobileAsset.DDI";
/// Whether "copy-installed" lists the developer image cryptex.
bool installed_has_ddi(const pellix::plist::Dictionary& result);

}  // namespace velmora_ios::cryptex
