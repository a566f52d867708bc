// Progress sink, cache directory and the cache readers.
#include "velmora_ios/developer_image/cache.hpp"
#include "velmora_ios/developer_image/cryptex.hpp"
#include "velmora_ios/developer_image/progress.hpp"

#include "developer_image/developer_image_internal.hpp"

#include "velmora_base/utf8.hpp"
#include "pellix/tss.hpp"

#include "velmora_base/sync.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace velmora_ios::developer_image {

namespace fs = std::filesystem;
namespace plist = pellix::plist;

// ---------------------------------------------------------------------------------
// Progress

namespace {
// Holds the process-wide progress sink and cache directory, and loads developer images from that
// cache into memory. The two cells are function-local statics, built on first use, so setting them
// early in start-up works. Both read_cached functions treat a cache that cannot be listed as a
// miss, check that a folder has its full set of files before reading, and walk candidates from the
// greatest name down. They differ on failure: the personalized search moves on to the next folder,
// while the cryptex search gives up at the first complete one.
velmora_base::SetOnce<ProgressSink>& sink_cell() {
    static velmora_base::SetOnce<ProgressSink> cell;
    return cell;
}
velmora_base::SetOnce<fs::path>& cache_cell() {
    static velmora_base::SetOnce<fs::path> cell;
    return cell;
}
}  // namespace

bool set_progress_sink(ProgressSink sink) { return sink_cell().set(std::move(sink)); }

// Runs the sink synchronously on the calling thread, so a slow sink delays the image work. With no
// sink set, or an empty one, the progress is dropped.
void report(ImageProgress progress) {
    if (const ProgressSink* sink = sink_cell().get(); sink && *sink) (*sink)(std::move(progress));
}

// ---------------------------------------------------------------------------------
// Bundle

std::optional<std::string> Bundle::route() const {
    if (const auto* c = std::get_if<ClassicImage>(&kind)) return c->route;
    return std::nullopt;
}

bool Bundle::downloaded() const {
    // The generic lambda is compiled for every alternative of kind, so a new image type must also
    // have a downloaded member.
    return std::visit([](const auto& k) { return k.downloaded; }, kind);
}

// Returns a reference into this Bundle, which must outlive its use. Anything that is not classic
// must be personalized here; std::get throws on another alternative.
const std::string& Bundle::label() const {
    if (const auto* c = std::get_if<ClassicImage>(&kind)) return c->route;
    return std::get<PersonalizedImage>(kind).build;
}

// ---------------------------------------------------------------------------------
// Cache directory

bool set_cache_dir(fs::path dir) { return cache_cell().set(std::move(dir)); }

// Falls back to /tmp when the system names no temporary directory. The path is only computed here,
// not created, so readers must cope with a directory that does not exist.
fs::path cache_dir() {
    if (const fs::path* dir = cache_cell().get()) return *dir;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / "velmora-developer-images";
}

std::string classic_dir_name(std::string_view route) { return "classic-" + std::string(route); }

namespace {

bool is_regular(const fs::path& p) {
    // The error_code overload keeps a missing or unreadable path from throwing; it simply counts
    // as not regular.
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows symbolic links
}

bool all_regular(const fs::path& folder, std::initializer_list<std::string_view> names) {
    return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return is_regular(folder / n); });
}

/// The readable directories of `cache`, sorted by name bytes; none when the listing fails.
std::vector<fs::path> sorted_folders(const fs::path& cache) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(cache, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error part way through the listing ends the walk but keeps the folders gathered so
        // far.
        if (ec) break;
        std::error_code dec;
        if (it->is_directory(dec) && !dec) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return out;
}

}  // namespace

std::expected<Bytes, std::string> read_whole_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    Bytes bytes;
    // The size is just a hint to avoid regrowth. If it cannot be had, or the file changes
    // meanwhile, the loop below still decides how many bytes are returned.
    if (!ec) bytes.reserve(size);
    char buf[1 << 16];
    // A short last read sets the fail state yet still delivers bytes, hence the gcount test. A
    // 70000-byte file gives 65536 bytes, then a failed read with 4464 that are appended before the
    // break. An exact multiple of 65536 ends with a read of zero.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        bytes.insert(bytes.end(), buf, buf + in.gcount());
        if (!in) break;
    }
    if (in.bad()) return std::unexpected(std::string("read error"));
    return bytes;
}

std::expected<Bytes, std::string> read_folder_file(const fs::path& folder, std::string_view name) {
    auto bytes = read_whole_file(folder / name);
    if (!bytes) return std::unexpected("read " + std::string(name) + ": " + bytes.error());
    return bytes;
}

Task<std::expected<Bytes, std::string>> read_folder_file_async(fs::path folder, std::string name) {
    // The job owns both strings by move, so it does not depend on the caller's arguments while it
    // runs elsewhere.
    auto job = [folder = std::move(folder), name = std::move(name)] {
        return read_folder_file(folder, name);
    };
    auto result = co_await velmora_base::spawn_blocking(std::move(job));
    co_return result;
}

