// One call that makes a phone's developer image usable.
#include "velmora_ios/developer_image/ensure.hpp"
#include "velmora_ios/developer_image/cache.hpp"
#include "velmora_ios/developer_image/cryptex.hpp"
#include "velmora_ios/developer_image/fetch.hpp"
#include "velmora_ios/developer_image/manifest.hpp"
#include "velmora_ios/developer_image/mount.hpp"
#include "velmora_ios/developer_image/progress.hpp"

#include "developer_image/developer_image_internal.hpp"

#include "pellix/services/lockdown.hpp"

#include "velmora_base/sync.hpp"

#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

namespace velmora_ios::developer_image {

using pellix::provider::PellixProvider;
using pellix::services::lockdown::LockdownClient;
using Clock = std::chrono::steady_clock;

namespace {

// Used both to decide whether a phone is held back and to word the remaining wait, so the two
// agree.
constexpr auto kCooldown = std::chrono::seconds(60);

// When each phone's latest preparation began. The steady clock keeps the cooldown unaffected by
// changes to the system time.
struct PreparedAt {
    std::mutex mutex;
    std::map<std::string, Clock::time_point, std::less<>> at;
};
PreparedAt& prepared_at() {
    static PreparedAt p;
    return p;
}

/// One preparation per phone at a time: a second call waits, then meets the cooldown.
velmora_base::AsyncMutex& phone_lock(const std::string& udid) {
    // Guards the map alone and is released on return, before the caller waits for the phone's own
    // lock. Entries are not erased, so the returned reference stays valid while others wait on it.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<velmora_base::AsyncMutex>, std::less<>> locks;
    std::lock_guard guard(mutex);
    auto& slot = locks[udid];
    if (!slot) slot = std::make_unique<velmora_base::AsyncMutex>();
    return *slot;
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view trim(std::string_view s) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

/// BoardId or ChipID as an unsigned number.
Task<std::expected<std::uint64_t, std::string>> read_u64(LockdownClient& lockdown, std::string key) {
    auto v = co_await lockdown.get_value(key, std::nullopt);
    if (!v) co_return std::unexpected(key + ": " + v.error().debug());
    auto i = v->as_integer();
    if (!i) co_return std::unexpected(key + " is not an integer");
    // A number without an unsigned form is refused here instead of being wrapped into a huge id
    // that would match no identity.
    auto u = i->as_unsigned();
    if (!u) co_return std::unexpected(key + " is not an unsigned integer");
    co_return *u;
}

struct BoardChip {
    std::uint64_t board = 0;
    std::uint64_t chip = 0;
};

// Reads both ids over one lockdown connection. They form the pair by which `ensure_locked` looks
// up the phone's entry in the personalized manifest.
Task<std::expected<BoardChip, std::string>> board_chip(const PellixProvider& provider) {
    auto lockdown = co_await LockdownClient::connect(provider);
    if (!lockdown) co_return std::unexpected("lockdown: " + lockdown.error().debug());
    auto board = co_await read_u64(*lockdown, "BoardId");
    if (!board) co_return std::unexpected(std::move(board.error()));
    auto chip = co_await read_u64(*lockdown, "ChipID");
    if (!chip) co_return std::unexpected(std::move(chip.error()));
    co_return BoardChip{*board, *chip};
}

// The alternative for phones the personalized manifest does not cover. Failures before the phone
// is involved are reported as fetch errors, those during installation as device errors.
Task<std::expected<Prepared, EnsureError>> cryptex_path(const PellixProvider& provider, std::filesystem::path cache) {
    auto assets = co_await cryptex::fetch_assets(std::move(cache));
    if (!assets) co_return std::unexpected(EnsureError::fetch(std::move(assets.error())));
    auto installed = co_await cryptex::install(provider, *assets);
    if (!installed) co_return std::unexpected(EnsureError::device(std::move(installed.error())));
    // The label equals the name of the cache folder that `fetch_assets` fills for this build.
    co_return Prepared{"cryptex-" + assets->build, assets->downloaded};
}

// The steps of `ensure`, to be run with the phone's lock held: without it, two calls could both
// pass the cooldown check before either one records its start.
Task<std::expected<Prepared, EnsureError>> ensure_locked(std::optional<std::string> route, std::string udid,
                                                         DeviceSeams seams) {
    // Comes first so that a phone in its cooldown is not contacted at all.
    if (auto elapsed = prepared_recently(udid)) co_return std::unexpected(EnsureError::cooldown(*elapsed));
    report(ImageProgress::checking());
    auto provider = co_await seams.provider_for(udid);
    if (!provider) co_return std::unexpected(EnsureError::device("device " + udid + ": " + provider.error()));
    auto mode = co_await read_developer_mode(**provider);
    // Stops on a definite off. An unreadable state goes on, as the phone may still accept the
    // image. This return lies before `mark_prepared`, so the user can turn the mode on and retry
    // at once.
    if (mode == std::optional<bool>(false)) co_return std::unexpected(EnsureError::developer_mode_off());
    // From here on a failure still holds the phone back for the cooldown.
    mark_prepared(udid);

    const std::filesystem::path cache = seams.cache.empty() ? cache_dir() : seams.cache;
    auto bundle = co_await fetch_bundle(route, cache);
    if (!bundle) co_return std::unexpected(EnsureError::fetch(std::move(bundle.error())));

    // The identity check concerns personalized images alone. A classic image goes straight to
    // `mount`.
    if (const auto* p = std::get_if<PersonalizedImage>(&bundle->kind)) {
        auto ids = co_await board_chip(**provider);
        if (!ids) co_return std::unexpected(EnsureError::device(std::move(ids.error())));
        // Without an entry for this board and chip the image cannot be personalized for the phone,
        // so the fetched bundle is set aside and the Cryptex set is installed in its place.
        if (!manifest_has_identity(p->manifest, ids->board, ids->chip)) {
            std::fprintf(stderr,
                         "[ddi] %s: no personalized identity for board 0x%llX chip 0x%llX - installing the Cryptex DDI "
                         "instead\n",
                         udid.c_str(), static_cast<unsigned long long>(ids->board),
                         static_cast<unsigned long long>(ids->chip));
            auto cryptex = co_await cryptex_path(**provider, cache);
            co_return cryptex;
        }
    }
    auto mounted = co_await mount(**provider, *bundle);
    if (!mounted) co_return std::unexpected(EnsureError::device(std::move(mounted.error())));
    co_return Prepared{bundle->label(), bundle->downloaded()};
}

}  // namespace

// Developer Mode being off has its own kind, so a caller can offer to turn it on. Cooldown, fetch
// and device errors share the general kind and differ in their text.
velmora_base::Failure EnsureError::failure() const {
    using velmora_base::FailureKind;
    return {kind == Kind::DeveloperModeOff ? FailureKind::developer_mode_off : FailureKind::device_error, text()};
}

std::string EnsureError::text() const {
    switch (kind) {
    case Kind::DeveloperModeOff: return "developer mode is off on the device";
    case Kind::Cooldown: {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        // Both figures are cut to whole seconds: 12.4 s elapsed reads as "12s ago" and 47 s left.
        // The test for `elapsed >= kCooldown` keeps the remainder from going negative.
        auto left = elapsed >= kCooldown ? 0 : std::chrono::duration_cast<std::chrono::seconds>(kCooldown - elapsed).count();
        return "this device's developer image was prepared " + std::to_string(secs) + "s ago; waiting " +
               std::to_string(left) + "s before trying again";
    }
    case Kind::Fetch:
    case Kind::Device: return message;
    }
    return message;
}

// Reads the digits before the first dot, ignoring blanks around the text. " 17.0.1" gives 17,
// while "", "17b" and "4294967296", which exceeds 32 bits, give nothing.
std::optional<std::uint32_t> major_of(std::string_view version) {
    std::string_view v = trim(version);
    std::string_view first = v.substr(0, v.find('.'));
    // `std::from_chars` does not accept a leading plus sign, so it is dropped by hand.
    if (first.starts_with('+')) first.remove_prefix(1);
    if (first.empty()) return std::nullopt;
    for (char c : first)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t out = 0;
    auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), out);
    if (ec != std::errc() || end != first.data() + first.size()) return std::nullopt;
    return out;
}

