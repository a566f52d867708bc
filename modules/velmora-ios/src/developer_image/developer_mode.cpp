// Developer Mode over AMFI: reading it, turning it on through the restart it
// causes, and revealing its switch.
#include "velmora_ios/developer_image/developer_mode.hpp"
#include "velmora_ios/device.hpp"

#include "developer_image/developer_image_internal.hpp"

#include "pellix/service.hpp"
#include "pellix/services/amfi.hpp"

#include "velmora_base/timeout.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <set>

namespace velmora_ios::developer_image {

namespace vb = velmora_base;
using pellix::provider::PellixProvider;
using pellix::services::amfi::AmfiClient;
using velmora_base::Failure;

namespace {

void line(const std::string& text) { std::fprintf(stderr, "[ddi] %s\n", text.c_str()); }

Failure device_error(std::string text) { return {vb::FailureKind::device_error, std::move(text)}; }

// Process-wide record of phones whose enable request was accepted. `mark_enabled` adds to it,
// `enabled_already` reads it, and nothing here removes an entry, so a phone stays listed until the
// process ends. The mutex must be held for both kinds of access.
struct EnabledSet {
    std::mutex mutex;
    std::set<std::string, std::less<>> udids;
};
EnabledSet& enabled() {
    static EnabledSet set;
    return set;
}

// Tells a passcode refusal from other errors by its wording, since it arrives as an error of
// unknown type with just a text. Errors of other kinds are turned away first, even if their text
// has the word.
bool mentions_passcode(const pellix::PellixError& e) {
    if (e.kind() != pellix::PellixError::Kind::UnknownErrorType) return false;
    std::string text = e.text();
    // Lowercased so that "Passcode" matches too. The `unsigned char` parameter matters:
    // `std::tolower` is undefined for a negative `char`, which a non-ASCII byte can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("passcode") != std::string::npos;
}

}  // namespace

// Fills in just the three functions that reach the outside world. The limits, intervals and cache
// folder keep the values `DeviceSeams` starts with, so a test can replace one seam and leave the
// rest.
DeviceSeams DeviceSeams::real() {
    DeviceSeams s;
    s.provider_for = [](std::string udid) { return device::provider_for(std::move(udid)); };
    s.now = [] { return std::chrono::steady_clock::now(); };
    s.sleep = [](std::chrono::steady_clock::duration d) { return velmora_base::sleep_for(d); };
    return s;
}

void mark_enabled(const std::string& udid) {
    std::lock_guard lock(enabled().mutex);
    enabled().udids.insert(udid);
}

bool enabled_already(const std::string& udid) {
    std::lock_guard lock(enabled().mutex);
    return enabled().udids.contains(udid);
}

// Has three outcomes: on, off, or nothing when AMFI could not be reached or did not answer.
// Callers must keep the last two apart: `ensure_locked` stops on a definite off, and
// `enable_developer_mode` succeeds on a definite on.
Task<std::optional<bool>> read_developer_mode(const PellixProvider& provider) {
    auto amfi = co_await pellix::connect_service<AmfiClient>(provider);
    if (!amfi) {
        line("amfi unavailable: " + amfi.error().debug());
        co_return std::nullopt;
    }
    auto status = co_await amfi->get_developer_mode_status();
    if (!status) {
        line("developer mode status unavailable: " + status.error().debug());
        co_return std::nullopt;
    }
    co_return *status;
}

// Sends the enable request and returns once it is accepted, before the restart. Waiting for the
// restart and confirming afterwards are left to `enable_developer_mode`.
Task<std::expected<void, Failure>> enable_developer_mode_with(const PellixProvider& provider, std::string udid) {
    auto amfi = co_await pellix::connect_service<AmfiClient>(provider);
    if (!amfi) co_return std::unexpected(device_error("amfi: " + amfi.error().debug()));
    auto accepted = co_await amfi->enable_developer_mode();
    if (!accepted) {
        // The switch is shown so the user can flip it by hand; its answer does not matter.
        (void)co_await amfi->reveal_developer_mode_option_in_ui();
        // A passcode gets its own failure kind, so a caller can tell this refusal, which the user
        // can resolve on the phone, from a general device error.
        if (mentions_passcode(accepted.error()))
            co_return std::unexpected(Failure{vb::FailureKind::passcode_set,
                                              "the device has a passcode set, so it refuses the request from the host"});
        co_return std::unexpected(device_error(accepted.error().debug()));
    }
    // Recorded on acceptance, not after the restart. A refused request can therefore be repeated,
    // while one that was accepted but timed out later is not sent a second time.
    mark_enabled(udid);
    co_return std::expected<void, Failure>{};
}

// Watches the restart purely through whether a provider can be obtained: first until the phone is
// gone, then until it is back. `seams` is held by reference across suspensions, so the caller must
// keep it alive until this finishes.
Task<std::expected<void, std::string>> wait_for_restart(std::string udid, const DeviceSeams& seams) {
    // Going away: two misses in a row.
    auto deadline = seams.now() + seams.away_limit;
    // Counts misses in a row, so one failed lookup is not taken for a restart. With a limit of 2,
    // the lookups miss, present, miss, miss give counts 1, 0, 1, 2, and the loop ends at the
    // fourth.
    int misses = 0;
    while (true) {
        if (seams.now() > deadline)
            co_return std::unexpected(std::string("the device never restarted; Developer Mode was not applied"));
        auto present = co_await seams.provider_for(udid);
        if (present) {
            misses = 0;
        } else if (++misses >= seams.misses_for_gone) {
            break;
        }
        co_await seams.sleep(seams.presence_every);
    }
    // Coming back.
    deadline = seams.now() + seams.back_limit;
    while (true) {
        // With `>=` a lookup is not started at the deadline itself, while the loop above still
        // makes one there. Tests with a fixed clock depend on this difference.
        if (seams.now() >= deadline)
            co_return std::unexpected(std::string("the device did not come back after its restart"));
        auto present = co_await seams.provider_for(udid);
        if (present) co_return std::expected<void, std::string>{};
        co_await seams.sleep(seams.presence_every);
    }
}

// Runs the whole sequence: request, restart, confirmation, then polling the state. Every step asks
// for its own provider, because one obtained before the restart belongs to a session the restart
// ends. `seams` is taken by value, which keeps it alive for `wait_for_restart`.
Task<std::expected<void, Failure>> enable_developer_mode(std::string udid, DeviceSeams seams) {
    line(udid + ": turning Developer Mode on at the user's request");
    // Checked before the phone is contacted. Another request would restart the phone again,
    // although the first one was already accepted.
    if (enabled_already(udid))
        co_return std::unexpected(device_error("Developer Mode was already turned on for " + udid +
                                               " in this run; if it still reads as off, it has to be flipped by hand"));
    {
        auto provider = co_await seams.provider_for(udid);
        if (!provider) co_return std::unexpected(device_error("device " + udid + ": " + provider.error()));
        auto accepted = co_await enable_developer_mode_with(**provider, udid);
        if (!accepted) co_return accepted;
    }
    line(udid + ": Developer Mode enable accepted; waiting out the restart");
    auto back = co_await wait_for_restart(udid, seams);
    if (!back) co_return std::unexpected(device_error(std::move(back.error())));
    {
        auto provider = co_await seams.provider_for(udid);
        if (!provider) co_return std::unexpected(device_error("device " + udid + " after its restart: " + provider.error()));
        auto amfi = co_await pellix::connect_service<AmfiClient>(**provider);
        if (!amfi) co_return std::unexpected(device_error("amfi after the restart: " + amfi.error().debug()));
        // The second half of the AMFI exchange: acceptance before the restart is not enough, and
        // the mode has to be confirmed once the phone is back.
        auto confirmed = co_await amfi->accept_developer_mode();
        if (!confirmed)
            co_return std::unexpected(
                device_error("confirming Developer Mode after the restart: " + confirmed.error().debug()));
        line(udid + ": restart confirmed");
    }
    // The state may lag behind the confirmation, so it is polled. A missing provider, an
    // unreadable state and a definite off all count as one unsuccessful check, and the error comes
    // after `state_checks` of them.
    for (int check = 0; check < seams.state_checks; ++check) {
        auto provider = co_await seams.provider_for(udid);
        if (provider) {
            auto state = co_await read_developer_mode(**provider);
            if (state == std::optional<bool>(true)) co_return std::expected<void, Failure>{};
        }
        co_await seams.sleep(seams.state_every);
    }
    co_return std::unexpected(device_error("Developer Mode was confirmed but the device still reports it as off"));
}

// Asks for the switch to be shown and changes nothing else: no restart follows and the record of
// enabled phones is neither read nor written, so it can be called repeatedly.
Task<std::expected<void, std::string>> reveal_developer_mode(std::string udid, DeviceSeams seams) {
    auto provider = co_await seams.provider_for(udid);
    if (!provider) co_return std::unexpected("device " + udid + ": " + provider.error());
    auto amfi = co_await pellix::connect_service<AmfiClient>(**provider);
    if (!amfi) co_return std::unexpected("amfi: " + amfi.error().debug());
    auto revealed = co_await amfi->reveal_developer_mode_option_in_ui();
    if (!revealed) co_return std::unexpected("reveal: " + revealed.error().debug());
    co_return std::expected<void, std::string>{};
}

// Plain functions: the seams are built here, not as a temporary inside a caller's
// co_await.
Task<std::expected<void, Failure>> enable_developer_mode(std::string udid) {
    return enable_developer_mode(std::move(udid), DeviceSeams::real());
}
Task<std::expected<void, std::string>> reveal_developer_mode(std::string udid) {
    return reveal_developer_mode(std::move(udid), DeviceSeams::real());
}

}  // namespace velmora_ios::developer_image
