/*
 * Handles phone file locations such as "android:/sdcard": it parses and normalizes them, lists and
 * describes Android folders through adb shell commands, and picks names that are not yet taken. A
 * folder listing runs from `list_dir` through `listing_script` and the shell to `read_listing`,
 * which parses each line with `parse_stat_line` and sorts the result. `build_listing` then adds
 * roots, crumbs and the parent, and the `to_json` overloads turn it into JSON. Path helpers
 * compare text exactly, so paths should pass through `normalize_path` first. The functions keep no
 * state between calls.
 */
#include "velmora_core/files.hpp"

#include "unicode.hpp"

#include "velmora_core/adb.hpp"

#include "velmora_base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <sys/stat.h>

namespace velmora_core::files {

namespace {

// The whole text must be a number that fits `T`: "12x", an empty string and an overflowing value
// all give nothing.
template <class T>
std::optional<T> parse_int(std::string_view s) {
    // An optional sign ("+" always, "-" for signed types) and digits only.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // `from_chars` takes no "+", so it is stripped above; without this test "+-5" would then
        // be read as -5.
        if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    }
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// A path that ends in "/" gives an empty name, which `parse_stat_line` rejects.
std::string_view last_segment(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "android:/sdcard" gives "/sdcard".
std::string root_path_of(const FsRoot& r) {
    auto colon = r.location.find(':');
    return colon == std::string::npos ? r.location : r.location.substr(colon + 1);
}

// "IOS:/x" gives "ios" and sets `rest` to "/x". Any other prefix gives nothing and leaves `rest`
// untouched; `parse_location` relies on that, having set it to the full text beforehand.
std::optional<std::string> explicit_platform(std::string_view trimmed, std::string_view* rest) {
    auto colon = trimmed.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string prefix = velmora_base::ascii_lower(trimmed.substr(0, colon));
    if (prefix != "ios" && prefix != "android") return std::nullopt;
    if (rest) *rest = trimmed.substr(colon + 1);
    return prefix;
}

// Splits "a.tar.gz" into ("a.tar", "gz"); nothing when there is no "." after the
// first character (".bashrc" has no extension).
std::optional<std::pair<std::string_view, std::string_view>> split_extension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

// The number goes before the last extension: "a.tar.gz" with 2 becomes "a.tar (2).gz", and
// ".bashrc" becomes ".bashrc (2)".
std::string numbered(std::string_view name, int n) {
    if (auto parts = split_extension(name))
        return std::string(parts->first) + " (" + std::to_string(n) + ")." + std::string(parts->second);
    return std::string(name) + " (" + std::to_string(n) + ")";
}

// Nothing at all at this name: neither a file (links followed) nor a dangling link,
// which a later write would otherwise follow out of the folder.
bool is_free(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) != 0 && ::lstat(p.c_str(), &st) != 0;
}

json::Json optional_text(const std::optional<std::string>& s) { return s ? json::Json(*s) : json::Json(nullptr); }

}  // namespace

json::Json to_json(const FsRoot& r) {
    json::Json j = json::Json::object();
    j["kind"] = r.kind;
    j["label"] = r.label;
    j["location"] = r.location;
    return j;
}

json::Json to_json(const FsCrumb& c) {
    json::Json j = json::Json::object();
    j["label"] = c.label;
    j["location"] = c.location;
    j["kind"] = optional_text(c.kind);
    return j;
}

json::Json to_json(const FsEntry& e) {
    json::Json j = json::Json::object();
    j["name"] = e.name;
    j["location"] = e.location;
    j["kind"] = e.kind;
    j["size"] = e.size;
    j["modified"] = e.modified ? json::Json(*e.modified) : json::Json(nullptr);
    return j;
}

json::Json to_json(const FsListing& l) {
    json::Json j = json::Json::object();
    j["platform"] = l.platform;
    j["device"] = l.device;
    j["location"] = l.location;
    j["path"] = l.path;
    j["parent"] = optional_text(l.parent);
    // Overload resolution picks the `to_json` for each element type. Starting from an explicit
    // array makes an empty list come out as [] and not as null.
    auto list = [](const auto& items) {
        json::Json a = json::Json::array();
        for (const auto& x : items) a.push_back(to_json(x));
        return a;
    };
    j["crumbs"] = list(l.crumbs);
    j["roots"] = list(l.roots);
    j["entries"] = list(l.entries);
    j["truncated"] = l.truncated;
    j["warnings"] = l.warnings;
    return j;
}

// " Android:/sdcard/ " gives platform "android" and path "/sdcard"; "/DCIM" takes the default
// platform, which is used as given. Blank text is an error, but a bare "android:" means the root
// "/".
std::expected<Location, std::string> parse_location(std::string_view text, std::string_view default_platform) {
    std::string_view trimmed = detail::unicode_trim(text);
    if (trimmed.empty()) return std::unexpected(std::string("a location is required"));
    std::string_view rest = trimmed;
    Location out;
    if (auto p = explicit_platform(trimmed, &rest))
        out.platform = *p;
    else
        out.platform = std::string(default_platform);
    auto path = normalize_path(rest);
    if (!path) return std::unexpected(path.error());
    out.path = std::move(*path);
    return out;
}

std::string format_location(std::string_view platform, std::string_view path) {
    return std::string(platform) + ":" + std::string(path);
}

// A hint of "ios" or "android" is binding: without such a phone the call fails and does not fall
// back to the other kind. With no hint, or any other one, Android wins when both are connected.
// The hint is compared in lower case, the form `platform_of` returns.
std::expected<DeviceChoice, std::string> choose_device(const std::optional<std::string>& hint,
                                                       const std::optional<std::string>& serial,
                                                       const std::optional<std::string>& udid) {
    if (hint == "ios") {
        if (!udid) return std::unexpected(std::string("that location is for an iPhone, and none is connected"));
        return DeviceChoice{true, *udid};
    }
    if (hint == "android") {
        if (!serial) return std::unexpected(std::string("that location is for an Android phone, and none is connected"));
        return DeviceChoice{false, *serial};
    }
    if (serial) return DeviceChoice{false, *serial};
    if (udid) return DeviceChoice{true, *udid};
    return std::unexpected(std::string("No device connected"));
}

std::optional<std::string> platform_of(std::string_view location) {
    return explicit_platform(detail::unicode_trim(location), nullptr);
}

std::string default_path(std::string_view platform) { return platform == "ios" ? "/" : "/sdcard"; }

// Rebuilds the path from its segments, dropping empty ones and ".": "/sdcard//DCIM/./" becomes
// "/sdcard/DCIM". The result starts with "/" and ends with one only when it is the root itself.
std::expected<std::string, std::string> normalize_path(std::string_view path) {
    std::string_view trimmed = detail::unicode_trim(path);
    if (trimmed.empty()) return std::string("/");
    if (trimmed.front() != '/')
        return std::unexpected(velmora_base::quoted_literal(trimmed) +
                               " is not a phone path: locations are absolute, like /sdcard or android:/sdcard");
    std::string out;
    std::size_t start = 0;
    // `start` may equal the size, when the path ends in "/"; that pass sees one empty segment. The
    // step to `end + 1` then moves past the size and ends the loop.
    while (start <= trimmed.size()) {
        auto end = trimmed.find('/', start);
        if (end == std::string_view::npos) end = trimmed.size();
        auto seg = trimmed.substr(start, end - start);
        // Only a whole segment counts, so a name like "..a" is accepted.
        if (seg == "..")
            return std::unexpected(velmora_base::quoted_literal(trimmed) + " is not a phone path: `..` is not allowed");
        if (!seg.empty() && seg != ".") {
            out += '/';
            out += seg;
        }
        start = end + 1;
    }
    return out.empty() ? std::string("/") : out;
}

// Every platform other than "ios" gets the Android roots.
std::vector<FsRoot> roots(std::string_view platform) {
    if (platform == "ios") return {{"media", "Media", "ios:/"}};
    return {{"sdcard", "Internal storage", "android:/sdcard"}, {"system", "System", "android:/"}};
}

// A root has no parent, even where a folder lies above it: "/sdcard" gives nothing, although "/"
// exists. "/sdcard/DCIM" gives "android:/sdcard".
std::optional<std::string> parent_location(std::string_view platform, std::string_view path) {
    if (path == "/") return std::nullopt;
    for (const auto& r : roots(platform))
        if (root_path_of(r) == path) return std::nullopt;
    auto slash = path.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    // For "/data" the text before the last slash is empty, which stands for the root.
    if (parent.empty()) parent = "/";
    return format_location(platform, parent);
}

// Starts with the longest root that contains the path, then adds one crumb per remaining segment.
// "/sdcard/DCIM" lies in both Android roots; "/sdcard" is longer than "/", so the crumbs are
// "Internal storage" and "DCIM".
std::vector<FsCrumb> crumbs(std::string_view platform, std::string_view path) {
    std::vector<FsCrumb> out;
    const FsRoot* best = nullptr;
    std::size_t best_len = 0;
    // `best` points into this vector, so it must stay alive and unchanged until the first crumb is
    // copied out.
    auto all = roots(platform);
    for (const auto& r : all) {
        std::string rp = root_path_of(r);
        // The test for "/" right after the root's text keeps "/sdcard2" out of the root "/sdcard".
        bool inside = path == rp || rp == "/" ||
                      (path.size() > rp.size() && path.starts_with(rp) && path[rp.size()] == '/');
        if (inside && (!best || rp.size() >= best_len)) {
            best = &r;
            best_len = rp.size();
        }
    }
    std::string base;
    if (best) {
        out.push_back(FsCrumb{best->label, best->location, best->kind});
        base = root_path_of(*best);
    }
    std::string_view rest = base.size() <= path.size() ? path.substr(base.size()) : std::string_view();
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        auto seg = rest.substr(start, end - start);
        // A trailing slash on `base` is removed before the next one is added: from the root "/",
        // "/data/app" yields "/data" and "/data/app", not "//data".
        if (!seg.empty()) {
            while (!base.empty() && base.back() == '/') base.pop_back();
            base += '/';
            base += seg;
            out.push_back(FsCrumb{std::string(seg), format_location(platform, base), std::nullopt});
        }
        start = end + 1;
    }
    return out;
}

