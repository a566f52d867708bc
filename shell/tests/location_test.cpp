// The simulated-position commands through the router against the stand-in phone's
// test provider (testing/android), the position check and the map links.
#include "app_lib/location.hpp"
#include "app_lib/router.hpp"
#include "app_lib/session_commands.hpp"

#include "fake_app.hpp"
#include "fake_phone.hpp"
#include "velmora_base/process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <future>
#include <limits>

namespace location_test {

using namespace app_lib;
using namespace app_lib::testing;
namespace location = app_lib::location;
namespace vb = velmora_base;

namespace {

constexpr const char* SERIAL = "R58M123";
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

Json phone(Json sdk = "34") {
    return Json{{"serial", SERIAL}, {"state", "device"}, {"getprop", {{"ro.build.version.sdk", sdk}}}};
}

// Each test gets its own app and router. There is no session until android_live() is called, which
// is what the tests for "No device connected" rely on.
class Location : public ::testing::Test {
protected:
    void SetUp() override {
        FakePhone::instance().reset(Json::array({phone()}));
        register_commands(router);
    }

    // Puts a session straight into the app's state instead of connecting. Only the serial and the
    // stop signal are filled in.
    void android_live() { app->st->scrcpy_session->value = ScrcpySession{.serial = SERIAL, .stop = make_stop_signal()}; }
    // Starts the phone afresh with another API level or with steps that fail. The app's session is
    // left alone, so one test can run many phones under the same live session. A provider added
    // earlier is gone afterwards.
    void scenario(Json sdk, Json sc) { FakePhone::instance().reset(Json::array({phone(std::move(sdk))}), std::move(sc)); }

    // Turns the router's callback into a blocking call: the callback fulfils the promise and get()
    // waits for it, without a time limit.
    CommandResult call(std::string_view name, Json args = Json::object()) {
        std::promise<CommandResult> answered;
        // The future has to be taken before the promise is moved into the shared pointer; a
        // moved-from promise has no state left and get_future() would throw.
        auto future = answered.get_future();
        auto shared = std::make_shared<std::promise<CommandResult>>(std::move(answered));
        router.invoke(name, std::move(args), CommandEnv{app, "settings", {}},
                      [shared](CommandResult r) { shared->set_value(std::move(r)); });
        return future.get();
    }

