// Macro playback: on the stand-in Android phone through the router (the messages the
// stand-in scrcpy server decoded, with their arrival times), and the iPhone half
// against fakes at its seam and through a fake bridge link.
#include "app_lib/macros.hpp"
#include "app_lib/router.hpp"
#include "app_lib/session_commands.hpp"

#include "fake_app.hpp"
#include "fake_phone.hpp"
#include "velmora_ios/hid.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace macro_playback_test {

using namespace app_lib;
using namespace app_lib::testing;
namespace vb = velmora_base;
namespace me = velmora_core::macro_engine;
using namespace std::chrono_literals;

namespace {

constexpr const char* SERIAL = "R58M123";
// The same text is expected with no session at all and with an iPhone that has no bridge.
constexpr const char* NO_INPUT = "Input control is not supported for this iOS session (no HID bridge detected)";

// Takes the video frames of a connected session and drops them; these tests look only at the input
// going to the phone.
class NullChannel final : public Channel {
public:
    bool send(const Json&) override { return true; }
    bool send_bytes(std::string_view) override { return true; }
};

double mono_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The time is counted from the start of the macro and is not the gap to the event before.
Json ev(std::uint64_t ms, Json event) { return Json{{"timestamp_ms", ms}, {"event", std::move(event)}}; }
Json touch(const char* action, double x, double y) { return Json{{"type", "touch"}, {"action", action}, {"x", x}, {"y", y}}; }
Json key(int code, const char* action) { return Json{{"type", "key"}, {"keycode", code}, {"action", action}}; }
Json text(const char* t) { return Json{{"type", "text"}, {"text", t}}; }
Json button(const char* b) { return Json{{"type", "button"}, {"button", b}}; }
Json wait(int ms) { return Json{{"type", "wait"}, {"ms", ms}}; }
Json scroll(double dx, double dy) { return Json{{"type", "scroll"}, {"x", 0.5}, {"y", 0.5}, {"dx", dx}, {"dy", dy}}; }

// Kept apart from the test fixture so that the iPhone test can use it without connecting an
// Android phone.
class Commands {
public:
    Commands() { register_commands(router); }

    // Returns the future without waiting for it, so a test can stop a playback or send other input
    // while it runs; call() is the same with the wait added.
    std::future<CommandResult> start(std::string_view name, Json args = Json::object(),
                                     std::shared_ptr<Channel> channel = nullptr) {
        auto answered = std::make_shared<std::promise<CommandResult>>();
        auto future = answered->get_future();
        CommandEnv env{app, "main", [channel](const Json& v) -> std::shared_ptr<Channel> {
                           // The one channel name the resolver knows is the one connect_device is
                           // given as onFrame; for other values there is no channel.
                           return v == "__CHANNEL__:1" ? channel : nullptr;
                       }};
        router.invoke(name, std::move(args), std::move(env), [answered](CommandResult r) { answered->set_value(std::move(r)); });
        return future;
    }
    CommandResult call(std::string_view name, Json args = Json::object(), std::shared_ptr<Channel> channel = nullptr) {
        return start(name, std::move(args), std::move(channel)).get();
    }

    std::shared_ptr<fakes::FakeApp> app = std::make_shared<fakes::FakeApp>();
    Router router;
};

class AndroidPlayback : public ::testing::Test, protected Commands {
protected:
    void SetUp() override {
        FakePhone::instance().reset(Json::array({Json{{"serial", SERIAL},
                                                      {"state", "device"},
                                                      {"model", "SM_A525F"},
                                                      {"getprop", {{"ro.build.version.release", "14"}}},
                                                      {"display_power", "ON"}}}));
        auto& o = session_options();
        o.scrcpy_port = 0;  // any free port: tests beside this one never take it
        o.audio_output = null_output();
        app->resources = FakePhone::instance().resource_dir();
        auto r = call("connect_device",
                      Json{{"serial", SERIAL},
                           {"onFrame", "__CHANNEL__:1"},
                           {"settings", {{"max_size", 0}, {"max_fps", 60}, {"video_bit_rate", 8000000}, {"video_codec", "h264"}, {"audio", false}}}},
                      std::make_shared<NullChannel>());
        ASSERT_TRUE(r) << r.error();
        // A screen of 1000 x 2000 makes the pixels easy to read.
        ASSERT_TRUE(call("update_screen_size", {{"width", 1000}, {"height", 2000}}));
    }
    // Ends the session before the next test resets the shared phone; the answer does not matter
    // here.
    void TearDown() override { (void)call("disconnect_device"); }