// Expects a normalized `path`, since the parent and crumbs are found by comparing it with the root
// paths. `dir` is taken by value so that its entries can be moved out.
FsListing build_listing(std::string_view platform, std::string_view device, std::string_view path, FsDirectory dir) {
    FsListing l;
    l.platform = std::string(platform);
    l.device = std::string(device);
    l.location = format_location(platform, path);
    l.path = std::string(path);
    l.parent = parent_location(platform, path);
    l.crumbs = crumbs(platform, path);
    l.roots = roots(platform);
    l.entries = std::move(dir.entries);
    l.truncated = dir.truncated;
    l.warnings = std::move(dir.warnings);
    return l;
}

// Reads "type|size|seconds|path". "regular file|120|1700000000|/sdcard/a|b.txt" gives the name
// "a|b.txt", because only the first three bars separate fields. Fewer than three bars, or a path
// without a last segment, gives nothing.
std::optional<FsEntry> parse_stat_line(std::string_view line, std::string_view platform) {
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    std::string_view fields[3];
    for (auto& f : fields) {
        auto bar = line.find('|');
        if (bar == std::string_view::npos) return std::nullopt;
        f = line.substr(0, bar);
        line.remove_prefix(bar + 1);
    }
    std::string_view path = line;  // keeps any further "|"
    auto name = last_segment(path);
    if (name.empty()) return std::nullopt;
    FsEntry e;
    e.name = std::string(name);
    e.kind = fields[0] == "?" ? std::string("other") : kind_of(fields[0]);
    // An unreadable size does not reject the line; it counts as 0.
    e.size = parse_int<std::uint64_t>(fields[1]).value_or(0);
    // A time of 0 or less is left unset. This also covers the "?|0|0|" lines that `listing_script`
    // prints when stat fails.
    if (auto t = parse_int<std::int64_t>(fields[2]); t && *t > 0) e.modified = *t;
    e.location = format_location(platform, path);
    return e;
}

