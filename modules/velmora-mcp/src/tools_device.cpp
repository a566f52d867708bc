// The agent's hands on an Android phone: touch, gestures, buttons, text, the UI tree,
// the device list, Wi-Fi debugging and the shell.
//
// Android input goes to the session's scrcpy control stream, everything else there
// through adb. iPhone input becomes bridge command lines, carried by the tunnel when
// its input is ready and otherwise by the Bluetooth bridge; iPhone text goes by the
// route the planner picks. Every tool answers one text, failures included.

#include "velmora_mcp/server.hpp"

#include "device_ops.hpp"
#include "limits.hpp"

#include "velmora_core/accessibility.hpp"
#include "velmora_core/adb.hpp"
#include "velmora_core/control.hpp"
#include "velmora_core/json.hpp"
#include "velmora_core/macro_engine.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/text.hpp"
#include "velmora_base/timeout.hpp"

#include "velmora_ios/hid.hpp"
#include "velmora_ios/tunnel_input.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <exception>
#include <charconv>
#include <string>
#include <thread>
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

// The shortest text that reads back as `v` ("2", "-0.1", "nan"): a refused value is
// shown as it came, not rounded into looking valid.
std::string shortest(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Positions off the screen are refused, not clamped, on both platforms: clamped, a
// touch aimed outside would land on the edge (a NaN on the corner) while the answer
// said it went where it was asked. The macro player and the console, which build
// touches from their own recorded or measured values, keep clamping.
std::optional<ToolOutcome> off_screen(double x, double y) {
    auto fraction = [](double f) { return f >= 0.0 && f <= 1.0; };  // false for NaN
    if (fraction(x) && fraction(y)) return std::nullopt;
    return ToolOutcome::failure("x and y must be fractions between 0 and 1 (got " + shortest(x) + ", " + shortest(y) +
                                ")");
}

// The touch actions the tools send; anything else would reach the phone as a press
// with no release.
std::optional<ToolOutcome> unknown_action(std::string_view action) {
    if (action == "down" || action == "move" || action == "up") return std::nullopt;
    return ToolOutcome::failure("unknown touch action: " + std::string(action));
}

std::string error(std::string_view text) { return "Error: " + std::string(text); }

// Every touch and scroll message carries the screen size in 16-bit fields.
std::uint16_t dim16(std::uint32_t v) { return static_cast<std::uint16_t>(v); }

std::int32_t px_x(const Session& s, double f) { return control::pixel_coord(f, s.size.width); }
std::int32_t px_y(const Session& s, double f) { return control::pixel_coord(f, s.size.height); }

ToolOutcome no_device() { return ToolOutcome::answer("No device connected"); }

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
    // uiautomator's bounds are the phone's own pixels while the session's size is the
    // video's, which scrcpy scales down: the dump's own root gives the screen.
    auto screen = ax::parse_ui_screen(*xml, size.width, size.height);
    if (!screen) co_return std::unexpected("Error parsing UI hierarchy: " + screen.error());
    co_return UiDump{std::move(screen->elements), ScreenSize{screen->width, screen->height}};
}

struct ShellResult {
    std::string out;
    std::string err;
    bool cut = false;  // a stream said more than the limit and the command was ended
};

// One output stream, kept up to the limit. A command that says more (`yes`) is ended
// there: the child is killed and our end of the pipe closed, so whatever it started
// meets a closed pipe instead of filling memory until the time limit.
Task<velmora_base::CappedRead> read_capped(std::shared_ptr<velmora_base::Child> child,
                                           std::unique_ptr<boost::asio::readable_pipe>& pipe) {
    auto got = co_await velmora_base::read_up_to(*pipe, limits::kShellOutput);
    if (got.cut) {
        child->kill();
        pipe.reset();
    }
    co_return got;
}

