// The bridge line writers and the bridge's error codes.

#include "velmora_ios/hid.hpp"

#include "velmora_base/text.hpp"

#include <algorithm>
#include <cmath>

namespace velmora_ios::hid {

namespace {

// Writes the one-point form shared by TAP, M, MDOWN and MUP: a space after the keyword and none
// after the comma, so ("M", 5, 7) gives "M 5,7".
std::string pair_line(std::string_view keyword, std::uint32_t x, std::uint32_t y) {
    return std::string(keyword) + " " + std::to_string(x) + "," + std::to_string(y);
}

}  // namespace

// Maps a fraction of the screen to 0..kBridgeSpace, cutting off the decimals. NaN needs its own
// test because it fails both range comparisons and would reach the integer cast, which is
// undefined for it.
std::uint32_t bridge_coord(double f) {
    if (std::isnan(f) || f <= 0) return 0;
    if (f >= 1.0) return kBridgeSpace;
    const double v = f * kBridgeSpace;
    return std::min(static_cast<std::uint32_t>(v), kBridgeSpace);
}

std::string map_tap(double x, double y) { return pair_line("TAP", bridge_coord(x), bridge_coord(y)); }

// Actions match exactly, case included. Anything else gives an error instead of a line, so the
// caller has nothing to send.
std::expected<std::string, std::string> map_touch(std::string_view action, double x, double y) {
    if (action == "down") return pair_line("MDOWN", bridge_coord(x), bridge_coord(y));
    if (action == "move") return pair_line("M", bridge_coord(x), bridge_coord(y));
    if (action == "up") return pair_line("MUP", bridge_coord(x), bridge_coord(y));
    return std::unexpected("unknown touch action: " + std::string(action));
}

std::string map_swipe(std::uint64_t ms, double x1, double y1, double x2, double y2) {
    // The duration is forced into 1..10000 before it becomes the fifth number: 0 goes out as 1 and
    // 20000 as 10000.
    const std::uint64_t d = std::clamp<std::uint64_t>(ms, 1, 10000);
    return "SWIPE " + std::to_string(bridge_coord(x1)) + "," + std::to_string(bridge_coord(y1)) + "," +
           std::to_string(bridge_coord(x2)) + "," + std::to_string(bridge_coord(y2)) + "," + std::to_string(d);
}

namespace {
// Full deflection is 500 either way and the cast cuts toward zero: 0.5 gives 250, -2 gives -500
// and 0.001 gives 0. std::clamp would hand NaN through to the cast, so NaN is turned into 0 first.
std::int32_t scroll_amount(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<std::int32_t>(std::clamp(v, -1.0, 1.0) * 500.0);
}
}  // namespace

std::string map_scroll(double dx, double dy) {
    return "SCROLL " + std::to_string(scroll_amount(dx)) + "," + std::to_string(scroll_amount(dy));
}

std::expected<std::string, std::string> map_key(std::uint32_t keycode) {
    std::string_view name;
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
    return "K " + std::string(name);
}

// Buttons go out under the word KEY, while the keyboard keys of map_key use K.
std::expected<std::string, std::string> map_button(std::string_view name) {
    std::string_view word;
    if (name == "home") word = "HOME";
    else if (name == "back") word = "BACK";
    else if (name == "power") word = "POWER";
    else if (name == "recents") word = "APP_SWITCH";
    else if (name == "volume_up") word = "VOL+";
    else if (name == "volume_down") word = "VOL-";
    else return std::unexpected("unknown button: " + std::string(name));
    return "KEY " + std::string(word);
}

std::vector<std::string> map_text(std::string_view text) {
    // The bridge types with a US keyboard layout: only printable ASCII has keys.
    std::string printable;
    printable.reserve(text.size());
    // The unsigned type keeps bytes from 0x80 up out of the range test's lower end. Each byte of a
    // multi-byte UTF-8 character is at least 0x80, so such characters vanish whole; tabs and
    // newlines are dropped too.
    for (unsigned char c : text)
        if (c >= 0x20 && c <= 0x7E) printable.push_back(static_cast<char>(c));
    std::vector<std::string> lines;
    // Cutting after the filter means each chunk counts only characters that are sent. Text with
    // nothing printable yields no lines at all.
    for (std::size_t i = 0; i < printable.size(); i += kTextChunk)
        lines.push_back("TEXT " + printable.substr(i, kTextChunk));
    return lines;
}

std::vector<GestureStep> app_switcher_gesture() {
    using std::chrono::milliseconds;
    // A slow drag from the very bottom to about 40% up, held at the top so the system
    // reads it as "show the switcher" rather than "go home".
    std::vector<GestureStep> steps;
    steps.emplace_back(pair_line("MDOWN", 960, 1915), milliseconds(80));
    // Multiplying before dividing makes the integer steps end exactly on the target: i = 1 gives
    // 1915 - 92 = 1823 and i = 12 gives 1915 - 1115 = 800. Dividing first would stop at 811.
    for (std::uint32_t i = 1; i <= 12; ++i)
        steps.emplace_back(pair_line("M", 960, 1915 - (i * 1115) / 12), milliseconds(70));
    steps.emplace_back(pair_line("M", 960, 800), milliseconds(900));
    steps.emplace_back(pair_line("MUP", 960, 800), milliseconds(0));
    return steps;
}

// Codes are compared after trimming, so a line ending left on the reply does not matter. An
// unlisted code is passed on inside the message.
std::string map_hid_error(std::string_view code) {
    const auto c = velmora_base::trim(code);
    if (c == "BUSY") return "device busy, slow down the input rate";
    if (c == "FULL") return "keyboard buffer full (max 6 keys held)";
    if (c == "AUTH") return "session rejected by device (nonce desync)";
    if (c == "NOTCONN") return "Bluetooth not connected - pair the bridge device in iPhone Settings > Bluetooth";
    return "device error: " + std::string(c);
}

}  // namespace velmora_ios::hid
