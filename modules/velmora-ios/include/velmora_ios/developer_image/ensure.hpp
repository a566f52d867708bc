#pragma once
// Making the developer image usable on a phone: the one step the rest of the
// system calls before it needs the phone's developer services.

#include "velmora_ios/developer_image/developer_mode.hpp"

#include "velmora_base/failure.hpp"
#include "velmora_base/runtime.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora_ios::developer_image {

using velmora_base::Task;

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

}  // namespace velmora_ios::developer_image