// Understands both the words that stat prints for %F and the S_IF names; types such as sockets and
// devices become "other".
std::string kind_of(std::string_view type) {
    if (type == "directory" || type == "S_IFDIR") return "dir";
    if (type == "regular file" || type == "regular empty file" || type == "S_IFREG") return "file";
    if (type == "symbolic link" || type == "S_IFLNK") return "link";
    return "other";
}

// Folders come first, then names without regard to case, then the exact bytes, so "A" precedes
// "a". Lower-case names are computed once per entry, and the sort moves only these small keys.
void sort_entries(std::vector<FsEntry>& entries) {
    struct Keyed {
        bool not_dir;
        std::string lower;
        std::size_t index;
    };
    std::vector<Keyed> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        keys.push_back({entries[i].kind != "dir", detail::unicode_lower(entries[i].name), i});
    // The comparison still reads names from `entries`, so nothing may be moved out of it until the
    // sort is done.
    std::stable_sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.not_dir != b.not_dir) return !a.not_dir;
        if (a.lower != b.lower) return a.lower < b.lower;  // std::string compares bytes as unsigned
        return entries[a.index].name < entries[b.index].name;
    });
    std::vector<FsEntry> sorted;
    sorted.reserve(entries.size());
    // Each index occurs exactly once among the keys, so no entry is taken twice.
    for (const auto& k : keys) sorted.push_back(std::move(entries[k.index]));
    entries = std::move(sorted);
}

