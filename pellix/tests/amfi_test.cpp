// The AMFI developer-mode client against the stand-in iPhone's AMFI service.
#include "iphone_fixture.hpp"

#include "pellix/provider.hpp"
#include "pellix/service.hpp"
#include "pellix/services/amfi.hpp"

namespace amfi_test {

using namespace pellix;
using namespace iphone_test;
using pellix::services::amfi::AmfiClient;

namespace {

// Drives the service connection to its end on the calling thread, so the tests below get a ready
// client and can stay plain synchronous code. A connect error is reported with its debug text.
AmfiClient connect(const StandIn& phone) {
    auto p = provider_for(phone);
    auto c = run(connect_service<AmfiClient>(p));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().debug());
    return std::move(*c);
}

TEST(Amfi, RevealEnableAcceptAndState) {
    StandIn phone;
    ASSERT_TRUE(phone.ok());
    auto client = connect(phone);
    auto before = run(client.get_developer_mode_status());
    ASSERT_TRUE(before.has_value()) << before.error().debug();
    EXPECT_FALSE(*before);
    EXPECT_TRUE(run(client.reveal_developer_mode_option_in_ui()).has_value());
    EXPECT_TRUE(run(client.enable_developer_mode()).has_value());
    EXPECT_TRUE(run(client.accept_developer_mode()).has_value());
    auto after = run(client.get_developer_mode_status());
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(*after);
    // Each request is {"action": n} with an integer.
    for (int action : {0, 1, 2, 3})
        EXPECT_GE(phone.count("\"request\":{\"action\":" + std::to_string(action) + "}"), 1u) << action;
    // Five requests: status, reveal, enable, accept, status. The status request is action 3, so
    // that action is sent twice, which is why the loop above asks for at least one of each.
    EXPECT_EQ(phone.count("\"event\":\"amfi_request\""), 5u);
    EXPECT_EQ(phone.count("\"event\":\"tls_up\""), 2u);
}

TEST(Amfi, ReplyChecks) {
    const auto bad = [](const char* text) { return PellixError::unexpected_response(text); };
    {
        // For actions 0 to 2 the client checks that the success key is present and ignores its
        // value: false and even the string "no" count as success.
        StandIn phone(R"({"amfi_replies": {"0": {"success": false}, "1": {"success": false}, "2": {"success": "no"}}})");
        auto client = connect(phone);
        EXPECT_TRUE(run(client.reveal_developer_mode_option_in_ui()).has_value());
        EXPECT_TRUE(run(client.enable_developer_mode()).has_value());
        EXPECT_TRUE(run(client.accept_developer_mode()).has_value());
    }
    {
        // The key match is case-sensitive, so "Success" is treated like an empty reply.
        StandIn phone(R"({"amfi_replies": {"0": {}, "1": {"Success": true}, "2": {}}})");
        auto client = connect(phone);
        EXPECT_EQ(run(client.reveal_developer_mode_option_in_ui()).error(),
                  bad("missing success key in reveal developer mode response"));
        EXPECT_EQ(run(client.enable_developer_mode()).error(), bad("missing success key in enable developer mode response"));
        EXPECT_EQ(run(client.accept_developer_mode()).error(), bad("missing success key in accept developer mode response"));
    }
    // A row with a state expects that value and leaves text null. A row with nullopt expects the
    // error in text. Unlike the other three actions, status needs success to be boolean true, so
    // the integer 1 is refused both there and in status.
    struct Case {
        const char* reply;
        std::optional<bool> state;
        const char* text;
    } cases[] = {
        {R"({"success": true, "status": false})", false, nullptr},
        {R"({"success": true, "status": true, "extra": 1})", true, nullptr},
        {R"({"success": true, "status": 1})", std::nullopt, "missing status boolean in developer mode status response"},
        {R"({"success": true})", std::nullopt, "missing status boolean in developer mode status response"},
        {R"({"status": true})", std::nullopt, "missing or false success key in developer mode status response"},
        {R"({"success": false, "status": true})", std::nullopt, "missing or false success key in developer mode status response"},
        {R"({"success": 1, "status": true})", std::nullopt, "missing or false success key in developer mode status response"},
    };
    for (const auto& c : cases) {
        StandIn phone(std::string(R"({"amfi_replies": {"3": )") + c.reply + "}}");
        auto client = connect(phone);
        auto r = run(client.get_developer_mode_status());
        if (c.state) {
            ASSERT_TRUE(r.has_value()) << c.reply;
            EXPECT_EQ(*r, *c.state);
        } else {
            ASSERT_FALSE(r.has_value()) << c.reply;
            EXPECT_EQ(r.error(), bad(c.text)) << c.reply;
        }
    }
}

TEST(Amfi, DeviceRefusalIsTheMappedError) {
    StandIn phone(R"({"amfi_error": "DeviceLocked"})");
    auto client = connect(phone);
    auto r = run(client.enable_developer_mode());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PellixError::Kind::DeviceLocked);
    // Sent through the same client, so a refusal must not stop it from sending the next request
    // and reading that answer.
    auto s = run(client.get_developer_mode_status());
    EXPECT_EQ(s.error().kind(), PellixError::Kind::DeviceLocked);
}

// A missing stream must come back as an error value from the request, not as a crash.
TEST(Amfi, NoStream) {
    AmfiClient client(Pellix(nullptr, "velmora"));
    EXPECT_EQ(run(client.get_developer_mode_status()).error().kind(), PellixError::Kind::NoEstablishedConnection);
}

}  // namespace

}  // namespace amfi_test
