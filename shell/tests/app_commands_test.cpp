// Application commands, log helpers and the iPhone input writers.
#include "app_lib/lib.hpp"
#include "app_lib/router.hpp"
#include "app_lib/session_commands.hpp"

#include "fake_app.hpp"
#include "ios_input.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

using namespace app_lib;
namespace fs = std::filesystem;

namespace {

class AppCommands : public ::testing::Test {
protected:
    void SetUp() override {
        register_commands(router);
        std::string t = "/tmp/velmora-appcmd-XXXXXX";
        dir = ::mkdtemp(t.data());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    CommandResult call(std::string_view name, Json args = Json::object()) {
        std::promise<CommandResult> answered;
        auto future = answered.get_future();
        auto shared = std::make_shared<std::promise<CommandResult>>(std::move(answered));
        router.invoke(name, std::move(args), CommandEnv{app, "main", {}},
                      [shared](CommandResult r) { shared->set_value(std::move(r)); });
        return future.get();
    }
    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    Router router;
    fs::path dir;
};

}  // namespace

TEST_F(AppCommands, SaveFile) {
    auto target = dir / "new" / "deeper" / "shot.png";
    EXPECT_TRUE(call("save_file", {{"path", target.string()}, {"data", "AAEC/w=="}}).value().is_null());
    std::ifstream f(target, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(f), {}};
    EXPECT_EQ(bytes, std::string("\x00\x01\x02\xff", 4));

    auto bad = dir / "bad.png";
    auto r = call("save_file", {{"path", bad.string()}, {"data", "not base64!"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to decode base64: ")) << r.error();
    EXPECT_FALSE(fs::exists(bad));

    auto into_file = call("save_file", {{"path", (target / "x").string()}, {"data", ""}});
    EXPECT_FALSE(into_file);
}

TEST_F(AppCommands, FileLogging) {
    // HOME is the test's own folder here.
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", dir.c_str(), 1);
    struct Restore {
        std::string h;
        ~Restore() { ::setenv("HOME", h.c_str(), 1); }
    } restore{home};
    EXPECT_EQ(call("file_log_path").value(), (dir / "Library/Application Support/velmora.log").string());
    EXPECT_EQ(call("file_logging_enabled").value(), false);
    EXPECT_EQ(call("set_file_logging", {{"enabled", false}}).value(), false);
    EXPECT_EQ(call("set_file_logging", {{"enabled", true}}).value(), true);
    EXPECT_EQ(call("file_logging_enabled").value(), true);
    EXPECT_EQ(call("set_file_logging", {{"enabled", false}}).value(), false);
    fs::create_directories(dir / "Library/Application Support/logging-enabled");
    EXPECT_EQ(call("file_logging_enabled").value(), false);  // a folder is no marker
    EXPECT_EQ(call("default_save_dir").value(), (dir / "Documents").string());
}

TEST_F(AppCommands, Autostart) {
    EXPECT_EQ(call("autostart_enabled").value(), false);
    EXPECT_EQ(call("set_autostart", {{"enabled", true}}).value(), true);
    app->start.fail = true;
    EXPECT_EQ(call("set_autostart", {{"enabled", true}}).error(), "no session");
}

TEST_F(AppCommands, Links) {
    auto& links = session_options().links;
    EXPECT_TRUE(call("open_homepage", {{"path", "  /en/hardware  "}}).value().is_null());
    EXPECT_TRUE(call("open_homepage", {{"path", "   "}}).value().is_null());
    EXPECT_TRUE(call("open_homepage").value().is_null());
    EXPECT_TRUE(call("open_platform_tools").value().is_null());
    EXPECT_TRUE(call("open_x_account").value().is_null());
    EXPECT_EQ(app->urls, (std::vector<std::string>{links.homepage + "/en/hardware", links.homepage, links.homepage,
                                                   links.platform_tools, links.x_account}));
    EXPECT_TRUE(links.platform_tools.ends_with("/tools/releases/platform-tools"));
}

TEST(LogForms, Durations) {
    using namespace std::chrono;
    EXPECT_EQ(duration_text(milliseconds(1250)), "1.25s");
    EXPECT_EQ(duration_text(nanoseconds(12'345'678)), "12.345678ms");
    EXPECT_EQ(duration_text(microseconds(850)), "850µs");
    EXPECT_EQ(duration_text(nanoseconds(42)), "42ns");
    EXPECT_EQ(duration_text(seconds(2)), "2s");
    auto ts = log_clock_ts();
    ASSERT_GE(ts.size(), 5u);
    EXPECT_EQ(ts[ts.size() - 4], '.');
}

TEST(IosInput, Writers) {
    using namespace app_lib::ios_input;
    EXPECT_EQ(map_touch("down", 0.5, 1.2).value(), "MDOWN 960,1920");
    EXPECT_EQ(map_touch("move", -1, 0.25).value(), "M 0,480");
    EXPECT_EQ(map_touch("up", 0, 0).value(), "MUP 0,0");
    EXPECT_EQ(map_touch("tap", 0, 0).error(), "unknown touch action: tap");
    EXPECT_EQ(map_scroll(0, 300), "SCROLL 0,500");
    EXPECT_EQ(map_scroll(0, -1), "SCROLL 0,-500");
    EXPECT_EQ(map_key(66).value(), "K ENTER");
    EXPECT_EQ(map_key(4).error(), "no HID key mapping for Android keycode 4");
    EXPECT_EQ(map_button("volume_down").value(), "KEY VOL-");
    EXPECT_EQ(map_button("Home").error(), "unknown button: Home");
    auto g = app_switcher_gesture();
    ASSERT_EQ(g.size(), 15u);
    EXPECT_EQ(g[1].first, "M 960,1823");
    EXPECT_EQ(g[12].first, "M 960,800");
    std::chrono::milliseconds total{0};
    for (auto& s : g) total += s.second;
    EXPECT_EQ(total.count(), 1820);
    EXPECT_EQ(map_hid_error("ERR NOTCONN\r\n"),
              "Bluetooth not connected - pair the bridge device in iPhone Settings > Bluetooth");
    EXPECT_EQ(map_hid_error("ERR"), "device error: ERR");
}
