/*
 * Prepares an iPhone for a session by probing or starting a service and, when that service turns
 * out to be missing, preparing the developer image. The two `ensure_` functions probe first and
 * share one image step, while `start_tunnel` learns of the missing service from its own failed
 * start and looks up the iOS version itself. The keyboard forward is separate: it works on the
 * client and forward slots of the app state, under their locks. Services come from
 * `session_options()`, so those must be set up before any of this runs.
 */
#include "ios_connect.hpp"

#include "app_lib/image_progress.hpp"
#include "app_lib/session_commands.hpp"
#include "app_lib/video.hpp"

#include "velmora_ios/tunnel/services.hpp"

#include <charconv>
#include <cstdio>

namespace app_lib::ios_connect {
namespace vb = velmora_base;
using vb::Task;

using velmora_device::kLectrixPort;

// For example, "+27.1" is cut to "+27", loses its sign and passes, "26.4" gives 26 and is refused,
// and "beta" passes because it is no number.
bool tunnel_supported_for(const std::optional<std::string>& version) {
    if (!version) return true;
    std::string_view major = *version;
    if (auto dot = major.find('.'); dot != std::string_view::npos) major = major.substr(0, dot);
    // `from_chars` does not accept a leading plus sign, so it has to be removed first.
    if (major.starts_with('+')) major.remove_prefix(1);
    if (major.empty()) return true;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), n);
    // Anything that is not all digits, or does not fit, tells nothing about the phone.
    if (ec != std::errc() || end != major.data() + major.size()) return true;
    return n >= 27;
}

Task<std::optional<std::string>> ios_version_of(std::string udid) {
    // This is a copy kept in the coroutine frame, so the code after the suspension does not reach
    // back into the shared options.
    auto ios = session_options().ios;
    auto devices = co_await ios.devices->list_devices();
    for (auto& d : devices)
        if (d.udid == udid) co_return d.ios_version;
    co_return std::nullopt;
}

Task<bool> ios_tunnel_supported(std::string udid) { co_return tunnel_supported_for(co_await ios_version_of(std::move(udid))); }

namespace {

// A failed preparation's text, with the kind the console's Developer Mode dialog
// opens on when that is why it failed.
CommandError image_failure(std::string text, const velmora_mcp::ImageFailure& failure) {
    // The kind has to be set here, since a plain text converted to `CommandError` would not carry
    // it and the dialog could not be chosen.
    if (failure.developer_mode_off) return vb::Failure{vb::FailureKind::developer_mode_off, std::move(text)};
    return text;
}

// Shared by both probes: the image for `version`, with its lines.
Task<std::expected<void, CommandError>> prepare_image(const std::string& udid, std::string version) {
    // `udid` is a reference held across this suspension. Both callers await this task directly and
    // own the string in their own frames, so it outlives the call; a caller that starts the task
    // detached would leave it dangling.
    auto prepared = co_await session_options().ios.images->prepare_developer_image(std::move(version), udid);
    if (!prepared) {
        std::fprintf(stderr, "[ddi] %s: preparing the developer image failed: %s\n", udid.c_str(),
                     prepared.error().message.c_str());
        co_return std::unexpected(image_failure(prepared.error().message, prepared.error()));
    }
    std::fprintf(stderr, "[ddi] %s: image %s ready\n", udid.c_str(), prepared->label.c_str());
    co_return std::expected<void, CommandError>{};
}

}  // namespace

Task<std::expected<void, CommandError>> ensure_tunnel_services(std::string udid, std::string version) {
    // The probe has three outcomes: an error and a true answer both return success without
    // touching the image, and only a clear false goes on to `prepare_image`.
    auto ready = co_await session_options().ios.tunnels->tunnel_services_ready(udid);
    if (!ready) {
        std::fprintf(stderr, "[ddi] %s: tunnel service probe failed: %s\n", udid.c_str(), ready.error().c_str());
        co_return std::expected<void, CommandError>{};
    }
    if (*ready) co_return std::expected<void, CommandError>{};
    std::fprintf(stderr, "[ddi] %s: the tunnel's services are not there; preparing the developer image\n", udid.c_str());
    co_return co_await prepare_image(udid, std::move(version));
}

Task<std::expected<void, CommandError>> ensure_classic_image(std::string udid, std::string version) {
    // The outcomes are handled as in `ensure_tunnel_services`; only the probed service differs.
    auto ready = co_await session_options().ios.screenshots->classic_screenshot_ready(udid);
    if (!ready) {
        std::fprintf(stderr, "[ddi] %s: classic screenshot service probe failed: %s\n", udid.c_str(),
                     ready.error().c_str());
        co_return std::expected<void, CommandError>{};
    }
    if (*ready) co_return std::expected<void, CommandError>{};
    std::fprintf(stderr, "[ddi] %s: the classic screenshot service is not there; preparing its developer image\n",
                 udid.c_str());
    co_return co_await prepare_image(udid, std::move(version));
}