    std::vector<nlohmann::ordered_json> controls() { return FakePhone::instance().control_log(SERIAL); }
    // Waits until at least n messages have arrived and returns all of them, so a test that also
    // rules out extra messages has to compare the size itself.
    std::vector<nlohmann::ordered_json> controls_after(std::size_t n) {
        EXPECT_TRUE(eventually([&] { return controls().size() >= n; })) << controls().size() << " of " << n;
        return controls();
    }
};

}  // namespace

TEST_F(AndroidPlayback, KeepsTheRecordedGaps) {
    // Each wait is the distance to the event before it, and a step back in time counts as no wait:
    // 0, 1000 - 0 = 1000, 1000 - 1000 = 0, 500 - 1000 gives 0, and 700 - 500 = 200. That is 1200
    // ms although the last time stamp is only 700.
    Json events = Json::array({ev(0, touch("down", 0.1, 0.1)), ev(1000, touch("move", 0.2, 0.2)),
                               ev(1000, touch("move", 0.3, 0.3)), ev(500, touch("move", 0.4, 0.4)),
                               ev(700, touch("up", 0.5, 0.5))});
    const double began = mono_ms();
    auto r = call("play_macro", {{"events", events}});
    const double took = mono_ms() - began;
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    // Waits of 0, 1000, 0, 0 and 200 ms: never less than 1200 in all.
    EXPECT_GE(took, 1200.0);
    auto c = controls_after(5);
    ASSERT_EQ(c.size(), 5u);
    auto at = [&](int i) { return c[static_cast<std::size_t>(i)]["mono_ms"].get<double>(); };
    // Arrival times are read by the stand-in; a message can only arrive later than it
    // was sent, so a gap may shrink by the first one's delivery delay alone.
    EXPECT_GE(at(0) - began, -1.0);
    EXPECT_GE(at(1) - began, 999.0);
    EXPECT_GE(at(4) - began, 1199.0);
    EXPECT_GE(at(4) - at(3), 100.0);  // half the wait: room for the fourth arriving late
    // The fractions 0.1 to 0.5 of 1000 pixels, which also proves that the order was kept.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c[static_cast<std::size_t>(i)]["x"], 100 * (i + 1));
    EXPECT_EQ(c[4]["action"], 1);
}

TEST_F(AndroidPlayback, StopEndsALongGapAndLiftsTheFinger) {
    // The gap between 10 and 10,010 ms is the one the stop has to cut short.
    Json events = Json::array({ev(0, touch("down", 0.5, 0.5)), ev(10, touch("move", 0.5, 0.2)),
                               ev(10'010, touch("move", 0.9, 0.9)), ev(10'020, touch("up", 0.9, 0.9))});
    auto playing = start("play_macro", {{"events", events}});
    // Both messages must have arrived before the stop is sent, so that it falls into the long gap.
    auto c = controls_after(2);
    const double asked = mono_ms();
    auto stopped = call("stop_macro");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->is_null());
    // Five seconds are less than the ten-second gap, so finishing in time means that the wait was
    // broken off.
    ASSERT_EQ(playing.wait_for(5s), std::future_status::ready);
    const double took = mono_ms() - asked;
    auto r = playing.get();
    // A stopped playback is a success and not an error.
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(took, 5000.0);  // one 50 ms slice, with room for a busy machine
    c = controls_after(3);
    ASSERT_EQ(c.size(), 3u) << c.back();
    EXPECT_EQ(c[2]["action"], 1);  // the held finger lifted where it was
    EXPECT_EQ(c[2]["x"], 500);
    EXPECT_EQ(c[2]["y"], 400);

    // A stop while nothing plays does not stop the next playback.
    ASSERT_TRUE(call("stop_macro"));
    ASSERT_TRUE(call("play_macro", {{"events", Json::array({ev(0, key(3, "down")), ev(0, key(3, "up"))})}}));
    // Three messages from the stopped playback plus the key's down and up.
    EXPECT_EQ(controls_after(5).size(), 5u);
}

