#include "ios_input.hpp"

#include "velmora_base/text.hpp"

#include <algorithm>
#include <cmath>

namespace app_lib::ios_input {
namespace vb = velmora_base;

namespace {

int bridge_coord(double f) {
    if (!(f > 0)) return 0;  // NaN too
    double v = std::trunc(f * 1920.0);
    return v > 1920 ? 1920 : static_cast<int>(v);
}

}  // namespace

std::expected<std::string, std::string> map_touch(std::string_view action, double x, double y) {
    std::string_view word;
    if (action == "down") word = "MDOWN";
    else if (action == "move") word = "M";
    else if (action == "up") word = "MUP";
    else return std::unexpected("unknown touch action: " + std::string(action));
    return std::string(word) + " " + std::to_string(bridge_coord(x)) + "," + std::to_string(bridge_coord(y));
}

std::string map_scroll(double dx, double dy) {
    auto amount = [](double d) {
        if (std::isnan(d)) return 0;
        d = std::clamp(d, -1.0, 1.0);
        return static_cast<int>(std::trunc(d * 500.0));
    };
    return "SCROLL " + std::to_string(amount(dx)) + "," + std::to_string(amount(dy));
}

std::expected<std::string, std::string> map_key(std::uint32_t keycode) {
    const char* name = nullptr;
    switch (keycode) {
    case 19: name = "UP"; break;
    case 20: name = "DOWN"; break;
    case 21: name = "LEFT"; break;
    case 22: name = "RIGHT"; break;
    case 61: name = "TAB"; break;
    case 66: name = "ENTER"; break;
    case 67: name = "BKSP"; break;
    case 111: name = "ESC"; break;
    case 112: name = "DEL"; break;
    default: return std::unexpected("no HID key mapping for Android keycode " + std::to_string(keycode));
    }
    return std::string("K ") + name;
}

std::expected<std::string, std::string> map_button(std::string_view button) {
    const char* word = nullptr;
    if (button == "home") word = "HOME";
    else if (button == "back") word = "BACK";
    else if (button == "power") word = "POWER";
    else if (button == "recents") word = "APP_SWITCH";
    else if (button == "volume_up") word = "VOL+";
    else if (button == "volume_down") word = "VOL-";
    else return std::unexpected("unknown button: " + std::string(button));
    return std::string("KEY ") + word;
}

std::vector<std::pair<std::string, std::chrono::milliseconds>> app_switcher_gesture() {
    using ms = std::chrono::milliseconds;
    std::vector<std::pair<std::string, ms>> steps;
    steps.emplace_back("MDOWN 960,1915", ms(80));
    for (int i = 1; i <= 12; ++i) steps.emplace_back("M 960," + std::to_string(1915 - 1115 * i / 12), ms(70));
    steps.emplace_back("M 960,800", ms(900));
    steps.emplace_back("MUP 960,800", ms(0));
    return steps;
}

std::string map_hid_error(std::string_view reply) {
    auto t = vb::trim(reply);
    if (t == "ERR BUSY") return "device busy, slow down the input rate";
    if (t == "ERR FULL") return "keyboard buffer full (max 6 keys held)";
    if (t == "ERR AUTH") return "session rejected by device (nonce desync)";
    if (t == "ERR NOTCONN") return "Bluetooth not connected - pair the bridge device in iPhone Settings > Bluetooth";
    return "device error: " + std::string(t);
}

vb::Task<std::expected<void, std::string>> ios_hid_send(std::shared_ptr<AppState> state, std::string line) {
    // The tunnel's input route arrives with the iPhone session layer; until then a
    // session's input goes through its Bluetooth bridge when it has one.
    std::shared_ptr<velmora_mcp::HidBridge> bridge;
    {
        auto lock = co_await state->ios_session->mutex.lock();
        if (!state->ios_session->value) co_return std::unexpected(std::string("Not connected"));
        bridge = state->ios_session->value->bridge;
    }
    if (!bridge || !bridge->session)
        co_return std::unexpected(
            std::string("Input control is not supported for this iOS session (no HID bridge detected)"));
    auto guard = co_await bridge->lock.lock();
    // The serial exchange blocks, so it runs on the blocking pool; the bridge's lock
    // keeps one command and its reply together.
    auto job = [bridge, line]() -> std::expected<std::string, std::string> { return bridge->session->send(line); };
    std::expected<std::string, std::string> reply = std::unexpected(std::string());
    try {
        reply = co_await vb::spawn_blocking(std::move(job));
    } catch (const std::exception& e) {
        co_return std::unexpected("HID task failed: " + std::string(e.what()));
    }
    if (!reply) co_return std::unexpected("HID bridge error: " + reply.error());
    if (reply->size() >= 3 && reply->starts_with("ERR")) co_return std::unexpected(map_hid_error(*reply));
    co_return std::expected<void, std::string>{};
}

}  // namespace app_lib::ios_input
