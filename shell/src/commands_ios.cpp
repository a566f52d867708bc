// The iPhone's console commands: connect, the live input-mode switch and the clean-up
// of screen streams an abrupt disconnect left running on a phone.
#include "app_lib/session_commands.hpp"

#include "ios_connect.hpp"
#include "ios_video.hpp"

#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"
#include "velmora_device/connect.hpp"

#include <boost/asio/strand.hpp>

#include <cstdio>
#include <set>
#include <variant>

namespace app_lib {
namespace vb = velmora_base;
namespace asio = boost::asio;
using vb::Task;

namespace {

using Clock = std::chrono::steady_clock;

// Writes one time-stamped progress line to stderr; the connect uses it to show how long each of
// its steps took.
void connect_line(const std::string& text) {
    std::fprintf(stderr, "[ios-connect] [%s] %s\n", log_clock_ts().c_str(), text.c_str());
}

// Measured on the steady clock, so a change of the wall clock during a connect does not distort
// the figure.
std::string since(Clock::time_point t) { return vb::duration_text(Clock::now() - t); }

const char* yes_no(bool b) { return b ? "true" : "false"; }

// A screen task races its source against the stop signal in a parallel group, which
// must not run on the bare multi-threaded runtime: each gets a strand of its own.
asio::strand<asio::any_io_executor> screen_executor() { return asio::make_strand(vb::runtime_executor()); }

// Builds the answer the console gets from either screen path. The port is null without a bridge: a
// connect that has only a tunnel gives hid false, port null and input_available true.
Json connect_result(const std::optional<ios_connect::FoundBridge>& bridge, bool input_available,
                    const std::string& screen, const std::string& input) {
    Json r = Json::object();
    r["hid"] = bridge.has_value();
    r["port"] = bridge ? Json(bridge->port) : Json(nullptr);
    r["input_available"] = input_available;
    r["screen"] = screen;
    r["input"] = input;
    return r;
}

// What the connect hands to the screen set-up.
struct ScreenSetup {
    std::shared_ptr<AppState> state;
    std::string udid;
    std::shared_ptr<Channel> channel;
    // The same signal goes into the stored session and into the screen task, which ties the
    // running stream to the session that can stop it.
    StopSignal stop;
    std::optional<ios_connect::FoundBridge> bridge;
    std::shared_ptr<velmora_mcp::TunnelHandle> tunnel;
    // These start as the chosen modes but may end as "airplay-fallback" and "none" when the tunnel
    // could not be started.
    std::string screen;  // the result's texts
    std::string input;
    bool input_available = false;
    Clock::time_point started;
    // Taken from the device list and empty when the phone was not in it. Only the event-driven
    // receiver screen passes it on.
    std::optional<std::string> phone_ip;
};

// Replaces what the slot holds (without stopping it) by the new session.
Task<void> store_session(const ScreenSetup& s, std::shared_ptr<velmora_mcp::AirplayReceiver> receiver,
                         std::string source) {
    // The guard lives to the end of the coroutine, so the whole session is swapped in under the
    // lock and other commands see the old one or the new one, never a mix.
    auto lock = co_await s.state->ios_session->mutex.lock();
    s.state->ios_session->value = IosSession{.udid = s.udid,
                                             .stop = s.stop,
                                             .receiver = std::move(receiver),
                                             .bridge = s.bridge ? s.bridge->bridge : nullptr,
                                             .tunnel_handle = s.tunnel,
                                             .screen_source = std::move(source)};
}

Task<CommandResult> tunnel_screen(ScreenSetup s) {
    // Taken before the session is stored: if the frames are already in use, the slot stays
    // untouched and the caller stops the tunnel.
    auto frames = s.tunnel->take_frames();
    if (!frames) co_return std::unexpected(std::string("tunnel video unavailable: frames already subscribed"));
    // The slot is filled before the stream is spawned, because the task is handed that slot and
    // should find its own session there.
    co_await store_session(s, nullptr, "tunnel");
    co_await ios_connect::autoconfigure_lectrix_usb(s.state, s.udid, s.channel);
    // The task is detached, so the command answers while the picture keeps running. What it needs
    // is moved or copied into it, since this set-up is gone by then.
    vb::spawn_detached(screen_executor(),
                       ios_video::stream_ios_video_tunnel(
                           {std::move(*frames), s.channel, s.stop, s.state->ios_session}),
                       "ios-video-tunnel");
    connect_line("connect_ios_device (tunnel screen) returning after " + since(s.started));
    co_return connect_result(s.bridge, s.input_available, "tunnel", s.input);
}

Task<CommandResult> receiver_screen(ScreenSetup s) {
    auto links = session_options().ios.links;
    auto t = Clock::now();
    // Started before the session is stored, so a receiver that fails to start leaves the slot as
    // it was.
    auto receiver = velmora_device::start_receiver(*links, vb::runtime_executor());
    if (!receiver) co_return std::unexpected(std::move(receiver.error()));
    // The receiver comes in one of two forms: an object that delivers events, or a separate
    // process with a socket for its RTP video. Each has its own stream task.
    if (auto* started = std::get_if<velmora_device::StartedReceiver>(&*receiver)) {
        connect_line("uxplay start: " + since(t) + " (connect_ios_device total: " + since(s.started) + ")");
        // The session shares ownership of the receiver object, while its events go to the stream
        // task below.
        co_await store_session(s, std::shared_ptr<velmora_mcp::AirplayReceiver>(std::move(started->receiver)),
                               "airplay");
        t = Clock::now();
        co_await ios_connect::autoconfigure_lectrix_usb(s.state, s.udid, s.channel);
        connect_line("lectrix usb autoconfig: " + since(t));
        ios_video::ReceiverScreen task{.events = std::move(started->events),
                                       .channel = s.channel,
                                       .stop = s.stop,
                                       .slot = s.state->ios_session,
                                       .keyboard = s.state->keyboard_client,
                                       .links = links,
                                       .phone_ip = s.phone_ip};
        vb::spawn_detached(screen_executor(), ios_video::stream_ios_video_ffi(std::move(task)), "ios-video-ffi");
    } else {
        auto& spawned = std::get<velmora_device::SpawnedReceiver>(*receiver);
        // There is no receiver object to keep in this form; the process and its socket are moved
        // into the stream task, which owns them from then on.
        co_await store_session(s, nullptr, "airplay");
        t = Clock::now();
        co_await ios_connect::autoconfigure_lectrix_usb(s.state, s.udid, s.channel);
        connect_line("lectrix usb autoconfig: " + since(t));
        ios_video::ProcessScreen task{std::move(spawned.rtp.socket), std::move(spawned.process), s.channel, s.stop,
                                      s.state->ios_session};
        vb::spawn_detached(screen_executor(), ios_video::stream_ios_video(std::move(task)), "ios-video-rtp");
    }
    connect_line("connect_ios_device returning after " + since(s.started) + " (hid=" + yes_no(s.bridge.has_value()) +
                 ", tunnel=" + yes_no(s.tunnel != nullptr) + ")");
    co_return connect_result(s.bridge, s.input_available, s.screen, s.input);
}

// Ends the old session, checks the phone, settles the two modes, prepares the phone, finds the
// input route, starts the tunnel if one is wanted and then hands over to one of the two screen
// paths. Screen and input are chosen separately but share one tunnel.
Task<CommandResult> connect_ios_device(const Json& args, CommandEnv env) {
    constexpr std::string_view cmd = "connect_ios_device";
    auto udid = arg<std::string>(args, "udid", cmd);
    if (!udid) co_return std::unexpected(udid.error());
    auto channel = channel_arg(args, "onFrame", cmd, env);
    if (!channel) co_return std::unexpected(channel.error());
    auto screen_arg = opt_arg<std::string>(args, "screenMode", cmd);
    if (!screen_arg) co_return std::unexpected(screen_arg.error());
    auto input_arg = opt_arg<std::string>(args, "inputMode", cmd);
    if (!input_arg) co_return std::unexpected(input_arg.error());

    auto state = env.app->shared_state();
    auto ios = session_options().ios;
    const auto started = Clock::now();
    connect_line("connect_ios_device(" + *udid + ") invoked");

    auto t = Clock::now();
    // Done only after the arguments were read, so a malformed call does not cost the user a
    // running session. A failure further down leaves the console with no session.
    co_await disconnect_any_session(state);
    connect_line("disconnect_any_session: " + since(t));

    t = Clock::now();
    auto provider = co_await ios.devices->provider_for(*udid);
    if (!provider) co_return std::unexpected("iOS device not available: " + provider.error());
    connect_line("provider_for: " + since(t));

    // One read of the list serves the analytics, the version gate and the address
    // the keyboard link may follow.
    std::optional<velmora_mcp::IosDevice> listed;
    for (auto& d : co_await ios.devices->list_devices())
        if (d.udid == *udid) {
            // Copied, because the list exists only for the length of this loop.
            listed = d;
            break;
        }
    // A phone missing from the list does not fail the connect: the event is skipped, and the
    // version and address stay empty.
    if (listed) {
        Json props = Json::object();
        props["connection_type"] = listed->connection_type;
        props["model"] = listed->product_type;
        props["os_version"] = listed->ios_version;
        props["platform"] = "ios";
        // Sent before the tunnel and the screen are up, so connects that fail later are counted
        // too.
        env.app->analytics().track("device_connected", props);
    }

    ScreenSetup s{.state = state, .udid = *udid, .channel = *channel, .stop = make_stop_signal(), .started = started};
    if (listed) s.phone_ip = listed->network_ip;
    const std::optional<std::string> version = listed ? std::optional<std::string>(listed->ios_version) : std::nullopt;
    const bool supported = ios_connect::tunnel_supported_for(version);
    // Defaults follow the phone: "tunnel" for both when it is supported, otherwise "airplay" and
    // "bridge". A mode given by the console takes precedence.
    std::string screen_mode = screen_arg->value_or(supported ? "tunnel" : "airplay");
    std::string input_mode = input_arg->value_or(supported ? "tunnel" : "bridge");
    // An explicit wish for the tunnel is lowered here, not refused, and each mode on its own:
    // screen "tunnel" with input "bridge" becomes "airplay" with "bridge".
    if (!supported && (screen_mode == "tunnel" || input_mode == "tunnel")) {
        connect_line("tunnel not supported on this iOS version; using AirPlay + bridge");
        if (screen_mode == "tunnel") screen_mode = "airplay";
        if (input_mode == "tunnel") input_mode = "bridge";
    }
    const bool want_screen_tunnel = screen_mode == "tunnel";
    const bool want_input_tunnel = input_mode == "tunnel";
    s.screen = screen_mode;
    s.input = input_mode;

    // Each phone that will run without a tunnel is prepared here: a supported one through the
    // tunnel services, an older one through the classic image. When a tunnel is wanted, neither
    // branch runs. A failed preparation ends the connect.
    if (supported && !want_screen_tunnel && !want_input_tunnel) {
        auto probed = co_await ios_connect::ensure_tunnel_services(*udid, version.value_or(""));
        if (!probed) co_return std::unexpected(probed.error());
    } else if (!supported) {
        auto probed = co_await ios_connect::ensure_classic_image(*udid, version.value_or(""));
        if (!probed) co_return std::unexpected(probed.error());
    }

    t = Clock::now();
    // Serial ports are searched only when input does not go through the tunnel. If that tunnel
    // then fails, no bridge is looked for afterwards.
    if (!want_input_tunnel) s.bridge = co_await ios_connect::detect_bridge();
    connect_line(std::string("hid detect (found=") + yes_no(s.bridge.has_value()) + ", mode=" + input_mode +
                 "): " + since(t));

    if (want_screen_tunnel || want_input_tunnel) {
        t = Clock::now();
        // The last argument says whether the tunnel must carry the screen as well; false asks for
        // input alone.
        auto tunnel = co_await ios_connect::start_tunnel(*env.app, *udid, want_screen_tunnel);
        if (tunnel) {
            s.tunnel = std::move(*tunnel);
            connect_line("tunnel started: " + since(t) + " (input_mode=" + input_mode + ", screen_mode=" + screen_mode +
                         ")");
        } else if (tunnel.error().kind == vb::FailureKind::developer_mode_off) {
            // The one tunnel failure that ends the connect instead of falling back. The error is
            // returned whole, so its kind survives for the console's Developer Mode dialog.
            connect_line(tunnel.error());
            co_return std::unexpected(tunnel.error());
        } else {
            connect_line("tunnel start failed after " + since(t) + ", falling back: " + tunnel.error());
            // Only the parts that relied on the tunnel change. With both wanted, the result says
            // "airplay-fallback" and "none", and input_available is false since no bridge was
            // searched for.
            if (want_screen_tunnel) s.screen = "airplay-fallback";
            if (want_input_tunnel) s.input = "none";
        }
    }
    // A tunnel counts even when it was started for the screen: with input "bridge", no bridge
    // found and a working screen tunnel, this is true.
    s.input_available = s.bridge.has_value() || s.tunnel != nullptr;

    // A second reference, because the set-up is moved into the screen path and the tunnel must
    // still be reachable if that path fails.
    std::shared_ptr<velmora_mcp::TunnelHandle> tunnel = s.tunnel;
    // Not a conditional expression: g++ 12 frees a co_await result inside one too early.
    CommandResult result;
    // The tunnel is tested as well as the wish for it, so a tunnel that failed to start leads to
    // the receiver path.
    if (want_screen_tunnel && s.tunnel) result = co_await tunnel_screen(std::move(s));
    else result = co_await receiver_screen(std::move(s));
    // A failed screen leaves nothing behind: the tunnel this connect started goes.
    if (!result && tunnel) tunnel->stop();
    co_return result;
}

// ---- input-mode switch

constexpr std::string_view kPhoneChanged = "the iPhone changed while its input was being switched; nothing was changed";

Task<CommandResult> set_ios_transport_modes(const Json& args, CommandEnv env) {
    auto mode = arg<std::string>(args, "inputMode", "set_ios_transport_modes");
    if (!mode) co_return std::unexpected(mode.error());
    auto state = env.app->shared_state();
    std::string udid, screen_source;
    bool had_tunnel = false;
    {
        // Takes copies and lets go of the lock, because the work below can be slow and must not
        // block other commands. Each later write locks again and compares the udid, since another
        // phone may have connected meanwhile.
        auto lock = co_await state->ios_session->mutex.lock();
        auto& s = state->ios_session->value;
        if (!s) co_return std::unexpected(not_connected());
        udid = s->udid;
        screen_source = s->screen_source;
        had_tunnel = s->tunnel_handle != nullptr;
    }
    if (*mode == "tunnel") {
        // Asked before looking at the present tunnel, so an unsupported phone gets the same
        // refusal either way.
        if (!co_await ios_connect::ios_tunnel_supported(udid))
            co_return std::unexpected(std::string("USB tunnel needs iOS 27+"));
        if (had_tunnel) co_return Json("tunnel");
        // The screen keeps its present source; this tunnel is for input only.
        auto tunnel = co_await ios_connect::start_tunnel(*env.app, udid, false);
        if (!tunnel) co_return std::unexpected(std::move(tunnel.error()).prefixed("tunnel start failed: "));
        // Only into the session of the phone this switch was asked for.
        auto lock = co_await state->ios_session->mutex.lock();
        auto& s = state->ios_session->value;
        // The new tunnel belongs to the phone asked for, so it is stopped rather than put into
        // another phone's session.
        if (s && s->udid != udid) {
            (*tunnel)->stop();
            co_return std::unexpected(std::string(kPhoneChanged));
        }
        if (s) s->tunnel_handle = std::move(*tunnel);
        co_return Json("tunnel");
    }
    if (*mode == "bridge") {
        // Switching to the bridge stops the tunnel, which would also cut the picture when the
        // tunnel carries it. This is tested before anything is changed.
        if (screen_source == "tunnel")
            co_return std::unexpected(std::string("The tunnel is currently providing the screen; reconnect with "
                                                  "AirPlay screen mode to use the Bluetooth bridge"));
        std::shared_ptr<velmora_mcp::TunnelHandle> taken;
        {
            auto lock = co_await state->ios_session->mutex.lock();
            auto& s = state->ios_session->value;
            // Emptied under the lock, so two switches at once cannot both take the handle. The
            // stop comes after the lock is released.
            if (s && s->udid == udid) taken = std::exchange(s->tunnel_handle, nullptr);
        }
        if (taken) {
            taken->stop();
            taken.reset();
        }
        {
            auto lock = co_await state->ios_session->mutex.lock();
            auto& s = state->ios_session->value;
            // A bridge found at connect or by an earlier switch is used again without another
            // search of the ports.
            if (s && s->udid == udid && s->bridge) co_return Json("bridge");
        }
        auto found = co_await ios_connect::detect_bridge();
        // The input tunnel has already been stopped by now, which is why the message tells the
        // user to switch back to it.
        if (!found)
            co_return std::unexpected(
                std::string("no BLE-HID bridge found on any serial port - switch back to the USB tunnel or reconnect"));
        auto lock = co_await state->ios_session->mutex.lock();
        auto& s = state->ios_session->value;
        // The search ran without the lock, so the phone is compared once more before the bridge
        // goes into the session.
        if (s && s->udid != udid) co_return std::unexpected(std::string(kPhoneChanged));
        if (s) s->bridge = std::move(found->bridge);
        co_return Json("bridge");
    }
    co_return std::unexpected("unknown input mode: " + vb::quoted_literal(*mode));
}

// ---- clean-up of abandoned screen streams

struct CleanupLimits {
    // Ten seconds for one attempt, so a silent phone cannot hold its place in the running set for
    // good.
    std::chrono::milliseconds attempt{10000};
};

// One attempt per phone at a time: the console asks on every device-list poll, and a
// phone that stops answering must not gather attempts.
struct Attempts {
    // Held just long enough to add or remove a udid, never across a wait, so a plain mutex is
    // enough in a coroutine.
    std::mutex mutex;
    std::set<std::string> running;
};
Attempts& attempts() {
    // Created on first use and shared by all calls, which is what lets one call see another's
    // attempt.
    static Attempts a;
    return a;
}

Task<CommandResult> cleanup_ios_media_session(const Json& args, CommandEnv) {
    auto udid = arg<std::string>(args, "udid", "cleanup_ios_media_session");
    if (!udid) co_return std::unexpected(udid.error());
    auto ios = session_options().ios;
    // False means nothing was stopped. An active tunnel also ends the call here, because its
    // stream may be in use and is not an abandoned one.
    if (!ios.tunnels->media_cleanup_pending(*udid)) co_return Json(false);
    if (ios.tunnels->tunnel_active(*udid)) co_return Json(false);
    {
        std::lock_guard lock(attempts().mutex);
        // The insert tests and marks in one step: when the udid is already there, second is false
        // and this call leaves the work to the running attempt.
        if (!attempts().running.insert(*udid).second) co_return Json(false);
    }
    // Takes the mark away on every way out: success, error, timeout or exception. It is created
    // only after the insert succeeded, so a refused call cannot erase the running attempt's mark.
    // A mark left behind would block later clean-ups of that phone.
    struct Done {
        std::string udid;
        ~Done() {
            std::lock_guard lock(attempts().mutex);
            attempts().running.erase(udid);
        }
    } done{*udid};
    const auto limit = CleanupLimits{}.attempt;
    auto stopped = co_await vb::with_timeout(ios.tunnels->stop_abandoned_stream(*udid), limit);
    // Two layers are unpacked here: an empty outer result means the limit passed, and an error in
    // the inner one means the stop itself failed.
    if (!stopped) co_return std::unexpected("stopping the screen stream timed out after " + vb::duration_text(limit));
    if (!*stopped) co_return std::unexpected(stopped->error());
    std::fprintf(stderr, "[tunnel] %s: cleared a media session left by an abrupt disconnect\n", udid->c_str());
    co_return Json(true);
}

// Developer Mode: the console's dialog asks for these; both answer null.
Task<CommandResult> enable_ios_developer_mode(const Json& args, CommandEnv) {
    auto udid = arg<std::string>(args, "udid", "enable_ios_developer_mode");
    if (!udid) co_return std::unexpected(udid.error());
    auto done = co_await session_options().ios.images->enable_developer_mode(*udid);
    if (!done) co_return std::unexpected(done.error());
    co_return Json(nullptr);
}

Task<CommandResult> reveal_ios_developer_mode(const Json& args, CommandEnv) {
    auto udid = arg<std::string>(args, "udid", "reveal_ios_developer_mode");
    if (!udid) co_return std::unexpected(udid.error());
    auto done = co_await session_options().ios.images->reveal_developer_mode(*udid);
    if (!done) co_return std::unexpected(done.error());
    co_return Json(nullptr);
}

}  // namespace

void register_ios_commands(Router& router) {
    router.add_async("enable_ios_developer_mode", enable_ios_developer_mode);
    router.add_async("reveal_ios_developer_mode", reveal_ios_developer_mode);
    // The connect is the one handler registered through a wrapper, which is told the name of the
    // argument that holds the phone's id. Renaming "udid" in the handler means changing it here
    // too.
    router.add_async("connect_ios_device", noting_connect_failure(connect_ios_device, "udid"));
    router.add_async("set_ios_transport_modes", set_ios_transport_modes);
    router.add_async("cleanup_ios_media_session", cleanup_ios_media_session);
}

}  // namespace app_lib