// 1023 stays "1023 B" and 1536 becomes "1.5 KB". GB is the largest unit, so 5 × 1024^4 bytes show
// as "5120.0 GB".
std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double v = static_cast<double>(bytes) / 1024.0;
    const char* units[] = {"KB", "MB", "GB"};
    int unit = 0;
    while (v >= 1024.0 && unit < 2) {
        v /= 1024.0;
        ++unit;
    }
    // printf rounds the exact binary value; an exact half goes to the even digit.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[unit]);
    return buf;
}

std::string format_time(std::int64_t seconds) {
    // The calendar we show spans about ±262,000 years; beyond that, or when the C
    // library cannot convert, the plain number is all we can honestly show.
    constexpr std::int64_t kMinYear = -262144, kMaxYear = 262143;
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // The comparison catches a `time_t` too narrow for the value, which would otherwise show a
    // wrong date.
    if (static_cast<std::int64_t>(t) != seconds || !localtime_r(&t, &tm)) return std::to_string(seconds);
    const std::int64_t year = static_cast<std::int64_t>(tm.tm_year) + 1900;
    if (year < kMinYear || year > kMaxYear) return std::to_string(seconds);
    char year_text[32];
    // Years of up to four digits are padded with zeros. Others carry a sign that counts toward the
    // width of five: 12000 prints as "+12000" and -5 as "-0005".
    if (year >= 0 && year <= 9999)
        std::snprintf(year_text, sizeof year_text, "%04lld", static_cast<long long>(year));
    else
        std::snprintf(year_text, sizeof year_text, "%+05lld", static_cast<long long>(year));
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s-%02d-%02d %02d:%02d", year_text, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min);
    return buf;
}

