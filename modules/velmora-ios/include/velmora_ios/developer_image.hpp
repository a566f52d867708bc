#pragma once
// Developer disk images: progress reports, the disk cache and its manifests, the
// mirror downloader and the fetch of a missing image set.
//
// Progress goes to one process-wide sink (set once by the shell); the cache
// directory is set once as well and falls back to a folder in the temporary
// directory. The cache readers never fail: anything wrong sends the caller to the
// mirrors. Errors everywhere else are texts ready to show.

#include "pellix/plist.hpp"
#include "pellix/provider.hpp"

#include "velmora_base/failure.hpp"
#include "velmora_base/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora_ios::developer_image {

using velmora_base::Task;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------
// Progress

/// One progress report of a developer-image preparation. It names no device.
struct ImageProgress {
    enum class Stage { checking, downloading, mounting, done };
    Stage stage = Stage::checking;
    std::uint64_t got = 0;               // downloading, mounting
    std::optional<std::uint64_t> total;  // downloading (when announced), mounting (always)
    std::string build;                   // done: the image's label
    bool downloaded = false;             // done: fetched from the mirrors in this preparation

    static ImageProgress checking() { return {}; }
    static ImageProgress downloading(std::uint64_t got, std::optional<std::uint64_t> total) {
        return {Stage::downloading, got, total, {}, false};
    }
    static ImageProgress mounting(std::uint64_t got, std::uint64_t total) {
        return {Stage::mounting, got, total, {}, false};
    }
    static ImageProgress done(std::string build, bool downloaded) {
        return {Stage::done, 0, std::nullopt, std::move(build), downloaded};
    }
    bool operator==(const ImageProgress&) const = default;
};

/// The sink: called on the reporting thread, possibly from several threads at once;
/// it must not block.
using ProgressSink = std::function<void(ImageProgress)>;

/// Installs the process's sink. Only the first call counts; a later sink is dropped
/// at once. Returns true when this call installed it.
bool set_progress_sink(ProgressSink sink);

/// Hands one value to the sink, synchronously and without a lock; dropped while no
/// sink is installed.
void report(ImageProgress progress);

// ---------------------------------------------------------------------------------
// Cache

/// A developer image in memory.
struct ClassicImage {
    std::string route;  // the folder name, such as 16.7
    Bytes image;        // DeveloperDiskImage.dmg
    Bytes signature;    // DeveloperDiskImage.signature
    bool downloaded = false;
};
struct PersonalizedImage {
    std::string build;  // the manifest's ProductBuildVersion, also its folder
    Bytes image;        // Image.dmg
    Bytes trust_cache;  // Image.trustcache
    Bytes manifest;     // BuildManifest.plist
    bool downloaded = false;
};
struct Bundle {
    std::variant<ClassicImage, PersonalizedImage> kind;

    /// The classic route; nothing for a personalized image.
    std::optional<std::string> route() const;
    bool downloaded() const;
    /// The route or the build.
    const std::string& label() const;
};

/// Sets the cache directory once; a later value is dropped. True when stored.
bool set_cache_dir(std::filesystem::path dir);
/// The cache directory, or "velmora-developer-images" in the temporary directory
/// while none is set. Creates nothing.
std::filesystem::path cache_dir();

/// "classic-{}" with the route.
std::string classic_dir_name(std::string_view route);

/// A complete cached image: the classic folder of `route`, or without a route the
/// personalized folder with the greatest name that reads whole. Blocking reads;
/// never fails.
std::optional<Bundle> read_cached(const std::optional<std::string>& route, const std::filesystem::path& cache);

/// One file of a cache folder read whole: "read {}: {}" (file name, error text).
std::expected<Bytes, std::string> read_folder_file(const std::filesystem::path& folder, std::string_view name);
/// The same on the blocking pool.
Task<std::expected<Bytes, std::string>> read_folder_file_async(std::filesystem::path folder, std::string name);

/// The manifest's ProductBuildVersion: "BuildManifest.plist: {}" when it does not
/// parse, "BuildManifest.plist has no ProductBuildVersion" otherwise.
std::expected<std::string, std::string> build_from_manifest(std::span<const std::uint8_t> bytes);

/// Whether a build identity of the manifest names this board and chip. A manifest
/// that cannot be understood counts as naming it.
bool manifest_has_identity(std::span<const std::uint8_t> bytes, std::uint64_t board_id, std::uint64_t chip_id);

/// A build name from a downloaded manifest used as a folder: one plain path
/// component (not empty, ".", "..", no '/', '\\' or NUL).
bool is_plain_component(std::string_view name);

