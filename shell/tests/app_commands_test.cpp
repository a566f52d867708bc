// Application commands, log helpers and the iPhone input writers.
#include "app_lib/lib.hpp"
#include "app_lib/router.hpp"
#include "app_lib/session_commands.hpp"

#include "fake_app.hpp"
#include "ios_input.hpp"
#include "velmora_base/base64.hpp"
#include "velmora_base/text.hpp"
#include "velmora_ios/hid.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>

#include <sys/resource.h>

namespace app_commands_test {

using namespace app_lib;
namespace fs = std::filesystem;

namespace {

// Runs the application commands by name through a Router and checks their JSON results, then
// checks the iPhone input path against a scripted bridge. The fixture registers the commands,
// makes a fresh folder under /tmp for each test and turns the router's callback into a plain
// return value, so a test reads as call, then assert. The iPhone tests place an IosSession in the
// state's ios_session slot and read back the lines the bridge was given. HOME, the file-size limit
// and the SIGXFSZ handler belong to the whole process, so the tests that change them put them back
// after use.
class AppCommands : public ::testing::Test {
protected:
    void SetUp() override {
        register_commands(router);
        // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer and
        // not a literal. The pointer it returns is into t, and the path copies the text before t
        // goes.
        std::string t = "/tmp/velmora-appcmd-XXXXXX";
        dir = ::mkdtemp(t.data());
    }
    void TearDown() override {
        // With an error_code, remove_all reports trouble there and does not throw, so a failed
        // cleanup cannot fail a test that passed.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Blocks until the command answers, with no time limit: a handler that never calls back hangs
    // the test, and one that answers twice makes set_value throw. The callback shares ownership of
    // the promise because get() may return while set_value is still finishing on another thread.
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
    // Neither "new" nor "deeper" exists yet, so the command has to create the parent folders
    // itself.
    auto target = dir / "new" / "deeper" / "shot.png";
    // The base64 text covers bytes a text-mode path would spoil: "AAEC" is 00 01 02 and "/w==" is
    // ff.
    EXPECT_TRUE(call("save_file", {{"path", target.string()}, {"data", "AAEC/w=="}}).value().is_null());
    std::ifstream f(target, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(f), {}};
    // The length 4 is needed because the literal begins with a zero byte; without it the string
    // would end there and be empty.
    EXPECT_EQ(bytes, std::string("\x00\x01\x02\xff", 4));

    auto bad = dir / "bad.png";
    auto r = call("save_file", {{"path", bad.string()}, {"data", "not base64!"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to decode base64: ")) << r.error();
    // Decoding has to come before the file is opened, so bad data leaves nothing behind at the
    // path.
    EXPECT_FALSE(fs::exists(bad));

    // shot.png is a regular file by now, so it cannot act as the folder for "x": this failure
    // comes from the path, not from the data.
    auto into_file = call("save_file", {{"path", (target / "x").string()}, {"data", ""}});
    EXPECT_FALSE(into_file);
}

// A file already at the chosen path is replaced whole, keeping its permissions, or
// not at all: a write that fails part-way (the file-size limit stops it) leaves the
// old bytes and no temporary beside them.
TEST_F(AppCommands, SaveFileReplacesWholeOrNotAtAll) {
    auto target = dir / "notes.txt";
    std::ofstream(target) << "old notes";
    // Owner-only permissions differ from what a new file gets under a common umask (0644 with
    // 022), so a replacement that forgot to carry them over would show.
    fs::permissions(target, fs::perms(0600));
    EXPECT_TRUE(call("save_file", {{"path", target.string()}, {"data", "bmV3IG5vdGVz"}}).value().is_null());
    std::ifstream f(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "new notes");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms(0600));

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. While it is
    // ignored, the write fails with EFBIG, the error 27 expected below.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowering the soft limit alone lets the test raise it again without privileges; a lowered
    // hard limit could not be undone by an ordinary user.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // 100000 bytes against a limit of 4096 means the write starts normally and breaks off
    // part-way, which is the case wanted here.
    const std::string big = velmora_base::base64_encode(std::string(100000, 'x'));
    auto r = call("save_file", {{"path", target.string()}, {"data", big}});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and handler go back before the next assertion, since a failing ASSERT returns at once
    // and would leave the later tests in this process under the small limit.
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to write file: File too large (os error 27)")) << r.error();
    std::ifstream again(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "new notes");
    // One entry means notes.txt alone; a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AppCommands, FileLogging) {
    // HOME is the test's own folder here.
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", dir.c_str(), 1);
    // The destructor puts HOME back even when an ASSERT below returns early, so later tests do not
    // run with a home folder that has been deleted.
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
    // Switching logging off just above removed the marker, which frees its name for a folder.
    fs::create_directories(dir / "Library/Application Support/logging-enabled");
    EXPECT_EQ(call("file_logging_enabled").value(), false);  // a folder is no marker
    // A marker that cannot be removed is a failure: logging would go on at the next
    // start while the switch showed it off. A missing one (above) stays silent.
    auto marker = dir / "Library/Application Support/logging-enabled";
    // A folder with something in it cannot be deleted by a plain remove, whoever runs the test.
    // Taking away permissions instead would not stop root.
    fs::create_directories(marker / "inside");
    auto removed = call("set_file_logging", {{"enabled", false}});
    ASSERT_FALSE(removed);
    // The check stops at the prefix because the rest is the system's own error text, which differs
    // between platforms.
    EXPECT_TRUE(removed.error().starts_with("remove " + marker.string() + ": ")) << removed.error();
    EXPECT_EQ(call("default_save_dir").value(), (dir / "Documents").string());
}

TEST_F(AppCommands, Autostart) {
    EXPECT_EQ(call("autostart_enabled").value(), false);
    EXPECT_EQ(call("set_autostart", {{"enabled", true}}).value(), true);
    // The fake starts failing after one success, so the same call now has to come back as an error
    // and not as the value false.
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
    // The list is in call order: the first path is trimmed and appended to the homepage, a blank
    // path and a missing one both give the bare homepage, and the two fixed links follow.
    EXPECT_EQ(app->urls, (std::vector<std::string>{links.homepage + "/en/hardware", links.homepage, links.homepage,
                                                   links.platform_tools, links.x_account}));
    EXPECT_TRUE(links.platform_tools.ends_with("/tools/releases/platform-tools"));
}

TEST(LogForms, Durations) {
    using namespace std::chrono;
    // The duration form itself is velmora_base's; the shell's lines use it.
    EXPECT_EQ(velmora_base::duration_text(milliseconds(1250)), "1.25s");
    auto ts = log_clock_ts();
    ASSERT_GE(ts.size(), 5u);
    // A dot fourth from the end leaves three characters after it, as in "07.123". The length check
    // comes first because size() - 4 would wrap around on a text shorter than four.
    EXPECT_EQ(ts[ts.size() - 4], '.');
}

namespace {

// Gives the same reply to each line and records what it was sent. The list is public so that a
// test can read it through a raw pointer after the HidBridge has taken ownership.
class ScriptedBridge final : public velmora_mcp::HidSession {
public:
    explicit ScriptedBridge(std::string reply) : reply_(std::move(reply)) {}
    std::expected<std::string, std::string> send(std::string_view line) override {
        lines.emplace_back(line);
        return reply_;
    }
    std::vector<std::string> lines;

private:
    std::string reply_;
};

// Sends one line through ios_hid_send on a fresh state whose session has a bridge giving this
// reply, and returns the command's own result.
std::expected<void, std::string> send_with_reply(const std::string& reply, const std::string& line,
                                                 std::vector<std::string>* seen = nullptr) {
    auto state = AppState::create();
    auto session = std::make_unique<ScriptedBridge>(reply);
    // Taken before the session moves into the HidBridge. It stays valid while the state holds that
    // bridge, so the lines are copied into seen before the state goes away at return.
    auto* raw = session.get();
    state->ios_session->value = IosSession{.udid = "U", .stop = make_stop_signal(), .receiver = nullptr,
                                           .bridge = std::make_shared<velmora_mcp::HidBridge>(std::move(session)),
                                           .tunnel_handle = nullptr, .screen_source = "airplay"};
    auto r = velmora_base::block_on(ios_input::ios_hid_send(state, line));
    if (seen) *seen = raw->lines;
    return r;
}

}  // namespace

TEST(IosInput, BridgeDelivery) {
    std::vector<std::string> seen;
    EXPECT_TRUE(send_with_reply("OK", "K ENTER", &seen));
    EXPECT_EQ(seen, std::vector<std::string>{"K ENTER"});
    // "ER" passes while "ERR" below fails, so the shorter text does not count as a failure reply.
    EXPECT_TRUE(send_with_reply("ER", "K ENTER"));
    // NOTCONN gets advice of its own; another code, such as E42, is shown after "device error: ".
    EXPECT_EQ(send_with_reply("ERR NOTCONN", "K ENTER").error(),
              "Bluetooth not connected - pair the bridge device in iPhone Settings > Bluetooth");
    // The code after "ERR" is what names the failure, as the agent shows it too.
    EXPECT_EQ(send_with_reply("ERR", "K ENTER").error(), "device error: ");
    EXPECT_EQ(send_with_reply("ERR E42", "K ENTER").error(), "device error: E42");

    // Two refusals that must stay distinct: no session at all, and a session that has no bridge to
    // type through.
    auto state = AppState::create();
    EXPECT_EQ(velmora_base::block_on(ios_input::ios_hid_send(state, "K ENTER")).error(), "Not connected");
    state->ios_session->value = IosSession{.udid = "U", .stop = make_stop_signal(), .receiver = nullptr,
                                           .bridge = nullptr, .tunnel_handle = nullptr, .screen_source = "tunnel"};
    EXPECT_EQ(velmora_base::block_on(ios_input::ios_hid_send(state, "K ENTER")).error(),
              "Input control is not supported for this iOS session (no HID bridge detected)");
}

// The console's typing on an iPhone goes the way macro playback types: through the
// session's Bluetooth bridge, Enter as the bridge's Enter key after the text.
TEST_F(AppCommands, SendTextOnAnIphoneGoesThroughItsBridge) {
    auto session = std::make_unique<ScriptedBridge>("OK");
    auto* raw = session.get();
    app->st->ios_session->value = IosSession{.udid = "U", .stop = make_stop_signal(), .receiver = nullptr,
                                             .bridge = std::make_shared<velmora_mcp::HidBridge>(std::move(session)),
                                             .tunnel_handle = nullptr, .screen_source = "airplay"};
    auto r = call("send_text", {{"text", "hi"}, {"enter", true}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    // The expected lines come from the hid mapping itself, so this test pins the route and the
    // order, text first and then Enter, and not the wording of the lines.
    auto expected = velmora_ios::hid::map_text("hi");
    expected.push_back(*velmora_ios::hid::map_key(66));
    EXPECT_EQ(raw->lines, expected);

    // Dropping the session can destroy the bridge that raw points into, so the recorded lines had
    // to be compared before this.
    app->st->ios_session->value.reset();
    EXPECT_EQ(call("send_text", {{"text", "hi"}}).error(),
              "no input available: no USB tunnel, no Bluetooth bridge, no Lectrix. If the device was just "
              "connected, give it a moment and retry");
}

}  // namespace app_commands_test
