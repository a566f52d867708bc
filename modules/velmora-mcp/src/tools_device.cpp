// The agent's hands on an Android phone: touch, gestures, buttons, text, the UI tree,
// the device list, Wi-Fi debugging and the shell.
//
// Input goes to the session's scrcpy control stream; everything else goes through
// adb. Every tool answers one text, failures included. The iPhone branches need the
// bridge command writers, which this build does not have yet: they say so plainly
// instead of pretending to have acted.

#include "velmora_mcp/server.hpp"

#include "velmora_core/accessibility.hpp"
#include "velmora_core/adb.hpp"
#include "velmora_core/control.hpp"
#include "velmora_core/json.hpp"
#include "velmora_core/macro_engine.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <exception>
#include <charconv>
#include <string>
#include <tuple>

namespace velmora_mcp {

namespace control = velmora_core::control;
namespace adb = velmora_core::adb;
namespace ax = velmora_core::accessibility;
using velmora_core::macro_engine::MacroEvent;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kEnterKeycode = 66;
constexpr std::uint16_t kWifiPort = 5555;
constexpr int kWifiConnectAttempts = 5;
// A swipe moves every 16 ms; the iPhone side caps a swipe at 10 s, and so do we, so a
// huge duration cannot hold the session for hours.
constexpr std::uint64_t kSwipeStepMs = 16;
constexpr std::uint64_t kMaxSwipeMs = 10000;
constexpr std::uint64_t kDefaultSwipeMs = 300;

// Fixed notation with exactly two decimals (0.5 as "0.50").
std::string two(double v) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    return std::string(buf, r.ptr);
}

std::string pair(double a, double b) { return "(" + two(a) + ", " + two(b) + ")"; }

std::string error(std::string_view text) { return "Error: " + std::string(text); }

// Every touch and scroll message carries the screen size in 16-bit fields.
std::uint16_t dim16(std::uint32_t v) { return static_cast<std::uint16_t>(v); }

std::int32_t px_x(const Session& s, double f) { return control::pixel_coord(f, s.size.width); }
std::int32_t px_y(const Session& s, double f) { return control::pixel_coord(f, s.size.height); }

ToolOutcome no_device() { return ToolOutcome::answer("No device connected"); }

// What an iPhone session hears from an input tool until the bridge writers exist.
ToolOutcome ios_input_unavailable(std::string_view tool) {
    return ToolOutcome::answer(error(std::string(tool) + " is not available for iOS sessions in this build"));
}

void maybe_record(MacroRecorderSlot& slot, MacroEvent event) {
    std::lock_guard lock(slot.mutex);
    if (slot.recorder) slot.recorder->record(std::move(event));
}

MacroEvent touch_event(std::string action, double x, double y) {
    return MacroEvent{MacroEvent::Touch{std::move(action), x, y}};
}

// The refusal of Android-only tools: only when the agent holds an iPhone session and
// no Android one.
Task<std::optional<std::string>> ios_input_error(AndroidSlot& android, IosSlot& ios) {
    {
        auto guard = co_await android.mutex.lock();
        if (android.value) co_return std::nullopt;
    }
    auto guard = co_await ios.mutex.lock();
    if (ios.value) co_return std::string("Not available for iOS sessions (Android-only tool)");
    co_return std::nullopt;
}

// Text, then Enter as a key press (down and up: fields that act on the release would
// never see a lone key-down).
Task<control::WriteResult> android_send_text(const Session& s, std::string text, bool enter) {
    if (!text.empty()) {
        auto r = co_await control::send_text(s.control, std::move(text));
        if (!r) co_return r;
    }
    if (enter) {
        auto r = co_await control::inject_keycode(s.control, "down", kEnterKeycode, 0, 0);
        if (!r) co_return r;
        co_return co_await control::inject_keycode(s.control, "up", kEnterKeycode, 0, 0);
    }
    co_return control::WriteResult{};
}

struct UiDump {
    std::vector<ax::UiElement> elements;
    ScreenSize size;
};

// The XML runs from the first "<" before the first "</hierarchy>" through that tag;
// uiautomator prints status lines around it.
std::optional<std::string_view> cut_hierarchy(std::string_view output) {
    constexpr std::string_view end_tag = "</hierarchy>";
    auto end = output.find(end_tag);
    if (end == std::string_view::npos) return std::nullopt;
    end += end_tag.size();
    auto start = output.substr(0, end).find('<');
    if (start == std::string_view::npos) return std::nullopt;
    return output.substr(start, end - start);
}