// ---------------------------------------------------------------------------------
// Downloader

/// The mirrors when VELMORA_DDI_BASE does not name one.
const std::vector<std::string>& builtin_bases();

/// The limits of one request; the default is the real one.
struct DownloadLimits {
    std::chrono::milliseconds total{600'000};
};

/// Fetches files of the mirrors' common layout, trying each base once per file and
/// starting with the one that delivered the last file. Used by one task at a time.
class Downloader {
public:
    /// Bases from VELMORA_DDI_BASE (trimmed, trailing '/' removed), else the
    /// built-in list.
    static Downloader create(DownloadLimits limits = {});
    /// Explicit bases, for tests of the rotation.
    Downloader(std::vector<std::string> bases, DownloadLimits limits = {});

    /// Downloads `path` (relative to every base) into `dest`. `dest` is only ever
    /// replaced by a complete body. Error: "{}: {}" with the path and every
    /// attempt's message joined by "; ".
    Task<std::expected<void, std::string>> to_file(std::string path, std::filesystem::path dest);
    /// One attempt for a full URL.
    Task<std::expected<void, std::string>> fetch(std::string url, std::filesystem::path dest);

    const std::vector<std::string>& bases() const { return bases_; }
    std::size_t preferred() const { return preferred_; }

private:
    std::vector<std::string> bases_;
    DownloadLimits limits_;
    std::size_t preferred_ = 0;
};

/// The bases `Downloader::create` uses for this value of VELMORA_DDI_BASE.
std::vector<std::string> bases_from(std::optional<std::string_view> override_value);

// ---------------------------------------------------------------------------------
// Fetch

/// The cached image, else the classic image of `route` or the personalized image
/// from the mirrors.
Task<std::expected<Bundle, std::string>> fetch_bundle(std::optional<std::string> route, std::filesystem::path cache);
Task<std::expected<Bundle, std::string>> fetch_classic(std::string route, std::filesystem::path cache);
Task<std::expected<Bundle, std::string>> fetch_personalized(std::filesystem::path cache);

// ---------------------------------------------------------------------------------
// Developer Mode

using ProviderPtr = std::unique_ptr<pellix::provider::PellixProvider>;

/// How the Developer Mode flow finds the phone and waits; the defaults are the
/// real ones (tests script the presence and drive a virtual clock).
struct DeviceSeams {
    std::function<Task<std::expected<ProviderPtr, std::string>>(std::string udid)> provider_for;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<Task<void>(std::chrono::steady_clock::duration)> sleep;
    /// The image cache `ensure` uses; empty means `cache_dir()`.
    std::filesystem::path cache;