TEST_F(AndroidPlayback, KeysButtonsWaitsAndText) {
    // Eight messages are expected: down and up for key 66, for key 67 and for the back button,
    // then the text and the scroll. The wait sends nothing and only delays what follows it.
    Json events = Json::array({ev(0, key(66, "down")),                       // released at once
                               ev(0, key(67, "down")), ev(0, key(67, "up")),  // played as recorded
                               ev(0, button("menu")),                         // no such button: skipped
                               ev(0, button("back")), ev(0, text("hi")), ev(0, wait(300)),
                               ev(0, scroll(0, 1))});
    const double began = mono_ms();
    auto r = call("play_macro", {{"events", events}});
    ASSERT_TRUE(r) << r.error();
    auto c = controls_after(8);
    ASSERT_EQ(c.size(), 8u);
    auto is_key = [](const nlohmann::ordered_json& m, int code, int action) {
        return m["type"] == "key" && m["keycode"] == code && m["action"] == action;
    };
    EXPECT_TRUE(is_key(c[0], 66, 0)) << c[0];
    EXPECT_TRUE(is_key(c[1], 66, 1)) << c[1];
    EXPECT_TRUE(is_key(c[2], 67, 0)) << c[2];
    EXPECT_TRUE(is_key(c[3], 67, 1)) << c[3];
    // The back button is sent as Android's key code 4, pressed and released.
    EXPECT_TRUE(is_key(c[4], 4, 0)) << c[4];
    EXPECT_TRUE(is_key(c[5], 4, 1)) << c[5];
    EXPECT_EQ(c[6]["type"], "text");
    EXPECT_EQ(c[6]["text"], "hi");
    EXPECT_EQ(c[7]["type"], "scroll");
    EXPECT_EQ(c[7]["vscroll_raw"], 32767);  // one notch, as live input sends it
    // The scroll comes after the 300 ms wait, with one millisecond of slack in the comparison.
    EXPECT_GE(c[7]["mono_ms"].get<double>() - began, 299.0);
}

// A live touch asked for during the 600 ms gap must not land between the macro's down and up,
// where it would disturb the held finger.
TEST_F(AndroidPlayback, OtherInputWaitsForTheEnd) {
    Json events = Json::array({ev(0, touch("down", 0.1, 0.1)), ev(600, touch("up", 0.1, 0.1))});
    auto playing = start("play_macro", {{"events", events}});
    // Makes sure the playback has begun before the live touch is sent; otherwise the touch could
    // come first.
    controls_after(1);
    auto touching = start("send_touch", {{"action", "down"}, {"x", 0.9}, {"y", 0.9}});
    ASSERT_TRUE(playing.get());
    ASSERT_TRUE(touching.get());
    auto c = controls_after(3);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[1]["action"], 1);
    EXPECT_EQ(c[1]["x"], 100);
    EXPECT_EQ(c[2]["x"], 900);
    // An empty macro is a success that sends nothing.
    EXPECT_TRUE(call("play_macro", {{"events", Json::array()}}));
    EXPECT_EQ(controls().size(), 3u);
}

// ---- iPhone ----

