#pragma once
// `TunnelInput`, the one value every iPhone touch, key, text and button action travels
// in to a tunnel actor, and the reader that turns a bridge command line into one.
//
// Bridge lines put positions in a 0..1920 square on both axes; the reader divides
// them back into screen fractions (0.0 left/top, 1.0 right/bottom). Scroll amounts
// stay in bridge units.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmora_ios::tunnel {

enum class TouchPhase : std::uint8_t { Down = 0, Move = 1, Up = 2 };

namespace input {
struct Tap {
    double x = 0;
    double y = 0;
    bool operator==(const Tap&) const = default;
};
struct Touch {
    TouchPhase phase = TouchPhase::Down;
    double x = 0;
    double y = 0;
    bool operator==(const Touch&) const = default;
};
struct Swipe {
    double x1 = 0;
    double y1 = 0;
    double x2 = 0;
    double y2 = 0;
    std::uint64_t ms = 0;
    bool operator==(const Swipe&) const = default;
};
struct Scroll {
    double dx = 0;  // bridge units, 1920 per screen side
    double dy = 0;
    bool operator==(const Scroll&) const = default;
};
struct Key {
    std::uint64_t usage = 0;  // USB HID usage, Keyboard/Keypad page
    bool operator==(const Key&) const = default;
};
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct Button {
    std::string name;  // "home", "back", "power", "recents", "volume_up", "volume_down"
    bool operator==(const Button&) const = default;
};
}  // namespace input

/// The variant's index is the input's tag (Tap 0 ... Button 6).
using TunnelInput = std::variant<input::Tap, input::Touch, input::Swipe, input::Scroll, input::Key, input::Text,
                                 input::Button>;

/// Reads "x,y" into two numbers; the error names the part that is not a number.
std::expected<std::pair<double, double>, std::string> parse_pair(std::string_view text);

/// Reads one bridge command line. Errors: "unknown bridge command: {}", "bad SWIPE: {}",
/// "bad number", "unknown key name: {}", "unknown button: {}" and those of `parse_pair`.
std::expected<TunnelInput, std::string> parse_bridge_command(std::string_view line);

}  // namespace velmora_ios::tunnel