Task<std::expected<UiDump, std::string>> get_ui_elements(AndroidSlot& android) {
    std::string serial;
    ScreenSize size;
    {
        auto guard = co_await android.mutex.lock();
        if (!android.value) co_return std::unexpected(std::string("No device connected"));
        serial = android.value->serial;
        size = android.value->size;
    }
    // The dump comes back on standard output: one adb call, no file left on the phone.
    std::vector<std::string> args{"-s", serial, "exec-out", "uiautomator", "dump", "/dev/tty"};
    auto out = co_await adb::run_adb_text(std::move(args));
    if (!out) co_return std::unexpected(error(out.error()));
    auto xml = cut_hierarchy(*out);
    if (!xml) co_return std::unexpected(error("Failed to parse UI hierarchy output"));
    auto elements = ax::parse_ui_hierarchy(*xml, size.width, size.height);
    if (!elements) co_return std::unexpected("Error parsing UI hierarchy: " + elements.error());
    co_return UiDump{std::move(*elements), size};
}

struct ShellResult {
    std::string out;
    std::string err;
};

Task<ShellResult> collect(std::shared_ptr<velmora_base::Child> child) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [out, err] = co_await (velmora_base::read_to_end(*child->stdout_pipe) &&
                                velmora_base::read_to_end(*child->stderr_pipe));
    (void)co_await child->wait();
    co_return ShellResult{std::move(out), std::move(err)};
}

}  // namespace

// ---- Touch, gestures and buttons -------------------------------------------------

Task<ToolOutcome> VelmoraMcp::velmora_tap(TapParams p) {
    auto current = co_await current_session(*android_session, *ios_session);
    if (std::holds_alternative<NoSession>(current)) co_return no_device();
    if (std::holds_alternative<IosBranch>(current)) co_return ios_input_unavailable("velmora_tap");
    const Session& s = *std::get<AndroidBranch>(current).session;
    auto r = co_await control::tap(s.control, px_x(s, p.x), px_y(s, p.y), dim16(s.size.width), dim16(s.size.height));
    if (!r) co_return ToolOutcome::answer(error(r.error()));
    maybe_record(*recorder, touch_event("down", p.x, p.y));
    maybe_record(*recorder, touch_event("up", p.x, p.y));
    co_return ToolOutcome::answer("Tapped at " + pair(p.x, p.y));
}

Task<ToolOutcome> VelmoraMcp::velmora_longtap(LongTapParams p) {
    const std::uint64_t hold = std::clamp<std::uint64_t>(p.duration_ms.value_or(800), 100, 10000);
    {
        auto current = co_await current_session(*android_session, *ios_session);
        if (std::holds_alternative<NoSession>(current)) co_return no_device();
        if (std::holds_alternative<IosBranch>(current)) co_return ios_input_unavailable("velmora_longtap");
        const Session& s = *std::get<AndroidBranch>(current).session;
        auto r = co_await control::inject_touch(s.control, "down", px_x(s, p.x), px_y(s, p.y), dim16(s.size.width),
                                                dim16(s.size.height));
        if (!r) co_return ToolOutcome::answer(error(r.error()));
    }
    // No session lock is held during the hold, so other tools and the console go on.
    maybe_record(*recorder, touch_event("down", p.x, p.y));
    maybe_record(*recorder, MacroEvent{MacroEvent::Wait{hold}});
    co_await velmora_base::sleep_for(std::chrono::milliseconds(hold));
    {
        // The release goes to whatever session is current now, at its current size.
        auto current = co_await current_session(*android_session, *ios_session);
        if (std::holds_alternative<NoSession>(current))
            co_return ToolOutcome::answer(error("session ended during the hold"));
        if (std::holds_alternative<IosBranch>(current)) co_return ios_input_unavailable("velmora_longtap");
        const Session& s = *std::get<AndroidBranch>(current).session;
        auto r = co_await control::inject_touch(s.control, "up", px_x(s, p.x), px_y(s, p.y), dim16(s.size.width),
                                                dim16(s.size.height));
        if (!r) co_return ToolOutcome::answer(error(r.error()));
    }
    maybe_record(*recorder, touch_event("up", p.x, p.y));
    co_return ToolOutcome::answer("Long-pressed at " + pair(p.x, p.y) + " for " + std::to_string(hold) + "ms");
}

