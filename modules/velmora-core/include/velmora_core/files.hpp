#pragma once
// The remote file-browser model shared by both platforms: locations ("android:/sdcard",
// "ios:/DCIM"), roots, breadcrumbs, listing entries and whole listings, the text helpers
// that listings and transfers share (sizes, times, phone-shell quoting, collision-free
// names), and the Android half of the file operations.

#include "velmora_core/json.hpp"

#include "velmora_base/runtime.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_core::files {

/// One starting point of a platform's browser.
struct FsRoot {
    std::string kind;  // "sdcard", "system" or "media"
    std::string label;
    std::string location;
    bool operator==(const FsRoot&) const = default;
};

/// One step of a breadcrumb trail.
struct FsCrumb {
    std::string label;
    std::string location;
    std::optional<std::string> kind;  // only on the crumb that stands for a root
    bool operator==(const FsCrumb&) const = default;
};

/// One item of a folder.
struct FsEntry {
    std::string name;
    std::string location;
    std::string kind;  // "dir", "file", "link" or "other"
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;  // seconds since 1970 UTC, only when > 0
    bool operator==(const FsEntry&) const = default;
};

/// What a platform's lister hands to `build_listing`.
struct FsDirectory {
    std::vector<FsEntry> entries;  // in `sort_entries` order
    std::vector<std::string> warnings;
    std::uint64_t truncated = 0;  // items left out by the entry limit
};

/// A listing as users and agents see it.
struct FsListing {
    std::string platform;
    std::string device;
    std::string location;
    std::string path;
    std::optional<std::string> parent;
    std::vector<FsCrumb> crumbs;
    std::vector<FsRoot> roots;
    std::vector<FsEntry> entries;
    std::uint64_t truncated = 0;
    std::vector<std::string> warnings;
};

json::Json to_json(const FsRoot& r);
json::Json to_json(const FsCrumb& c);
json::Json to_json(const FsEntry& e);
json::Json to_json(const FsListing& l);

struct Location {
    std::string platform;  // "android", "ios", or the default platform as given
    std::string path;      // normalised
};

// ---- locations (pure) ----

/// "android:/x" or "ios:/x" (prefix in any ASCII case), or a bare path that takes
/// `default_platform`. Errors: "a location is required" and the two "is not a phone
/// path" texts of `normalize_path`.
std::expected<Location, std::string> parse_location(std::string_view text, std::string_view default_platform);

/// "{platform}:{path}".
std::string format_location(std::string_view platform, std::string_view path);

/// The platform a location names explicitly ("ios" or "android"), or nothing.
std::optional<std::string> platform_of(std::string_view location);

/// The phone a file location goes to, out of the live sessions.
struct DeviceChoice {
    bool ios = false;
    std::string device;  // the adb serial or the UDID
    bool operator==(const DeviceChoice&) const = default;
};

/// Picks the phone for a location that names the platform `hint` ("ios",
/// "android") or none, given the live Android `serial` and iPhone `udid`. Without a
/// hint Android comes first. Errors: "No device connected" and the two "that
/// location is for ..." texts.
std::expected<DeviceChoice, std::string> choose_device(const std::optional<std::string>& hint,
                                                       const std::optional<std::string>& serial,
                                                       const std::optional<std::string>& udid);

/// "/" for "ios", "/sdcard" for anything else.
std::string default_path(std::string_view platform);

/// An absolute path without empty, "." or trailing segments; ".." is refused.
std::expected<std::string, std::string> normalize_path(std::string_view path);

/// The parent folder's location; nothing at "/" and at a root.
std::optional<std::string> parent_location(std::string_view platform, std::string_view path);

std::vector<FsRoot> roots(std::string_view platform);
std::vector<FsCrumb> crumbs(std::string_view platform, std::string_view path);
FsListing build_listing(std::string_view platform, std::string_view device, std::string_view path, FsDirectory dir);

// ---- entries (pure) ----

/// One "%F|%s|%Y|%n" line to an entry, or nothing when the line has no usable path.
std::optional<FsEntry> parse_stat_line(std::string_view line, std::string_view platform);

/// "dir", "file", "link" or "other" for a stat or AFC type text.
std::string kind_of(std::string_view type);

/// Folders first, then by full Unicode lower-cased name, then by exact name; stable.
void sort_entries(std::vector<FsEntry>& entries);

/// The full Unicode lower-casing `sort_entries` compares names by (invalid UTF-8
/// becomes U+FFFD first).
std::string lower_name(std::string_view utf8);

// ---- texts (pure) ----

/// "1023 B", "1.2 KB", "1024.0 KB", "1.0 GB".
std::string human_size(std::uint64_t bytes);

/// Local time "%Y-%m-%d %H:%M"; the plain number when the calendar cannot show it.
std::string format_time(std::int64_t seconds);

/// The text between single quotes, safe as one word of a POSIX shell.
std::string shell_quote(std::string_view text);

/// A phone file name made safe as a file name on this computer.
std::string sanitize_host_name(std::string_view name);

/// The n-th stand-in for a taken name: "name (n).ext", or "name (n)" without an
/// extension (".bashrc" has none).
std::string numbered_name(std::string_view name, int n);

/// The walk over candidate names for a new file `name` in the phone folder `folder`
/// (its trailing "/" removed, so "/" becomes ""): "{folder}/{name}", then
/// "{folder}/{numbered_name(name, n)}" for n = 1 to `last`. Each is tested with
/// `exists`, whose failure ends the walk with its text; the first free one is the
/// result. All taken: "{name} already exists 1000 times over in {folder}".
velmora_base::Task<std::expected<std::string, std::string>> first_free_path(
    std::string folder, std::string name, int last,
    std::function<velmora_base::Task<std::expected<bool, std::string>>(std::string)> exists);

// ---- this computer ----

/// A free path in `directory` for a file called `name` (sanitised), numbering
/// "name (1).ext" up to 999. Not atomic with the later creation of the file.
std::expected<std::filesystem::path, std::string> unique_local_path(const std::filesystem::path& directory,
                                                                    std::string_view name);

// ---- Android listing (pure parts of list_dir) ----

/// The most entries a listing keeps.
inline constexpr std::size_t kMaxEntries = 2000;

/// The listing script for the folder `path` (quoted inside).
std::string listing_script(std::string_view path);

/// Reads the listing script's output for the folder `path`: entries (at most `limit`,
/// the rest counted in `truncated`), warnings, sorted.
FsDirectory read_listing(std::string_view output, std::string_view path, std::size_t limit = kMaxEntries);

// ---- Android phone (each runs one command on the phone's shell through adb) ----

/// Whether something exists at `path` on the phone.
velmora_base::Task<std::expected<bool, std::string>> exists(std::string serial, std::string path);

/// One item on the phone, links followed. Error "{path} could not be described" when
/// the phone's answer has no usable line, else adb's error text.
velmora_base::Task<std::expected<FsEntry, std::string>> stat(std::string serial, std::string path);

/// The items of a phone folder (hidden ones included, "." and ".." not), at most
/// `kMaxEntries`, sorted, with warnings about unreadable items.
velmora_base::Task<std::expected<FsDirectory, std::string>> list_dir(std::string serial, std::string path);

/// A free phone path for a new file `name` in `folder`, numbering "name (1).ext" up to
/// 999. Not atomic with the later creation of the file.
velmora_base::Task<std::expected<std::string, std::string>> unique_remote_path(std::string serial, std::string folder,
                                                                               std::string name);

}  // namespace velmora_core::files
