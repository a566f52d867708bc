/*
 * Checks base64 encoding and strict decoding against fixed tables, and the exact error text for
 * each kind of bad input. The appending form and the size calculation are checked apart.
 */
#include "velmora_base/base64.hpp"

#include <gtest/gtest.h>

namespace velmora_base::base64_test {
namespace {

// RFC 4648 section 10 test vectors, plus bytes that use the last two symbols.
TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},           {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},   {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\x00\x00", 2), "AAA="},
    };
    // Each pair is run both ways. The pair with NUL bytes is built with an explicit length, since
    // a plain literal would end at the first NUL.
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text);
        auto back = base64_decode(text);
        ASSERT_TRUE(back) << text << ": " << back.error();
        EXPECT_EQ(*back, bytes) << text;
    }
}

TEST(Base64, RefusesWhatIsNotStrictBase64) {
    // Length is reported before characters, as "Zm9v\n" shows. In "Zh==" the 'h' is 33, binary
    // 100001, and its low four bits belong to no byte, so they must be zero.
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9", "invalid length 3 (not a multiple of 4)"},
        {"Zm9v\n", "invalid length 5 (not a multiple of 4)"},
        {"Zm!v", "invalid character '!' at offset 2"},
        {"Zm v", "invalid character byte 0x20 at offset 2"},
        {"Zm9vYmF-", "invalid character '-' at offset 7"},
        {"Zg==Zm8=", "invalid padding at offset 2"},
        {"Z===", "invalid padding at offset 1"},
        {"Zh==", "invalid trailing bits at offset 1"},
        {"Zm9=", "invalid trailing bits at offset 2"},
    };
    for (const auto& [text, error] : cases) {
        auto r = base64_decode(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
}

TEST(Base64, AppendsToWhatIsThere) {
    std::string out = "x";
    const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf, 0x66};
    // Three bytes fill one group and the fourth, 0x66, needs a padded group of its own; the "x"
    // already present must stay.
    base64_append(out, bytes);
    EXPECT_EQ(out, "x+/+/Zg==");
    EXPECT_EQ(base64_size(3), 4u);
    EXPECT_EQ(base64_size(4), 8u);
    EXPECT_EQ(base64_size(0), 0u);
}

}  // namespace
}  // namespace velmora_base::base64_test