// Within single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds an escaped quote and opens it again. it's becomes 'it'\''s', and empty text
// becomes '', still one argument.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// "a:b?." becomes "a_b_", and ".." loses both dots and becomes "unnamed". Slashes are replaced
// too, so the result is a single path segment. Bytes from 0x80 up are kept, which leaves UTF-8
// names intact.
std::string sanitize_host_name(std::string_view name) {
    std::string out(name);
    for (auto& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.empty()) return "unnamed";
    return out;
}

std::string numbered_name(std::string_view name, int n) { return numbered(name, n); }

std::string lower_name(std::string_view utf8) { return detail::unicode_lower(utf8); }

// Tries the plain name first, then "name (1)" up to `last`. The error text counts on `last` being
// 999, which with the plain name makes 1000 tries. The answer holds only for the moment of asking,
// as nothing is created. Strings and callback are taken by value because they must outlive each
// suspension.
velmora_base::Task<std::expected<std::string, std::string>> first_free_path(
    std::string folder, std::string name, int last,
    std::function<velmora_base::Task<std::expected<bool, std::string>>(std::string)> exists) {
    std::string base = std::move(folder);
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (int n = 0; n <= last; ++n) {
        // With the folder "/" the base is empty, so the candidate is "/name" with a single slash.
        std::string candidate = base + "/" + (n == 0 ? name : numbered(name, n));
        auto taken = co_await exists(candidate);
        // A failed check ends the search: treating it as "free" could hand out a name that is in
        // use.
        if (!taken) co_return std::unexpected(std::move(taken.error()));
        if (!*taken) co_return candidate;
    }
    co_return std::unexpected(name + " already exists 1000 times over in " + base);
}

std::expected<std::filesystem::path, std::string> unique_local_path(const std::filesystem::path& directory,
                                                                    std::string_view name) {
    // Cleaning comes before numbering, so the names tested are the ones returned, and the added "
    // (n)" holds no character that would be replaced.
    const std::string clean = sanitize_host_name(name);
    auto first = directory / clean;
    if (is_free(first)) return first;
    for (int n = 1; n <= 999; ++n) {
        auto candidate = directory / numbered(clean, n);
        if (is_free(candidate)) return candidate;
    }
    return std::unexpected(clean + " already exists 1000 times over in " + directory.string());
}

// Prints one stat line per item and exits with 3 when the folder cannot be listed. The second
// pattern adds hidden names but leaves out "." and "..". A pattern without matches stays in the
// loop as literal text, which the -e test drops. When stat fails, the "?" line keeps the item in
// the listing.
std::string listing_script(std::string_view path) {
    return "d=" + shell_quote(path) +
           "; ls -a \"$d\" >/dev/null || exit 3; for f in \"$d\"/* \"$d\"/.[!.]*; do [ -e \"$f\" ] || continue; "
           "stat -L -c '%F|%s|%Y|%n' \"$f\" 2>/dev/null || echo \"?|0|0|$f\"; done";
}