Task<ShellResult> collect(std::shared_ptr<velmora_base::Child> child) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [out, err] = co_await (read_capped(child, child->stdout_pipe) && read_capped(child, child->stderr_pipe));
    (void)co_await child->wait();
    co_return ShellResult{std::move(out.bytes), std::move(err.bytes), out.cut || err.cut};
}

}  // namespace

// ---- The iPhone input path ---------------------------------------------------------

void maybe_record(MacroRecorderSlot& slot, MacroEvent event) {
    std::lock_guard lock(slot.mutex);
    if (slot.recorder) slot.recorder->record(std::move(event));
}

TextInputMethod default_text_method(const HostHooks& hooks) {
    return hooks.text_method ? hooks.text_method() : TextInputMethod(TextInputMethod::Clipboard);
}

Task<std::expected<std::string, std::string>> ios_hid_send(VelmoraMcp& m, std::string line) {
    std::shared_ptr<TunnelHandle> tunnel;
    {
        auto guard = co_await m.ios_session->mutex.lock();
        if (m.ios_session->value) tunnel = m.ios_session->value->tunnel_handle;
    }
    if (tunnel && tunnel->input_ready()) {
        auto parsed = velmora_ios::tunnel::parse_bridge_command(line);
        if (!parsed)
            co_return std::unexpected("cannot route " + velmora_base::quoted_literal(line) +
                                      " over the tunnel: " + parsed.error());
        auto done = co_await tunnel->input(std::move(*parsed));
        if (!done) co_return std::unexpected(done.error());
        co_return std::string("OK");
    }

    std::shared_ptr<HidBridge> bridge;
    {
        auto guard = co_await m.ios_session->mutex.lock();
        if (!m.ios_session->value) co_return std::unexpected(std::string("No device connected"));
        bridge = m.ios_session->value->bridge;
    }
    if (!bridge || !bridge->session)
        co_return std::unexpected(
            std::string("Input control is not supported for this iOS session (no HID bridge detected)"));

    // The bridge's lock is awaited here rather than taken on the pool, so no pool
    // thread sits blocked behind another command; the serial I/O itself runs there.
    auto bridge_guard = co_await bridge->lock.lock();
    std::expected<std::string, std::string> reply;
    try {
        auto job = [bridge, line] { return bridge->session->send(line); };
        reply = co_await velmora_base::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string("HID task failed: ") + e.what());
    }
    bridge_guard.unlock();
    if (!reply) co_return std::unexpected("HID bridge error: " + reply.error());
    if (reply->starts_with("ERR")) co_return std::unexpected(velmora_ios::hid::map_hid_error(reply->substr(3)));
    co_return std::move(*reply);
}

namespace {

// Sends the lines in order; the first failure ends it.
Task<std::expected<void, std::string>> send_lines(VelmoraMcp& m, const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        auto r = co_await ios_hid_send(m, line);
        if (!r) co_return std::unexpected(r.error());
    }
    co_return std::expected<void, std::string>{};
}

// An iPhone failure is the failing step's own text, without a prefix.
ToolOutcome ios_failure(std::string text) { return ToolOutcome::failure(std::move(text)); }

// Runs the iPhone branch of a tool after letting go of the session lookup's lock,
// which `ios_hid_send` takes itself.
IosSession& release(CurrentSession& current) {
    auto& branch = std::get<IosBranch>(current);
    branch.guard.unlock();
    return *branch.session;
}

Task<std::expected<void, std::string>> lectrix_send(VelmoraMcp& m, std::string text, bool enter) {
    co_return co_await velmora_mcp::lectrix_send(m.keyboard_client, std::move(text), enter, m.lectrix_enter_pause);
}

Task<velmora_ios::text_input::TextCapabilities> ios_text_capabilities(VelmoraMcp& m) {
    velmora_ios::text_input::TextCapabilities caps;
    {
        auto guard = co_await m.ios_session->mutex.lock();
        if (m.ios_session->value) {
            const auto& s = *m.ios_session->value;
            caps.tunnel = s.tunnel_handle && s.tunnel_handle->input_ready();
            caps.bridge = s.bridge != nullptr;
        }
    }
    std::lock_guard lock(m.keyboard_client->mutex);
    caps.lectrix = m.keyboard_client->client != nullptr;
    co_return caps;
}

