// Filling the cache from the mirrors: the classic pair, the personalized set and
// the Cryptex set, each read back from disk once complete.
#include "velmora_ios/developer_image/fetch.hpp"
#include "velmora_ios/developer_image/cryptex.hpp"
#include "velmora_ios/developer_image/downloader.hpp"
#include "velmora_ios/developer_image/manifest.hpp"

#include "developer_image/developer_image_internal.hpp"

#include "pellix/tss.hpp"

#include "velmora_base/sync.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace velmora_ios::developer_image {

namespace fs = std::filesystem;
namespace plist = pellix::plist;

namespace {

constexpr std::string_view kClassicRemote = "DeveloperDiskImages";
constexpr std::string_view kPersonalizedRemote = "PersonalizedImages/Xcode_iOS_DDI_Personalized";

/// One fetch per image set in the process: two phones prepared at once from an
/// empty cache would otherwise download the same files into the same folder. The
/// lock is taken before the cache is read, so the second one finds the folder.
velmora_base::AsyncMutex& set_lock(const std::string& key) {
    // Protects the map and not the downloads. Each lock is heap-allocated and stays in the map, so
    // a reference remains good while other keys are added.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<velmora_base::AsyncMutex>, std::less<>> locks;
    std::lock_guard guard(mutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<velmora_base::AsyncMutex>();
    return *slot;
}

// An existing folder is not an error, so this also works on a cache that is already partly filled.
std::expected<void, std::string> create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("create " + dir.string() + ": " + ec.message());
    return {};
}

}  // namespace

// Takes no lock itself: `fetch_bundle` holds the one for this route. The files are written to disk
// first and then read back, so the bundle contains what the cache holds.
Task<std::expected<Bundle, std::string>> fetch_classic(std::string route, fs::path cache) {
    // Must exist before the first download, because the downloader puts its temporary file beside
    // the destination.
    fs::path folder = cache / classic_dir_name(route);
    if (auto made = create_dirs(folder); !made) co_return std::unexpected(std::move(made.error()));
    auto downloader = Downloader::create();
    // The route comes from the phone's version text: one URL path segment.
    const std::string remote_dir = std::string(kClassicRemote) + "/" + encode_segment(route);
    // Remote name on the left, cache name on the right; the signature is stored under a shorter
    // one. Route "16.4" turns the first row into
    // "DeveloperDiskImages/16.4/DeveloperDiskImage.dmg".
    const std::pair<std::string_view, std::string_view> table[] = {
        {"DeveloperDiskImage.dmg", "DeveloperDiskImage.dmg"},
        {"DeveloperDiskImage.dmg.signature", "DeveloperDiskImage.signature"},
    };
    for (const auto& [remote, local] : table) {
        std::string path = remote_dir + "/" + std::string(remote);
        fs::path dest = folder / local;
        auto got = co_await downloader.to_file(std::move(path), std::move(dest));
        // The first file that no mirror delivers ends the fetch. Files stored before it stay in
        // the folder.
        if (!got) co_return std::unexpected(std::move(got.error()));
    }
    auto image = co_await read_folder_file_async(folder, "DeveloperDiskImage.dmg");
    if (!image) co_return std::unexpected(std::move(image.error()));
    auto signature = co_await read_folder_file_async(folder, "DeveloperDiskImage.signature");
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    co_return Bundle{ClassicImage{std::move(route), std::move(*image), std::move(*signature), true}};
}

