#pragma once
// What the screenshot pipeline uses of the outside world, and its limits: the real
// steps by default, single steps replaced by tests and benches.

#include "velmora_ios/screenshot/dvt_server.hpp"
#include "velmora_ios/screenshot/entry.hpp"

#include "pellix/provider.hpp"

#include "velmora_base/failure.hpp"
#include "velmora_base/runtime.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora_ios::screenshot {

using Clock = std::chrono::steady_clock;

/// Every wait, budget and gap of the pipeline; the defaults are the real values,
/// tests shorten them.
struct ScreenshotLimits {
    /// Reading "ProductVersion" from lockdown (connect and read).
    Clock::duration version_read = std::chrono::seconds(10);
    /// The whole screenshotr exchange, connection included.
    Clock::duration classic = std::chrono::seconds(20);
    /// The live tunnel's answer before the Instruments channel is tried.
    Clock::duration tunnel = std::chrono::seconds(10);
    /// The Instruments actor's build and its ready report.
    Clock::duration dvt_ready = std::chrono::seconds(15);
    /// The answer to one capture request.
    Clock::duration dvt_reply = std::chrono::seconds(15);
    /// One Instruments capture, from the request to the last byte of the image.
    Clock::duration capture_budget = std::chrono::seconds(12);
    /// How often a running capture looks at the bytes received.
    Clock::duration tick = std::chrono::milliseconds(500);
    /// Nothing at all since the request for this long: the encoder is wedged.
    Clock::duration wedge_quiet = std::chrono::seconds(10);
    /// Nothing since the last byte for this long: the capture stalled.
    Clock::duration stall_quiet = std::chrono::seconds(4);
    /// Screenshots of a phone are refused this long after its encoder wedged.
    Clock::duration wedge_cooldown = std::chrono::seconds(10);
    /// No new Instruments channel this long after one was closed: after a stall,
    /// after a wedge or failure, and after an actor that delivered ends.
    Clock::duration stall_gap = std::chrono::seconds(10);
    Clock::duration fail_gap = std::chrono::seconds(5);
    Clock::duration used_gap = std::chrono::seconds(5);
};

/// What the pipeline uses of the outside world, and its limits. Every function gets
/// the seams of the call, so a test replaces one step and keeps the real others.
struct Seams {
    ScreenshotLimits limits;
    std::function<Clock::time_point()> now;
    /// Writes one diagnostic line (without its line feed).
    std::function<void(const std::string&)> log;
    /// The phone's connection provider, or the lookup's error text.
    std::function<Task<std::expected<ProviderPtr, std::string>>(std::string udid)> provider_for;
    /// The phone's "ProductVersion" text from lockdown, or why it could not be read;
    /// no time limit of its own.
    std::function<Task<std::expected<std::string, std::string>>(const pellix::provider::PellixProvider&)>
        read_version;
    /// The capture paths.
    std::function<Task<PngResult>(const pellix::provider::PellixProvider&, std::string udid, const Seams&)> classic;
    std::function<Task<PngResult>(std::string udid, const Seams&)> modern;
    std::function<Task<PngResult>(std::string udid, const Seams&)> dvt;
    /// A PNG through the phone's live tunnel: nothing at once without one, else the
    /// image or the tunnel's error; no time limit of its own.
    std::function<Task<std::optional<PngResult>>(std::string udid, bool jpeg)> tunnel_screenshot;
    /// Builds a phone's Instruments connection.
    std::function<Task<std::expected<DvtServer, velmora_base::FailureText>>(const pellix::provider::PellixProvider&)>
        build_dvt;
    /// Prepares the developer image (classic route, or none for the personalised
    /// one): nothing on success, else the text to show, of kind `developer_mode_off`
    /// when that is why it failed.
    std::function<Task<std::expected<void, velmora_base::FailureText>>(std::optional<std::string> route,
                                                                       std::string udid)>
        ensure;
};

/// The real steps, the steady clock, standard error and the real limits.
const Seams& default_seams();

}  // namespace velmora_ios::screenshot
