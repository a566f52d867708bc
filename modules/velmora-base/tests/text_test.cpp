/*
 * Checks the text helpers against fixed inputs and exact expected results, mostly as tables with
 * one loop per test. They cover repair of broken UTF-8, trimming and splitting, quoting for
 * display and for JSON, wording of durations and limits, and percent-encoding. Non-ASCII bytes are
 * often written as hex escapes, so that the expected bytes are explicit.
 */
#include "velmora_base/text.hpp"

#include <gtest/gtest.h>

namespace text_test {

using namespace velmora_base;

TEST(LossyUtf8, ReplacesInvalidSequences) {
    // EF BF BD is U+FFFD, the replacement character. E2 82 is the start of a valid sequence and
    // becomes one replacement, while ED A0 80 can start none, so each of its three bytes gets its
    // own. Literals are split before a letter such as b because a hex escape would take it as
    // another digit.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong: two errors
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE2\x82", "\xEF\xBF\xBD"},                            // truncated: one error
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
}

TEST(Text, TrimSplitAndLines) {
    EXPECT_EQ(trim("  \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \n "), "");
    // Only ASCII letters change; the bytes of Ä pass through.
    EXPECT_EQ(ascii_lower("Cannot CONNECT Ä"), "cannot connect Ä");
    auto w = split_whitespace("  one\ttwo   three ");
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[2], "three");
    auto l = lines("a\r\nb\n\nc\n");
    // The empty line in the middle counts, but the final newline does not start a fifth line.
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0], "a");
    EXPECT_EQ(l[2], "");
    EXPECT_EQ(l[3], "c");
    EXPECT_EQ(join({"-s", "X", "shell"}, " "), "-s X shell");
}

TEST(Text, QuotedLiteral) {
    using velmora_base::quoted_literal;
    EXPECT_EQ(quoted_literal(""), "\"\"");
    EXPECT_EQ(quoted_literal("sdcard"), "\"sdcard\"");
    EXPECT_EQ(quoted_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(quoted_literal("\t\n\r"), "\"\\t\\n\\r\"");
    // The length is given because the string starts with a zero byte, which would otherwise end it
    // at once.
    EXPECT_EQ(quoted_literal(std::string("\x00\x1b\x7f", 3)), "\"\\u{0}\\u{1b}\\u{7f}\"");
    // C2 85 encodes the control character U+0085, so the escape shows the code point and not the
    // two bytes.
    EXPECT_EQ(quoted_literal("\xC2\x85x"), "\"\\u{85}x\"");
    EXPECT_EQ(quoted_literal("caf\xC3\xA9 it's"), "\"caf\xC3\xA9 it's\"");
}

TEST(Text, DurationText) {
    using namespace std::chrono;
    struct Case {
        nanoseconds d;
        const char* text;
    };
    // The unit is the largest one that the value reaches: 999'999'999 ns stays in milliseconds
    // without rounding up to 1s. Trailing zeros of the fraction are dropped, and a negative
    // duration reads as 0ns.
    const Case cases[] = {
        {milliseconds(1250), "1.25s"},     {nanoseconds(12'345'678), "12.345678ms"}, {microseconds(850), "850µs"},
        {nanoseconds(42), "42ns"},         {seconds(2), "2s"},                       {seconds(10), "10s"},
        {milliseconds(1500), "1.5s"},      {milliseconds(850), "850ms"},             {nanoseconds(2'803'417), "2.803417ms"},
        {nanoseconds(0), "0ns"},           {nanoseconds(-5), "0ns"},                 {nanoseconds(1'000), "1µs"},
        {nanoseconds(999'999'999), "999.999999ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(velmora_base::duration_text(c.d), c.text) << c.d.count();
}

TEST(Text, LimitText) {
    using namespace std::chrono_literals;
    EXPECT_EQ(velmora_base::limit_text(120s), "120 s");
    EXPECT_EQ(velmora_base::limit_text(5000ms), "5 s");
    EXPECT_EQ(velmora_base::limit_text(300ms), "300 ms");
    // Seconds are used only for a whole number of them, so 1500 ms is not written as 1.5 s.
    EXPECT_EQ(velmora_base::limit_text(1500ms), "1500 ms");
}

TEST(Text, AppendJsonString) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
        {"bad \xFF", "\"bad \xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        // Starting with some text shows that the function appends and does not overwrite.
        std::string out = "x";
        append_json_string(out, c.in);
        EXPECT_EQ(out, "x" + c.out) << c.in;
    }
}

}  // namespace text_test

namespace text_test {

TEST(PercentEncode, KeepsUnreservedAndChosenCharacters) {
    // The keep column lists extra characters to leave alone: with "/" the slashes of a path
    // survive, while the space becomes %20 and a percent sign %25.
    const struct {
        std::string in, keep, out;
    } cases[] = {
        {"", "", ""},
        {"AZaz09-._~", "", "AZaz09-._~"},
        {"a b/c?d", "", "a%20b%2Fc%3Fd"},
        {"/tmp/my dir/%", "/", "/tmp/my%20dir/%25"},
        {"caf\xC3\xA9", "", "caf%C3%A9"},
        {std::string("\0\xFF", 2), "", "%00%FF"},
        {"\xC3\xA9", "\xC3\xA9", "%C3%A9"},  // only ASCII can be kept
    };
    for (const auto& c : cases) EXPECT_EQ(velmora_base::percent_encode(c.in, c.keep), c.out) << c.in;
}

}  // namespace text_test
