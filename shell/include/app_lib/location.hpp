#pragma once
// The simulated position of the live phone: set, clear and status (an adb test
// provider on Android, the location session on an iPhone), and map links.
#include "app_lib/router.hpp"
#include "app_lib/state.hpp"

#include "velmora_ios/launch.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::location {

using velmora_base::Task;

/// How the iPhone's location session reaches the phone; tests point it at a stand-in.
struct LocationOptions {
    velmora_ios::launch::DeveloperServices ios = velmora_ios::launch::developer_services();
};
LocationOptions& location_options();

/// What `location_status` answers.
struct LocationStatus {
    std::string platform;  // "android", "ios" or "none"
    bool supported = false;
    bool active = false;
    std::optional<std::string> reason;

    static LocationStatus none(std::string reason);
};
Json to_json(const LocationStatus& s);

/// "{}, {} is not a position" unless both numbers are finite, |lat| <= 90 and
/// |lon| <= 180; the numbers in their shortest form without an exponent.
std::optional<std::string> position_error(double lat, double lon);

/// Shortest decimal text that reads back to `v`, never with an exponent; "NaN",
/// "inf" and "-inf" for the rest.
std::string shortest(double v);
/// Fixed point with six decimals, rounded from the exact value (ties to even).
std::string six_decimals(double v);

// Android, one adb shell command each.
Task<std::expected<std::uint32_t, std::string>> android_sdk(std::string serial);
Task<std::expected<void, std::string>> android_allow_mock(std::string serial);
Task<std::expected<void, std::string>> android_set(std::string serial, double lat, double lon);
Task<std::expected<void, std::string>> android_clear(std::string serial);
Task<bool> android_active(std::string serial);

/// Whether a "dumpsys location" output lists the gps test provider.
bool lists_mock_provider(std::string_view dumpsys);

/// The map page for a position: "tencent" (converted to GCJ-02) or "google".
std::expected<std::string, std::string> map_link(double lat, double lon, std::string_view provider);

Task<CommandResult> location_set(const Json& args, CommandEnv env);
Task<CommandResult> location_clear(const Json& args, CommandEnv env);
Task<CommandResult> location_status(const Json& args, CommandEnv env);
Task<CommandResult> open_map_link(const Json& args, CommandEnv env);

/// `location_set`, `location_clear`, `location_status`, `open_map_link`.
void register_location_commands(Router& router);

}  // namespace app_lib::location
