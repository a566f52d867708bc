#pragma once
// iPhone input as lines of the bridge command language, and their delivery. The
// writers are pure; `ios_hid_send` looks at the iPhone slot and sends one line.
#include "app_lib/state.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::ios_input {

/// "MDOWN x,y" / "M x,y" / "MUP x,y" in the 0..1920 space; other actions fail with
/// "unknown touch action: {}".
std::expected<std::string, std::string> map_touch(std::string_view action, double x, double y);
/// "SCROLL dx,dy": each held to -1..1 and times 500.
std::string map_scroll(double dx, double dy);
/// "K NAME" for the keys the bridge knows; others fail with
/// "no HID key mapping for Android keycode {}".
std::expected<std::string, std::string> map_key(std::uint32_t keycode);
/// "KEY NAME"; other names fail with "unknown button: {}".
std::expected<std::string, std::string> map_button(std::string_view button);
/// The fifteen steps of the app-switcher swipe, each with its pause.
std::vector<std::pair<std::string, std::chrono::milliseconds>> app_switcher_gesture();
/// The text for a bridge reply that begins "ERR".
std::string map_hid_error(std::string_view reply);

/// Sends one line to the live iPhone session: "Not connected" without one.
velmora_base::Task<std::expected<void, std::string>> ios_hid_send(std::shared_ptr<AppState> state, std::string line);

}  // namespace app_lib::ios_input
