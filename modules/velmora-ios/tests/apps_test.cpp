// The installed-app list: the kind words, the name and version rules, the order, and
// the two failure texts, against the stand-in's installation proxy.

#include "velmora_ios/apps.hpp"

#include "iphone_fixture.hpp"

#include <gtest/gtest.h>

namespace velmora_ios::apps::apps_test {
namespace {

using iphone_test::StandIn;
using iphone_test::run;

// Points discovery at the socket of this test's own phone, so the system's usbmuxd plays no part.
device::DiscoveryOptions reach(const StandIn& phone) {
    device::DiscoveryOptions o;
    o.address = pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{phone.socket_path()});
    return o;
}

// The words match without regard to case but must match whole: neither spaces nor plurals are
// tolerated, and what is not recognised, the empty word included, becomes "Any" rather than an
// error.
TEST(IosApps, KindWords) {
    struct Case {
        std::string_view kind, type;
    } cases[] = {
        {"3", "User"},       {"user", "User"},     {"USER", "User"},    {"Third-Party", "User"},
        {"sys", "System"},   {"Sys", "System"},    {"System", "System"}, {"", "Any"},
        {"all", "Any"},      {"any", "Any"},       {" user", "Any"},    {"users", "Any"},
        {"SYSTEM ", "Any"},
    };
    for (const auto& c : cases) EXPECT_EQ(kind_arg(c.kind), c.type) << "[" << c.kind << "]";
}

// The entries cover each fallback: an empty display name gives way to CFBundleName, a name or
// version that is not a string becomes empty, and an entry that is no dictionary still appears
// under its bundle id.
TEST(IosApps, NamesVersionsAndOrder) {
    // Kind "all" asks for every type, so entries need no "ApplicationType".
    StandIn phone(R"({"installation_proxy_apps": {
        "com.b.zed": {"CFBundleDisplayName": "", "CFBundleName": "Zed", "CFBundleShortVersionString": "1.0"},
        "com.c.alpha": {"CFBundleDisplayName": "Alpha", "CFBundleShortVersionString": 3},
        "com.a.alpha": {"CFBundleDisplayName": "alpha", "CFBundleName": "ignored"},
        "com.z.nameless": {"CFBundleName": 7},
        "com.y.blank": {"CFBundleName": ""},
        "com.x.list": ["not", "a", "dictionary"],
        "com.d.eclair": {"CFBundleDisplayName": "\u00c9clair"}
    }})");
    ASSERT_TRUE(phone.ok());
    auto apps = run(list_apps(StandIn::kUdid, "all", reach(phone)));
    ASSERT_TRUE(apps) << apps.error();
    // Sorted by name without regard to ASCII case, ties by bundle id. The nameless three come
    // first as x, y, z; "alpha" and "Alpha" tie, so com.a precedes com.c; the accented name
    // follows "Zed" because its first UTF-8 byte, 0xC3, is above any ASCII letter.
    const std::vector<AppInfo> want = {
        {"com.x.list", "", ""},        {"com.y.blank", "", ""},        {"com.z.nameless", "", ""},
        {"com.a.alpha", "alpha", ""},  {"com.c.alpha", "Alpha", ""},   {"com.b.zed", "Zed", "1.0"},
        {"com.d.eclair", "\u00c9clair", ""},
    };
    EXPECT_EQ(*apps, want);
    // Exactly one request may carry the type; a second lookup would raise the count.
    EXPECT_EQ(phone.count("\"ApplicationType\":\"Any\""), 1u);
}

// Uses the phone's built-in app list: one user app and two system apps, so a kind that was ignored
// or sent wrongly would change the sizes.
TEST(IosApps, KindIsSentAsTheDevicesType) {
    StandIn phone;
    auto user = run(list_apps(StandIn::kUdid, "3", reach(phone)));
    ASSERT_TRUE(user) << user.error();
    ASSERT_EQ(user->size(), 1u);
    EXPECT_EQ((*user)[0], (AppInfo{"com.example.notes", "Notes Plus", "2.4.1"}));
    auto system = run(list_apps(StandIn::kUdid, "system", reach(phone)));
    ASSERT_TRUE(system) << system.error();
    ASSERT_EQ(system->size(), 2u);
    EXPECT_EQ((*system)[0].name, "Safari");
    EXPECT_EQ((*system)[1].name, "Settings");
}

TEST(IosApps, FailuresAreWorded) {
    {
        StandIn phone(R"({"installation_proxy_error": "Boom"})");
        auto apps = run(list_apps(StandIn::kUdid, "user", reach(phone)));
        ASSERT_FALSE(apps);
        EXPECT_EQ(apps.error(), "listing apps failed: unknown error `Boom` returned from device");
    }
    {
        // An empty LookupResult is a successful, empty list, not a failure.
        StandIn phone(R"({"installation_proxy_reply": {"LookupResult": {}, "Status": "Complete"}})");
        auto apps = run(list_apps(StandIn::kUdid, "user", reach(phone)));
        ASSERT_TRUE(apps) << apps.error();
        EXPECT_TRUE(apps->empty());
    }
    {
        // Refusing lockdown stops the connection before any app request, which selects the other
        // error text, the one with the unlock and pairing hint.
        StandIn phone("{}", false, {},
                      std::string(R"([{"udid": ")") + StandIn::kUdid + R"(", "device_id": 7, "lockdown": "refuse"}])");
        auto apps = run(list_apps(StandIn::kUdid, "user", reach(phone)));
        ASSERT_FALSE(apps);
        EXPECT_TRUE(apps.error().starts_with("installation proxy failed: ")) << apps.error();
        EXPECT_TRUE(apps.error().ends_with(" (is the device unlocked and paired?)")) << apps.error();
    }
    StandIn phone;
    // The phone is reachable but has no such udid, so the failure comes from finding the device.
    auto nobody = run(list_apps("nobody", "user", reach(phone)));
    ASSERT_FALSE(nobody);
    EXPECT_TRUE(nobody.error().starts_with("device nobody not found: ")) << nobody.error();
}

}  // namespace
}  // namespace velmora_ios::apps::apps_test