    // The shell commands the phone was asked to run, oldest first.
    std::vector<std::string> shell_lines() {
        std::vector<std::string> out;
        // Calls of another shape are left out. The size test has to come first, since it makes
        // argv[2] and argv[3] valid; the whole shell command is one argument.
        for (auto& argv : FakePhone::instance().argv_log())
            if (argv.size() > 3 && argv[2] == "shell") out.push_back(argv[3]);
        return out;
    }

    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    Router router;
};

TEST(Position, TheCheckNamesTheNumbersInTheirShortestForm) {
    struct Case {
        double lat, lon;
        const char* error;  // null: accepted
    };
    // The limits themselves are accepted, so 90 passes and 90.5 does not. Numbers are written
    // without an exponent however small or large they are: 1e-7 becomes 0.0000001. NaN needs its
    // own case because every ordering comparison with it is false, so a plain "below or above the
    // limit" test would let it through.
    const Case cases[] = {
        {90, -180, nullptr},
        {-90, 180, nullptr},
        {39.90733, 116.39117, nullptr},
        {90.5, 0, "90.5, 0 is not a position"},
        {91, 1e-7, "91, 0.0000001 is not a position"},
        {12.5, -200, "12.5, -200 is not a position"},
        {NaN, 0, "NaN, 0 is not a position"},
        {0, INF, "0, inf is not a position"},
        {-INF, 1e22, "-inf, 10000000000000000000000 is not a position"},
    };
    for (const auto& c : cases) {
        auto e = location::position_error(c.lat, c.lon);
        if (!c.error) {
            // The message is only evaluated when the expectation fails, that is when there is an
            // error to dereference.
            EXPECT_FALSE(e) << *e;
        } else {
            // A position accepted by mistake shows up as the word "accepted" in the failed
            // comparison instead of dereferencing an empty optional.
            EXPECT_EQ(e.value_or("accepted"), c.error);
        }
    }
}

// Rounding looks at the binary value and not at the decimal digits in the source, so numbers that
// look like halves go either way: 0.0000015 goes up to 0.000002, while 0.5000005 goes down to
// 0.500000.
TEST(Position, SixDecimalsRoundTheExactValueTiesToEven) {
    EXPECT_EQ(location::six_decimals(39.90733), "39.907330");
    // The minus sign stays, both for negative zero and for a small negative number that rounds to
    // zero.
    EXPECT_EQ(location::six_decimals(-0.0), "-0.000000");
    EXPECT_EQ(location::six_decimals(-1e-9), "-0.000000");
    EXPECT_EQ(location::six_decimals(0.0000005), "0.000000");      // just below the half in binary
    EXPECT_EQ(location::six_decimals(0.0000015), "0.000002");      // just above
    EXPECT_EQ(location::six_decimals(0.5000005), "0.500000");      // 0.50000049999... in binary
    EXPECT_EQ(location::six_decimals(0.0000025), "0.000003");      // just above
    // In fixed notation 1e300 has 301 digits before the point, so the text is over 300 characters
    // long and a short fixed buffer could not hold it.
    EXPECT_EQ(location::six_decimals(1e300).find('e'), std::string::npos);
}

// The first two calls fix the order of the checks in location_set: a bad position is reported even
// when no device is there. Status and clear succeed without a device, status giving the reason as
// data and clear answering null.
TEST_F(Location, WithoutADeviceOnlyThePositionCheckAndStatusAnswer) {
    auto r = call("location_set", Json{{"lat", 90.5}, {"lon", 0}});
    EXPECT_EQ(r.error(), "90.5, 0 is not a position");
    r = call("location_set", Json{{"lat", 1}, {"lon", 2}});
    EXPECT_EQ(r.error(), "No device connected");
    r = call("location_status");
    ASSERT_TRUE(r) << r.error();
    // Comparing the dumped text also fixes the order of the fields.
    EXPECT_EQ(r->dump(), R"({"platform":"none","supported":false,"active":false,"reason":"No device connected"})");
    r = call("location_clear");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
    // None of the four calls may have run a command on the phone.
    EXPECT_TRUE(FakePhone::instance().argv_log().empty());
}

TEST_F(Location, SetShowsUpInStatusAndClearRemovesIt) {
    android_live();
    auto r = call("location_set", Json{{"lat", 39.90733}, {"lon", 116.39117}});
    ASSERT_TRUE(r) << r.error();
    // The order matters: the API level decides whether to go on at all, the permission comes
    // before the provider, and the provider has to exist before it can be enabled and given a
    // position. Coordinates are sent with six decimals, so 39.90733 becomes 39.907330.
    EXPECT_EQ(shell_lines(), (std::vector<std::string>{
                                 "getprop ro.build.version.sdk",
                                 "appops set --uid 2000 android:mock_location allow",
                                 "cmd location providers add-test-provider gps",
                                 "cmd location providers set-test-provider-enabled gps true",
                                 "cmd location providers set-test-provider-location gps --location 39.907330,116.391170",
                             }));
    r = call("location_status");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"platform":"android","supported":true,"active":true,"reason":null})");

    // A second set finds the provider there: its failing add does not stop it.
    r = call("location_set", Json{{"lat", -0.0}, {"lon", -12.5}});
    ASSERT_TRUE(r) << r.error();
    // Only the last command is compared, since positioning is the final step of a set. Negative
    // zero reaches the phone with its sign.
    EXPECT_EQ(shell_lines().back(), "cmd location providers set-test-provider-location gps --location -0.000000,-12.500000");

    r = call("location_clear");
    ASSERT_TRUE(r) << r.error();
    r = call("location_status");
    EXPECT_EQ((*r)["active"], false);
}

