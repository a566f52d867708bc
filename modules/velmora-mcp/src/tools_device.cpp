// The agent's hands on an Android phone: touch, gestures, buttons, text, the UI tree,
// the device list, Wi-Fi debugging and the shell.
//
// Input goes to the device layer's input of the current session (Android control
// messages, or iPhone bridge lines and text routes); everything else on Android
// through adb. Every tool answers one text, failures included.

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

#include "velmora_device/input.hpp"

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

// The iPhone side caps a swipe at 10 s, and so do we, so a huge duration cannot hold
// the session for hours.
constexpr std::uint64_t kMaxSwipeMs = 10000;
constexpr std::uint64_t kDefaultSwipeMs = 300;

// Fixed notation with exactly two decimals (0.5 as "0.50").
std::string two_decimals(double v) {
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    return std::string(buf, r.ptr);
}

// "(a, b)" with two decimals each, as the answers show a point or a scroll amount.
std::string two_decimal_pair(double a, double b) { return "(" + two_decimals(a) + ", " + two_decimals(b) + ")"; }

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

ToolOutcome no_device() { return ToolOutcome::failure("No device connected"); }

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
    auto [out, err] = co_await velmora_base::on_own_strand(read_capped(child, child->stdout_pipe) &&
                                                           read_capped(child, child->stderr_pipe));
    (void)co_await child->wait();
    co_return ShellResult{std::move(out.bytes), std::move(err.bytes), out.cut || err.cut};
}

}  // namespace

// ---- The input of the current session ----------------------------------------------

void maybe_record(MacroRecorderSlot& slot, MacroEvent event) {
    std::lock_guard lock(slot.mutex);
    if (slot.recorder) slot.recorder->record(std::move(event));
}

TextInputMethod default_text_method(const HostHooks& hooks) {
    return hooks.text_method ? hooks.text_method() : TextInputMethod(TextInputMethod::Clipboard);
}

namespace {

velmora_device::IosInput ios_input(VelmoraMcp& m) {
    velmora_device::DeviceLimits limits;
    limits.lectrix_enter_pause = m.lectrix_enter_pause;
    auto links = std::make_shared<velmora_device::SlotLinks<IosSlot>>(m.ios_session);
    return velmora_device::IosInput(std::move(links), m.keyboard_client, limits, velmora_device::kAgentVoice);
}

// The input of the agent's current session. On Android the session's lock is held
// for as long as this lives, so one tool's messages are never split and a gesture is
// not cut into; an iPhone's input takes its own short looks and holds no lock.
struct CurrentInput {
    CurrentSession current;
    std::optional<velmora_device::AndroidInput> android;
    std::optional<velmora_device::IosInput> ios;

    bool none() const { return !android && !ios; }
    velmora_device::DeviceInput* operator->() {
        if (android) return &*android;
        return &*ios;
    }
    // A failure as the tool answers it: "Error: {}" on Android, the failing step's
    // own text on an iPhone.
    ToolOutcome failed(std::string text) const { return ToolOutcome::failure(android ? error(text) : std::move(text)); }
};

Task<CurrentInput> current_input(VelmoraMcp& m) {
    CurrentInput in{co_await current_session(*m.android_session, *m.ios_session), std::nullopt, std::nullopt};
    if (auto* a = std::get_if<AndroidBranch>(&in.current)) {
        const Session& s = *a->session;
        in.android.emplace(s.control, s.size.width, s.size.height);
    } else if (auto* i = std::get_if<IosBranch>(&in.current)) {
        // The iPhone input looks at the slot itself, at each step.
        i->guard.unlock();
        in.ios.emplace(ios_input(m));
    }
    co_return in;
}

}  // namespace

Task<std::expected<std::string, std::string>> ios_hid_send(VelmoraMcp& m, std::string line) {
    auto input = ios_input(m);
    co_return co_await input.send_line(std::move(line));
}

Task<std::expected<TextDelivery, std::string>> deliver_ios_text(VelmoraMcp& m, std::string text, bool enter,
                                                                TextInputMethod method) {
    auto input = ios_input(m);
    auto delivered = co_await input.text(std::move(text), enter, method);
    if (!delivered) co_return std::unexpected(std::move(delivered.error()));
    co_return TextDelivery{delivered->route.value_or(velmora_ios::text_input::TextRoute::TunnelKeys),
                           std::move(delivered->note)};
}

// ---- Touch, gestures and buttons -------------------------------------------------

Task<ToolOutcome> VelmoraMcp::velmora_tap(TapParams p) {
    if (auto refused = off_screen(p.x, p.y)) co_return std::move(*refused);
    auto in = co_await current_input(*this);
    if (in.none()) co_return no_device();
    auto r = co_await in->tap(p.x, p.y);
    if (!r) co_return in.failed(std::move(r.error()));
    maybe_record(*recorder, touch_event("down", p.x, p.y));
    maybe_record(*recorder, touch_event("up", p.x, p.y));
    co_return ToolOutcome::answer("Tapped at " + two_decimal_pair(p.x, p.y));
}

