#pragma once
// Writers of the bridge command language: every iPhone input action as one text line
// ("TAP 960,540", "K ENTER", ...) that the Bluetooth HID bridge performs as it is, or
// that the tunnel performs after `tunnel::parse_bridge_command`. Pure: no device work.
//
// Positions given to the writers are screen fractions; the lines carry them in a
// 0..1920 square on both axes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_ios::hid {

/// The pointer space of the lines: 0 is the left/top edge, 1920 the right/bottom one.
inline constexpr std::uint32_t kBridgeSpace = 1920;
/// The longest text one "TEXT" line carries.
inline constexpr std::size_t kTextChunk = 58;

/// A fraction as a bridge coordinate: NaN and negatives give 0, 1.0 and above 1920.
std::uint32_t bridge_coord(double fraction);

/// "TAP x,y".
std::string map_tap(double x, double y);
/// "MDOWN x,y", "M x,y" or "MUP x,y" for "down", "move", "up" (exact); any other
/// action fails with "unknown touch action: {}".
std::expected<std::string, std::string> map_touch(std::string_view action, double x, double y);
/// "SWIPE x1,y1,x2,y2,ms" with the duration clamped to 1..10000.
std::string map_swipe(std::uint64_t ms, double x1, double y1, double x2, double y2);
/// "SCROLL dx,dy", each amount clamped to -1..1 and scaled to -500..500.
std::string map_scroll(double dx, double dy);
/// "K {name}" for an Android key code the bridge knows; otherwise
/// "no HID key mapping for Android keycode {}".
std::expected<std::string, std::string> map_key(std::uint32_t android_keycode);
/// "KEY {name}" for "home", "back", "power", "recents", "volume_up", "volume_down"
/// (exact); otherwise "unknown button: {}".
std::expected<std::string, std::string> map_button(std::string_view name);
/// "TEXT {}" lines of at most 58 characters each, from the printable ASCII of `text`
/// (everything else is dropped); empty when nothing printable is left.
std::vector<std::string> map_text(std::string_view text);

/// One line of a gesture and the pause to keep after it (zero for none).
using GestureStep = std::pair<std::string, std::chrono::milliseconds>;
/// The slow drag up from the bottom edge that opens the app switcher: 15 steps.
std::vector<GestureStep> app_switcher_gesture();

/// The message for a bridge error reply, given the reply's text after "ERR".
std::string map_hid_error(std::string_view code);

}  // namespace velmora_ios::hid