Task<ToolOutcome> VelmoraMcp::velmora_send_touch(TouchParams p) {
    auto current = co_await current_session(*android_session, *ios_session);
    if (std::holds_alternative<NoSession>(current)) co_return no_device();
    if (std::holds_alternative<IosBranch>(current)) co_return ios_input_unavailable("velmora_send_touch");
    const Session& s = *std::get<AndroidBranch>(current).session;
    auto r = co_await control::inject_touch(s.control, p.action, px_x(s, p.x), px_y(s, p.y), dim16(s.size.width),
                                            dim16(s.size.height));
    if (!r) co_return ToolOutcome::answer(error(r.error()));
    maybe_record(*recorder, touch_event(p.action, p.x, p.y));
    co_return ToolOutcome::answer("Touch " + p.action + " at " + pair(p.x, p.y));
}

Task<ToolOutcome> VelmoraMcp::velmora_send_scroll(ScrollParams p) {
    auto current = co_await current_session(*android_session, *ios_session);
    if (std::holds_alternative<NoSession>(current)) co_return no_device();
    if (std::holds_alternative<IosBranch>(current)) co_return ios_input_unavailable("velmora_send_scroll");
    const Session& s = *std::get<AndroidBranch>(current).session;
    // scrcpy reads the amounts as fixed-point fractions of a notch.
    auto r = co_await control::inject_scroll(s.control, px_x(s, p.x), px_y(s, p.y), dim16(s.size.width),
                                             dim16(s.size.height), control::scroll_value(p.dx),
                                             control::scroll_value(p.dy));
    if (!r) co_return ToolOutcome::answer(error(r.error()));
    maybe_record(*recorder, MacroEvent{MacroEvent::Scroll{p.x, p.y, p.dx, p.dy}});
    co_return ToolOutcome::answer(
        "Scrolled at " + pair(p.x, p.y) + " by " + pair(p.dx, p.dy));
}

Task<ToolOutcome> VelmoraMcp::velmora_swipe(SwipeParams p) {
    // The session stays locked for the whole gesture so no other input cuts into it.
    auto current = co_await current_session(*android_session, *ios_session);
    if (std::holds_alternative<NoSession>(current)) co_return no_device();
    if (std::holds_alternative<IosBranch>(current)) co_return ios_input_unavailable("velmora_swipe");
    const Session& s = *std::get<AndroidBranch>(current).session;
    const auto w = dim16(s.size.width);
    const auto h = dim16(s.size.height);
    const auto x0 = static_cast<std::uint32_t>(px_x(s, p.from_x));
    const auto y0 = static_cast<std::uint32_t>(px_y(s, p.from_y));
    const auto x1 = static_cast<std::uint32_t>(px_x(s, p.to_x));
    const auto y1 = static_cast<std::uint32_t>(px_y(s, p.to_y));
    const std::uint64_t duration = std::min(p.duration_ms.value_or(kDefaultSwipeMs), kMaxSwipeMs);
    const std::uint64_t steps = duration / kSwipeStepMs;

    auto r = co_await control::inject_touch(s.control, "down", static_cast<std::int32_t>(x0),
                                            static_cast<std::int32_t>(y0), w, h);
    if (!r) co_return ToolOutcome::answer(error(r.error()));
    for (std::uint64_t i = 1; i <= steps; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(steps);
        const double fx = x0 + (static_cast<double>(x1) - x0) * t;
        const double fy = y0 + (static_cast<double>(y1) - y0) * t;
        co_await velmora_base::sleep_for(std::chrono::milliseconds(kSwipeStepMs));
        r = co_await control::inject_touch(s.control, "move", control::pixel_coord(fx, 1),
                                           control::pixel_coord(fy, 1), w, h);
        if (!r) co_return ToolOutcome::answer(error(r.error()));
    }
    r = co_await control::inject_touch(s.control, "up", static_cast<std::int32_t>(x1), static_cast<std::int32_t>(y1),
                                       w, h);
    if (!r) co_return ToolOutcome::answer(error(r.error()));
    co_return ToolOutcome::answer("Swiped from " + pair(p.from_x, p.from_y) + " to " + pair(p.to_x, p.to_y));
}

