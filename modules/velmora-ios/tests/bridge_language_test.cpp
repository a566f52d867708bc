// The bridge command language: every writer, the reader, and lines that go round
// through both.

#include "velmora_ios/hid.hpp"
#include "velmora_ios/tunnel/input.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bridge_language_test {

using namespace velmora_ios;
using namespace velmora_ios::tunnel;
namespace in = velmora_ios::tunnel::input;

namespace {

// One input line and the exact value it must parse to. The coordinates are fractions that doubles
// hold exactly, so plain equality works.
struct ReadCase {
    const char* line;
    TunnelInput want;
};

class Reader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reader, Reads) {
    auto got = parse_bridge_command(GetParam().line);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, GetParam().want);
}

// Both axes are divided by 1920, so 540 becomes 540 / 1920 = 0.28125. Swipe times are cut to whole
// numbers and held in range: 12.9 gives 12, -5 and NaN give 0, 1e30 gives the largest 64-bit
// value. TEXT drops one separating space and keeps the rest, so two spaces leave " word". Scroll
// amounts are not scaled.
INSTANTIATE_TEST_SUITE_P(
    Lines, Reader,
    ::testing::Values(ReadCase{"TAP 960,540", in::Tap{0.5, 0.28125}},
                      ReadCase{"  TAP   960 , 540", in::Tap{0.5, 0.28125}},
                      ReadCase{"MDOWN 0,1920", in::Touch{TouchPhase::Down, 0, 1}},
                      ReadCase{"M 480,960", in::Touch{TouchPhase::Move, 0.25, 0.5}},
                      ReadCase{"MUP 1920,0", in::Touch{TouchPhase::Up, 1, 0}},
                      ReadCase{"TAP 1.92e3,+960", in::Tap{1, 0.5}},
                      ReadCase{"SWIPE 0,0,1920,1920,300", in::Swipe{0, 0, 1, 1, 300}},
                      ReadCase{"SWIPE 0,0,0,0,-5", in::Swipe{0, 0, 0, 0, 0}},
                      ReadCase{"SWIPE 0,0,0,0,12.9", in::Swipe{0, 0, 0, 0, 12}},
                      ReadCase{"SWIPE 0,0,0,0,1e30", in::Swipe{0, 0, 0, 0, std::numeric_limits<std::uint64_t>::max()}},
                      ReadCase{"SWIPE 0,0,0,0,NaN", in::Swipe{0, 0, 0, 0, 0}},
                      ReadCase{"SCROLL 0,-500", in::Scroll{0, -500}},
                      ReadCase{"K ENTER", in::Key{0x28}}, ReadCase{"K ESC", in::Key{0x29}},
                      ReadCase{"K BKSP", in::Key{0x2A}}, ReadCase{"K TAB", in::Key{0x2B}},
                      ReadCase{"K RIGHT", in::Key{0x4F}}, ReadCase{"K LEFT", in::Key{0x50}},
                      ReadCase{"K DOWN", in::Key{0x51}}, ReadCase{"K UP", in::Key{0x52}},
                      ReadCase{"K DEL", in::Key{0x4C}},
                      ReadCase{"KEY HOME", in::Button{"home"}}, ReadCase{"KEY BACK", in::Button{"back"}},
                      ReadCase{"KEY POWER", in::Button{"power"}}, ReadCase{"KEY APP_SWITCH", in::Button{"recents"}},
                      ReadCase{"KEY VOL+", in::Button{"volume_up"}}, ReadCase{"KEY VOL-", in::Button{"volume_down"}},
                      ReadCase{"TEXT", in::Text{""}}, ReadCase{"TEXT  word", in::Text{" word"}},
                      ReadCase{"TEXT a, b  c", in::Text{"a, b  c"}}));

// A line that must be refused, with the full error text, compared exactly.
struct BadCase {
    const char* line;
    const char* error;
};

class ReaderErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(ReaderErrors, Fails) {
    auto got = parse_bridge_command(GetParam().line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), GetParam().error);
}

// TAP splits at its first comma, so "1,2,3" leaves "2,3" as y, and the message quotes the part
// untrimmed. Unlike TAP, SWIPE accepts no spaces around its numbers. Command, key and button words
// are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReaderErrors,
    ::testing::Values(BadCase{"TAP 960", "expected \"x,y\", got \"960\""}, BadCase{"TAP a,5", "bad x: \"a\""},
                      BadCase{"TAP 1,2,3", "bad y: \"2,3\""}, BadCase{"TAP 1, b ", "bad y: \" b\""},
                      BadCase{"SWIPE 0, 0, 1920, 1920, 300", "bad number"},
                      BadCase{"SWIPE 0,0,1920,1920", "bad SWIPE: \"SWIPE 0,0,1920,1920\""},
                      BadCase{"K enter", "unknown key name: \"enter\""},
                      BadCase{"KEY home", "unknown button: \"home\""},
                      BadCase{"tap 1,1", "unknown bridge command: \"tap\""},
                      BadCase{"AUTH", "unknown bridge command: \"AUTH\""},
                      BadCase{"", "unknown bridge command: \"\""}));

