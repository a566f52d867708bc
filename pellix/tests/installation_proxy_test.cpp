// The installation proxy client: the Lookup request's exact shape, and lookups
// against the stand-in iPhone's installation proxy.
#include "iphone_fixture.hpp"

#include "pellix/provider.hpp"
#include "pellix/service.hpp"
#include "pellix/services/installation_proxy.hpp"

namespace installation_proxy_test {

using namespace pellix;
using namespace iphone_test;
using namespace pellix::services::installation_proxy;

namespace {

// Connects through a usbmuxd provider and moves the client out of the result. It uses EXPECT_TRUE
// because gtest's fatal ASSERT macros cannot be used in a function that returns a value.
InstallationProxyClient connect(const StandIn& phone) {
    auto p = provider_for(phone);
    auto c = run(connect_service<InstallationProxyClient>(p));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().debug());
    return std::move(*c);
}

TEST(InstallationProxy, RequestShape) {
    auto plain = plist::to_xml(plist::Value(lookup_request(std::nullopt, std::nullopt)));
    ASSERT_TRUE(plain.has_value());
    // With both arguments empty, ApplicationType falls back to "Any". The inner dict closes right
    // after it, so a stray BundleIDs key would break the match, as would a change in key order.
    EXPECT_NE(plain->find("<dict>\n\t<key>Command</key>\n\t<string>Lookup</string>\n\t<key>ClientOptions</key>\n\t<dict>\n"
                          "\t\t<key>ApplicationType</key>\n\t\t<string>Any</string>\n\t</dict>\n</dict>"),
              std::string::npos)
        << *plain;
    auto req = lookup_request(std::string("User"), std::vector<std::string>{"b1", "b2"});
    const auto& options = *req.get("ClientOptions")->as_dictionary();
    ASSERT_EQ(options.size(), 2u);
    // Access by index pins the order of the keys as well as their values.
    EXPECT_EQ(options.at_index(0).first, "ApplicationType");
    EXPECT_EQ(*options.at_index(0).second.as_string(), "User");
    EXPECT_EQ(options.at_index(1).first, "BundleIDs");
    EXPECT_EQ(options.at_index(1).second, plist::Value(plist::Array{plist::Value("b1"), plist::Value("b2")}));
    EXPECT_FALSE(req.contains("Label"));
}

TEST(InstallationProxy, LookupsByType) {
    StandIn phone;
    ASSERT_TRUE(phone.ok());
    auto client = connect(phone);
    auto all = run(client.get_apps(std::nullopt, std::nullopt));
    ASSERT_TRUE(all.has_value()) << all.error().debug();
    EXPECT_EQ(all->size(), 3u);
    auto user = run(client.get_apps(std::string("User"), std::nullopt));
    ASSERT_TRUE(user.has_value());
    ASSERT_EQ(user->size(), 1u);
    const auto& info = *user->at("com.example.notes").as_dictionary();
    EXPECT_EQ(*info.get("CFBundleDisplayName")->as_string(), "Notes Plus");
    // The id "x" matches no app. It is left out of the result and does not fail the lookup, so one
    // entry comes back for two ids.
    auto picked = run(client.get_apps(std::string("System"), std::vector<std::string>{"com.apple.Preferences", "x"}));
    ASSERT_TRUE(picked.has_value());
    ASSERT_EQ(picked->size(), 1u);
    EXPECT_TRUE(picked->contains("com.apple.Preferences"));
    // The braces closing right after "Any" prove that no BundleIDs key was sent. The count covers
    // log lines, and the User and System lookups do not match this text.
    EXPECT_EQ(phone.count(R"("request":{"Command":"Lookup","ClientOptions":{"ApplicationType":"Any"}})"), 1u);
    EXPECT_EQ(phone.count(R"("ClientOptions":{"ApplicationType":"System","BundleIDs":["com.apple.Preferences","x"]})"), 1u);
}

TEST(InstallationProxy, ReplyChecks) {
    {
        // An empty LookupResult is a valid answer with no apps, and the unknown key "Other" is
        // ignored.
        StandIn phone(R"({"installation_proxy_reply": {"LookupResult": {}, "Status": "Complete", "Other": 1}})");
        auto client = connect(phone);
        auto r = run(client.get_apps(std::nullopt, std::nullopt));
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->empty());
    }
    // A LookupResult of the wrong type (an array) and an absent one must give the same error.
    for (const char* reply : {R"({"LookupResult": ["a"]})", R"({"Status": "Complete"})"}) {
        StandIn phone(std::string(R"({"installation_proxy_reply": )") + reply + "}");
        auto client = connect(phone);
        auto r = run(client.get_apps(std::nullopt, std::nullopt));
        ASSERT_FALSE(r.has_value()) << reply;
        EXPECT_EQ(r.error(), PellixError::unexpected_response("missing LookupResult dictionary in response"));
    }
    {
        // The error name sent by the service becomes its own error kind, not a generic unexpected
        // response.
        StandIn phone(R"({"installation_proxy_error": "DeviceLocked"})");
        auto client = connect(phone);
        auto r = run(client.get_apps(std::nullopt, std::nullopt));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), PellixError::Kind::DeviceLocked);
    }
}

}  // namespace

}  // namespace installation_proxy_test
