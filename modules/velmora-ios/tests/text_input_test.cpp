// Text route planning over every capability word, and the method's reader.

#include "velmora_ios/text_input.hpp"

#include <gtest/gtest.h>

namespace text_input_test {

using namespace velmora_ios::text_input;

namespace {

// Each flag is the lowest bit of its own byte, so T | B | L is 0x010101, the value the Word test
// below expects from `word()`. The plan cases build their words by hand from these and must stay
// in step with `TextCapabilities`.
constexpr std::uint32_t T = 1u;        // tunnel input ready
constexpr std::uint32_t B = 1u << 8;   // bridge link
constexpr std::uint32_t L = 1u << 16;  // keyboard-app client

const std::string kNoInput =
    "no input available: no USB tunnel, no Bluetooth bridge, no Lectrix. If the device was just connected, give it a "
    "moment and retry";
// Also the answer for pure ASCII with a line feed when the bridge is the sole link, as the
// LineFeedBridgeOnly case shows.
const std::string kNonAscii =
    "cannot type non-ASCII text: the clipboard method needs the USB tunnel (iOS 17+) and Lectrix is not configured";
const std::string kLectrixMissing = "Lectrix is not configured - pasted via the clipboard instead";
const std::string kNeedsTunnel = "the clipboard method needs the USB tunnel - used the Lectrix keyboard instead";

struct PlanCase {
    const char* name;
    const char* text;
    TextInputMethod::Value method;
    std::uint32_t caps;
    std::optional<TextRoute> route;  // nothing: the plan fails
    // On success the note that goes with the route, empty when there is none; when `route` is
    // empty, the exact error text.
    std::string note_or_error;
};

class Planner : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Planner, Plans) {
    const auto& c = GetParam();
    auto got = plan_text_delivery(c.text, c.method, c.caps);
    if (!c.route) {
        ASSERT_FALSE(got) << label(got->route);
        EXPECT_EQ(got.error(), c.note_or_error);
        return;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->route, *c.route);
    // A plan without a note and a plan with an empty one compare equal here, so the table cannot
    // tell them apart.
    EXPECT_EQ(got->note.value_or(""), c.note_or_error);
}

using M = TextInputMethod;
using R = TextRoute;
// The escapes spell UTF-8 bytes, two for the accented letter here and four for the emoji below, so
// both texts are non-ASCII whatever encoding the source is read in.
const char* kAccent = "caf\xC3\xA9";
const char* kEmoji = "hi \xF0\x9F\x98\x80";

// With the tunnel up, ASCII goes out as tunnel keys under either method, and the method decides
// for non-ASCII text. Without it the bridge takes printable text, but "a\nb" passes it by for
// Lectrix. A non-ASCII text sent by another way than the one asked for carries a note:
// EmojiLectrixNoClient has T | B and no L, so the Lectrix request becomes ClipboardPaste with
// kLectrixMissing.
INSTANTIATE_TEST_SUITE_P(
    Words, Planner,
    ::testing::Values(
        PlanCase{"EmptyTunnel", "", M::Clipboard, T | B | L, R::TunnelKeys, ""},
        PlanCase{"EmptyBridge", "", M::Clipboard, B | L, R::BluetoothBridge, ""},
        PlanCase{"EmptyLectrix", "", M::Lectrix, L, R::Lectrix, ""},
        PlanCase{"EmptyNothing", "", M::Clipboard, 0, std::nullopt, kNoInput},
        PlanCase{"AsciiTunnelBeatsBridge", "hello", M::Clipboard, T | B, R::TunnelKeys, ""},
        PlanCase{"AsciiControlCharsTunnel", "a\nb", M::Lectrix, T, R::TunnelKeys, ""},
        PlanCase{"AccentClipboardTunnel", kAccent, M::Clipboard, T | L, R::ClipboardPaste, ""},
        PlanCase{"AccentLectrixTunnel", kAccent, M::Lectrix, T | L, R::Lectrix, ""},
        PlanCase{"EmojiLectrixNoClient", kEmoji, M::Lectrix, T | B, R::ClipboardPaste, kLectrixMissing},
        PlanCase{"PrintableBridge", "hello world", M::Clipboard, B | L, R::BluetoothBridge, ""},
        PlanCase{"PrintableOnlyLectrix", "hello", M::Clipboard, L, R::Lectrix, ""},
        PlanCase{"PrintableNothing", "hello", M::Lectrix, 0, std::nullopt, kNoInput},
        PlanCase{"LineFeedSkipsTheBridge", "a\nb", M::Lectrix, B | L, R::Lectrix, ""},
        PlanCase{"LineFeedBridgeOnly", "a\nb", M::Clipboard, B, std::nullopt, kNonAscii},
        PlanCase{"EmojiNoTunnelClipboard", kEmoji, M::Clipboard, B | L, R::Lectrix, kNeedsTunnel},
        PlanCase{"EmojiNoTunnelLectrix", kEmoji, M::Lectrix, L, R::Lectrix, ""},
        PlanCase{"EmojiBridgeOnly", kEmoji, M::Clipboard, B, std::nullopt, kNonAscii}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Capabilities, Word) {
    EXPECT_EQ((TextCapabilities{true, true, true}).word(), 0x010101u);
    EXPECT_EQ((TextCapabilities{false, true, false}).word(), 0x100u);
    EXPECT_EQ(TextCapabilities::from_word(0x010001u), (TextCapabilities{true, false, true}));
    // Bits the planner does not know are ignored.
    EXPECT_EQ(TextCapabilities::from_word(0xFE00FEu), (TextCapabilities{}));
}

TEST(Method, Parse) {
    EXPECT_EQ(TextInputMethod::parse("  Clipboard ").value(), TextInputMethod::Clipboard);
    EXPECT_EQ(TextInputMethod::parse("paste").value(), TextInputMethod::Clipboard);
    EXPECT_EQ(TextInputMethod::parse("KEYBOARD").value(), TextInputMethod::Lectrix);
    EXPECT_EQ(TextInputMethod::parse("Keyboard ").value(), TextInputMethod::Lectrix);
    EXPECT_EQ(TextInputMethod::parse("lectrix").value(), TextInputMethod::Lectrix);
    // The message quotes the lowercased input, not the original spelling. "keyboard" is accepted
    // as an alias by itself, but not as part of a longer phrase.
    EXPECT_EQ(TextInputMethod::parse("Lectrix Keyboard").error(),
              "unknown input method \"lectrix keyboard\" (expected \"clipboard\" or \"lectrix\")");
    EXPECT_EQ(TextInputMethod::parse("foo").error(),
              "unknown input method \"foo\" (expected \"clipboard\" or \"lectrix\")");
    EXPECT_EQ(TextInputMethod::parse("").error(), "unknown input method \"\" (expected \"clipboard\" or \"lectrix\")");
    // A quote in the input is escaped in the message, so the end of the quoted word stays clear.
    EXPECT_EQ(TextInputMethod::parse("a\"b").error(),
              "unknown input method \"a\\\"b\" (expected \"clipboard\" or \"lectrix\")");
}

TEST(Method, Names) {
    EXPECT_EQ(TextInputMethod(TextInputMethod::Clipboard).display_name(), "clipboard");
    EXPECT_EQ(TextInputMethod(TextInputMethod::Lectrix).display_name(), "lectrix");
    EXPECT_EQ(label(TextRoute::TunnelKeys), "tunnel keys");
    EXPECT_EQ(label(TextRoute::ClipboardPaste), "clipboard paste");
    EXPECT_EQ(label(TextRoute::BluetoothBridge), "bluetooth bridge");
    EXPECT_EQ(label(TextRoute::Lectrix), "Lectrix");
}

}  // namespace

}  // namespace text_input_test
