// The console's take_screenshot on an iPhone through the router: the device-backed
// iPhone services against the stand-in iPhone (testing/iphone), an iOS 16 phone whose
// screenshot service hands out a PNG.
#include "app_lib/router.hpp"
#include "app_lib/session_commands.hpp"

#include "fake_app.hpp"
#include "iphone_fixture.hpp"

#include "velmora_base/base64.hpp"

#include <gtest/gtest.h>

#include <future>

namespace screenshot_iphone_test {

using namespace app_lib;
using iphone_test::StandIn;

namespace {

TEST(IphoneScreenshot, IsThePhonesPngInBase64) {
    StandIn phone(R"({"values": {"ProductVersion": "16.7.2"}})");
    ASSERT_TRUE(phone.ok());
    velmora_ios::device::DiscoveryOptions discovery;
    discovery.address = pellix::usbmuxd::UsbmuxdAddr(pellix::usbmuxd::UnixSocket{phone.socket_path()});
    // The session options are shared by the whole process, so the services are swapped for this
    // one call and put back right after the answer, before an assertion can leave the test early.
    auto kept = session_options().ios;
    session_options().ios = velmora_mcp::device_ios_services(discovery);

    Router router;
    register_commands(router);
    auto app = std::make_shared<fakes::FakeApp>();
    // The session is placed in its slot directly, before any command runs, so the test needs no
    // iPhone connect.
    app->st->ios_session->value = IosSession{.udid = StandIn::kUdid, .stop = make_stop_signal()};
    auto answered = std::make_shared<std::promise<CommandResult>>();
    auto future = answered->get_future();
    router.invoke("take_screenshot", Json::object(), CommandEnv{app, "main", {}},
                  [answered](CommandResult r) { answered->set_value(std::move(r)); });
    auto r = future.get();
    session_options().ios = kept;

    ASSERT_TRUE(r) << r.error();
    auto png = velmora_base::base64_decode(r->get<std::string>());
    ASSERT_TRUE(png);
    ASSERT_GT(png->size(), 8u);
    // A PNG file begins with these eight bytes. The explicit length makes the string exactly that
    // long.
    EXPECT_EQ(std::string(png->begin(), png->begin() + 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Shows that the picture was asked of the phone's screenshot service.
    EXPECT_GE(phone.count("screenshotr"), 1u) << phone.log_text();
}

}  // namespace

}  // namespace screenshot_iphone_test
