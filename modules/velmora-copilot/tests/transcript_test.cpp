// The screen transcript reader on hand-made OCR results.
#include "velmora_copilot/transcript.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora_copilot::transcript::transcript_test {
namespace {
using velmora_ocr::OcrImage;
using velmora_ocr::OcrLine;

OcrLine L(std::string text, float x, float y, float w, float h, float conf = 1.0f) {
    return OcrLine{std::move(text), conf, {x, y, w, h}};
}

Msg me(std::string t) { return {Side::me, std::move(t)}; }
Msg other(std::string t) { return {Side::other, std::move(t)}; }

// A 1000 x 2000 screen; the title band is 90..220, a centred line at y 130 sits in it.
std::optional<std::string> title_of(std::vector<OcrLine> lines) {
    return read_title(OcrImage{1000, 2000, std::move(lines)}, ScreenOptions{});
}

TEST(ReadTitle, TallestQualifyingLineWithMargin) {
    EXPECT_EQ(title_of({L("Family", 400, 130, 200, 40), L("online", 420, 175, 160, 32)}), "Family");
    EXPECT_EQ(title_of({L("Family", 400, 130, 200, 40), L("online", 420, 175, 160, 33)}), std::nullopt);
    EXPECT_EQ(title_of({L("Family", 400, 130, 200, 10)}), "Family");
    EXPECT_EQ(title_of({}), std::nullopt);
    EXPECT_EQ(read_title(OcrImage{0, 2000, {L("Family", 400, 130, 200, 40)}}, ScreenOptions{}), std::nullopt);
    ScreenOptions inverted;
    inverted.title_top = 0.2f;
    inverted.title_bottom = 0.1f;
    EXPECT_EQ(read_title(OcrImage{1000, 2000, {L("Family", 400, 130, 200, 40)}}, inverted), std::nullopt);
    ScreenOptions nan;
    nan.title_top = NAN;
    EXPECT_EQ(read_title(OcrImage{1000, 2000, {L("Family", 400, 130, 200, 40)}}, nan), std::nullopt);
}

TEST(ReadTitle, LinesThatAreNeverTitles) {
    const OcrLine never[] = {
        L("Family", 400, 130, 200, 40, 0.79f),
        L("abcdefghijklmnopqrstuvwxy", 400, 130, 200, 40),  // 25 characters
        L("12345", 400, 130, 200, 40),
        L("你好，朋友", 400, 130, 200, 40),
        L("Re: work", 400, 130, 200, 40),
        L("Family", 560, 130, 200, 40),  // centre 160 from the middle: 0.16 W
        L("Family", 400, 300, 200, 40),  // below the band
    };
    for (const auto& l : never) EXPECT_EQ(title_of({l}), std::nullopt) << l.text;
    EXPECT_EQ(title_of({L("张三", 400, 130, 200, 40)}), "张三");
    EXPECT_EQ(title_of({L("Family", 400, 130, 200, 40), L("x", NAN, 130, 200, 80)}), "Family");
}

TEST(ReadTitle, MemberCountSuffixes) {
    const std::pair<std::string, std::string> cases[] = {
        {"Team (12)", "Team"},     {"Team（3）", "Team"},       {"Team [7]", "Team"},   {"Team [5] (12)", "Team"},
        {"Team (3) [4]", "Team (3)"}, {"Team (a1)", "Team (a1)"}, {"Team ()", "Team ()"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(title_of({L(text, 400, 130, 200, 40)}), want) << text;
}

TEST(IsTimeOnly, Table) {
    for (auto t : {"12:30", "9:05", "12 : 30", "昨天", "昨天 21:15", "星期三 08:00", "上午 9:30", "3月14日",
                   "3月14日 9:30", " 12：30 "})
        EXPECT_TRUE(is_time_only(t)) << t;
    for (auto t : {"12:3", "123:45", "12:30:15", "Meet at 12:30", "2024年3月14日", "", "周一 上午 9:30", "hello"})
        EXPECT_FALSE(is_time_only(t)) << t;
}

TEST(Finish, ReceiptsAndClockTimes) {
    const std::pair<std::string, std::string> cases[] = {
        {"好的 已读", "好的"}, {"好的 10:42 已读", "好的"}, {"好的已读未读", "好的"}, {"Room 1234:56", "Room 1234:56"},
        {"9:41 已读", ""},     {"见 5：07", "见"},           {"ok 10:4", "ok 10:4"},
    };
    for (const auto& [text, want] : cases) {
        OcrLine l = L(text, 0, 0, 10, 10);
        EXPECT_EQ(finish({&l}, true, true, false).text, want) << text;
    }
    OcrLine a = L("  first ", 0, 0, 1, 1), b = L("second", 0, 0, 1, 1);
    EXPECT_EQ(finish({&a, &b}, true, true, false).text, "first second");
    // Sides: left is the other party when the user's bubbles are on the right.
    EXPECT_EQ(finish({&a}, true, true, false).from, Side::other);
    EXPECT_EQ(finish({&a}, false, true, false).from, Side::me);
    EXPECT_EQ(finish({&a}, true, false, false).from, Side::me);
    EXPECT_EQ(finish({&a}, false, false, false).from, Side::other);
    EXPECT_EQ(finish({&a}, false, true, true).from, Side::other);
}

// Message lines on a 1000 x 2000 screen: the chat band is 240..1680 by default.
std::vector<Msg> read(std::vector<OcrLine> lines, ScreenOptions s = {}, std::optional<float> kb = std::nullopt) {
    return read_screen_with_keyboard(OcrImage{1000, 2000, std::move(lines)}, s, kb);
}

TEST(ReadScreen, SidesBubblesAndBand) {
    // Sides at W = 1000: anchored left, anchored right, and centred (equal margins: left).
    EXPECT_EQ(read({L("a", 100, 400, 400, 20)}), (std::vector<Msg>{other("a")}));
    EXPECT_EQ(read({L("b", 300, 400, 650, 20)}), (std::vector<Msg>{me("b")}));
    EXPECT_EQ(read({L("c", 200, 400, 600, 20)}), (std::vector<Msg>{other("c")}));

    // Gap 10 under a 20 px line stays together (10 <= 24); 30 splits.
    EXPECT_EQ(read({L("one", 100, 400, 300, 20), L("two", 100, 430, 300, 20)}), (std::vector<Msg>{other("one two")}));
    EXPECT_EQ(read({L("one", 100, 400, 300, 20), L("two", 100, 450, 300, 20)}),
              (std::vector<Msg>{other("one"), other("two")}));
    // Same side, far-apart left edges, small gap: one bubble. A flipped side that moved: two.
    EXPECT_EQ(read({L("one", 10, 400, 300, 20), L("two", 100, 430, 300, 20)}), (std::vector<Msg>{other("one two")}));
    EXPECT_EQ(read({L("hi", 100, 400, 300, 20), L("yo", 600, 430, 380, 20)}), (std::vector<Msg>{other("hi"), me("yo")}));

    // Sorted by y; time-only, low-confidence, blank and out-of-band lines are left out.
    EXPECT_EQ(read({L("later", 600, 900, 380, 20), L("12:30", 450, 600, 100, 20), L("first", 100, 400, 300, 20),
                    L("faint", 100, 700, 300, 20, 0.4f), L("  ", 100, 750, 300, 20), L("top", 100, 100, 300, 20),
                    L("bottom", 100, 1900, 300, 20)}),
              (std::vector<Msg>{other("first"), me("later")}));

    ScreenOptions mirror;
    mirror.me_on_right = false;
    EXPECT_EQ(read({L("a", 100, 400, 400, 20), L("b", 300, 800, 650, 20)}, mirror), (std::vector<Msg>{me("a"), other("b")}));
    ScreenOptions all;
    all.all_from_other = true;
    EXPECT_EQ(read({L("a", 100, 400, 400, 20), L("b", 300, 800, 650, 20)}, all), (std::vector<Msg>{other("a"), other("b")}));

    // A receipt-only bubble is dropped; a box with NaN is never placed.
    EXPECT_EQ(read({L("9:41 已读", 600, 400, 380, 20), L("x", NAN, 500, 100, 20), L("ok", 100, 600, 300, 20)}),
              (std::vector<Msg>{other("ok")}));
    EXPECT_TRUE(read_screen_with_keyboard(OcrImage{1000, 0, {L("a", 100, 400, 400, 20)}}, {}, std::nullopt).empty());
}

// Three rows of ten one-letter keys on a 1080 x 2400 screen, rows 60 tall, tops 80 apart.
std::vector<OcrLine> keyboard(float last_bottom) {
    std::vector<OcrLine> keys;
    for (int row = 0; row < 3; ++row) {
        float top = last_bottom - 60 - static_cast<float>(2 - row) * 80;
        for (int k = 0; k < 10; ++k) keys.push_back(L(std::string(1, static_cast<char>('a' + k)), 20.0f + 104 * k, top, 40, 60));
    }
    return keys;
}

TEST(KeyboardTop, GridOfKeysRaisesTheBandBottom) {
    ScreenOptions s;
    auto kb = keyboard(2280);
    EXPECT_EQ(kb.front().bbox[1], 2060);
    OcrImage image{1080, 2400, kb};
    ASSERT_EQ(keyboard_top(image, s), 2012.0f);

    // A message line centred at 1990 lies above the default bottom (2016) but below the
    // keyboard's band bottom (1964).
    auto lines = kb;
    lines.push_back(L("hidden", 100, 1980, 300, 20));
    lines.push_back(L("shown", 100, 1900, 300, 20));
    auto msgs = read_screen_with_keyboard(OcrImage{1080, 2400, lines}, s, std::nullopt);
    EXPECT_EQ(msgs, (std::vector<Msg>{other("shown")}));

    // Ending at 0.80 H it is no keyboard, and the band bottom stays at the crop limit.
    auto high = keyboard(1920);
    EXPECT_EQ(keyboard_top(OcrImage{1080, 2400, high}, s), std::nullopt);

    // A supplied top is used as given.
    auto given = read_screen_with_keyboard(OcrImage{1080, 2400, {L("x", 100, 1500, 300, 20), L("y", 100, 1700, 300, 20)}},
                                           s, 1650.0f);
    EXPECT_EQ(given, (std::vector<Msg>{other("x")}));
}

TEST(KeyboardTop, RowsAndMedians) {
    KeyRow r{{30, 10, 20, 40}, 0, 0};
    EXPECT_EQ(r.median_height(), 30);  // upper median
    EXPECT_EQ((KeyRow{{}, 0, 0}).median_height(), 0);
    // Four rows of three keys also make a keyboard; two rows do not.
    std::vector<OcrLine> four;
    for (int row = 0; row < 4; ++row)
        for (int k = 0; k < 3; ++k) four.push_back(L("k", 100.0f + 300 * k, 2000.0f + 90 * row, 60, 70));
    EXPECT_EQ(keyboard_top(OcrImage{1080, 2400, four}, {}), 2000.0f - 48);
    four.resize(6);
    EXPECT_EQ(keyboard_top(OcrImage{1080, 2400, four}, {}), std::nullopt);
}

TEST(Continues, OverlapOrHalfKnown) {
    std::vector<Msg> s = {other("A"), me("B"), other("C")};
    EXPECT_TRUE(continues(s, {me("B"), other("C"), me("D")}));
    EXPECT_TRUE(continues(s, {other("X"), other("A")}));
    EXPECT_FALSE(continues(s, {other("X"), other("Y"), other("A")}));
    EXPECT_FALSE(continues({}, {other("A")}));
    EXPECT_FALSE(continues(s, {}));
    EXPECT_TRUE(continues(s, {other(" C ")}));   // compared trimmed
    EXPECT_FALSE(continues(s, {me("C")}));       // sides must match
}

TEST(Merge, AppendIgnoreReplaceAndCap) {
    std::vector<Msg> s = {other("A"), me("B"), other("C")};
    auto t = s;
    EXPECT_TRUE(merge(t, {me("B"), other("C"), me("D")}));
    EXPECT_EQ(t, (std::vector<Msg>{other("A"), me("B"), other("C"), me("D")}));
    t = s;
    EXPECT_FALSE(merge(t, {me("B"), other("C")}));
    EXPECT_EQ(t, s);
    t = s;
    EXPECT_TRUE(merge(t, {other("X"), other("Y"), other("A")}));
    EXPECT_EQ(t, (std::vector<Msg>{other("X"), other("Y"), other("A")}));
    t = s;
    EXPECT_FALSE(merge(t, {other("A"), other("X")}));
    EXPECT_EQ(t, s);
    EXPECT_FALSE(merge(t, {}));

    std::vector<Msg> fifty;
    for (int i = 0; i < 50; ++i) fifty.push_back(other("m" + std::to_string(i)));
    std::vector<Msg> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(me("n" + std::to_string(i)));
    t = fifty;
    EXPECT_TRUE(merge(t, twenty));
    EXPECT_EQ(t, twenty);
    std::vector<Msg> fifteen = {other("m49")};
    for (int i = 0; i < 14; ++i) fifteen.push_back(me("p" + std::to_string(i)));
    t = fifty;
    EXPECT_TRUE(merge(t, fifteen));
    ASSERT_EQ(t.size(), 60u);
    EXPECT_EQ(t.front().text, "m4");
    EXPECT_EQ(t.back().text, "p13");
}

TEST(Signature, LastSixUntrimmed) {
    EXPECT_EQ(signature({me("hi"), other("yo")}), "me:hi|other:yo");
    EXPECT_EQ(signature({}), "");
    std::vector<Msg> eight;
    for (int i = 0; i < 8; ++i) eight.push_back(other(std::to_string(i)));
    EXPECT_EQ(signature(eight), "other:2|other:3|other:4|other:5|other:6|other:7");
    EXPECT_EQ(signature({me(" a ")}), "me: a ");
}

}  // namespace
}  // namespace velmora_copilot::transcript::transcript_test