// With a route, only that route's classic folder is considered, and a miss there does not fall
// back to a personalized image. Without one, any folder holding the three personalized files
// qualifies, whatever its name.
std::optional<Bundle> read_cached(const std::optional<std::string>& route, const fs::path& cache) {
    if (route) {
        fs::path folder = cache / classic_dir_name(*route);
        if (!all_regular(folder, {"DeveloperDiskImage.dmg", "DeveloperDiskImage.signature"})) return std::nullopt;
        auto image = read_whole_file(folder / "DeveloperDiskImage.dmg");
        if (!image) return std::nullopt;
        auto signature = read_whole_file(folder / "DeveloperDiskImage.signature");
        if (!signature) return std::nullopt;
        return Bundle{ClassicImage{*route, std::move(*image), std::move(*signature), false}};
    }
    auto folders = sorted_folders(cache);
    // Reverse byte order puts the greatest name first, so "23A" is tried before "22F". A folder
    // that is incomplete or fails to read is passed over for the next one.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const fs::path& folder = *it;
        if (!all_regular(folder, {"BuildManifest.plist", "Image.dmg", "Image.trustcache"})) continue;
        std::string name = folder.filename().string();
        // The folder name becomes the bundle's build label, so a name that is not valid UTF-8 is
        // skipped rather than passed on as text.
        if (velmora_base::utf8::find_invalid(name)) continue;
        auto manifest = read_whole_file(folder / "BuildManifest.plist");
        if (!manifest) continue;
        auto image = read_whole_file(folder / "Image.dmg");
        if (!image) continue;
        auto trust_cache = read_whole_file(folder / "Image.trustcache");
        if (!trust_cache) continue;
        // The image, trust cache and manifest are all Bytes and are matched by position, so
        // swapping two would still compile. The final false marks the bundle as coming from the
        // cache.
        return Bundle{PersonalizedImage{std::move(name), std::move(*image), std::move(*trust_cache),
                                        std::move(*manifest), false}};
    }
    return std::nullopt;
}

}  // namespace velmora_ios::developer_image

namespace velmora_ios::cryptex {

namespace fs = std::filesystem;
namespace plist = pellix::plist;

std::expected<Bytes, std::string> read_folder_file(const fs::path& folder, std::string_view name) {
    auto bytes = developer_image::read_whole_file(folder / name);
    if (!bytes) return std::unexpected("read cryptex " + std::string(name) + ": " + bytes.error());
    return bytes;
}

// Needs all five files in a folder whose name starts with "cryptex-". Returning nullopt covers
// both an empty cache and a chosen folder that could not be read or parsed, so callers cannot tell
// the two apart.
std::optional<CryptexAssets> read_cached(const fs::path& cache) {
    std::vector<fs::path> folders;
    {
        std::error_code ec;
        fs::directory_iterator it(cache, ec);
        if (ec) return std::nullopt;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code dec;
            if (!it->is_directory(dec) || dec) continue;
            // The prefix keeps classic and personalized folders of the same cache out of the
            // search.
            if (!it->path().filename().string().starts_with("cryptex-")) continue;
            folders.push_back(it->path());
        }
    }
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const fs::path& folder = *it;
        bool complete = true;
        for (std::string_view n : {"BuildManifest.plist", "image.dmg", "trustcache", "cryptex_info", "root_hash"}) {
            std::error_code ec;
            if (!fs::is_regular_file(folder / n, ec)) complete = false;
        }
        if (!complete) continue;
        // The first complete folder decides alone, whatever happens to it.
        auto manifest = read_folder_file(folder, "BuildManifest.plist");
        if (!manifest) return std::nullopt;
        auto root = plist::from_bytes(*manifest);
        if (!root || !root->as_dictionary()) return std::nullopt;
        auto identity = pellix::tss::select_cryptex_build_identity(*root->as_dictionary());
        if (!identity) return std::nullopt;
        CryptexAssets assets;
        // Copied by value, because the parsed manifest in root is gone once this function returns
        // while the assets live on.
        assets.identity = **identity;
        // The build number is optional: without it the folder is still used and build keeps its
        // default.
        if (const auto* info = assets.identity.get("Info"); info && info->as_dictionary())
            if (const auto* b = info->as_dictionary()->get("BuildNumber"); b && b->as_string())
                assets.build = *b->as_string();
        auto image = read_folder_file(folder, "image.dmg");
        if (!image) return std::nullopt;
        auto trust = read_folder_file(folder, "trustcache");
        if (!trust) return std::nullopt;
        auto info = read_folder_file(folder, "cryptex_info");
        if (!info) return std::nullopt;
        auto root_hash = read_folder_file(folder, "root_hash");
        if (!root_hash) return std::nullopt;
        // Filled in after the last read has succeeded, so an early return never hands out
        // half-loaded assets.
        assets.image = std::move(*image);
        assets.trust_cache = std::move(*trust);
        assets.info = std::move(*info);
        assets.root_hash = std::move(*root_hash);
        assets.downloaded = false;
        return assets;
    }
    return std::nullopt;
}

}  // namespace velmora_ios::cryptex
