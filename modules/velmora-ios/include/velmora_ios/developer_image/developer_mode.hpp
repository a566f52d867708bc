#pragma once
// Developer Mode on the phone: reading it, turning it on across the restart it
// needs, and showing its switch in the phone's settings.

#include "pellix/provider.hpp"

#include "velmora_base/failure.hpp"
#include "velmora_base/runtime.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora_ios::developer_image {

using velmora_base::Task;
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

}  // namespace velmora_ios::developer_image