// Each case starts a new phone, runs one location_set and, where a reason is given, one
// location_status. A failing step is described by its exit code and error output, and both must
// come back in the answer.
TEST_F(Location, ApiLevelsAndFailingStepsGiveTheirTexts) {
    android_live();
    struct Case {
        const char* what;
        Json sdk;
        Json scenario;
        std::string set_error;     // empty: the set works
        std::string status_reason;  // for a status answer; empty: no status check
    };
    // "31\r\n" shows that the line end is trimmed and that 31 itself is enough, while 30 is
    // refused, with slightly different words from set and from status. When adding fails, the
    // error reported is that of the enabling step after it, not the "nope" of the add.
    const Case cases[] = {
        {"API 31 with a line end", "31\r\n", Json::object(), "", ""},
        {"no API level", "", Json::object(), "the device did not report its API level (\"\")", ""},
        {"not a number", "abc", Json::object(), "the device did not report its API level (\"abc\")", ""},
        {"API 30", "30", Json::object(),
         "Android 12 (API 31) or newer is needed to set a position over adb; this device reports API 30",
         "Android 12 (API 31) or newer is needed; this device reports API 30"},
        {"appops refused", "34", Json{{"location", {{"fail", {{"appops", {{"exit", 1}, {"stderr", "no permission"}}}}}}}},
         "could not grant the mock-location permission: adb shell appops set --uid 2000 android:mock_location allow "
         "exited with exit status: 1: no permission",
         ""},
        // Without a provider the failing add is passed over and enabling then fails.
        {"add fails, the rest goes on", "34", Json{{"location", {{"fail", {{"add", {{"exit", 255}, {"stderr", "nope"}}}}}}}},
         "could not enable the test provider: adb shell cmd location providers set-test-provider-enabled gps true "
         "exited with exit status: 255: Exception occurred",
         ""},
        {"enabling fails", "34", Json{{"location", {{"fail", {{"enable", {{"exit", 255}, {"stderr", "nope"}}}}}}}},
         "could not enable the test provider: adb shell cmd location providers set-test-provider-enabled gps true "
         "exited with exit status: 255: nope",
         ""},
        {"positioning fails", "34", Json{{"location", {{"fail", {{"location", {{"exit", 255}, {"stderr", "nope"}}}}}}}},
         "could not set the position: adb shell cmd location providers set-test-provider-location gps --location "
         "1.000000,2.000000 exited with exit status: 255: nope",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scenario(c.sdk, c.scenario);
        auto r = call("location_set", Json{{"lat", 1}, {"lon", 2}});
        if (c.set_error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            // A result that holds a value has no error to read, so an unexpected success is
            // compared as the word "success".
            const std::string got = r ? std::string("success") : r.error();
            // Only the beginning is compared, so the phone's own output may go on after the
            // expected text.
            EXPECT_TRUE(got.starts_with(c.set_error)) << got;
        }
        if (!c.status_reason.empty()) {
            auto s = call("location_status");
            // A phone that is too old is still a successful answer, with supported false and the
            // reason beside it.
            ASSERT_TRUE(s) << s.error();
            EXPECT_EQ((*s)["supported"], false);
            EXPECT_EQ((*s)["reason"], c.status_reason);
        }
    }
    scenario("abc", Json::object());
    // An API level that cannot be read is different from one that is too low: here the status
    // command itself fails.
    EXPECT_EQ(call("location_status").error(), "the device did not report its API level (\"abc\")");
}

TEST_F(Location, ClearChecksThePhonesOwnList) {
    android_live();
    ASSERT_TRUE(call("location_set", Json{{"lat", 1}, {"lon", 2}}));
    // The phone keeps the provider: say how to remove it by hand.
    scenario("34", Json{{"location", {{"sticky_provider", true}}}});
    // The new phone has no provider, so the position is set again to give the clear something to
    // remove.
    ASSERT_TRUE(call("location_set", Json{{"lat", 1}, {"lon", 2}}));
    // The clear is judged by the provider list read afterwards, not by the exit codes of its
    // steps.
    EXPECT_EQ(call("location_clear").error(),
              "the phone still reports a simulated position - remove the test provider by hand (adb shell cmd location "
              "providers remove-test-provider gps)");
    // Every step failing, but the list no longer shows the provider: cleared.
    const Json all_fail = {{"exit", 1}, {"stderr", "broken"}};
    scenario("34", Json{{"location", {{"fail", {{"appops", all_fail}, {"disable", all_fail}, {"remove", all_fail}}}}}});
    EXPECT_TRUE(call("location_clear"));
    // The list itself cannot be read: no success is claimed.
    scenario("34", Json{{"location", {{"fail", {{"dumpsys", all_fail}}}}}});
    auto r = call("location_clear");
    // Without the list nobody can tell whether the provider is gone, so the clear reports an error
    // that names the command it could not read.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("dumpsys location"), std::string::npos) << r.error();
    // The status reads an unreadable list as inactive.
    r = call("location_status");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["active"], false);
}

