#pragma once
// How a text reaches an iPhone: the user's method for text the tunnel cannot type as
// keys, and the pure planner that picks one of the four routes from what the session
// has (tunnel input, Bluetooth bridge, keyboard app).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_ios::text_input {

/// Clipboard (0) pastes through the tunnel's pasteboard; Lectrix (1) has the
/// keyboard app type it.
class TextInputMethod {
public:
    enum Value : std::uint8_t { Clipboard = 0, Lectrix = 1 };

    constexpr TextInputMethod(Value v = Clipboard) : value_(v) {}
    constexpr operator Value() const { return value_; }

    /// Trimmed and ASCII-lower-cased: "clipboard"/"paste" or "lectrix"/"keyboard";
    /// anything else fails with `unknown input method "{}" (expected "clipboard" or
    /// "lectrix")`.
    static std::expected<TextInputMethod, std::string> parse(std::string_view text);

    /// "clipboard" or "lectrix".
    std::string_view display_name() const;

private:
    Value value_;
};

enum class TextRoute : std::uint8_t { TunnelKeys = 0, ClipboardPaste = 1, BluetoothBridge = 2, Lectrix = 3 };

/// "tunnel keys", "clipboard paste", "bluetooth bridge" or "Lectrix".
std::string_view label(TextRoute route);

/// What the session offers for text.
struct TextCapabilities {
    bool tunnel = false;   // tunnel input ready
    bool bridge = false;   // a bridge link is open
    bool lectrix = false;  // a keyboard-app client is configured

    /// The capability word: bit 0 tunnel, bit 8 bridge, bit 16 lectrix.
    std::uint32_t word() const;
    static TextCapabilities from_word(std::uint32_t word);
    bool operator==(const TextCapabilities&) const = default;
};

struct TextPlan {
    TextRoute route = TextRoute::TunnelKeys;
    /// Tells the user another way than the chosen method was taken.
    std::optional<std::string> note;
    bool operator==(const TextPlan&) const = default;
};

/// Picks the route for `text`; the error says why no route can carry it. Pure.
std::expected<TextPlan, std::string> plan_text_delivery(std::string_view text, TextInputMethod method,
                                                        TextCapabilities caps);
/// The same with the capabilities as their word.
std::expected<TextPlan, std::string> plan_text_delivery(std::string_view text, TextInputMethod method,
                                                        std::uint32_t caps_word);

}  // namespace velmora_ios::text_input