// Gets the manifest first, since the build it names decides the folder the other files go into. As
// with the classic pair, `fetch_bundle` must hold the set's lock, here also because the temporary
// manifest has a fixed name.
Task<std::expected<Bundle, std::string>> fetch_personalized(fs::path cache) {
    if (auto made = create_dirs(cache); !made) co_return std::unexpected(std::move(made.error()));
    auto downloader = Downloader::create();
    // Kept at the top of the cache because the build, and with it the folder, is unknown until
    // this file has been read.
    const fs::path temp_manifest = cache / "BuildManifest.plist.part";
    {
        std::string path = std::string(kPersonalizedRemote) + "/BuildManifest.plist";
        auto got = co_await downloader.to_file(std::move(path), temp_manifest);
        if (!got) co_return std::unexpected(std::move(got.error()));
    }
    auto manifest = read_whole_file(temp_manifest);
    if (!manifest) co_return std::unexpected("read manifest: " + manifest.error());
    auto build = build_from_manifest(*manifest);
    if (!build) co_return std::unexpected(std::move(build.error()));
    // The build names a folder of the cache and comes from a mirror: it must stay
    // one plain name inside the cache.
    if (!is_plain_component(*build))
        co_return std::unexpected("BuildManifest.plist names an unusable build \"" + *build + "\"");
    fs::path folder = cache / *build;
    if (auto made = create_dirs(folder); !made) co_return std::unexpected(std::move(made.error()));
    {
        std::error_code ec;
        // Source and target both lie in the cache, so a rename suffices and no copy is needed. A
        // manifest left there by an earlier attempt is replaced.
        fs::rename(temp_manifest, folder / "BuildManifest.plist", ec);
        if (ec) co_return std::unexpected("store manifest: " + ec.message());
    }
    const std::pair<std::string_view, std::string_view> table[] = {
        {"Image.dmg", "Image.dmg"},
        {"Image.dmg.trustcache", "Image.trustcache"},
    };
    for (const auto& [remote, local] : table) {
        std::string path = std::string(kPersonalizedRemote) + "/" + std::string(remote);
        fs::path dest = folder / local;
        auto got = co_await downloader.to_file(std::move(path), std::move(dest));
        if (!got) co_return std::unexpected(std::move(got.error()));
    }
    auto image = co_await read_folder_file_async(folder, "Image.dmg");
    if (!image) co_return std::unexpected(std::move(image.error()));
    auto trust_cache = co_await read_folder_file_async(folder, "Image.trustcache");
    if (!trust_cache) co_return std::unexpected(std::move(trust_cache.error()));
    auto stored = co_await read_folder_file_async(folder, "BuildManifest.plist");
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return Bundle{PersonalizedImage{std::move(*build), std::move(*image), std::move(*trust_cache),
                                       std::move(*stored), true}};
}

// Looks in the cache and downloads on a miss, all under the set's lock. A route selects the
// classic pair, no route the personalized set.
Task<std::expected<Bundle, std::string>> fetch_bundle(std::optional<std::string> route, fs::path cache) {
    // Each classic route has a key of its own, such as "classic:16.4", so different routes can
    // download at the same time. The prefix keeps a route from colliding with "personalized".
    const std::string key = route ? "classic:" + *route : std::string("personalized");
    auto& lock = set_lock(key);
    auto guard = co_await lock.lock();
    // Captures copies: the job runs on another thread, and the originals are still needed for the
    // download if the cache has nothing.
    auto cached_job = [route, cache] { return read_cached(route, cache); };
    auto cached = co_await velmora_base::spawn_blocking(std::move(cached_job));
    if (cached) co_return std::move(*cached);
    if (route) {
        auto classic = co_await fetch_classic(std::move(*route), std::move(cache));
        co_return classic;
    }
    auto personalized = co_await fetch_personalized(std::move(cache));
    co_return personalized;
}

}  // namespace velmora_ios::developer_image

