// The page's messages as the link reads them, members of the wrong kind included.
#include "platform/link_message.hpp"

#include <gtest/gtest.h>

namespace link_message_test {

using namespace app_lib::platform;
using Json = nlohmann::ordered_json;

TEST(LinkMessage, ReadsEveryForm) {
    auto invoke = read_link_message(R"({"type":"invoke","id":4,"cmd":"tap","args":{"x":1}})");
    ASSERT_TRUE(invoke);
    EXPECT_EQ(invoke->type, LinkMessage::Type::Invoke);
    EXPECT_EQ(invoke->name, "tap");
    EXPECT_EQ(invoke->id, Json(4));
    EXPECT_EQ(invoke->args, Json({{"x", 1}}));

    auto shell = read_link_message(R"({"type":"shell","id":"a","op":"window_size"})");
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->type, LinkMessage::Type::Shell);
    EXPECT_EQ(shell->name, "window_size");
    EXPECT_EQ(shell->args, Json::object());

    auto listen = read_link_message(R"({"type":"listen","event":"devices"})");
    ASSERT_TRUE(listen);
    EXPECT_EQ(listen->type, LinkMessage::Type::Listen);
    EXPECT_EQ(listen->event, "devices");

    auto emit = read_link_message(R"({"type":"emit","event":"toast"})");
    ASSERT_TRUE(emit);
    EXPECT_EQ(emit->type, LinkMessage::Type::Emit);
    EXPECT_TRUE(emit->payload.is_null());
}

// Members of another kind once threw out of the page's read loop, which then ended
// without closing the page's socket: the page waited for answers for ever.
TEST(LinkMessage, MembersOfTheWrongKindAreIgnoredNotThrown) {
    struct Case {
        const char* text;
        bool read;
    };
    const Case cases[] = {
        {R"({"type":5})", false},
        {R"({"type":null,"cmd":"tap"})", false},
        {R"({"type":"listen","event":3})", false},
        {R"({"type":"emit"})", false},
        {R"([1,2])", false},
        {R"({"type":"invoke",)", false},
        {R"({"type":"invoke","cmd":["tap"]})", true},
        {R"({"type":"shell","op":{}})", true},
    };
    for (const auto& c : cases) {
        std::optional<LinkMessage> m;
        EXPECT_NO_THROW(m = read_link_message(c.text)) << c.text;
        EXPECT_EQ(m.has_value(), c.read) << c.text;
        if (m) {
            EXPECT_EQ(m->name, "") << c.text;
        }
    }
}

TEST(LinkMessage, ChannelArguments) {
    EXPECT_EQ(channel_argument(Json("__CHANNEL__:7")), 7u);
    EXPECT_EQ(channel_argument(Json("__CHANNEL__:999999999")), 999999999u);
    EXPECT_FALSE(channel_argument(Json("__CHANNEL__:1234567890")));
    EXPECT_FALSE(channel_argument(Json("__CHANNEL__:")));
    EXPECT_FALSE(channel_argument(Json("__CHANNEL__:1a")));
    EXPECT_FALSE(channel_argument(Json("__channel__:1")));
    EXPECT_FALSE(channel_argument(Json(7)));
}

}  // namespace link_message_test