Task<std::expected<void, std::string>> exec_text_route(VelmoraMcp& m, const std::string& text,
                                                       velmora_ios::text_input::TextRoute route, bool enter) {
    using velmora_ios::text_input::TextRoute;
    switch (route) {
        case TextRoute::TunnelKeys:
        case TextRoute::ClipboardPaste: {
            if (!text.empty()) {
                std::shared_ptr<TunnelHandle> tunnel;
                {
                    auto guard = co_await m.ios_session->mutex.lock();
                    if (m.ios_session->value) tunnel = m.ios_session->value->tunnel_handle;
                }
                if (!tunnel) co_return std::unexpected(std::string("No iOS tunnel is attached"));
                // Named: g++ 12 destroys a temporary inside a co_await expression twice.
                TunnelInput typing = velmora_ios::tunnel::input::Text{text};
                auto typed = co_await tunnel->input(std::move(typing));
                if (!typed) co_return typed;
            }
            if (enter) {
                auto r = co_await ios_hid_send(m, "K ENTER");
                if (!r) co_return std::unexpected(r.error());
            }
            co_return std::expected<void, std::string>{};
        }
        case TextRoute::BluetoothBridge: {
            auto lines = velmora_ios::hid::map_text(text);
            if (enter) lines.push_back(*velmora_ios::hid::map_key(kEnterKeycode));
            if (lines.empty())
                co_return std::unexpected(std::string("Nothing printable to send (TEXT supports printable ASCII only)"));
            co_return co_await send_lines(m, lines);
        }
        case TextRoute::Lectrix: co_return co_await lectrix_send(m, text, enter);
    }
    co_return std::unexpected(std::string("unknown text route"));
}

}  // namespace

Task<std::expected<TextDelivery, std::string>> deliver_ios_text(VelmoraMcp& m, std::string text, bool enter,
                                                                TextInputMethod method) {
    using velmora_ios::text_input::TextRoute;
    auto caps = co_await ios_text_capabilities(m);
    auto plan = velmora_ios::text_input::plan_text_delivery(text, method, caps);
    if (!plan) co_return std::unexpected(plan.error());
    if (plan->route != TextRoute::Lectrix) {
        auto r = co_await exec_text_route(m, text, plan->route, enter);
        if (!r) co_return std::unexpected(r.error());
        co_return TextDelivery{plan->route, plan->note};
    }
    auto ready = co_await ensure_lectrix(m.keyboard_client);
    if (ready) {
        auto r = co_await exec_text_route(m, text, TextRoute::Lectrix, enter);
        if (!r) co_return std::unexpected(r.error());
        co_return TextDelivery{TextRoute::Lectrix, plan->note};
    }
    // The keyboard app is configured but unreachable: try what is left without it.
    caps.lectrix = false;
    auto second = velmora_ios::text_input::plan_text_delivery(text, method, caps);
    if (!second) co_return std::unexpected(second.error());
    auto r = co_await exec_text_route(m, text, second->route, enter);
    if (!r) co_return std::unexpected(r.error());
    co_return TextDelivery{second->route,
                           "Lectrix unreachable (" + ready.error() + ") - " + second->note.value_or("")};
}

// ---- Touch, gestures and buttons -------------------------------------------------

