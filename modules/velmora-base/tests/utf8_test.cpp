/*
 * Checks the UTF-8 helpers on byte strings written out in hex, both well-formed and broken.
 * Offsets and lengths are in bytes while counts and prefixes are in characters, and the inputs mix
 * sequence widths to keep the two apart. The tests share no state, and the table-driven ones
 * stream the input so that a failure shows its row.
 */
#include "velmora_base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace utf8_test {

using namespace velmora_base;

TEST(Utf8, FindsTheFirstInvalidSequence) {
    const struct {
        std::string in;
        // Byte offset where the first bad sequence starts, nullopt for valid text. The row
        // expecting 27 has 16 letters, the two bytes of U+00E9 and 9 letters before its lone lead
        // byte.
        std::optional<std::size_t> bad;
    } cases[] = {
        {"", std::nullopt},
        {"plain \xC3\xA9 \xF0\x9F\x98\x80", std::nullopt},
        {"ab\xC0\x80", 2},                              // overlong
        {"\xED\xA0\x80", 0},                            // surrogate
        {"x\xF4\x90\x80\x80", 1},                       // past U+10FFFF
        {"xy\xE2\x82", 2},                              // cut short at the end
        {"\x80", 0},                                    // a lone trail byte
        {std::string(13, 'a') + "\xFF", 13},            // after the eight-byte steps
        {std::string(16, 'a') + "\xC3\xA9" + std::string(9, 'b') + "\xC3", 27},
        {std::string("a\0b", 3), std::nullopt},         // NUL is a character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::find_invalid(c.in), c.bad) << c.in;
        EXPECT_EQ(utf8::is_valid(c.in), !c.bad) << c.in;
    }
}

TEST(Utf8, ScalarsCountsAndPrefixes) {
    // Four characters in eight bytes: 'a' at 0, U+00E9 at 1, an invalid byte at 3, U+1F600 at 4.
    // The bad byte counts as one character, decoded as U+FFFD but with its own length of 1.
    const std::string s = "a\xC3\xA9\xFF\xF0\x9F\x98\x80";
    const auto got = utf8::scalars(s);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].c, U'a');
    EXPECT_EQ(got[1].c, U'\u00E9');
    EXPECT_EQ(got[1].at, 1u);
    EXPECT_EQ(got[1].len, 2u);
    EXPECT_EQ(got[2].c, U'\uFFFD');
    EXPECT_EQ(got[2].at, 3u);
    EXPECT_EQ(got[2].len, 1u);
    EXPECT_EQ(got[3].c, U'\U0001F600');
    EXPECT_EQ(got[3].at, 4u);
    EXPECT_EQ(got[3].len, 4u);
    EXPECT_EQ(utf8::char_count(s), 4u);
    EXPECT_EQ(utf8::char_count(""), 0u);
    EXPECT_EQ(utf8::first_chars(s, 0), "");
    EXPECT_EQ(utf8::first_chars(s, 2), "a\xC3\xA9");
    EXPECT_EQ(utf8::first_chars(s, 3), "a\xC3\xA9\xFF");
    EXPECT_EQ(utf8::first_chars(s, 9), s);
}

// White space in every width UTF-8 gives it, around text, and what stops a trim.
TEST(Utf8, TrimsUnicodeWhiteSpace) {
    const struct {
        // `start` and `end` are named after the function called, so `start` is the text with only
        // its front trimmed.
        std::string in, both, start, end;
    } cases[] = {
        {"  \t a b \r\n", "a b", "a b \r\n", "  \t a b"},
        {"\xC2\xA0x\xC2\xA0", "x", "x\xC2\xA0", "\xC2\xA0x"},                          // U+00A0
        {"\xE2\x80\x83x y\xE2\x80\x83", "x y", "x y\xE2\x80\x83", "\xE2\x80\x83x y"},  // U+2003
        {"\xE3\x80\x80\xE3\x80\x80x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xE3\x80\x80\xE3\x80\x80x"},  // U+3000
        {"\xC2\x85x\xE2\x80\xA8", "x", "x\xE2\x80\xA8", "\xC2\x85x"},                 // U+0085, U+2028
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // U+200B is no space
        {" \xFF \xC2\xA0", "\xFF", "\xFF \xC2\xA0", " \xFF"},                          // invalid stops it
        {" \xC2", "\xC2", "\xC2", " \xC2"},                                             // cut short at the end
        {"\xC2\xA0 \xE3\x80\x80", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::trim(c.in), c.both) << c.in;
        EXPECT_EQ(utf8::trim_start(c.in), c.start) << c.in;
        EXPECT_EQ(utf8::trim_end(c.in), c.end) << c.in;
    }
    EXPECT_TRUE(utf8::is_white_space(U'\u3000'));
    EXPECT_FALSE(utf8::is_white_space(U'\uFEFF'));
}

TEST(Utf8, LossyKeepsValidTextAndReplacesEachBadPart) {
    EXPECT_EQ(utf8::lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    // E2 82 is one cut-short sequence and gives one U+FFFD; C0 AF gives one per byte. The literals
    // are split before "b" because a hex escape would take that letter as another digit.
    EXPECT_EQ(utf8::lossy("a\xE2\x82" "b\xC0\xAF"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace utf8_test