namespace velmora_ios::cryptex {

namespace fs = std::filesystem;
namespace plist = pellix::plist;
using developer_image::Downloader;

namespace {
constexpr std::string_view kCryptexRemote = "PersonalizedImages/Xcode_iOS_DDI_Cryptex";

// One lock serves the whole Cryptex set, as there is no route to tell sets apart. It is separate
// from `set_lock`, so a personalized fetch can run alongside.
velmora_base::AsyncMutex& cryptex_lock() {
    static velmora_base::AsyncMutex lock;
    return lock;
}

// Encodes the pieces between slashes and keeps the slashes, which `encode_segment` on the whole
// path would escape: "a b/c" becomes "a%20b/c". Empty pieces are preserved, so the number of
// slashes does not change.
std::string encode_path(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        out += developer_image::encode_segment(path.substr(start, slash == path.npos ? path.npos : slash - start));
        if (slash == path.npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}
}  // namespace

// Returns the cached set if there is one. Otherwise it downloads the manifest, takes the build and
// the payload paths from it, fetches the payloads and reads them back.
Task<std::expected<CryptexAssets, std::string>> fetch_assets(fs::path cache) {
    auto guard = co_await cryptex_lock().lock();
    auto cached_job = [cache] { return read_cached(cache); };
    auto cached = co_await velmora_base::spawn_blocking(std::move(cached_job));
    if (cached) co_return std::move(*cached);

    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) co_return std::unexpected("create " + cache.string() + ": " + ec.message());
    auto downloader = Downloader::create();
    // Named differently from the personalized set's temporary manifest. The two fetches hold
    // different locks and may share the cache folder, so one name would let them overwrite each
    // other.
    const fs::path temp_manifest = cache / "cryptex-BuildManifest.plist.part";
    {
        std::string path = std::string(kCryptexRemote) + "/BuildManifest.plist";
        auto got = co_await downloader.to_file(std::move(path), temp_manifest);
        if (!got) co_return std::unexpected(std::move(got.error()));
    }
    auto manifest = developer_image::read_whole_file(temp_manifest);
    if (!manifest) co_return std::unexpected("read cryptex manifest: " + manifest.error());
    auto root = plist::from_bytes(*manifest);
    if (!root) co_return std::unexpected("cryptex BuildManifest.plist: " + root.error().message());
    const auto* dict = root->as_dictionary();
    if (!dict) co_return std::unexpected(std::string("cryptex BuildManifest.plist is not a dictionary"));
    const auto* build_value = dict->get("ProductBuildVersion");
    if (!build_value || !build_value->as_string())
        co_return std::unexpected(std::string("cryptex BuildManifest.plist has no ProductBuildVersion"));
    std::string build = *build_value->as_string();
    // Selected before the build's folder is created or a payload downloaded, so a manifest without
    // a usable identity costs no large transfer.
    auto identity = pellix::tss::select_cryptex_build_identity(*dict);
    if (!identity) co_return std::unexpected("cryptex BuildManifest.plist: " + identity.error().debug());
    CryptexAssets assets;
    // Copied into the result, because the parsed manifest `root` is gone once this coroutine
    // returns.
    assets.identity = **identity;
    // "cryptex-" keeps the folder inside the cache, but a '/' would nest a folder
    // the cache reader never finds.
    if (!developer_image::is_plain_component(build))
        co_return std::unexpected("cryptex BuildManifest.plist names an unusable build \"" + build + "\"");
    fs::path folder = cache / ("cryptex-" + build);
    fs::create_directories(folder, ec);
    if (ec) co_return std::unexpected("create " + folder.string() + ": " + ec.message());
    fs::rename(temp_manifest, folder / "BuildManifest.plist", ec);
    if (ec) co_return std::unexpected("store cryptex manifest: " + ec.message());

    // Unlike in the other sets, the left column holds manifest keys and not file names. The remote
    // path is looked up in the identity, while the cache name is fixed and does not depend on the
    // manifest.
    const std::pair<std::string_view, std::string_view> table[] = {
        {"Cryptex1,GenericDmg", "image.dmg"},
        {"Cryptex1,GenericTrustCache", "trustcache"},
        {"Cryptex1,CryptexInfoPlist", "cryptex_info"},
        {"Cryptex1,GenericVolume", "root_hash"},
    };
    for (const auto& [key, local] : table) {
        auto remote = payload_path(assets.identity, key);
        if (!remote) co_return std::unexpected(std::move(remote.error()));
        std::string path = std::string(kCryptexRemote) + "/" + encode_path(*remote);
        fs::path dest = folder / local;
        auto got = co_await downloader.to_file(std::move(path), std::move(dest));
        if (!got) co_return std::unexpected(std::move(got.error()));
    }
    // Pairs each field of `assets` with its file. The pointers lead into the local object, so it
    // must not be moved or returned before the loop below has filled it.
    const std::pair<Bytes*, const char*> reads[] = {
        {&assets.image, "image.dmg"}, {&assets.trust_cache, "trustcache"},
        {&assets.info, "cryptex_info"}, {&assets.root_hash, "root_hash"}};
    for (const auto& [field, name] : reads) {
        // The job owns its folder and name, since it runs on a pool thread. This is the `cryptex`
        // version of `read_folder_file`, whose errors begin with "read cryptex".
        auto job = [folder, n = std::string(name)] { return read_folder_file(folder, n); };
        auto bytes = co_await velmora_base::spawn_blocking(std::move(job));
        if (!bytes) co_return std::unexpected(std::move(bytes.error()));
        *field = std::move(*bytes);
    }
    assets.build = std::move(build);
    // Tells a fresh download from a cache hit. `cryptex_path` passes it on in its `Prepared`
    // result.
    assets.downloaded = true;
    co_return assets;
}

}  // namespace velmora_ios::cryptex
