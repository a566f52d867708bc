#include "velmora_base/base64.hpp"

#include <gtest/gtest.h>

namespace vb = velmora_base;

TEST(Base64, EncodesRfc4648Vectors) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto& c : cases) EXPECT_EQ(vb::base64_encode(c.in), c.out) << c.in;
}

TEST(Base64, UsesPlusAndSlashAndAppends) {
    std::string out = "x";
    vb::base64_append(out, std::string_view("\xfb\xff\xbf", 3));
    EXPECT_EQ(out, "x+/+/");
    EXPECT_EQ(vb::base64_size(3), 4u);
    EXPECT_EQ(vb::base64_size(4), 8u);
}

TEST(Base64, DecodesCanonicalText) {
    EXPECT_EQ(vb::base64_decode("Zm9vYmFy").value(), "foobar");
    EXPECT_EQ(vb::base64_decode("Zm9vYg==").value(), "foob");
    EXPECT_EQ(vb::base64_decode("").value(), "");
}

TEST(Base64, RefusesBadText) {
    EXPECT_EQ(vb::base64_decode("Zm9v!mFy").error(), "Invalid symbol 33, offset 4.");
    EXPECT_FALSE(vb::base64_decode("Zm9vYg").has_value());
    EXPECT_FALSE(vb::base64_decode("Zm=v").has_value());
    EXPECT_FALSE(vb::base64_decode("Zh==").has_value());  // unused bits set
}