namespace {

// Records what the iPhone playback sends. Access goes through the mutex, and all() returns a copy
// so that a test never holds a reference into the list.
struct Seam {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> texts;
    std::optional<std::string> fail_on;  // a line that fails
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

// A coroutine lambda reads its captures through the lambda object, so the port has to live until
// its tasks are done.
macros::IosPlaybackPort port_of(std::shared_ptr<Seam> seam) {
    return {
        .send_line = [seam](std::string line) -> vb::Task<macros::Done> {
            std::lock_guard lock(seam->mutex);
            // The failing line is not recorded, so the list holds only what got through.
            if (seam->fail_on && line == *seam->fail_on) co_return std::unexpected("HID bridge error: gone");
            seam->lines.push_back(std::move(line));
            co_return macros::Done{};
        },
        .deliver_text = [seam](std::string t) -> vb::Task<macros::Done> {
            std::lock_guard lock(seam->mutex);
            seam->texts.push_back(std::move(t));
            co_return macros::Done{};
        },
        .pause = [](std::chrono::milliseconds) -> vb::Task<void> { co_return; },
    };
}

std::vector<me::TimedEvent> events_of(const Json& list) {
    std::vector<me::TimedEvent> out;
    EXPECT_TRUE(velmora_core::json::read(list, out));
    return out;
}

// Runs the playback to its end on the calling thread. Without a predicate of its own a test is
// never stopped.
macros::Done play(std::shared_ptr<Seam> seam, const Json& list, me::StopPredicate stop = [] { return false; }) {
    return vb::block_on(macros::play_ios_events(events_of(list), port_of(seam), std::move(stop)));
}

}  // namespace

TEST(IosPlayback, LinesForEveryKind) {
    auto seam = std::make_shared<Seam>();
    auto r = play(seam, Json::array({ev(0, touch("down", 0.5, 0.5)), ev(1, touch("move", 0.5, 0.2)),
                                     ev(2, touch("up", 0.5, 0.2)), ev(3, key(66, "down")), ev(3, key(66, "up")),
                                     ev(4, scroll(0, 1)), ev(5, text("héllo")), ev(6, wait(100000)),
                                     ev(7, button("home"))}));
    ASSERT_TRUE(r) << r.error();
    // Positions are scaled to 1920 steps: 0.5 becomes 960 and 0.2 becomes 384. Both events of key
    // 66 give a line, one scroll notch becomes 500, and the wait gives none. Text takes its own
    // path and so is missing from this list.
    EXPECT_EQ(seam->all(), (std::vector<std::string>{"MDOWN 960,960", "M 960,384", "MUP 960,384", "K ENTER",
                                                     "K ENTER", "SCROLL 0,500", "KEY HOME"}));
    EXPECT_EQ(seam->texts, std::vector<std::string>{"héllo"});
}

TEST(IosPlayback, RecentsIsTheSwitcherGesture) {
    auto seam = std::make_shared<Seam>();
    ASSERT_TRUE(play(seam, Json::array({ev(0, button("recents"))})));
    std::vector<std::string> want;
    // The expected lines come from the gesture's own definition, so the test follows when that
    // changes; the second half of each pair is not compared.
    for (auto& [line, _] : velmora_ios::hid::app_switcher_gesture()) want.push_back(line);
    EXPECT_EQ(seam->all(), want);
}

TEST(IosPlayback, HeldTouchAndFailures) {
    // A stop lifts the finger where it was.
    auto seam = std::make_shared<Seam>();
    int asked = 0;
    auto r = play(seam, Json::array({ev(0, touch("down", 0.5, 0.5)), ev(0, touch("move", 0.5, 0.2)), ev(0, touch("move", 0.9, 0.9))}),
                  [&] { return ++asked > 2; });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(seam->all(), (std::vector<std::string>{"MDOWN 960,960", "M 960,384", "MUP 960,384"}));

    struct Case {
        Json events;
        std::optional<std::string> fail_on;
        std::string error;
        std::vector<std::string> lines;
    };
    // After an error the playback ends at once with the finger still down. An unknown button is an
    // error here, while on Android it is skipped. In the last case the events run out with the
    // finger held, and the lift that follows at 0.1 x 1920 = 192 fails; that error is reported as
    // well.
    const std::vector<Case> cases = {
        {Json::array({ev(0, touch("down", 0.5, 0.5)), ev(0, button("menu"))}), {}, "unknown button: menu", {"MDOWN 960,960"}},
        {Json::array({ev(0, touch("down", 0.5, 0.5)), ev(0, key(66, "down"))}), "K ENTER", "HID bridge error: gone", {"MDOWN 960,960"}},
        {Json::array({ev(0, key(9999, "down"))}), {}, "no HID key mapping for Android keycode 9999", {}},
        {Json::array({ev(0, touch("tap", 0.5, 0.5))}), {}, "unknown touch action: tap", {}},
        {Json::array({ev(0, touch("down", 0.5, 0.5)), ev(0, touch("move", 0.1, 0.1))}), "MUP 192,192", "HID bridge error: gone",
         {"MDOWN 960,960", "M 192,192"}},
    };
    for (const auto& c : cases) {
        auto s = std::make_shared<Seam>();
        s->fail_on = c.fail_on;
        auto got = play(s, c.events);
        ASSERT_FALSE(got) << c.events;
        EXPECT_EQ(got.error(), c.error);
        EXPECT_EQ(s->all(), c.lines) << c.events;  // no "MUP" after a failure
    }
}

namespace {

// The bridge's serial link, answering "OK" to every line.
class FakeHid final : public velmora_mcp::HidSession {
public:
    explicit FakeHid(std::shared_ptr<Seam> s) : seam(std::move(s)) {}
    std::expected<std::string, std::string> send(std::string_view line) override {
        std::lock_guard lock(seam->mutex);
        seam->lines.emplace_back(line);
        return std::string("OK");
    }
    // Shared with the test, which can still read the lines after the bridge has taken ownership of
    // this object.
    std::shared_ptr<Seam> seam;
};

// Puts an iPhone session into the app's state. A null bridge makes it a view-only one.
void put_iphone(const std::shared_ptr<AppState>& st, std::shared_ptr<velmora_mcp::HidBridge> bridge) {
    // The session's mutex is awaited, which needs a coroutine. The pointers are passed as
    // parameters because those are copied into the coroutine's frame, while captures would stay in
    // the lambda object.
    vb::block_on([](std::shared_ptr<AppState> st, std::shared_ptr<velmora_mcp::HidBridge> bridge) -> vb::Task<void> {
        auto lock = co_await st->ios_session->mutex.lock();
        IosSession s;
        s.udid = "00008110-000A";
        s.stop = make_stop_signal();
        s.bridge = std::move(bridge);
        s.screen_source = "airplay";
        st->ios_session->value = std::move(s);
    }(st, std::move(bridge)));
}

}  // namespace

TEST(IosPlaybackCommand, ThroughTheBridgeLink) {
    Commands cmds;
    // No session at all, and invalid events refused before the flag is touched.
    EXPECT_EQ(cmds.call("play_macro", {{"events", Json::array()}}).error(), NO_INPUT);
    // Raises the flag first, so that the check below can tell whether the refused play_macro
    // lowered it.
    ASSERT_TRUE(cmds.call("stop_macro"));
    auto bad = cmds.call("play_macro", {{"events", Json::array({ev(0, Json{{"type", "swipe"}})})}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid args `events` for command `play_macro`: ")) << bad.error();
    EXPECT_TRUE(cmds.app->st->macro_stop->load());

    // A view-only iPhone has no input.
    put_iphone(cmds.app->st, nullptr);
    EXPECT_EQ(cmds.call("play_macro", {{"events", Json::array()}}).error(), NO_INPUT);

    auto seam = std::make_shared<Seam>();
    put_iphone(cmds.app->st, std::make_shared<velmora_mcp::HidBridge>(std::make_unique<FakeHid>(seam)));
    auto r = cmds.call("play_macro", {{"events", Json::array({ev(0, touch("down", 0.5, 0.5)), ev(0, scroll(0, 1)),
                                                               ev(0, text("ok")), ev(20, touch("move", 0.5, 0.2))})}});
    ASSERT_TRUE(r) << r.error();
    // Here text goes over the same link as a TEXT line. The macro ends with the finger down, so an
    // MUP at the last position is added.
    EXPECT_EQ(seam->all(), (std::vector<std::string>{"MDOWN 960,960", "SCROLL 0,500", "TEXT ok", "M 960,384", "MUP 960,384"}));
    // A play_macro that was let through has lowered the flag raised by stop_macro above.
    EXPECT_FALSE(cmds.app->st->macro_stop->load());
}

}  // namespace macro_playback_test
