// The page's messages as the link reads them, members of the wrong kind included.
#include "platform/link_message.hpp"

#include <gtest/gtest.h>

namespace link_message_test {

using namespace app_lib::platform;
using Json = nlohmann::ordered_json;

// Each form fills its own members: an invoke's "cmd" and a shell call's "op" both end up in
// `name`, while listen and emit put theirs in `event`.
TEST(LinkMessage, ReadsEveryForm) {
    auto invoke = read_link_message(R"({"type":"invoke","id":4,"cmd":"tap","args":{"x":1}})");
    ASSERT_TRUE(invoke);
    EXPECT_EQ(invoke->type, LinkMessage::Type::Invoke);
    EXPECT_EQ(invoke->name, "tap");
    // The id is compared as a JSON value, not as a number, because a page may send either kind: 4
    // here, "a" in the shell message below.
    EXPECT_EQ(invoke->id, Json(4));
    EXPECT_EQ(invoke->args, Json({{"x", 1}}));

    auto shell = read_link_message(R"({"type":"shell","id":"a","op":"window_size"})");
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->type, LinkMessage::Type::Shell);
    EXPECT_EQ(shell->name, "window_size");
    // A call sent without "args" reads as an empty object, not as null, so code that looks members
    // up in it needs no case of its own for a missing member.
    EXPECT_EQ(shell->args, Json::object());

    auto listen = read_link_message(R"({"type":"listen","event":"devices"})");
    ASSERT_TRUE(listen);
    EXPECT_EQ(listen->type, LinkMessage::Type::Listen);
    EXPECT_EQ(listen->event, "devices");

    auto emit = read_link_message(R"({"type":"emit","event":"toast"})");
    ASSERT_TRUE(emit);
    EXPECT_EQ(emit->type, LinkMessage::Type::Emit);
    // Unlike missing args, a missing payload stays null, and the emit is still a readable message.
    EXPECT_TRUE(emit->payload.is_null());
}

// Members of another kind once threw out of the page's read loop, which then ended
// without closing the page's socket: the page waited for answers for ever.
TEST(LinkMessage, MembersOfTheWrongKindAreIgnoredNotThrown) {
    struct Case {
        const char* text;
        bool read;
    };
    // A missing or non-text "type" or "event" makes the message unreadable. A wrong "cmd" or "op"
    // does not: the call is read with an empty name, so it can still be answered as a call.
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
        // Declared outside the macro so that the result outlives the checked statement. It starts
        // as an error, so a throw leaves no value behind from which the checks below could take a
        // success.
        std::expected<LinkMessage, UnreadableMessage> m = std::unexpected(UnreadableMessage{});
        EXPECT_NO_THROW(m = read_link_message(c.text)) << c.text;
        EXPECT_EQ(m.has_value(), c.read) << c.text;
        if (m) {
            EXPECT_EQ(m->name, "") << c.text;
        }
    }
}

// What the page is told about a message the link cannot read, with the message's id
// when it had one, so a call made that way fails instead of waiting for ever.
TEST(LinkMessage, UnreadableMessagesSayWhatWasWrong) {
    using Kind = UnreadableMessage::Kind;
    // `said` is the text expected for the page. `id` is null both when the message had none and
    // when it was no object to take one from, as with the array whose inner object has id 1.
    struct Case {
        std::string text;
        Kind kind;
        std::string said;
        Json id;
    };
    // The third text is balanced, 301 brackets opened and 301 closed, so its nesting depth is what
    // gets it refused, and it counts as not JSON. An unknown type is quoted back with control
    // characters escaped, so the text stays on one line, and cut to 64 characters: of the 100 z's,
    // 64 come back.
    const Case cases[] = {
        {"{\"type\":\"invoke\",", Kind::NotJson, "not JSON: ", nullptr},
        {"", Kind::NotJson, "not JSON: ", nullptr},
        {"[" + std::string(300, '[') + std::string(301, ']'), Kind::NotJson, "not JSON: ", nullptr},
        {R"([{"type":"invoke","id":1}])", Kind::NotObject, "not a JSON object", nullptr},
        {R"("invoke")", Kind::NotObject, "not a JSON object", nullptr},
        {R"({"id":3,"cmd":"tap"})", Kind::UnknownType, R"(no "type")", 3},
        {R"({"type":["invoke"],"id":"a"})", Kind::UnknownType, R"("type" is not a text)", "a"},
        {R"({"type":"invok","id":4})", Kind::UnknownType, R"(unknown type "invok")", 4},
        {R"({"type":"x\ny"})", Kind::UnknownType, R"(unknown type "x\ny")", nullptr},
        {R"({"type":")" + std::string(100, 'z') + R"("})", Kind::UnknownType,
         "unknown type \"" + std::string(64, 'z') + "\"", nullptr},
        {R"({"type":"listen","id":5})", Kind::NoEvent, R"("listen" needs an "event" name)", 5},
        {R"({"type":"emit","event":{}})", Kind::NoEvent, R"("emit" needs an "event" name)", nullptr},
    };
    for (const auto& c : cases) {
        auto m = read_link_message(c.text);
        // Fatal, because the checks after it read the error, which a message that was read does
        // not have.
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().kind, c.kind) << c.text;
        // A text ending in ": " is only the start of what is said: the details after it vary with
        // the input. The others have to match whole.
        if (c.said.ends_with(": "))
            EXPECT_TRUE(m.error().text.starts_with(c.said)) << c.text << " -> " << m.error().text;
        else
            EXPECT_EQ(m.error().text, c.said) << c.text;
        EXPECT_EQ(m.error().id, c.id) << c.text;
        EXPECT_FALSE(kind_words(c.kind).empty());
    }
}

// The number after the prefix is one to nine digits and nothing else. 1234567890 is refused for
// its tenth digit although it would fit in 32 bits, the prefix is matched by case, and a plain
// number is no channel.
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
