#pragma once
// iPhone screenshots: one attempt per phone at a time, routed by iOS version.
//
// `take_screenshot` joins the attempt that runs for the phone or leads a new one:
// it reads the iOS version once per phone (lockdown), then takes the classic
// screenshotr path (iOS 16 and older) or the modern one (the live tunnel within
// 10 s, else a persistent Instruments channel run by one actor per phone), prepares
// the developer image once when a developer service is missing and tries again.
// Every wait is bounded; the Instruments channel is watched for wedged and stalled
// captures and a phone whose screenshot encoder wedged is left alone for a while.
//
// Errors are texts ready to show, device-library errors inside them in their
// display form. Diagnostics are "[ios-screenshot] ..." lines on standard error.
// Everything here may be called from any runtime; the per-phone state is shared by
// the whole process.

#include "pellix/netstack.hpp"
#include "pellix/provider.hpp"
#include "pellix/read_write.hpp"
#include "pellix/services/dvt/remote_server.hpp"

#include "velmora_base/failure.hpp"
#include "velmora_base/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_ios::screenshot {

using velmora_base::Task;
using Clock = std::chrono::steady_clock;
using Png = std::vector<std::uint8_t>;
/// The failure of a capture is its text; the one that comes from preparing the
/// developer image keeps that preparation's kind (`developer_mode_off`).
using PngResult = std::expected<Png, velmora_base::FailureText>;
using ProviderPtr = std::unique_ptr<pellix::provider::PellixProvider>;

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

/// Wraps the Instruments connection and counts every byte read from the device on
/// it, whatever channel it belongs to. Writes pass through; `shutdown` does nothing
/// (the connection closes when the wrapper is released).
class CountingStream final : public pellix::ReadWrite {
public:
    CountingStream(pellix::BoxedReadWrite inner, std::shared_ptr<std::atomic<std::uint64_t>> rx_bytes)
        : inner_(std::move(inner)), rx_bytes_(std::move(rx_bytes)) {}

    Task<std::expected<std::size_t, pellix::IoError>> read_some(std::span<std::uint8_t> buf) override;
    Task<std::expected<std::size_t, pellix::IoError>> write_some(std::span<const std::uint8_t> buf) override;
    Task<std::expected<void, pellix::IoError>> flush() override;
    Task<std::expected<void, pellix::IoError>> shutdown() override;
    Task<std::expected<std::size_t, pellix::IoError>> write_vectored(
        std::span<const std::span<const std::uint8_t>> bufs) override;
    bool is_write_vectored() const override { return inner_->is_write_vectored(); }

    /// "CountingStream { inner: ReadWrite, rx_bytes: N }"
    std::string debug() const;

private:
    pellix::BoxedReadWrite inner_;
    std::shared_ptr<std::atomic<std::uint64_t>> rx_bytes_;
};

/// A device's Instruments connection, ready for channels. Releasing it closes the
/// connection first, then the tunnel.
struct DvtServer {
    /// The software tunnel the connection runs through (none when the stream came
    /// some other way); the tunnel lives as long as this is held.
    std::optional<pellix::netstack::Stack> tunnel;
    /// Bytes received on the connection so far.
    std::shared_ptr<std::atomic<std::uint64_t>> rx_bytes;
    pellix::services::dvt::RemoteServerClient client;
};

/// The whole Instruments connection of a device: CoreDeviceProxy, the software
/// tunnel, the RSD table, the service "com.apple.instruments.dtservicehub", the
/// remote-server client over a `CountingStream`, and the device's first message
/// (read and dropped). No time limit of its own. Errors: "CoreDeviceProxy connect
/// failed: {}", "failed to create software tunnel: {}", "failed to connect to RSD
/// port: {}", "RSD handshake failed: {}", "Remote Server service not found; enable
/// Developer Mode on the device (Settings > Privacy & Security > Developer Mode)",
/// "failed to connect to Instruments service: {}", "failed to read initial message:
/// {}". A missing service, a refused start or a broken connection has the kind
/// `service_missing`. The app launch and the location session open their own
/// channels on it.
Task<std::expected<DvtServer, velmora_base::FailureText>> build_dvt_server(
    const pellix::provider::PellixProvider& provider);

/// Steps 8 and 9 of `build_dvt_server` on a stream that already reaches the
/// Instruments service: the counter, the client, the first message.
Task<std::expected<DvtServer, velmora_base::FailureText>> open_remote_server(
    pellix::BoxedReadWrite stream, std::optional<pellix::netstack::Stack> tunnel);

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

/// A PNG of the phone's screen as the capture path delivered it, or one error text
/// holding every cause (of kind `developer_mode_off` when the repair failed for that,
/// `service_missing` when a developer service was still missing). A call made while
/// an attempt runs for the same phone shares that attempt's outcome; each caller gets
/// its own copy.
Task<PngResult> take_screenshot(std::string udid);
Task<PngResult> take_screenshot(std::string udid, const Seams& seams);

}  // namespace velmora_ios::screenshot