Task<std::optional<FoundBridge>> detect_bridge() {
    co_return co_await velmora_device::detect_bridge(session_options().ios.links, velmora_device::named_bridge_port());
}

Task<std::expected<std::shared_ptr<velmora_mcp::TunnelHandle>, CommandError>> start_tunnel(AppHandle& app,
                                                                                           std::string udid, bool video) {
    auto ios = session_options().ios;
    auto first = co_await ios.tunnels->start_tunnel(udid, video);
    if (first) co_return std::move(*first);
    // Only a missing developer service can be cured by an image. Any other error is returned as it
    // came, with no image work and no second try.
    if (!velmora_ios::tunnel::is_missing_service_error(first.error())) co_return std::unexpected(first.error());
    std::fprintf(stderr, "[ddi] %s: the device is not offering the tunnel's services; preparing the developer image\n",
                 udid.c_str());
    auto version = co_await ios_version_of(udid);
    // An unlisted phone or unknown version does not stop the repair; the preparation is then
    // called with an empty version text.
    auto prepared = co_await ios.images->prepare_developer_image(version.value_or(""), udid);
    if (!prepared) {
        const auto& failure = prepared.error();
        // The progress event gets only the image failure, while the returned error also quotes the
        // first tunnel error, which would otherwise be lost.
        report_image_failure(app, failure.message,
                             failure.developer_mode_off ? std::optional<std::string_view>("developer-mode-off")
                                                        : std::nullopt);
        co_return std::unexpected(image_failure("the device does not offer the tunnel's services and preparing its "
                                                "developer image failed: " +
                                                    failure.message + " (tunnel said: " + first.error() + ")",
                                                failure));
    }
    std::fprintf(stderr, "[ddi] %s: developer image %s ready (downloaded=%s)\n", udid.c_str(), prepared->label.c_str(),
                 prepared->downloaded ? "true" : "false");
    // There is no loop around this: a second failure is final, even if it again names a missing
    // service.
    auto second = co_await ios.tunnels->start_tunnel(udid, video);
    if (second) co_return std::move(*second);
    co_return std::unexpected("the developer image was mounted but the tunnel still failed: " + second.error());
}

Task<void> autoconfigure_lectrix_usb(std::shared_ptr<AppState> state, std::string udid,
                                     std::shared_ptr<Channel> channel) {
    struct Outcome {
        bool announced = false;
        std::uint16_t local_port = 0;
    };
    // The job runs on a pool thread, so it captures shared pointers and copies of what it needs
    // from the options instead of references into this frame.
    auto job = [state, udid, links = session_options().ios.links, start = session_options().usb_forward]() -> Outcome {
        // The client lock is taken before the forward lock; other code that holds both must use
        // the same order or the two can deadlock. Both stay held while the forward starts, so
        // other users of either slot wait for that.
        std::lock_guard client_lock(state->keyboard_client->mutex);
        std::lock_guard forward_lock(state->keyboard_forward->mutex);
        auto& client = state->keyboard_client->client;
        auto& forward = state->keyboard_forward->value;
        // A link set up by hand or from the mirroring client's address is kept.
        if (client && !forward) return {};
        // The new forward is started before anything is changed, so a failure leaves the existing
        // client and forward as they were.
        auto started = start(udid, kLectrixPort);
        if (!started) {
            std::fprintf(stderr, "[ios-connect] lectrix USB forward failed: %s\n", started.error().c_str());
            return {};
        }
        const std::uint16_t local = (*started)->local_port();
        // A reported local port of 0 makes the client use the keyboard app's own port number.
        const std::uint16_t port = local ? local : kLectrixPort;
        Outcome out{.announced = false, .local_port = local};
        if (!client) {
            client = links->new_lectrix_client("127.0.0.1", port, std::nullopt);
            // Only a newly created client is announced. One that already exists is just moved to
            // the new port below, and if creation gives null the forward is still stored, so a
            // later call can try again.
            out.announced = client != nullptr;
        } else {
            client->set_port(port);
        }
        // This comes after the client has its new port, so closing the old listener does not leave
        // the client pointing at it.
        forward = std::move(*started);  // the old forward's listener closes
        return out;
    };
    Outcome out;
    try {
        out = co_await vb::spawn_blocking(std::move(job));
    } catch (...) {
        // An exception from the job ends the setup quietly, which keeps a keyboard problem from
        // failing the caller's connect.
        co_return;
    }
    if (!out.announced) co_return;
    if (channel) {
        std::string json;
        write_lectrix_event(json, "USB");
        (void)channel->send_json(json);
    }
    std::printf("[ios-connect] lectrix auto-configured via USB (local port %u)\n", unsigned{out.local_port});
    std::fflush(stdout);
}

}  // namespace app_lib::ios_connect