    std::chrono::milliseconds presence_every{2000};
    int misses_for_gone = 2;
    std::chrono::milliseconds away_limit{60'000};
    std::chrono::milliseconds back_limit{180'000};
    int state_checks = 6;
    std::chrono::milliseconds state_every{5000};

    /// Real discovery, the steady clock and timers.
    static DeviceSeams real();
};

/// On, off, or nothing when the state cannot be read (one "[ddi]" line then).
Task<std::optional<bool>> read_developer_mode(const pellix::provider::PellixProvider& provider);

void mark_enabled(const std::string& udid);
bool enabled_already(const std::string& udid);

/// Turns Developer Mode on, waits out the restart and confirms it: the body of
/// "enable_ios_developer_mode". A phone that refuses because a passcode is set fails
/// as `passcode_set`; every other failure is a `device_error`.
Task<std::expected<void, velmora_base::Failure>> enable_developer_mode(std::string udid, DeviceSeams seams);
Task<std::expected<void, velmora_base::Failure>> enable_developer_mode(std::string udid);
/// The enable request itself; marks the phone once accepted. Fails as above.
Task<std::expected<void, velmora_base::Failure>> enable_developer_mode_with(
    const pellix::provider::PellixProvider& provider, std::string udid);
/// The phone going away (two misses in a row) and coming back.
Task<std::expected<void, std::string>> wait_for_restart(std::string udid, const DeviceSeams& seams);
/// Shows the Developer Mode switch in the phone's settings: the body of
/// "reveal_ios_developer_mode".
Task<std::expected<void, std::string>> reveal_developer_mode(std::string udid, DeviceSeams seams);
Task<std::expected<void, std::string>> reveal_developer_mode(std::string udid);

// ---------------------------------------------------------------------------------
// Mounting

/// Mounts the image after clearing its mount point ("/Developer" classic,
/// "/System/Developer" personalized); reports Mounting and Done.
Task<std::expected<void, std::string>> mount(const pellix::provider::PellixProvider& provider, const Bundle& bundle);
/// The phone's ECID, read without a session and, failing that, inside one.
Task<std::expected<std::uint64_t, std::string>> unique_chip_id(const pellix::provider::PellixProvider& provider);
/// "iPhone14,2, board 0x000C, chip 0x8110", or "device ids unavailable".
Task<std::string> identity_of(const pellix::provider::PellixProvider& provider);
/// The upload callback's values in bytes: chunk `index` of chunks 0..`last_index`.
ImageProgress upload_progress(std::uint64_t index, std::uint64_t last_index);

// ---------------------------------------------------------------------------------
// Preparation

/// Why a preparation failed; `text()` is what callers show.
struct EnsureError {
    enum class Kind { DeveloperModeOff, Cooldown, Fetch, Device };
    Kind kind = Kind::Device;
    std::chrono::steady_clock::duration elapsed{};  // Cooldown
    std::string message;                             // Fetch, Device

    std::string text() const;
    /// The text with its kind: `developer_mode_off`, else `device_error`.
    velmora_base::Failure failure() const;
    static EnsureError developer_mode_off() { return {Kind::DeveloperModeOff, {}, {}}; }
    static EnsureError cooldown(std::chrono::steady_clock::duration e) { return {Kind::Cooldown, e, {}}; }
    static EnsureError fetch(std::string m) { return {Kind::Fetch, {}, std::move(m)}; }
    static EnsureError device(std::string m) { return {Kind::Device, {}, std::move(m)}; }
};

/// The label of the usable image and whether its files were downloaded now.
struct Prepared {
    std::string label;
    bool downloaded = false;
};

/// Makes the developer image usable on the phone: cooldown, Developer Mode,
/// cached or downloaded image, mount or Cryptex install. Calls for one phone run
/// one after another.
Task<std::expected<Prepared, EnsureError>> ensure(std::optional<std::string> route, std::string udid,
                                                  DeviceSeams seams);
/// The same with the real discovery and clock.
Task<std::expected<Prepared, EnsureError>> ensure(std::optional<std::string> route, std::string udid);

/// The classic route of an iOS version below 17 ("16.7", "15.0"); none from 17 on.
std::optional<std::string> route_for(std::string_view version);
/// The major number of a version ("17.0.1" gives 17).
std::optional<std::uint32_t> major_of(std::string_view version);
void mark_prepared(const std::string& udid);
std::optional<std::chrono::steady_clock::duration> prepared_recently(const std::string& udid);

}  // namespace velmora_ios::developer_image

namespace velmora_ios::cryptex {

using Bytes = std::vector<std::uint8_t>;
using velmora_base::Task;

/// The Cryptex developer image in memory.
struct CryptexAssets {
    std::string build;
    pellix::plist::Dictionary identity;
    Bytes image;        // image.dmg
    Bytes trust_cache;  // trustcache
    Bytes info;         // cryptex_info
    Bytes root_hash;    // root_hash
    bool downloaded = false;
};

/// The complete "cryptex-" folder with the greatest name; it alone decides. Never fails.
std::optional<CryptexAssets> read_cached(const std::filesystem::path& cache);

/// "read cryptex {}: {}" (file name, error text) on failure.
std::expected<Bytes, std::string> read_folder_file(const std::filesystem::path& folder, std::string_view name);

/// Manifest[key].Info.Path of a Cryptex build identity.
std::expected<std::string, std::string> payload_path(const pellix::plist::Dictionary& identity, std::string_view key);
std::expected<std::uint64_t, std::string> manifest_u64(const pellix::plist::Dictionary& identity, std::string_view key);
std::expected<bool, std::string> manifest_bool(const pellix::plist::Dictionary& identity, std::string_view key);
std::expected<std::string, std::string> manifest_string(const pellix::plist::Dictionary& identity,
                                                        std::string_view key);

/// The waits of cryptexd; the defaults are the real ones.
struct CryptexLimits {
    std::chrono::milliseconds reply{15'000};          // each routine's reply
    std::chrono::milliseconds install_reply{60'000};  // the install's, after its transfers
};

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

/// Installs the Cryptex developer image through cryptexd over the phone's tunnel.
Task<std::expected<void, std::string>> install(const pellix::provider::PellixProvider& provider,
                                               const CryptexAssets& assets, CryptexLimits limits = {});

/// The cached Cryptex image, else its files from the mirrors.
Task<std::expected<CryptexAssets, std::string>> fetch_assets(std::filesystem::path cache);

}  // namespace velmora_ios::cryptex