Task<ToolOutcome> VelmoraMcp::velmora_longtap(LongTapParams p) {
    if (auto refused = off_screen(p.x, p.y)) co_return std::move(*refused);
    const std::uint64_t hold = std::clamp<std::uint64_t>(p.duration_ms.value_or(800), 100, 10000);
    {
        auto in = co_await current_input(*this);
        if (in.none()) co_return no_device();
        auto r = co_await in->touch("down", p.x, p.y);
        if (!r) co_return in.failed(std::move(r.error()));
    }
    // No session lock is held during the hold, so other tools and the console go on.
    maybe_record(*recorder, touch_event("down", p.x, p.y));
    maybe_record(*recorder, MacroEvent{MacroEvent::Wait{hold}});
    co_await velmora_base::sleep_for(std::chrono::milliseconds(hold));
    {
        // The release goes to whatever session is current now, at its current size.
        auto in = co_await current_input(*this);
        if (in.none()) co_return ToolOutcome::failure(error("session ended during the hold"));
        auto r = co_await in->touch("up", p.x, p.y);
        if (!r) co_return in.failed(std::move(r.error()));
    }
    maybe_record(*recorder, touch_event("up", p.x, p.y));
    co_return ToolOutcome::answer("Long-pressed at " + two_decimal_pair(p.x, p.y) + " for " + std::to_string(hold) +
                                  "ms");
}

Task<ToolOutcome> VelmoraMcp::velmora_send_touch(TouchParams p) {
    if (auto refused = unknown_action(p.action)) co_return std::move(*refused);
    if (auto refused = off_screen(p.x, p.y)) co_return std::move(*refused);
    auto in = co_await current_input(*this);
    if (in.none()) co_return no_device();
    auto r = co_await in->touch(p.action, p.x, p.y);
    if (!r) co_return in.failed(std::move(r.error()));
    maybe_record(*recorder, touch_event(p.action, p.x, p.y));
    co_return ToolOutcome::answer("Touch " + p.action + " at " + two_decimal_pair(p.x, p.y));
}

Task<ToolOutcome> VelmoraMcp::velmora_send_scroll(ScrollParams p) {
    if (auto refused = off_screen(p.x, p.y)) co_return std::move(*refused);
    auto in = co_await current_input(*this);
    if (in.none()) co_return no_device();
    auto r = co_await in->scroll(p.x, p.y, p.dx, p.dy);
    if (!r) co_return in.failed(std::move(r.error()));
    maybe_record(*recorder, MacroEvent{MacroEvent::Scroll{p.x, p.y, p.dx, p.dy}});
    co_return ToolOutcome::answer("Scrolled at " + two_decimal_pair(p.x, p.y) + " by " + two_decimal_pair(p.dx, p.dy));
}

Task<ToolOutcome> VelmoraMcp::velmora_swipe(SwipeParams p) {
    if (auto refused = off_screen(p.from_x, p.from_y)) co_return std::move(*refused);
    if (auto refused = off_screen(p.to_x, p.to_y)) co_return std::move(*refused);
    const std::uint64_t duration = std::min(p.duration_ms.value_or(kDefaultSwipeMs), kMaxSwipeMs);
    // On Android the session stays locked for the whole gesture so no other input
    // cuts into it; an iPhone interpolates the drag itself.
    auto in = co_await current_input(*this);
    if (in.none()) co_return no_device();
    auto r = co_await in->swipe(velmora_device::Swipe{p.from_x, p.from_y, p.to_x, p.to_y, duration});
    if (!r) co_return in.failed(std::move(r.error()));
    co_return ToolOutcome::answer("Swiped from " + two_decimal_pair(p.from_x, p.from_y) + " to " +
                                  two_decimal_pair(p.to_x, p.to_y));
}

Task<ToolOutcome> VelmoraMcp::velmora_press_button(ButtonParams p) {
    auto in = co_await current_input(*this);
    if (in.none()) co_return no_device();
    // An unknown name is the agent's mistake, not a failed write: no "Error: " prefix.
    if (in.android && velmora_core::macro_engine::button_keycode(p.button) == 0)
        co_return ToolOutcome::failure("Unknown button: " + p.button);
    auto r = co_await in->button(p.button);
    if (!r) co_return in.failed(std::move(r.error()));
    maybe_record(*recorder, MacroEvent{MacroEvent::Button{p.button}});
    co_return ToolOutcome::answer("Pressed " + p.button);
}

