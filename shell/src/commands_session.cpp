// The device-session commands: connect and disconnect, the device list and adb
// status, Wi-Fi, and screenshots.
#include "app_lib/lib.hpp"
#include "app_lib/session_commands.hpp"

#include "velmora_base/base64.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"
#include "velmora_core/adb.hpp"
#include "velmora_core/control.hpp"
#include "velmora_core/scrcpy_server_file.hpp"

#include <cstdio>
#include <mutex>

namespace app_lib {
namespace vb = velmora_base;
namespace adb = velmora_core::adb;
namespace scrcpy = velmora_core::scrcpy;
using vb::Task;

// Connects, ends and inspects device sessions, with process-wide options that are built on first
// use and handed out by reference. connect_device ends whichever session is live, starts the
// phone's server, publishes the new session in its slot under the slot's lock, and leaves detached
// tasks to carry video and sound. The slot and those tasks share one stop signal, which
// disconnect_any_session fires after taking the session out. Screenshots look into the slots to
// find the live device, while the device list, adb status and Wi-Fi commands need no session.
SessionOptions& session_options() {
    static SessionOptions options;
    return options;
}

// ---- log helpers

std::string log_clock_ts() {
    // The clock starts at the first call, not with the process, so the first stamp is about 0.000.
    // It is steady, so a change of the system time does not disturb the log.
    static const auto start = std::chrono::steady_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    char buf[32];
    // The milliseconds are padded to three digits: 61005 ms reads "61.005".
    std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
    return buf;
}

// ---- the single-session rule

Task<void> disconnect_any_session(std::shared_ptr<AppState> state) {
    {
        auto lock = co_await state->scrcpy_session->mutex.lock();
        if (auto session = state->scrcpy_session->take()) {
            // The session's tasks are signalled before the phone's side is taken down below.
            if (session->stop) session->stop->notify_one();
            // The slot stays locked through the phone's clean-up, so no input can
            // reach a server that is being stopped.
            std::vector<std::string> args{"-s", session->serial, "reverse", "--remove", "localabstract:scrcpy"};
            (void)co_await adb::run_adb(std::move(args));
            co_await adb::kill_scrcpy_server(session->serial);
        }
    }
    // Taken out under the lock but ended after it is released, so the slow steps below do not
    // block others who want the iPhone slot.
    std::optional<IosSession> ios;
    {
        auto lock = co_await state->ios_session->mutex.lock();
        ios = state->ios_session->take();
    }
    if (ios) {
        if (ios->stop) ios->stop->notify_one();
        if (ios->receiver) {
            // Stopping the receiver library blocks.
            auto job = [receiver = std::move(ios->receiver)]() mutable { receiver.reset(); };
            // An exception from the receiver's shutdown is dropped, so the tunnel below is stopped
            // in any case.
            try {
                co_await vb::spawn_blocking(std::move(job));
            } catch (...) {
            }
        }
        // Stopped by an explicit call, because the MCP hooks hand out copies of this handle and
        // dropping this one need not be the end of it.
        if (ios->tunnel_handle) {
            ios->tunnel_handle->stop();
            ios->tunnel_handle.reset();
        }
    }
}

// ---- connect

Json android_device_properties(std::string_view output) {
    auto ls = vb::lines(output);
    // A missing line reads as empty text. The lines A, B and 14 give manufacturer A, model B and
    // os_version 14; empty output gives three empty values, with the platform still set.
    auto line = [&](std::size_t i) { return i < ls.size() ? std::string(vb::trim(ls[i])) : std::string(); };
    // Keys in lexical order, as the analytics client sends them.
    Json props = Json::object();
    props["manufacturer"] = line(0);
    props["model"] = line(1);
    props["os_version"] = line(2);
    props["platform"] = "android";
    return props;
}

namespace {

// Answers with the screen size as a width and height pair once the session is in its slot; the
// frames go through the channel passed as "onFrame". A failure after the old session has been
// ended leaves the console with no session.
Task<CommandResult> connect_device(const Json& args, CommandEnv env) {
    constexpr std::string_view cmd = "connect_device";
    auto serial = arg<std::string>(args, "serial", cmd);
    if (!serial) co_return std::unexpected(serial.error());
    auto channel = channel_arg(args, "onFrame", cmd, env);
    if (!channel) co_return std::unexpected(channel.error());
    auto settings_json = arg<Json>(args, "settings", cmd);
    if (!settings_json) co_return std::unexpected(settings_json.error());
    auto settings = scrcpy::read_stream_settings(*settings_json);
    if (!settings) co_return std::unexpected(invalid_args("settings", cmd, settings.error()));

    const SessionOptions& opts = session_options();
    auto state = env.app->shared_state();
    // Comes after all the argument checks, so a malformed call does not cost the user the running
    // session.
    co_await disconnect_any_session(state);

    auto resources = env.app->resource_dir();
    if (!resources) co_return std::unexpected(std::string("Failed to get resource dir: unknown path"));
    auto server_file = *resources / "resources" / scrcpy::server_file_name;
    // The file runs on the phone with shell rights: nothing else is pushed, and a
    // missing one is said at once, before adb is asked anything.
    if (auto checked = scrcpy::check_server_file(server_file); !checked) {
        // Only a missing file asks the user to reinstall; a wrong one is said as it is.
        CommandError failure = "Failed to start scrcpy server: " + checked.error().text;
        if (checked.error().kind == scrcpy::ServerFileFailure::Kind::missing)
            failure.kind = velmora_base::FailureKind::scrcpy_server_missing;
        co_return std::unexpected(std::move(failure));
    }

    // Both are read now because the settings are moved into start_server on the next step.
    const bool h265 = settings->video_codec == "h265";
    const bool audio = settings->audio;
    auto started = co_await scrcpy::start_server(*serial, server_file, std::move(*settings), opts.scrcpy_port,
                                                 opts.start_limits);
    if (!started) co_return std::unexpected("Failed to start scrcpy server: " + started.error());

    // One shell call for all three values; their order must match the line numbers in
    // android_device_properties. If the call fails, the event is still sent, with those values
    // empty.
    auto props_out = co_await adb::shell_output(
        *serial, "getprop ro.product.manufacturer; getprop ro.product.model; getprop ro.build.version.release");
    env.app->analytics().track("device_connected", android_device_properties(props_out ? *props_out : ""));

    // One signal for the slot, the sound task and the video task, so ending the session reaches
    // them through the same object.
    auto stop = make_stop_signal();
    // Shared, since the slot is not the only holder: a macro playback and the MCP hooks take
    // copies of it.
    auto control = std::make_shared<velmora_core::control::ControlStream>(std::move(started->control));

    std::shared_ptr<AudioHandle> audio_handle;
    // Sound needs both: the settings asked for it and the server delivered a stream.
    if (audio && started->audio) {
        auto handle = AudioHandle::create(opts.audio_output);
        if (!handle) {
            // No sound device is no reason to refuse the mirror: the sound is read
            // and dropped so the phone's audio stream never blocks.
            std::fprintf(stderr, "[audio] no audio output (%s); the session goes on without sound\n",
                         handle.error().c_str());
            handle = AudioHandle::create(null_output());
        }
        // Reached with an error only when the silent output could not be created either.
        if (!handle) co_return std::unexpected("Failed to init audio: " + handle.error());
        audio_handle = *handle;
        // Each stream races its loop against the stop signal in a parallel group, which
        // must not run on the bare multi-threaded runtime: a strand of its own.
        vb::spawn_detached(boost::asio::make_strand(vb::runtime_executor()),
                           run_audio_task(std::move(*started->audio), audio_handle, stop), "audio");
    }

    const std::uint32_t width = started->width;
    const std::uint32_t height = started->height;
    {
        // Published only when the control stream and the sound are ready, so other commands never
        // find a half-built Android session. The lock is released before the video task starts.
        auto lock = co_await state->scrcpy_session->mutex.lock();
        state->scrcpy_session->value = ScrcpySession{
            .serial = *serial,
            .control = control,
            .stop = stop,
            .audio_handle = audio_handle,
            .screen_size = {width, height},
        };
    }

    // The task takes over the video stream and the server, and gets its own copies of the rest,
    // because this coroutine ends right after starting it.
    VideoTask task{
        .video = std::move(started->video),
        .channel = *channel,
        .stop = stop,
        .h265 = h265,
        .serial = *serial,
        .port = started->port,
        .server = std::move(started->server),
        .slot = state->scrcpy_session,
        .limits = opts.video,
        .stop_server = [](std::string s, std::uint16_t p) { return scrcpy::stop_server(std::move(s), p); },
    };
    // Detached, so the command can answer while the video runs on. It gets a strand of its own, as
    // the sound task does.
    vb::spawn_detached(boost::asio::make_strand(vb::runtime_executor()), run_video_task(std::move(task)), "video");
    co_return Json::array({width, height});
}

// Succeeds with nothing connected as well, since empty slots are simply passed over.
Task<CommandResult> disconnect_device(const Json&, CommandEnv env) {
    co_await disconnect_any_session(env.app->shared_state());
    co_return Json(nullptr);
}

}  // namespace

// Wraps a connect command so that its failure is also kept in the shared state, where the MCP hook
// last_connect_failure reads it. The result is passed on unchanged, and a success leaves the
// earlier record in place.
AsyncCommand noting_connect_failure(AsyncCommand connect, std::string id_key) {
    // The captures live in the closure, not in the coroutine's frame, so the closure must outlive
    // each call it has started.
    return [connect = std::move(connect), id_key = std::move(id_key)](const Json& args, CommandEnv env)
               -> Task<CommandResult> {
        // Fetched before env is moved into the wrapped command.
        auto state = env.app->shared_state();
        auto result = co_await connect(args, std::move(env));
        if (!result) {
            // Stays empty when the argument is missing or not a string, which may be the very
            // reason the connect failed.
            std::string id;
            if (args.is_object())
                if (auto it = args.find(id_key); it != args.end() && it->is_string()) id = it->get<std::string>();
            std::lock_guard lock(state->connect_failure->mutex);
            // Counts up from 1, so a reader can tell a new failure from one it has already seen,
            // even if device and text are the same.
            const std::uint64_t number = state->connect_failure->value ? state->connect_failure->value->number + 1 : 1;
            state->connect_failure->value = velmora_mcp::ConsoleFailure{number, std::move(id), result.error()};
        }
        co_return result;
    };
}

// ---- device list and adb status

Json android_device_json(const adb::Device& d) {
    // The platform key tells the two kinds of entry apart: Android ones are identified by serial,
    // iPhones by udid.
    return Json{{"platform", "android"}, {"serial", d.serial}, {"model", d.model}, {"state", d.state}};
}

Json ios_device_json(const velmora_mcp::IosDevice& d) {
    Json j{{"platform", "ios"},
           {"udid", d.udid},
           {"name", d.name},
           {"model", d.model},
           {"product_type", d.product_type},
           {"ios_version", d.ios_version},
           {"connection_type", d.connection_type}};
    // The key is left out, not set to null, when no address is known.
    if (d.network_ip) j["network_ip"] = *d.network_ip;
    j["paired"] = d.paired;
    j["available"] = d.available;
    return j;
}

namespace {

Task<CommandResult> list_devices(const Json&, CommandEnv) {
    Json out = Json::array();
    auto android = co_await adb::android_devices();
    // A failure of adb is only logged, so the iPhones are still listed on a computer where adb
    // does not work.
    if (android) {
        for (const auto& d : *android) out.push_back(android_device_json(d));
    } else {
        std::fprintf(stderr, "[adb] listing Android devices failed: %s\n", android.error().c_str());
    }
    // A copy, so the wait below works on this coroutine's own value and not on the global options.
    auto ios = session_options().ios;
    auto iphones = co_await ios.devices->list_devices();
    for (const auto& d : iphones) out.push_back(ios_device_json(d));
    co_return out;
}

Task<CommandResult> adb_status(const Json&, CommandEnv) {
    auto available = co_await adb::adb_available();
    if (!available) std::fprintf(stderr, "[adb] %s\n", available.error().c_str());
    std::string path = co_await adb::adb_location();
    // An adb that does not work is an answer here, not a command error: available is false, the
    // reason is added under "error", and the path is given in both cases.
    Json j{{"available", available.has_value()}, {"path", path}};
    if (!available) j["error"] = available.error();
    co_return j;
}

// ---- Wi-Fi

Task<CommandResult> wifi_enable(const Json& args, CommandEnv) {
    auto serial = arg<std::string>(args, "serial", "wifi_enable");
    if (!serial) co_return std::unexpected(serial.error());
    auto enabled = co_await adb::enable_wifi(*serial);
    if (enabled) co_return Json(*enabled);
    auto& failure = enabled.error();
    // Each kind of failure gets its own text: advice when the phone has no address, adb's own
    // words when the switch to TCP/IP fails. An unreachable phone leaves the switch for the
    // message below, which names the address tried; a kind added later would end up there too.
    switch (failure.kind) {
    case adb::WifiFailure::Kind::no_address:
        co_return std::unexpected(
            std::string("Device is not connected to WiFi. Connect it to the same network as this computer."));
    case adb::WifiFailure::Kind::tcpip: co_return std::unexpected(std::move(failure.text));
    case adb::WifiFailure::Kind::unreachable: break;
    }
    co_return std::unexpected("Could not connect to " + failure.address +
                              " -- make sure both devices are on the same WiFi network");
}

Task<CommandResult> wifi_connect(const Json& args, CommandEnv) {
    auto address = arg<std::string>(args, "address", "wifi_connect");
    if (!address) co_return std::unexpected(address.error());
    auto r = co_await adb::connect_device(*address);
    if (!r) co_return std::unexpected(r.error());
    co_return Json(nullptr);
}

Task<CommandResult> wifi_disconnect(const Json& args, CommandEnv) {
    auto address = arg<std::string>(args, "address", "wifi_disconnect");
    if (!address) co_return std::unexpected(address.error());
    auto r = co_await adb::disconnect_device(*address);
    if (!r) co_return std::unexpected(r.error());
    co_return Json(nullptr);
}

Task<CommandResult> get_device_ip(const Json& args, CommandEnv) {
    auto serial = arg<std::string>(args, "serial", "get_device_ip");
    if (!serial) co_return std::unexpected(serial.error());
    auto ip = co_await adb::get_device_ip(*serial);
    // An address that cannot be found is answered with null, not with an error, so the caller must
    // expect both.
    co_return ip ? Json(*ip) : Json(nullptr);
}

}  // namespace

// ---- screenshots

Task<std::expected<std::string, vb::FailureText>> take_screenshot_png(std::shared_ptr<AppState> state) {
    // Only the identifier is copied under the lock. The capture itself runs without it, so it does
    // not hold up input or a disconnect.
    std::optional<std::string> serial;
    {
        auto lock = co_await state->scrcpy_session->mutex.lock();
        if (state->scrcpy_session->value) serial = state->scrcpy_session->value->serial;
    }
    std::optional<std::string> udid;
    // The iPhone slot is looked at only when no Android session is live, so Android wins if both
    // are filled.
    if (!serial) {
        auto lock = co_await state->ios_session->mutex.lock();
        if (state->ios_session->value) udid = state->ios_session->value->udid;
    }
    if (serial) {
        co_return co_await adb::screencap(*serial);
    }
    if (udid) {
        auto ios = session_options().ios;
        auto png = co_await ios.screenshots->take_screenshot(*udid);
        if (!png) co_return std::unexpected(std::move(png.error()));
        // Copied into a string so that both platforms return the same type; it holds raw PNG
        // bytes, not text.
        co_return std::string(png->begin(), png->end());
    }
    co_return std::unexpected(not_connected());
}

namespace {

Task<CommandResult> take_screenshot(const Json&, CommandEnv env) {
    auto start = std::chrono::steady_clock::now();
    auto png = co_await take_screenshot_png(env.app->shared_state());
    // Taken before the result is checked, so success and failure both log it. It covers fetching
    // the image but not the encoding below.
    auto took = vb::duration_text(std::chrono::steady_clock::now() - start);
    if (!png) {
        std::fprintf(stderr, "[ios-screenshot] [%s] command FAILED after %s: %s\n", log_clock_ts().c_str(),
                     took.c_str(), png.error().c_str());
        co_return std::unexpected(png.error());
    }
    // JSON strings cannot carry raw bytes. The text is about a third longer than the image: 300
    // bytes become 400 characters.
    std::string b64 = vb::base64_encode(*png);
    std::fprintf(stderr, "[ios-screenshot] [%s] command total: %s (base64: %zu chars)\n", log_clock_ts().c_str(),
                 took.c_str(), b64.size());
    co_return Json(std::move(b64));
}

}  // namespace

void register_session_commands(Router& router) {
    // Only the connect is wrapped, as its failures are the ones recorded; "serial" is the argument
    // from which the wrapper takes the device's identifier.
    router.add_async("connect_device", noting_connect_failure(connect_device, "serial"));
    router.add_async("disconnect_device", disconnect_device);
    router.add_async("list_devices", list_devices);
    router.add_async("adb_status", adb_status);
    router.add_async("wifi_enable", wifi_enable);
    router.add_async("wifi_connect", wifi_connect);
    router.add_async("wifi_disconnect", wifi_disconnect);
    router.add_async("get_device_ip", get_device_ip);
    router.add_async("take_screenshot", take_screenshot);
}

}  // namespace app_lib
