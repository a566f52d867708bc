#pragma once
// Inside of the adb module: the executable search and the readers of adb's texts,
// kept apart from the process-wide values so they can be exercised on their own.

#include "velmora_core/adb.hpp"

#include "velmora_base/sync.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_core::adb::detail {

/// How long a candidate may take to answer "version" before it counts as not
/// working. The search holds the lock every adb caller waits on, so one hung
/// executable must not stall them all.
inline constexpr std::chrono::steady_clock::duration kProbeLimit = std::chrono::seconds(10);

/// Reads one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// The candidate list built from `env` and the resource directory (when known).
std::vector<std::string> candidates_from(const EnvLookup& env, const std::filesystem::path* resource_dir);

/// True when `candidate` exists (if absolute), starts, and its "version" exits with
/// code 0 within `limit`. A candidate that overruns is killed and reaped.
Task<bool> probe(const std::string& candidate, std::chrono::steady_clock::duration limit);

/// The set-once choice of executable and the lock that lets only one search run.
/// The process has one (behind `adb_path`); tests make their own.
class Resolver {
public:
    explicit Resolver(std::chrono::steady_clock::duration probe_limit = kProbeLimit) : limit_(probe_limit) {}

    /// The stored choice, or the result of searching `candidates()` once.
    Task<std::string> path(std::function<std::vector<std::string>()> candidates);

    /// The stored choice, or null before the first search ended. Never blocks.
    const std::string* resolved() const { return resolved_.get(); }

private:
    std::chrono::steady_clock::duration limit_;
    velmora_base::SetOnce<std::string> resolved_;
    velmora_base::AsyncMutex lock_;
};

/// Devices from the text of `adb devices -l`, heading line skipped.
std::vector<Device> parse_device_list(std::string_view text);

/// The Wi-Fi address from `ip route`: the word after "src " on a "wlan" line.
std::optional<std::string> ip_from_route(std::string_view text);

/// The address from `ip -f inet addr show wlan0`: an "inet " line up to its "/".
std::optional<std::string> ip_from_addr(std::string_view text);

/// Whether the output of `adb connect` reports a connection.
std::expected<void, std::string> connect_result(std::string_view output);

}  // namespace velmora_core::adb::detail