Task<ToolOutcome> VelmoraMcp::velmora_tap(TapParams p) {
    if (auto refused = off_screen(p.x, p.y)) co_return std::move(*refused);
    auto current = co_await current_session(*android_session, *ios_session);
    if (std::holds_alternative<NoSession>(current)) co_return no_device();
    if (std::holds_alternative<IosBranch>(current)) {
        release(current);
        auto r = co_await ios_hid_send(*this, velmora_ios::hid::map_tap(p.x, p.y));
        if (!r) co_return ios_failure(r.error());
    } else {
        const Session& s = *std::get<AndroidBranch>(current).session;
        auto r = co_await control::tap(s.control, px_x(s, p.x), px_y(s, p.y), dim16(s.size.width),
                                       dim16(s.size.height));
        if (!r) co_return ToolOutcome::answer(error(r.error()));
    }
    maybe_record(*recorder, touch_event("down", p.x, p.y));
    maybe_record(*recorder, touch_event("up", p.x, p.y));
    co_return ToolOutcome::answer("Tapped at " + pair(p.x, p.y));
}

namespace {
// One touch on whichever platform `current` is; the error is the tool's answer.
Task<std::optional<ToolOutcome>> touch_on(VelmoraMcp& m, CurrentSession& current, const char* action, double x,
                                          double y) {
    if (std::holds_alternative<IosBranch>(current)) {
        release(current);
        auto line = velmora_ios::hid::map_touch(action, x, y);
        if (!line) co_return ios_failure(line.error());
        auto r = co_await ios_hid_send(m, *line);
        if (!r) co_return ios_failure(r.error());
        co_return std::nullopt;
    }
    const Session& s = *std::get<AndroidBranch>(current).session;
    auto r = co_await control::inject_touch(s.control, action, px_x(s, x), px_y(s, y), dim16(s.size.width),
                                            dim16(s.size.height));
    if (!r) co_return ToolOutcome::answer(error(r.error()));
    co_return std::nullopt;
}
}  // namespace

Task<ToolOutcome> VelmoraMcp::velmora_longtap(LongTapParams p) {
    if (auto refused = off_screen(p.x, p.y)) co_return std::move(*refused);
    const std::uint64_t hold = std::clamp<std::uint64_t>(p.duration_ms.value_or(800), 100, 10000);
    {
        auto current = co_await current_session(*android_session, *ios_session);
        if (std::holds_alternative<NoSession>(current)) co_return no_device();
        if (auto failed = co_await touch_on(*this, current, "down", p.x, p.y)) co_return std::move(*failed);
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
        if (auto failed = co_await touch_on(*this, current, "up", p.x, p.y)) co_return std::move(*failed);
    }
    maybe_record(*recorder, touch_event("up", p.x, p.y));
    co_return ToolOutcome::answer("Long-pressed at " + pair(p.x, p.y) + " for " + std::to_string(hold) + "ms");
}

Task<ToolOutcome> VelmoraMcp::velmora_send_touch(TouchParams p) {
    if (auto refused = unknown_action(p.action)) co_return std::move(*refused);
    if (auto refused = off_screen(p.x, p.y)) co_return std::move(*refused);
    auto current = co_await current_session(*android_session, *ios_session);
    if (std::holds_alternative<NoSession>(current)) co_return no_device();
    if (auto failed = co_await touch_on(*this, current, p.action.c_str(), p.x, p.y)) co_return std::move(*failed);
    maybe_record(*recorder, touch_event(p.action, p.x, p.y));
    co_return ToolOutcome::answer("Touch " + p.action + " at " + pair(p.x, p.y));
}

Task<ToolOutcome> VelmoraMcp::velmora_send_scroll(ScrollParams p) {
    if (auto refused = off_screen(p.x, p.y)) co_return std::move(*refused);
    auto current = co_await current_session(*android_session, *ios_session);
    if (std::holds_alternative<NoSession>(current)) co_return no_device();
    if (std::holds_alternative<IosBranch>(current)) {
        release(current);
        auto r = co_await ios_hid_send(*this, velmora_ios::hid::map_scroll(p.dx, p.dy));
        if (!r) co_return ios_failure(r.error());
    } else {
        const Session& s = *std::get<AndroidBranch>(current).session;
        // scrcpy reads the amounts as fixed-point fractions of a notch.
        auto r = co_await control::inject_scroll(s.control, px_x(s, p.x), px_y(s, p.y), dim16(s.size.width),
                                                 dim16(s.size.height), control::scroll_value(p.dx),
                                                 control::scroll_value(p.dy));
        if (!r) co_return ToolOutcome::answer(error(r.error()));
    }
    maybe_record(*recorder, MacroEvent{MacroEvent::Scroll{p.x, p.y, p.dx, p.dy}});
    co_return ToolOutcome::answer("Scrolled at " + pair(p.x, p.y) + " by " + pair(p.dx, p.dy));
}