// The indentation, the closing colon and the kind of line end may vary, but after leading spaces
// the line has to begin with lowercase "gps provider" and carry the [mock] mark. "fused gps
// provider" therefore does not count.
TEST(MockProvider, OnlyAnIndentedLowercaseLineCounts) {
    EXPECT_TRUE(location::lists_mock_provider("Location Providers:\r\n    gps provider [mock]:\r\n"));
    EXPECT_TRUE(location::lists_mock_provider("gps provider [mock]"));
    EXPECT_FALSE(location::lists_mock_provider("  GPS provider [mock]:\n"));
    EXPECT_FALSE(location::lists_mock_provider("  fused gps provider [mock]:\n"));
    EXPECT_FALSE(location::lists_mock_provider("  gps provider:\n"));
    EXPECT_FALSE(location::lists_mock_provider(""));
}

TEST_F(Location, MapLinksOpenTheServicesPages) {
    auto r = call("open_map_link", Json{{"lat", 39.90733}, {"lon", 116.39117}, {"provider", "google"}});
    ASSERT_TRUE(r) << r.error();
    r = call("open_map_link", Json{{"lat", 48.8566}, {"lon", 2.3522}, {"provider", "tencent"}});
    ASSERT_TRUE(r) << r.error();
    // The Google link carries the position as given, although the same position is converted for
    // Tencent further down. The second position lies outside the China box, so its Tencent marker
    // is unchanged too.
    EXPECT_EQ(app->urls, (std::vector<std::string>{
                             "https://www.google.com/maps/search/?api=1&query=39.907330,116.391170",
                             "https://apis.map.qq.com/uri/v1/marker?marker=coord:48.856600,2.352200;title:here",
                         }));
    // Inside the China box the marker carries the converted numbers, as an
    // independent implementation computes them.
    vb::Command oracle{.program = "/usr/bin/python3",
                       .args = {std::string(VELMORA_TESTING_DIR) + "/../modules/velmora-core/tests/gcj02_reference.py",
                                "39.90733", "116.39117"},
                       .in = vb::Stdio::null};
    auto out = vb::block_on(vb::run_output(oracle));
    ASSERT_TRUE(out && out->status.success());
    double glat = 0, glon = 0;
    // Both numbers must have been read; with fewer, glat or glon would still be 0 and the
    // comparison would mean nothing.
    ASSERT_EQ(std::sscanf(out->out.c_str(), "%lf %lf", &glat, &glon), 2);
    // Guards the test itself: if the reference gave its input back, the comparison below would
    // pass without any conversion taking place.
    ASSERT_NE(location::six_decimals(glat), "39.907330");
    r = call("open_map_link", Json{{"lat", 39.90733}, {"lon", 116.39117}, {"provider", "tencent"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(app->urls.back(), "https://apis.map.qq.com/uri/v1/marker?marker=coord:" + location::six_decimals(glat) + "," +
                                    location::six_decimals(glon) + ";title:here");

    // Provider names are matched with their case, and the refused name is quoted as it was given,
    // even when it is empty.
    EXPECT_EQ(call("open_map_link", Json{{"lat", 1}, {"lon", 2}, {"provider", "Google"}}).error(),
              "unknown map provider \"Google\"");
    EXPECT_EQ(call("open_map_link", Json{{"lat", 1}, {"lon", 2}, {"provider", ""}}).error(), "unknown map provider \"\"");
    // Links go through a position check with the same text as location_set.
    EXPECT_EQ(call("open_map_link", Json{{"lat", 91}, {"lon", 2}, {"provider", "bing"}}).error(), "91, 2 is not a position");
}

TEST_F(Location, BadArgumentsAreRefusedByTheirDecoding) {
    // With a live session the empty command log at the end is due to the arguments alone and not
    // to a missing device.
    android_live();
    // A number given as text is not converted, a missing field is not filled in, and a provider
    // has to be text.
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"location_set", Json{{"lat", "1"}, {"lon", 2}}},
             {"location_set", Json{{"lon", 2}}},
             {"open_map_link", Json{{"lat", 1}, {"lon", 2}, {"provider", 3}}},
         }) {
        auto r = call(name, args);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("invalid args `")) << r.error();
    }
    EXPECT_TRUE(FakePhone::instance().argv_log().empty());
}

}  // namespace

}  // namespace location_test
