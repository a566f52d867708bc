#pragma once
// The device-session commands (connect, disconnect, device list, Wi-Fi, input,
// buttons, screenshots), the MCP host bridge and the application commands, with the
// operations they share. Time limits and outside services are settings here so
// tests can shorten or replace them; the defaults are the real ones.
#include "app_lib/audio.hpp"
#include "app_lib/router.hpp"
#include "app_lib/state.hpp"
#include "app_lib/video.hpp"
#include "velmora_core/adb.hpp"
#include "velmora_core/scrcpy.hpp"
#include "velmora_ios/hid.hpp"
#include "velmora_ios/usb_forward.hpp"
#include "velmora_mcp/lib.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace app_lib {

/// Web pages the application opens. Settings of the program: only their paths are
/// fixed by the commands.
struct AppLinks {
    std::string homepage = "https://velmora.app";
    std::string platform_tools = "https://developer.android.com/tools/releases/platform-tools";
    std::string x_account = "https://x.com/velmora_app";
};

/// The map web services `open_map_link` opens positions on (host names only).
struct MapHosts {
    std::string tencent = "apis.map.qq.com";
    std::string google = "www.google.com";
};

struct SessionOptions {
    /// Local port of the scrcpy listener and of the phone's reverse tunnel.
    std::uint16_t scrcpy_port = 27183;
    velmora_core::scrcpy::StartLimits start_limits;
    VideoLimits video;
    /// How long `wake_screen` waits for the phone's display state: it holds the
    /// session lock meanwhile, so a phone that never answers must not hold input back.
    std::chrono::milliseconds wake_query_limit{5000};
    std::chrono::milliseconds wake_pause{500};
    /// Where the session's sound goes; a machine without an output device falls
    /// back to `null_output`.
    OutputOpener audio_output = portaudio_output();
    /// The Bluetooth bridge's key, IV and tag (UART_HID_KEY still overrides the key).
    velmora_ios::hid::LinkKeys hid_keys = velmora_ios::hid::LinkKeys::builtin();
    /// The iPhone services (device list, tunnel, screenshots, developer image, bridge,
    /// receiver, keyboard app) over the iPhone layer, one per concern.
    velmora_mcp::IosServices ios = velmora_mcp::device_ios_services({}, hid_keys);
    /// Given to the agent server, with the same iPhone services; tests shorten its
    /// follow tick.
    std::function<velmora_mcp::ServerOptions()> mcp_options = [keys = hid_keys] {
        velmora_mcp::ServerOptions o;
        o.ios = velmora_mcp::device_ios_services({}, keys);
        return o;
    };
    AppLinks links;
    MapHosts maps;
    /// Makes a port of the phone reachable on 127.0.0.1 (the keyboard app's link over
    /// the cable): the forward, or the text of its failure.
    std::function<std::expected<std::shared_ptr<velmora_ios::UsbForward>, std::string>(std::string udid,
                                                                                        std::uint16_t port)>
        usb_forward = [](std::string udid, std::uint16_t port)
        -> std::expected<std::shared_ptr<velmora_ios::UsbForward>, std::string> {
        auto f = velmora_ios::UsbForward::start(std::move(udid), port);
        if (!f) return std::unexpected(f.error());
        return std::make_shared<velmora_ios::UsbForward>(std::move(*f));
    };
};

/// The process's settings. Changed only by tests, before the commands run.
SessionOptions& session_options();

/// Empties both session slots, stopping what they held (Android first). Never fails.
velmora_base::Task<void> disconnect_any_session(std::shared_ptr<AppState> state);

/// The live phone's screen as PNG bytes, or "Not connected".
velmora_base::Task<std::expected<std::string, velmora_base::FailureText>> take_screenshot_png(
    std::shared_ptr<AppState> state);

/// The "device_connected" properties of an Android phone from its getprop output.
Json android_device_properties(std::string_view getprop_output);

/// One line of the device list as the console shows it.
Json android_device_json(const velmora_core::adb::Device& d);
Json ios_device_json(const velmora_mcp::IosDevice& d);

/// Starts the agent server on 127.0.0.1:`port` unless one runs (then nothing
/// happens), and waits for its bind: the error is "the MCP server cannot listen on
/// 127.0.0.1:{}: {}" (also written as "[mcp] server error: {}"), and no server is
/// recorded then. A bind that takes longer than 10 s is not waited for.
velmora_base::Task<std::expected<void, std::string>> start_mcp(std::shared_ptr<AppHandle> app, std::uint16_t port);

/// Agent server threads that have not ended yet (each ends soon after its token is
/// cancelled, or at once when its port cannot be bound).
int running_mcp_servers();

/// A connect command that notes its failure, with the device named by its argument
/// `id_key`, in `AppState::connect_failure`, where an agent waiting for that connect
/// reads it.
AsyncCommand noting_connect_failure(AsyncCommand connect, std::string id_key);

/// Fills the host hooks the agent server gets from the shell.
velmora_mcp::HostHooks make_host_hooks(std::shared_ptr<AppHandle> app);

/// Seconds since the log clock's first use, with three decimals ("12.034").
std::string log_clock_ts();

void register_session_commands(Router& router);
void register_input_commands(Router& router);
void register_mcp_commands(Router& router);
void register_app_commands(Router& router);
/// The iPhone's connect, input-mode switch and stream clean-up.
void register_ios_commands(Router& router);
/// The non-ASCII text default and the keyboard-app link.
void register_text_commands(Router& router);

}  // namespace app_lib