Task<ToolOutcome> VelmoraMcp::velmora_swipe(SwipeParams p) {
    if (auto refused = off_screen(p.from_x, p.from_y)) co_return std::move(*refused);
    if (auto refused = off_screen(p.to_x, p.to_y)) co_return std::move(*refused);
    const std::uint64_t duration = std::min(p.duration_ms.value_or(kDefaultSwipeMs), kMaxSwipeMs);
    const std::string answer = "Swiped from " + pair(p.from_x, p.from_y) + " to " + pair(p.to_x, p.to_y);
    // The session stays locked for the whole gesture so no other input cuts into it.
    auto current = co_await current_session(*android_session, *ios_session);
    if (std::holds_alternative<NoSession>(current)) co_return no_device();
    if (std::holds_alternative<IosBranch>(current)) {
        // The phone side interpolates the drag itself.
        release(current);
        auto r = co_await ios_hid_send(*this, velmora_ios::hid::map_swipe(duration, p.from_x, p.from_y, p.to_x, p.to_y));
        if (!r) co_return ios_failure(r.error());
        co_return ToolOutcome::answer(answer);
    }
    const Session& s = *std::get<AndroidBranch>(current).session;
    const auto w = dim16(s.size.width);
    const auto h = dim16(s.size.height);
    const auto x0 = static_cast<std::uint32_t>(px_x(s, p.from_x));
    const auto y0 = static_cast<std::uint32_t>(px_y(s, p.from_y));
    const auto x1 = static_cast<std::uint32_t>(px_x(s, p.to_x));
    const auto y1 = static_cast<std::uint32_t>(px_y(s, p.to_y));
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
    co_return ToolOutcome::answer(answer);
}

namespace {
// The iPhone has no app-switcher key the bridge can press: it is a slow drag up from
// the bottom edge, held at the top.
Task<std::expected<void, std::string>> press_ios_button(VelmoraMcp& m, const std::string& button) {
    if (button == "recents") {
        for (const auto& [line, pause] : velmora_ios::hid::app_switcher_gesture()) {
            auto r = co_await ios_hid_send(m, line);
            if (!r) co_return std::unexpected(r.error());
            if (pause.count() > 0) co_await velmora_base::sleep_for(pause);
        }
        co_return std::expected<void, std::string>{};
    }
    auto line = velmora_ios::hid::map_button(button);
    if (!line) co_return std::unexpected(line.error());
    auto r = co_await ios_hid_send(m, *line);
    if (!r) co_return std::unexpected(r.error());
    co_return std::expected<void, std::string>{};
}
}  // namespace