Task<ToolOutcome> VelmoraMcp::velmora_press_button(ButtonParams p) {
    auto current = co_await current_session(*android_session, *ios_session);
    if (std::holds_alternative<NoSession>(current)) co_return no_device();
    if (std::holds_alternative<IosBranch>(current)) co_return ios_input_unavailable("velmora_press_button");
    const Session& s = *std::get<AndroidBranch>(current).session;
    const auto keycode = velmora_core::macro_engine::button_keycode(p.button);
    if (keycode == 0) co_return ToolOutcome::failure("Unknown button: " + p.button);
    auto r = co_await control::inject_keycode(s.control, "down", keycode, 0, 0);
    if (!r) co_return ToolOutcome::answer(error(r.error()));
    r = co_await control::inject_keycode(s.control, "up", keycode, 0, 0);
    if (!r) co_return ToolOutcome::answer(error(r.error()));
    maybe_record(*recorder, MacroEvent{MacroEvent::Button{p.button}});
    co_return ToolOutcome::answer("Pressed " + p.button);
}

Task<ToolOutcome> VelmoraMcp::velmora_rotate_device() {
    bool has_android = false;
    {
        auto guard = co_await android_session->mutex.lock();
        has_android = android_session->value.has_value();
    }
    if (!has_android) {
        auto guard = co_await ios_session->mutex.lock();
        if (ios_session->value) co_return ToolOutcome::failure("Rotation is not supported for iOS devices");
    }
    auto guard = co_await android_session->mutex.lock();
    if (!android_session->value) co_return no_device();
    auto r = co_await control::rotate_device(android_session->value->control);
    if (!r) co_return ToolOutcome::answer(error(r.error()));
    co_return ToolOutcome::answer("Device rotated");
}

// ---- Text ------------------------------------------------------------------------

namespace {
// Both text tools type the same way on Android: the control stream types ASCII and
// pastes everything else, so the iPhone's input method plays no part there.
Task<ToolOutcome> type_text(VelmoraMcp& m, const std::string& text, bool enter, std::string_view tool) {
    {
        auto guard = co_await m.android_session->mutex.lock();
        if (m.android_session->value) {
            auto r = co_await android_send_text(*m.android_session->value, text, enter);
            if (!r) co_return ToolOutcome::answer(error(r.error()));
            maybe_record(*m.recorder, MacroEvent{MacroEvent::Text{text}});
            co_return ToolOutcome::answer("Typed: " + text);
        }
    }
    auto guard = co_await m.ios_session->mutex.lock();
    if (!m.ios_session->value) co_return no_device();
    co_return ios_input_unavailable(tool);
}
}  // namespace

Task<ToolOutcome> VelmoraMcp::velmora_send_text(TextParams p) {
    co_return co_await type_text(*this, p.text, p.enter, "velmora_send_text");
}

Task<ToolOutcome> VelmoraMcp::velmora_unicode_text(UnicodeTextParams p) {
    co_return co_await type_text(*this, p.text, p.enter, "velmora_unicode_text");
}

// ---- UI tree ---------------------------------------------------------------------

Task<ToolOutcome> VelmoraMcp::velmora_get_ui_tree() {
    if (auto refusal = co_await ios_input_error(*android_session, *ios_session))
        co_return ToolOutcome::failure(*refusal);
    auto dump = co_await get_ui_elements(*android_session);
    if (!dump) co_return ToolOutcome::failure(dump.error());
    co_return ToolOutcome::answer("Screen: " + std::to_string(dump->size.width) + "x" + std::to_string(dump->size.height) + "\n" + ax::format_tree(dump->elements, 0));
}

Task<ToolOutcome> VelmoraMcp::velmora_find_on_screen(FindOnScreenParams p) {
    if (auto refusal = co_await ios_input_error(*android_session, *ios_session))
        co_return ToolOutcome::failure(*refusal);
    if (!p.text && !p.content_desc && !p.resource_id && !p.class_name)
        co_return ToolOutcome::failure(
            "Provide at least one search parameter (text, content_desc, resource_id, or class_name)");
    auto dump = co_await get_ui_elements(*android_session);
    if (!dump) co_return ToolOutcome::failure(dump.error());
    auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (!s) return std::nullopt;
        return std::string_view(*s);
    };
    auto hits = ax::find_elements(dump->elements, view(p.text), view(p.content_desc), view(p.resource_id),
                                  view(p.class_name), p.clickable_only.value_or(false));
    if (hits.empty()) co_return ToolOutcome::answer("No elements found matching the search criteria");
    auto array = velmora_core::json::Json::array();
    for (const auto& hit : hits) array.push_back(ax::to_json(hit));
    co_return ToolOutcome::answer(velmora_core::json::write_pretty(array));
}