Task<ToolOutcome> VelmoraMcp::velmora_rotate_device() {
    auto in = co_await current_input(*this);
    if (in.none()) co_return no_device();
    auto r = co_await in->rotate();
    if (!r) co_return in.failed(std::move(r.error()));
    co_return ToolOutcome::answer("Device rotated");
}

// ---- Text ------------------------------------------------------------------------

// Android types the same way for both text tools: the control stream types ASCII and
// pastes everything else, so the iPhone's input method plays no part there.

Task<ToolOutcome> VelmoraMcp::velmora_send_text(TextParams p) {
    // Enter is pressed unless the agent said not to, and in a chat it sends the
    // message: the answer says so.
    const std::string typed = "Typed: " + p.text + (p.enter ? " (then Enter)" : "");
    auto in = co_await current_input(*this);
    if (in.none()) co_return no_device();
    const TextInputMethod method = in.ios ? default_text_method(hooks) : TextInputMethod(TextInputMethod::Clipboard);
    auto delivered = co_await in->text(p.text, p.enter, method);
    if (!delivered) co_return ToolOutcome::failure(error(delivered.error()));
    maybe_record(*recorder, MacroEvent{MacroEvent::Text{p.text}});
    if (delivered->note) co_return ToolOutcome::answer(typed + " (" + *delivered->note + ")");
    co_return ToolOutcome::answer(typed);
}

Task<ToolOutcome> VelmoraMcp::velmora_unicode_text(UnicodeTextParams p) {
    const std::string typed = "Typed: " + p.text;
    auto in = co_await current_input(*this);
    TextInputMethod method = TextInputMethod(TextInputMethod::Clipboard);
    if (!in.android) {
        // The method is read only for an iPhone, and refused before a missing session.
        method = default_text_method(hooks);
        if (p.method) {
            auto parsed = TextInputMethod::parse(*p.method);
            if (!parsed) co_return ToolOutcome::failure(error(parsed.error()));
            method = *parsed;
        }
        if (in.none()) co_return no_device();
    }
    auto delivered = co_await in->text(p.text, p.enter, method);
    if (!delivered) co_return ToolOutcome::failure(error(delivered.error()));
    maybe_record(*recorder, MacroEvent{MacroEvent::Text{p.text}});
    if (in.android) co_return ToolOutcome::answer(typed);
    std::string answer = typed + " (method: " + std::string(method.display_name()) + ", via: " +
                         std::string(velmora_ios::text_input::label(*delivered->route)) + ")";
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
    for (const auto& d : co_await ios.devices->list_devices())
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
    auto enabled = co_await adb::enable_wifi(p.serial, {.pause = wifi_connect_pause});
    if (enabled) co_return ToolOutcome::answer("WiFi debugging enabled at " + *enabled);
    auto& failure = enabled.error();
    switch (failure.kind) {
    case adb::WifiFailure::Kind::no_address: co_return ToolOutcome::failure("Device is not connected to WiFi");
    case adb::WifiFailure::Kind::tcpip: co_return ToolOutcome::failure("Error enabling tcpip: " + failure.text);
    case adb::WifiFailure::Kind::unreachable: break;
    }
    co_return ToolOutcome::failure("Could not connect to " + failure.address);
}

Task<ToolOutcome> VelmoraMcp::velmora_wifi_connect(AddressParams p) {
    auto r = co_await adb::connect_device(p.address);
    if (!r) co_return ToolOutcome::failure(error(r.error()));
    co_return ToolOutcome::answer("Connected to " + p.address);
}

Task<ToolOutcome> VelmoraMcp::velmora_wifi_disconnect(AddressParams p) {
    auto r = co_await adb::disconnect_device(p.address);
    if (!r) co_return ToolOutcome::failure(error(r.error()));
    co_return ToolOutcome::answer("Disconnected " + p.address);
}

Task<ToolOutcome> VelmoraMcp::velmora_shell(ShellParams p) {
    if (auto refusal = co_await ios_input_error(*android_session, *ios_session))
        co_return ToolOutcome::failure(*refusal);
    // The session stays locked until the command ends: other Android tools wait for it.
    auto guard = co_await android_session->mutex.lock();
    if (!android_session->value) co_return no_device();
    auto started = co_await adb::shell(android_session->value->serial, p.command);
    if (!started) co_return ToolOutcome::failure(error(started.error()));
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
        co_return ToolOutcome::failure(
            error("the command did not finish within " + velmora_base::limit_text(shell_time_limit)));
    }
    auto text = velmora_base::lossy_utf8(result->out);
    auto err = velmora_base::lossy_utf8(result->err);
    if (!err.empty()) text += "\nSTDERR: " + err;
    if (result->cut) text += "\n[output cut at " + std::to_string(limits::kShellOutput >> 20) + " MiB]";
    co_return ToolOutcome::answer(std::move(text));
}

}  // namespace velmora_mcp
