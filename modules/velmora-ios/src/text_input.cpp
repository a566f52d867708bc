// Route planning for iPhone text. The tunnel types ASCII as keys and pastes the rest;
// the bridge types printable ASCII only; the keyboard app types anything.

#include "velmora_ios/text_input.hpp"

#include "velmora_base/text.hpp"

#include <algorithm>

namespace velmora_ios::text_input {

namespace {

constexpr std::string_view kNoInput =
    "no input available: no USB tunnel, no Bluetooth bridge, no Lectrix. If the device was just connected, give it a "
    "moment and retry";

bool all_ascii(std::string_view s) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and pass
    // as ASCII.
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Stricter than all_ascii: newline, tab and DEL fail here, so "a\n" can go as tunnel keys but not
// over the bridge.
bool all_printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u <= 0x7E;
    });
}

TextPlan plan(TextRoute route) { return TextPlan{route, std::nullopt}; }
TextPlan plan(TextRoute route, std::string_view note) { return TextPlan{route, std::string(note)}; }

}  // namespace

std::expected<TextInputMethod, std::string> TextInputMethod::parse(std::string_view text) {
    // Case and surrounding blanks are ignored, so " Paste " selects the clipboard.
    const auto word = velmora_base::ascii_lower(velmora_base::trim(text));
    if (word == "clipboard" || word == "paste") return TextInputMethod(Clipboard);
    if (word == "lectrix" || word == "keyboard") return TextInputMethod(Lectrix);
    return std::unexpected("unknown input method " + velmora_base::quoted_literal(word) +
                           " (expected \"clipboard\" or \"lectrix\")");
}

std::string_view TextInputMethod::display_name() const { return value_ == Lectrix ? "lectrix" : "clipboard"; }

std::string_view label(TextRoute route) {
    switch (route) {
        case TextRoute::TunnelKeys: return "tunnel keys";
        case TextRoute::ClipboardPaste: return "clipboard paste";
        case TextRoute::BluetoothBridge: return "bluetooth bridge";
        case TextRoute::Lectrix: return "Lectrix";
    }
    // Reached only by a value outside the enumerators.
    return "tunnel keys";
}

// One flag per byte: tunnel in bit 0, bridge in bit 8, lectrix in bit 16. Tunnel plus lectrix
// gives 0x10001. from_word reads the same three bits and ignores the others.
std::uint32_t TextCapabilities::word() const {
    return (tunnel ? 1u : 0u) | (bridge ? 1u << 8 : 0u) | (lectrix ? 1u << 16 : 0u);
}

TextCapabilities TextCapabilities::from_word(std::uint32_t w) {
    return TextCapabilities{(w & 1u) != 0, (w & (1u << 8)) != 0, (w & (1u << 16)) != 0};
}

// Decides by the text first, then by what is available; the method matters only for text that
// plain keys cannot carry. A note is attached when the requested method had to be replaced.
std::expected<TextPlan, std::string> plan_text_delivery(std::string_view text, TextInputMethod method,
                                                        TextCapabilities caps) {
    // Empty text puts no demand on the character set, so the first available route wins, in the
    // order tunnel, bridge, Lectrix.
    if (text.empty()) {
        if (caps.tunnel) return plan(TextRoute::TunnelKeys);
        if (caps.bridge) return plan(TextRoute::BluetoothBridge);
        if (caps.lectrix) return plan(TextRoute::Lectrix);
        return std::unexpected(std::string(kNoInput));
    }
    if (caps.tunnel) {
        // ASCII goes as keys even when the caller asked for the clipboard or Lectrix, and no note
        // is given.
        if (all_ascii(text)) return plan(TextRoute::TunnelKeys);
        if (method == TextInputMethod::Lectrix) {
            if (caps.lectrix) return plan(TextRoute::Lectrix);
            return plan(TextRoute::ClipboardPaste, "Lectrix is not configured - pasted via the clipboard instead");
        }
        return plan(TextRoute::ClipboardPaste);
    }
    // From here on there is no tunnel, so pasting is out; the bridge comes before Lectrix whatever
    // the method.
    if (all_printable(text)) {
        if (caps.bridge) return plan(TextRoute::BluetoothBridge);
        if (caps.lectrix) return plan(TextRoute::Lectrix);
        return std::unexpected(std::string(kNoInput));
    }
    // The text holds a byte outside 0x20 to 0x7E, so the bridge is not considered even when
    // present: "é" with only a bridge ends in the error below.
    if (caps.lectrix) {
        if (method == TextInputMethod::Clipboard)
            return plan(TextRoute::Lectrix, "the clipboard method needs the USB tunnel - used the Lectrix keyboard instead");
        return plan(TextRoute::Lectrix);
    }
    return std::unexpected(std::string(
        "cannot type non-ASCII text: the clipboard method needs the USB tunnel (iOS 17+) and Lectrix is not configured"));
}

// Same planning for callers that hold the capabilities packed in one word.
std::expected<TextPlan, std::string> plan_text_delivery(std::string_view text, TextInputMethod method,
                                                        std::uint32_t caps_word) {
    return plan_text_delivery(text, method, TextCapabilities::from_word(caps_word));
}

}  // namespace velmora_ios::text_input