// `path` must be the very text given to `listing_script`, because lines are recognized by that
// prefix. This holds for "/" too: the script prints "//etc" and the prefix is "//". Items beyond
// `limit` are only counted, so the script's order decides which ones are kept.
FsDirectory read_listing(std::string_view output, std::string_view path, std::size_t limit) {
    // The script prints "$d/<name>" for every item. A name that holds a line feed
    // splits its line in two: the first part looks like an item with a shorter name
    // that may not exist, the rest is no line of an item of this folder. Such a pair
    // is dropped with a warning, so no entry ever points at a path that was not listed.
    const std::string prefix = std::string(path) + "/";
    FsDirectory dir;
    bool last_kept = false;  // whether the previous line became an entry in `dir.entries`
    std::string last_name;
    bool last_counted = false;  // whether the previous line was a well-formed item line
    for (auto line : velmora_base::lines(output)) {
        std::optional<FsEntry> entry;
        std::string_view line_path;
        {
            // The path field is everything after the third "|".
            std::size_t pos = 0;
            int bars = 0;
            while (bars < 3 && (pos = line.find('|', pos)) != std::string_view::npos) {
                ++bars;
                ++pos;
            }
            if (bars == 3) line_path = line.substr(pos);
        }
        // Accepts direct children only: the path must go on after the prefix and hold no further
        // slash.
        const bool in_folder = line_path.size() > prefix.size() && line_path.starts_with(prefix) &&
                               line_path.substr(prefix.size()).find('/') == std::string_view::npos;
        if (in_folder) entry = parse_stat_line(line, "android");
        // For a name "a\nb" in /sdcard, the line ending in "/sdcard/a" has already become an entry
        // when the line "b" arrives without three bars. That entry is taken back here, and the
        // warning names "a".
        if (!entry) {
            // Continuation of the previous item's name.
            if (last_counted) {
                // The previous item was either stored or, past the limit, only counted; whichever
                // happened is undone.
                if (last_kept) {
                    dir.entries.pop_back();
                } else if (dir.truncated > 0) {
                    --dir.truncated;
                }
                dir.warnings.push_back("skipped an item whose name holds a line break: " + last_name);
            }
            // Cleared so that a name with two line breaks removes one entry: its third line must
            // not take away the item before it.
            last_counted = false;
            last_kept = false;
            continue;
        }
        if (entry->kind == "other") dir.warnings.push_back("could not read the properties of " + entry->name);
        // Copied now because the entry is moved away below.
        last_name = entry->name;
        last_counted = true;
        if (dir.entries.size() < limit) {
            dir.entries.push_back(std::move(*entry));
            last_kept = true;
        } else {
            ++dir.truncated;
            last_kept = false;
        }
    }
    // Sorting waits until the end, since the `pop_back` above relies on the last entry being the
    // previous line's.
    sort_entries(dir.entries);
    return dir;
}

// The command prints a word and ends with status 0 in both cases, so a missing path is an ordinary
// "no" and stays distinct from an error of the shell call.
velmora_base::Task<std::expected<bool, std::string>> exists(std::string serial, std::string path) {
    auto out = co_await adb::shell_output(std::move(serial), "[ -e " + shell_quote(path) + " ] && echo yes || echo no");
    if (!out) co_return std::unexpected(out.error());
    co_return velmora_base::trim(*out) == "yes";
}

// Describes one item in the format `listing_script` uses; -L makes a link report its target. The
// output is not split into lines, so a name with a line feed inside stays whole.
velmora_base::Task<std::expected<FsEntry, std::string>> stat(std::string serial, std::string path) {
    auto out = co_await adb::shell_output(std::move(serial), "stat -L -c '%F|%s|%Y|%n' " + shell_quote(path) + " || exit 3");
    if (!out) co_return std::unexpected(out.error());
    // Only the line end goes at the back: blanks there belong to the name.
    std::string_view line = *out;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\n' || line.front() == '\r'))
        line.remove_prefix(1);
    auto entry = parse_stat_line(line, "android");
    if (!entry) co_return std::unexpected(path + " could not be described");
    co_return std::move(*entry);
}

velmora_base::Task<std::expected<FsDirectory, std::string>> list_dir(std::string serial, std::string path) {
    auto out = co_await adb::shell_output(std::move(serial), listing_script(path));
    if (!out) co_return std::unexpected(out.error());
    co_return read_listing(*out, path);
}

// The lambda is no coroutine: it copies `serial` into the parameters of `exists`, so each returned
// task owns its strings and does not depend on the lambda's captures.
velmora_base::Task<std::expected<std::string, std::string>> unique_remote_path(std::string serial, std::string folder,
                                                                               std::string name) {
    std::function<velmora_base::Task<std::expected<bool, std::string>>(std::string)> probe =
        [serial](std::string path) { return exists(serial, std::move(path)); };
    co_return co_await first_free_path(std::move(folder), std::move(name), 999, std::move(probe));
}

}  // namespace velmora_core::files