Task<ToolOutcome> VelmoraMcp::velmora_press_button(ButtonParams p) {
    auto current = co_await current_session(*android_session, *ios_session);
    if (std::holds_alternative<NoSession>(current)) co_return no_device();
    if (std::holds_alternative<IosBranch>(current)) {
        release(current);
        auto r = co_await press_ios_button(*this, p.button);
        if (!r) co_return ios_failure(r.error());
    } else {
        const Session& s = *std::get<AndroidBranch>(current).session;
        const auto keycode = velmora_core::macro_engine::button_keycode(p.button);
        if (keycode == 0) co_return ToolOutcome::failure("Unknown button: " + p.button);
        auto r = co_await control::inject_keycode(s.control, "down", keycode, 0, 0);
        if (!r) co_return ToolOutcome::answer(error(r.error()));
        r = co_await control::inject_keycode(s.control, "up", keycode, 0, 0);
        if (!r) co_return ToolOutcome::answer(error(r.error()));
    }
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
// Android types the same way for both text tools: the control stream types ASCII and
// pastes everything else, so the iPhone's input method plays no part there. Nothing
// when the agent has no Android session. `typed` is the answer's text.
Task<std::optional<ToolOutcome>> type_on_android(VelmoraMcp& m, const std::string& text, bool enter,
                                                 std::string typed) {
    auto guard = co_await m.android_session->mutex.lock();
    if (!m.android_session->value) co_return std::nullopt;
    auto r = co_await android_send_text(*m.android_session->value, text, enter);
    if (!r) co_return ToolOutcome::answer(error(r.error()));
    maybe_record(*m.recorder, MacroEvent{MacroEvent::Text{text}});
    co_return ToolOutcome::answer(std::move(typed));
}

Task<bool> has_ios_session(VelmoraMcp& m) {
    auto guard = co_await m.ios_session->mutex.lock();
    co_return m.ios_session->value.has_value();
}
}  // namespace

Task<ToolOutcome> VelmoraMcp::velmora_send_text(TextParams p) {
    // Enter is pressed unless the agent said not to, and in a chat it sends the
    // message: the answer says so.
    const std::string typed = "Typed: " + p.text + (p.enter ? " (then Enter)" : "");
    if (auto done = co_await type_on_android(*this, p.text, p.enter, typed)) co_return std::move(*done);
    if (!co_await has_ios_session(*this)) co_return no_device();
    auto delivered = co_await deliver_ios_text(*this, p.text, p.enter, default_text_method(hooks));
    if (!delivered) co_return ToolOutcome::answer(error(delivered.error()));
    maybe_record(*recorder, MacroEvent{MacroEvent::Text{p.text}});
    if (delivered->note) co_return ToolOutcome::answer(typed + " (" + *delivered->note + ")");
    co_return ToolOutcome::answer(typed);
}

Task<ToolOutcome> VelmoraMcp::velmora_unicode_text(UnicodeTextParams p) {
    const std::string typed = "Typed: " + p.text;
    if (auto done = co_await type_on_android(*this, p.text, p.enter, typed)) co_return std::move(*done);
    TextInputMethod method = default_text_method(hooks);
    if (p.method) {
        auto parsed = TextInputMethod::parse(*p.method);
        if (!parsed) co_return ToolOutcome::answer(error(parsed.error()));
        method = *parsed;
    }
    if (!co_await has_ios_session(*this)) co_return no_device();
    auto delivered = co_await deliver_ios_text(*this, p.text, p.enter, method);
    if (!delivered) co_return ToolOutcome::answer(error(delivered.error()));
    maybe_record(*recorder, MacroEvent{MacroEvent::Text{p.text}});
    std::string answer = "Typed: " + p.text + " (method: " + std::string(method.display_name()) +
                         ", via: " + std::string(velmora_ios::text_input::label(delivered->route)) + ")";
    if (delivered->note) answer += " (" + *delivered->note + ")";
    co_return ToolOutcome::answer(std::move(answer));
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
    // A list that is only adb's failure lists nothing: the call failed.
    if (!devices && lines.size() == 1) co_return ToolOutcome::failure(lines.front());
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
        co_return ToolOutcome::answer(
            error("the command did not finish within " + velmora_base::limit_text(shell_time_limit)));
    }
    auto text = velmora_base::lossy_utf8(result->out);
    auto err = velmora_base::lossy_utf8(result->err);
    if (!err.empty()) text += "\nSTDERR: " + err;
    if (result->cut) text += "\n[output cut at " + std::to_string(limits::kShellOutput >> 20) + " MiB]";
    co_return ToolOutcome::answer(std::move(text));
}

}  // namespace velmora_mcp