// Positions are limited to 0..1, scaled by 1920 and cut, not rounded: 0.99999 gives 1919.98 and so
// 1919, while 1.0 gives 1920 itself. NaN becomes 0 and infinity becomes 1.
TEST(Writers, Coordinates) {
    EXPECT_EQ(hid::map_tap(0.5, 1.2), "TAP 960,1920");
    EXPECT_EQ(hid::map_tap(0.99999, 0), "TAP 1919,0");
    EXPECT_EQ(hid::map_tap(1.0, 1.0), "TAP 1920,1920");
    EXPECT_EQ(hid::map_tap(-0.5, std::nan("")), "TAP 0,0");
    EXPECT_EQ(hid::map_tap(std::numeric_limits<double>::infinity(), 0.25), "TAP 1920,480");
}

// The three actions become MDOWN, M and MUP. The match is case-sensitive, and an unknown action is
// an error quoting the word as given.
TEST(Writers, Touch) {
    EXPECT_EQ(hid::map_touch("down", 0.5, 0.5).value(), "MDOWN 960,960");
    EXPECT_EQ(hid::map_touch("move", 0.25, 0.75).value(), "M 480,1440");
    EXPECT_EQ(hid::map_touch("up", 0, 1).value(), "MUP 0,1920");
    EXPECT_EQ(hid::map_touch("press", 0, 0).error(), "unknown touch action: press");
    EXPECT_EQ(hid::map_touch("Down", 0, 0).error(), "unknown touch action: Down");
}

// The duration is the first argument but the last field of the line. It is held to 1..10000, so 0
// is sent as 1 and 60000 as 10000.
TEST(Writers, Swipe) {
    EXPECT_EQ(hid::map_swipe(1, 0, 0, 1, 1), "SWIPE 0,0,1920,1920,1");
    EXPECT_EQ(hid::map_swipe(0, 0, 0, 0, 0), "SWIPE 0,0,0,0,1");
    EXPECT_EQ(hid::map_swipe(300, 0.5, 0.9, 0.5, 0.1), "SWIPE 960,1728,960,192,300");
    EXPECT_EQ(hid::map_swipe(60000, 0, 0, 0, 0), "SWIPE 0,0,0,0,10000");
}

TEST(Writers, Scroll) {
    EXPECT_EQ(hid::map_scroll(0.3, -2.0), "SCROLL 150,-500");
    EXPECT_EQ(hid::map_scroll(0, 1.0), "SCROLL 0,500");
    EXPECT_EQ(hid::map_scroll(400, -0.0011), "SCROLL 500,0");
    EXPECT_EQ(hid::map_scroll(std::nan(""), -0.999), "SCROLL 0,-499");
}

// Android key codes go in and the bridge's key words come out; a code with no entry is an error
// that names it.
TEST(Writers, Keys) {
    const std::pair<std::uint32_t, const char*> table[] = {{19, "K UP"},   {20, "K DOWN"}, {21, "K LEFT"},
                                                           {22, "K RIGHT"}, {61, "K TAB"},  {66, "K ENTER"},
                                                           {67, "K BKSP"}, {111, "K ESC"}, {112, "K DEL"}};
    for (auto [code, line] : table) EXPECT_EQ(hid::map_key(code).value(), line) << code;
    EXPECT_EQ(hid::map_key(3).error(), "no HID key mapping for Android keycode 3");
}

// Button names are lower case and matched exactly. Note that "recents" is written as APP_SWITCH;
// the reader maps it back.
TEST(Writers, Buttons) {
    const std::pair<const char*, const char*> table[] = {{"home", "KEY HOME"},       {"back", "KEY BACK"},
                                                         {"power", "KEY POWER"},     {"recents", "KEY APP_SWITCH"},
                                                         {"volume_up", "KEY VOL+"},  {"volume_down", "KEY VOL-"}};
    for (auto [name, line] : table) EXPECT_EQ(hid::map_button(name).value(), line) << name;
    EXPECT_EQ(hid::map_button("Home").error(), "unknown button: Home");
}