// ---- Device list, Wi-Fi and shell --------------------------------------------------

Task<ToolOutcome> VelmoraMcp::velmora_list_devices() {
    std::vector<std::string> lines;
    auto devices = co_await adb::android_devices();
    if (!devices) {
        lines.push_back("Android error: " + devices.error());
    } else {
        for (const auto& d : *devices) lines.push_back("android:" + d.serial + " - " + d.model + " (" + d.state + ")");
    }
    for (const auto& d : co_await ios->list_devices())
        lines.push_back("ios:" + d.udid + " - " + d.name + " (iOS " + d.ios_version + ", paired: " + (d.paired ? "true" : "false") +
                         ", available: " + (d.available ? "true" : "false") + ")");
    if (lines.empty()) co_return ToolOutcome::answer("No devices connected");
    co_return ToolOutcome::answer(velmora_base::join(lines, "\n"));
}

Task<ToolOutcome> VelmoraMcp::velmora_get_device_ip(SerialParams p) {
    auto ip = co_await adb::get_device_ip(p.serial);
    if (!ip) co_return ToolOutcome::failure("Device is not connected to WiFi");
    co_return ToolOutcome::answer("IP: " + *ip);
}

Task<ToolOutcome> VelmoraMcp::velmora_wifi_enable(WifiEnableParams p) {
    auto ip = co_await adb::get_device_ip(p.serial);
    if (!ip) co_return ToolOutcome::failure("Device is not connected to WiFi");
    auto switched = co_await adb::tcpip(p.serial, kWifiPort);
    if (!switched) co_return ToolOutcome::failure("Error enabling tcpip: " + switched.error());
    const std::string address = *ip + ":" + std::to_string(kWifiPort);
    // adbd takes a moment to listen on TCP after the switch.
    for (int attempt = 0; attempt < kWifiConnectAttempts; ++attempt) {
        co_await velmora_base::sleep_for(wifi_connect_pause);
        if (co_await adb::connect_device(address)) co_return ToolOutcome::answer("WiFi debugging enabled at " + address);
    }
    co_return ToolOutcome::failure("Could not connect to " + address);
}

Task<ToolOutcome> VelmoraMcp::velmora_wifi_connect(AddressParams p) {
    auto r = co_await adb::connect_device(p.address);
    if (!r) co_return ToolOutcome::answer(error(r.error()));
    co_return ToolOutcome::answer("Connected to " + p.address);
}

Task<ToolOutcome> VelmoraMcp::velmora_wifi_disconnect(AddressParams p) {
    std::vector<std::string> args{"disconnect", p.address};
    auto r = co_await adb::run_adb(std::move(args));
    if (!r) co_return ToolOutcome::answer(error(r.error()));
    co_return ToolOutcome::answer("Disconnected " + p.address);
}

Task<ToolOutcome> VelmoraMcp::velmora_shell(ShellParams p) {
    if (auto refusal = co_await ios_input_error(*android_session, *ios_session))
        co_return ToolOutcome::failure(*refusal);
    // The session stays locked until the command ends: other Android tools wait for it.
    auto guard = co_await android_session->mutex.lock();
    if (!android_session->value) co_return no_device();
    auto started = co_await adb::shell(android_session->value->serial, p.command);
    if (!started) co_return ToolOutcome::answer(error(started.error()));
    auto child = std::make_shared<velmora_base::Child>(std::move(*started));
    std::optional<ShellResult> result;
    std::string read_error;
    try {
        result = co_await velmora_base::with_timeout(collect(child), shell_time_limit);
    } catch (const std::exception& e) {
        read_error = e.what();
    }
    if (!result) {
        // A command that never ends on its own (a log stream) would otherwise keep
        // every Android tool waiting.
        child->kill();
        try {
            (void)co_await child->wait();
        } catch (const std::exception&) {
        }
        if (!read_error.empty()) co_return ToolOutcome::failure("Error reading output: " + read_error);
        const auto ms = shell_time_limit.count();
        const auto limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
        co_return ToolOutcome::answer(error("the command did not finish within " + limit));
    }
    auto out = velmora_base::lossy_utf8(result->out);
    auto err = velmora_base::lossy_utf8(result->err);
    if (err.empty()) co_return ToolOutcome::answer(std::move(out));
    co_return ToolOutcome::answer(out + "\nSTDERR: " + err);
}

}  // namespace velmora_mcp