// Chooses the kind of image: nothing means the personalized one, a text names the classic folder.
// "17.2" gives nothing, "16.4.1" gives "16.4" and "16" gives "16.0". A version whose major number
// cannot be read also takes the classic way.
std::optional<std::string> route_for(std::string_view version) {
    if (auto major = major_of(version); major && *major >= 17) return std::nullopt;
    std::string_view v = trim(version);
    auto dot = v.find('.');
    if (dot == std::string_view::npos) return std::string(v) + ".0";
    std::string_view second = v.substr(dot + 1);
    second = second.substr(0, second.find('.'));
    return std::string(v.substr(0, dot)) + "." + std::string(second);
}

void mark_prepared(const std::string& udid) {
    auto& p = prepared_at();
    std::lock_guard lock(p.mutex);
    // Overwrites an earlier time. A plain `insert` would keep the old one, and the cooldown would
    // not apply to later preparations.
    p.at.insert_or_assign(udid, Clock::now());
}

// Returns the elapsed time while the cooldown lasts, else nothing. A phone seen 59.9 seconds ago
// is still held back, one seen 60 seconds ago is free.
std::optional<Clock::duration> prepared_recently(const std::string& udid) {
    auto& p = prepared_at();
    std::lock_guard lock(p.mutex);
    auto it = p.at.find(udid);
    if (it == p.at.end()) return std::nullopt;
    auto elapsed = Clock::now() - it->second;
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kCooldown) return elapsed;
    return std::nullopt;
}

// Holds the phone's lock for the whole preparation, since `guard` lives in this coroutine's frame.
// Other phones have locks of their own and proceed in parallel.
Task<std::expected<Prepared, EnsureError>> ensure(std::optional<std::string> route, std::string udid,
                                                  DeviceSeams seams) {
    auto& lock = phone_lock(udid);
    auto guard = co_await lock.lock();
    auto result = co_await ensure_locked(std::move(route), std::move(udid), std::move(seams));
    co_return result;
}

Task<std::expected<Prepared, EnsureError>> ensure(std::optional<std::string> route, std::string udid) {
    return ensure(std::move(route), std::move(udid), DeviceSeams::real());
}

}  // namespace velmora_ios::developer_image