// Long text is split into pieces of 58 characters. Here 130 = 58 + 58 + 14, and the five
// characters of "TEXT " bring a full line to 63.
TEST(Writers, Text) {
    std::string long_text;
    for (int i = 0; i < 130; ++i) long_text.push_back(static_cast<char>('a' + i % 26));
    auto lines = hid::map_text(long_text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "TEXT " + long_text.substr(0, 58));
    EXPECT_EQ(lines[1], "TEXT " + long_text.substr(58, 58));
    EXPECT_EQ(lines[2], "TEXT " + long_text.substr(116));
    EXPECT_EQ(lines[2].size(), 5u + 14u);

    // Bytes outside printable ASCII are removed, not replaced: both bytes of the accented letter,
    // the newline and the tab vanish, while spaces stay, even at the ends.
    EXPECT_EQ(hid::map_text("h\xC3\xA9llo\n w\torld ~"), (std::vector<std::string>{"TEXT hllo world ~"}));
    EXPECT_EQ(hid::map_text("  x  "), (std::vector<std::string>{"TEXT   x  "}));
    // When nothing printable is left there are no lines at all, not one empty TEXT line.
    EXPECT_TRUE(hid::map_text("\xE4\xBD\xA0\xE5\xA5\xBD\n").empty());
    EXPECT_TRUE(hid::map_text("").empty());
}

// The fifteen steps are one press, twelve moves, one hold and one release.
TEST(Writers, AppSwitcherGesture) {
    auto steps = hid::app_switcher_gesture();
    ASSERT_EQ(steps.size(), 15u);
    EXPECT_EQ(steps[0], (hid::GestureStep{"MDOWN 960,1915", std::chrono::milliseconds(80)}));
    // The finger climbs 1115 units, from 1915 to 800, in twelve moves: move i lands at 1915 - 1115
    // * i / 12 with the division cut to a whole number. For i = 1 that is 1915 - 92 = 1823, for i
    // = 2 it is 1915 - 185 = 1730.
    const int ys[] = {1823, 1730, 1637, 1544, 1451, 1358, 1265, 1172, 1079, 986, 893, 800};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(steps[1 + i], (hid::GestureStep{"M 960," + std::to_string(ys[i]), std::chrono::milliseconds(70)}));
    // Repeats the last position with a long pause, so the finger rests there before it lifts.
    EXPECT_EQ(steps[13], (hid::GestureStep{"M 960,800", std::chrono::milliseconds(900)}));
    EXPECT_EQ(steps[14], (hid::GestureStep{"MUP 960,800", std::chrono::milliseconds(0)}));
    for (const auto& [line, pause] : steps) EXPECT_TRUE(parse_bridge_command(line)) << line;
}

// Replies are trimmed before they are matched, hence the padded and CR LF forms. An unknown reply
// is passed on trimmed, and an empty one still yields the prefix.
TEST(Writers, HidErrors) {
    EXPECT_EQ(hid::map_hid_error(" BUSY "), "device busy, slow down the input rate");
    EXPECT_EQ(hid::map_hid_error("FULL"), "keyboard buffer full (max 6 keys held)");
    EXPECT_EQ(hid::map_hid_error("AUTH"), "session rejected by device (nonce desync)");
    EXPECT_EQ(hid::map_hid_error("NOTCONN\r\n"),
              "Bluetooth not connected - pair the bridge device in iPhone Settings > Bluetooth");
    EXPECT_EQ(hid::map_hid_error("  E42 "), "device error: E42");
    EXPECT_EQ(hid::map_hid_error(""), "device error: ");
}

// Every line a writer makes is one the tunnel can read back to the same place.
TEST(RoundTrip, WritersThroughTheReader) {
    // The positions are chosen to scale to whole numbers, such as 0.25 * 1920 = 480; others would
    // come back slightly lower because the writer cuts the fraction.
    EXPECT_EQ(parse_bridge_command(hid::map_tap(0.5, 0.25)).value(), TunnelInput(in::Tap{0.5, 0.25}));
    EXPECT_EQ(parse_bridge_command(hid::map_touch("move", 0.75, 1.0).value()).value(),
              TunnelInput(in::Touch{TouchPhase::Move, 0.75, 1.0}));
    EXPECT_EQ(parse_bridge_command(hid::map_swipe(250, 0.5, 0.75, 0.5, 0.25)).value(),
              TunnelInput(in::Swipe{0.5, 0.75, 0.5, 0.25, 250}));
    // Scroll does not return to its starting fraction: the writer multiplies by 500 and the reader
    // keeps that number.
    EXPECT_EQ(parse_bridge_command(hid::map_scroll(-0.5, 1.0)).value(), TunnelInput(in::Scroll{-250, 500}));
    EXPECT_EQ(parse_bridge_command(hid::map_key(66).value()).value(), TunnelInput(in::Key{0x28}));
    for (const char* b : {"home", "back", "power", "recents", "volume_up", "volume_down"})
        EXPECT_EQ(parse_bridge_command(hid::map_button(b).value()).value(), TunnelInput(in::Button{b}));
    // The leading space survives because the reader removes just the one space after TEXT.
    EXPECT_EQ(parse_bridge_command(hid::map_text(" hi there")[0]).value(), TunnelInput(in::Text{" hi there"}));
}

}  // namespace

}  // namespace bridge_language_test
