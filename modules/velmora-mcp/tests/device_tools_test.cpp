// The device tools against real peers: input tools write to a loopback control socket
// read by the stand-in scrcpy server's decoder, and the adb tools run the stand-in adb
// (testing/android/adb) with a private state folder.

#include "velmora_mcp/server.hpp"

#include "velmora_core/control.hpp"
#include "velmora_core/macro_engine.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include "../../velmora-core/tests/fake_adb.hpp"
#include "../../velmora-core/tests/control_decoder.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

namespace device_tools_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using velmora_base::Task;
using velmora_core::macro_engine::MacroEvent;
using velmora_core::macro_engine::MacroRecorder;
using namespace velmora_mcp;

namespace {

// The stand-in adb of this test binary (fake_adb.cpp), seen through the few calls
// these tests need.
class StandInAdb {
public:
    void reset() { fake().reset(); }
    // The name may contain a folder, as in "uiautomator/R58M123.xml", so the parent is created
    // before the file is opened. Writing the same name again replaces the earlier content.
    void write(const std::string& name, const std::string& text) {
        auto path = fake().state_dir() / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    std::vector<std::vector<std::string>> argv_log() const { return fake().argv_log(); }

private:
    // One process-wide instance backs this class, which therefore holds no state of its own and
    // can be used from any point of a test.
    static velmora_testing::FakeAdb& fake() { return velmora_testing::FakeAdb::instance(); }
};

StandInAdb& stand_in() {
    static StandInAdb adb;
    return adb;
}

// Compares complete argument lists: a command with one argument more, or the same ones in another
// order, does not count as logged.
bool logged(const std::vector<std::string>& argv) {
    auto log = stand_in().argv_log();
    return std::find(log.begin(), log.end(), argv) != log.end();
}

// The serial is the one that with_android and with_sessions put in their Android session, so tools
// that address the session's device find this entry. Tests about a phone without Wi-Fi write a
// list of their own without "wifi_ip".
const char* kPhone = R"([{"serial": "R58M123", "state": "device", "model": "SM_A525F", "wifi_ip": "192.168.1.23"}])";

using Messages = std::vector<nlohmann::json>;
using Body = std::function<Task<void>(VelmoraMcp&)>;

std::shared_ptr<VelmoraMcp> make_mcp(std::shared_ptr<Shared> shared) {
    // The shared state comes from the caller, which has already placed its sessions there. The
    // keyboard slot is new for each agent and the host hooks are left empty.
    return VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), HostHooks{}, std::move(shared));
}

Task<std::string> ask(Task<ToolOutcome> call) {
    // Keeps the text and drops the kind and the error flag. Tests that check the flag await the
    // tool directly instead.
    auto outcome = co_await std::move(call);
    co_return outcome.text;
}

// Builds a tool's parameters in a plain function: g++ 12 mishandles a braced
// parameter object written straight into a call inside a coroutine.
#define CALL(expr) ([&] { return expr; }())

// Gives the agent an Android session of 1080x2400 whose control stream the decoder
// reads, runs `body`, closes the stream and returns what the decoder read.
Messages with_android(Body body, std::shared_ptr<MacroRecorderSlot>* recorder = nullptr) {
    // The coroutine reads its captures from this temporary lambda, which lives until the whole
    // statement ends. That is late enough, because block_on returns only when the coroutine is
    // done. Keeping the task and running it in a later statement would leave the captures
    // dangling.
    return velmora_base::block_on([&]() -> Task<Messages> {
        auto ex = co_await asio::this_coro::executor;
        // Held in a named variable so that the callable and its captures outlive the co_await
        // below, during which the stream is handed to it.
        velmora_testing::ControlUse use = [&, ex](std::shared_ptr<velmora_core::control::ControlStream> stream) -> Task<void> {
            auto shared = std::make_shared<Shared>(ex);
            // The screen size is what turns fractions into pixels in the expectations below: x is
            // multiplied by 1080 and y by 2400.
            shared->android_session->value = Session{"R58M123", stream, nullptr, ScreenSize{1080, 2400}, false};
            // Shares ownership of the recorder slot with the caller, who can then read the
            // recorded events after the agent and its shared state are gone.
            if (recorder) *recorder = shared->recorder;
            auto mcp = make_mcp(shared);
            co_await body(*mcp);
        };
        co_return co_await velmora_testing::through_control_decoder(use);
    }());
}

// Runs `body` with the agent holding the sessions the flags ask for (the Android one
// without a control stream: these tools only use adb).
void with_sessions(bool android, bool ios, Body body, std::function<void(VelmoraMcp&)> tune = {}) {
    // As in with_android, the captures stay valid because block_on finishes the coroutine before
    // this statement ends.
    velmora_base::block_on([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto shared = std::make_shared<Shared>(ex);
        // With both flags set the agent holds two sessions at once. The tests that do so expect
        // the adb tools to work on the Android one.
        if (android) shared->android_session->value = Session{"R58M123", nullptr, nullptr, ScreenSize{1080, 2400}, false};
        if (ios) {
            IosSession s;
            s.udid = "00008110-000A";
            shared->ios_session->value = std::move(s);
        }
        auto mcp = make_mcp(shared);
        // Runs before the body, so shortened pauses and time limits are in place for the first
        // tool call. The default is an empty function, which would throw if called, hence the
        // test.
        if (tune) tune(*mcp);
        co_await body(*mcp);
    }());
}

struct Touch {
    // 0 is down, 1 is up and 2 is move, as the cases below show.
    int action;
    // Pixels are the fraction times the screen size with the rest cut off: 0.999 of 2400 is 2397.6
    // and becomes 2397. A fraction of 1.0 gives 1080 or 2400, one past the last pixel.
    int x;
    int y;
};

void expect_touches(const Messages& msgs, std::size_t from, const std::vector<Touch>& want) {
    // Guards the indexing below. It accepts further messages after the wanted ones, so callers
    // that need an exact count assert it themselves. On failure it leaves this helper and not the
    // calling test.
    ASSERT_GE(msgs.size(), from + want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& m = msgs[from + i];
        // Adds the whole message to a failure report, since a single wrong field says little about
        // which touch it was.
        SCOPED_TRACE(m.dump());
        EXPECT_EQ(m["type"], "touch");
        EXPECT_EQ(m["action"], want[i].action);
        EXPECT_EQ(m["x"], want[i].x);
        EXPECT_EQ(m["y"], want[i].y);
        // A touch carries the size of the screen its position refers to, so both are checked along
        // with the pixels.
        EXPECT_EQ(m["width"], 1080);
        EXPECT_EQ(m["height"], 2400);
    }
}

}  // namespace

// ---- Input tools: one row per call, the answer and the messages it wrote -----------

struct InputCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters, digits and underscores.
    const char* name;
    // Builds the parameters in a plain lambda and merely returns the task, so the braced objects
    // in the table do not need CALL.
    std::function<Task<ToolOutcome>(VelmoraMcp&)> call;
    std::string answer;
    // Receives the messages after the stream has been closed, so a count asserted here is final.
    std::function<void(const Messages&)> check;
};

// The plain TESTs further down share this suite name without a clash, because the parameterized
// ones are registered as Android/InputTools.
class InputTools : public ::testing::TestWithParam<InputCase> {};

// When the current case's call began, on the monotonic clock the decoder stamps
// arrivals with ("mono_ms").
double call_started_ms = 0;

TEST_P(InputTools, AnswersAndWrites) {
    const auto& c = GetParam();
    std::string answer;
    auto msgs = with_android([&](VelmoraMcp& mcp) -> Task<void> {
        // Taken inside the body, right before the call, so that setting up the socket and the
        // agent is not counted as part of the hold.
        call_started_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
        answer = co_await ask(c.call(mcp));
    });
    // Not fatal, so a wrong answer still lets the messages be checked and reported.
    EXPECT_EQ(answer, c.answer);
    c.check(msgs);
}

INSTANTIATE_TEST_SUITE_P(
    Android, InputTools,
    ::testing::Values(
        InputCase{"Tap", [](VelmoraMcp& m) { return m.velmora_tap({0.5, 0.25}); }, "Tapped at (0.50, 0.25)",
                  [](const Messages& msgs) {
                      ASSERT_EQ(msgs.size(), 2u);
                      // 0.5 of 1080 is 540 and 0.25 of 2400 is 600. The up repeats the position of
                      // the down.
                      expect_touches(msgs, 0, {{0, 540, 600}, {1, 540, 600}});
                  }},
        InputCase{"TapAtTheEdgeIsNotClampedToTheLastPixel", [](VelmoraMcp& m) { return m.velmora_tap({1.0, 0.999}); },
                  "Tapped at (1.00, 1.00)",
                  [](const Messages& msgs) { expect_touches(msgs, 0, {{0, 1080, 2397}, {1, 1080, 2397}}); }},
        InputCase{"TouchMove", [](VelmoraMcp& m) { return m.velmora_send_touch({"move", 0.1, 0.2}); },
                  "Touch move at (0.10, 0.20)",
                  [](const Messages& msgs) {
                      ASSERT_EQ(msgs.size(), 1u);
                      // A single touch is passed on as it is, with no down before it and no up
                      // after it: 0.1 of 1080 is 108 and 0.2 of 2400 is 480.
                      expect_touches(msgs, 0, {{2, 108, 480}});
                  }},
        InputCase{"TouchUnknownActionIsRefused", [](VelmoraMcp& m) { return m.velmora_send_touch({"press", 0, 0}); },
                  "unknown touch action: press", [](const Messages& msgs) { EXPECT_TRUE(msgs.empty()); }},
        InputCase{"Scroll", [](VelmoraMcp& m) { return m.velmora_send_scroll({0.5, 0.5, 0.5, -1.0}); },
                  "Scrolled at (0.50, 0.50) by (0.50, -1.00)",
                  [](const Messages& msgs) {
                      ASSERT_EQ(msgs.size(), 1u);
                      EXPECT_EQ(msgs[0]["type"], "scroll");
                      EXPECT_EQ(msgs[0]["x"], 540);
                      EXPECT_EQ(msgs[0]["y"], 1200);
                      // Scroll amounts travel as the value times 32768: 0.5 becomes 16384 and -1.0
                      // becomes -32768. The position is still in pixels.
                      EXPECT_EQ(msgs[0]["hscroll_raw"], 16384);
                      EXPECT_EQ(msgs[0]["vscroll_raw"], -32768);
                  }},
        InputCase{"Swipe", [](VelmoraMcp& m) { return m.velmora_swipe({0.5, 0.8, 0.5, 0.2, 32}); },
                  "Swiped from (0.50, 0.80) to (0.50, 0.20)",
                  [](const Messages& msgs) {
                      ASSERT_EQ(msgs.size(), 4u);
                      // A duration of 32 gives two moves between the down and the up. From y 1920
                      // to 480 the first lands halfway at 1200 and the second at the end, and the
                      // up then repeats the end point.
                      expect_touches(msgs, 0, {{0, 540, 1920}, {2, 540, 1200}, {2, 540, 480}, {1, 540, 480}});
                  }},
        InputCase{"ShortSwipeHasNoMoves", [](VelmoraMcp& m) { return m.velmora_swipe({0, 0, 1, 1, 10}); },
                  "Swiped from (0.00, 0.00) to (1.00, 1.00)",
                  [](const Messages& msgs) {
                      // A duration of 10 is too short for a move, so the up alone carries the end
                      // point. The gesture must still start and finish where it was asked to.
                      ASSERT_EQ(msgs.size(), 2u);
                      expect_touches(msgs, 0, {{0, 0, 0}, {1, 1080, 2400}});
                  }},
        InputCase{"DefaultSwipeMovesEighteenTimes", [](VelmoraMcp& m) { return m.velmora_swipe({0, 0, 0.5, 0.5, {}}); },
                  "Swiped from (0.00, 0.00) to (0.50, 0.50)",
                  [](const Messages& msgs) {
                      ASSERT_EQ(msgs.size(), 20u);
                      // 20 messages are a down, 18 moves and an up, so index 18 is the last move.
                      // It has already reached the end point, and the up at index 19 follows at
                      // the same place.
                      expect_touches(msgs, 18, {{2, 540, 1200}, {1, 540, 1200}});
                  }},
        InputCase{"LongTap", [](VelmoraMcp& m) { return m.velmora_longtap({0.5, 0.5, 5}); },
                  "Long-pressed at (0.50, 0.50) for 100ms",
                  [](const Messages& msgs) {
                      ASSERT_EQ(msgs.size(), 2u);
                      expect_touches(msgs, 0, {{0, 540, 1200}, {1, 540, 1200}});
                      // The gap between the two arrivals is no measure of the hold: a
                      // down delivered late shortens it. The up, though, can never
                      // arrive before the hold has passed since the call began.
                      EXPECT_GE(msgs[1]["mono_ms"].get<double>() - call_started_ms, 99.0);
                  }},
        InputCase{"ButtonIsADownAndAnUp", [](VelmoraMcp& m) { return m.velmora_press_button({"back"}); },
                  "Pressed back",
                  [](const Messages& msgs) {
                      ASSERT_EQ(msgs.size(), 2u);
                      EXPECT_EQ(msgs[0]["type"], "key");
                      // 4 is Android's key code for Back. Both messages must carry it, or the
                      // phone would see a key that is pressed and not released.
                      EXPECT_EQ(msgs[0]["keycode"], 4);
                      EXPECT_EQ(msgs[0]["action"], 0);
                      EXPECT_EQ(msgs[1]["keycode"], 4);
                      EXPECT_EQ(msgs[1]["action"], 1);
                  }},
        InputCase{"ButtonNamesAreCaseSensitive", [](VelmoraMcp& m) { return m.velmora_press_button({"Home"}); },
                  "Unknown button: Home", [](const Messages& msgs) { EXPECT_TRUE(msgs.empty()); }},
        InputCase{"Rotate", [](VelmoraMcp& m) { return m.velmora_rotate_device(); }, "Device rotated",
                  [](const Messages& msgs) {
                      ASSERT_EQ(msgs.size(), 1u);
                      EXPECT_EQ(msgs[0]["type"], "rotate_device");
                  }},
        InputCase{"AsciiTextThenEnterPressedAndReleased",
                  [](VelmoraMcp& m) { return m.velmora_send_text({"hi there", true}); }, "Typed: hi there (then Enter)",
                  [](const Messages& msgs) {
                      // The text goes out as one message, and Enter follows as a key press of its
                      // own: code 66, down and then up.
                      ASSERT_EQ(msgs.size(), 3u);
                      EXPECT_EQ(msgs[0]["type"], "text");
                      EXPECT_EQ(msgs[0]["text"], "hi there");
                      EXPECT_EQ(msgs[1]["keycode"], 66);
                      EXPECT_EQ(msgs[1]["action"], 0);
                      EXPECT_EQ(msgs[2]["keycode"], 66);
                      EXPECT_EQ(msgs[2]["action"], 1);
                  }},
        InputCase{"NonAsciiTextIsPasted", [](VelmoraMcp& m) { return m.velmora_unicode_text({"héllo 你好", "foo", false}); },
                  "Typed: héllo 你好",
                  [](const Messages& msgs) {
                      // Text outside ASCII goes through the clipboard, set and pasted by a single
                      // message. The second argument, "foo", shows up in neither the answer nor
                      // the messages, and without Enter no key follows.
                      ASSERT_EQ(msgs.size(), 1u);
                      EXPECT_EQ(msgs[0]["type"], "set_clipboard");
                      EXPECT_EQ(msgs[0]["paste"], true);
                      EXPECT_EQ(msgs[0]["text"], "héllo 你好");
                  }},
        InputCase{"EmptyTextWithEnterWritesOnlyTheKey", [](VelmoraMcp& m) { return m.velmora_send_text({"", true}); },
                  "Typed:  (then Enter)",
                  [](const Messages& msgs) {
                      // No empty text message is written before the key. The answer keeps the
                      // place of the text, which is why it has two spaces in a row.
                      ASSERT_EQ(msgs.size(), 2u);
                      EXPECT_EQ(msgs[0]["type"], "key");
                  }}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

// ---- Input the tools refuse: in band, before anything reaches the phone -------------

namespace {
struct BadInput {
    // Used in failure traces and not as a test name, so it may contain spaces and signs.
    const char* name;
    std::function<Task<ToolOutcome>(VelmoraMcp&)> call;
    std::string answer;
};

// NaN makes both "below 0" and "above 1" false, so a range check written as those two comparisons
// would let it through. The NaN rows hold the tools to refusing it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Called twice by the test, once for the calls and once for the expected answers, so it must
// return the same rows in the same order.
std::vector<BadInput> bad_inputs() {
    // The answer quotes the offending pair as it was given. For a swipe that is the end that
    // failed: a bad target is reported as "0.5, -0.1" even though the start is valid.
    const std::string range = "x and y must be fractions between 0 and 1 (got ";
    return {
        {"tap x 2", [](VelmoraMcp& m) { return m.velmora_tap({2, 0.5}); }, range + "2, 0.5)"},
        {"tap y -0.1", [](VelmoraMcp& m) { return m.velmora_tap({0.5, -0.1}); }, range + "0.5, -0.1)"},
        {"tap NaN", [](VelmoraMcp& m) { return m.velmora_tap({kNaN, 0.5}); }, range + "nan, 0.5)"},
        {"tap infinity", [](VelmoraMcp& m) { return m.velmora_tap({0.5, kInf}); }, range + "0.5, inf)"},
        {"longtap x 2", [](VelmoraMcp& m) { return m.velmora_longtap({2, 0.5, 100}); }, range + "2, 0.5)"},
        {"longtap NaN", [](VelmoraMcp& m) { return m.velmora_longtap({0.5, kNaN, {}}); }, range + "0.5, nan)"},
        {"touch press", [](VelmoraMcp& m) { return m.velmora_send_touch({"press", 0.5, 0.5}); },
         "unknown touch action: press"},
        {"touch Down", [](VelmoraMcp& m) { return m.velmora_send_touch({"Down", 0.5, 0.5}); },
         "unknown touch action: Down"},
        {"touch empty action", [](VelmoraMcp& m) { return m.velmora_send_touch({"", 0.5, 0.5}); },
         "unknown touch action: "},
        {"touch y -0.1", [](VelmoraMcp& m) { return m.velmora_send_touch({"down", 0.5, -0.1}); }, range + "0.5, -0.1)"},
        {"touch NaN", [](VelmoraMcp& m) { return m.velmora_send_touch({"up", kNaN, kNaN}); }, range + "nan, nan)"},
        {"scroll x 2", [](VelmoraMcp& m) { return m.velmora_send_scroll({2, 0.5, 0, 1}); }, range + "2, 0.5)"},
        {"scroll NaN", [](VelmoraMcp& m) { return m.velmora_send_scroll({0.5, kNaN, 0, 1}); }, range + "0.5, nan)"},
        {"swipe from x 2", [](VelmoraMcp& m) { return m.velmora_swipe({2, 0.5, 0.5, 0.5, 32}); }, range + "2, 0.5)"},
        {"swipe to y -0.1", [](VelmoraMcp& m) { return m.velmora_swipe({0.5, 0.5, 0.5, -0.1, 32}); },
         range + "0.5, -0.1)"},
        {"swipe to NaN", [](VelmoraMcp& m) { return m.velmora_swipe({0.5, 0.5, kNaN, 0.5, {}}); }, range + "nan, 0.5)"},
    };
}
}  // namespace

TEST(InputTools, BadInputIsRefusedAndNothingSent) {
    std::shared_ptr<MacroRecorderSlot> slot;
    std::vector<ToolOutcome> outcomes;
    auto msgs = with_android(
        [&](VelmoraMcp& mcp) -> Task<void> {
            // Starts a recording. Without it the check for an empty event list at the end would
            // pass even if refused input were recorded.
            mcp.recorder->recorder.emplace("m");
            // All rows run against one agent and one stream, so a message written by any of them
            // shows up in msgs.
            for (const auto& c : bad_inputs()) outcomes.push_back(co_await c.call(mcp));
        },
        &slot);
    const auto cases = bad_inputs();
    // Must hold before the loop, which uses one index for both lists.
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A refusal is an ordinary text outcome with the error flag set, so both are checked and
        // not just the wording.
        EXPECT_EQ(outcomes[i].kind, ToolOutcome::Kind::text);
        EXPECT_EQ(outcomes[i].text, cases[i].answer);
        EXPECT_TRUE(outcomes[i].is_error);
    }
    EXPECT_TRUE(msgs.empty()) << msgs.size() << " messages, the first " << (msgs.empty() ? "" : msgs[0].dump());
    // The slot outlives the agent because with_android handed out shared ownership of it.
    EXPECT_TRUE(slot->recorder->events.empty());
}

// The edges themselves are on the screen.
TEST(InputTools, TheEdgesAreFractionsToo) {
    std::vector<std::string> answers;
    auto msgs = with_android([&](VelmoraMcp& mcp) -> Task<void> {
        answers.push_back(co_await ask(CALL(mcp.velmora_tap({0, 1}))));
        answers.push_back(co_await ask(CALL(mcp.velmora_send_touch({"up", 1, 0}))));
        // Negative zero compares equal to zero, so it passes the range check and lands on pixel 0.
        // Its sign survives in the answer, which reads -0.00.
        answers.push_back(co_await ask(CALL(mcp.velmora_tap({-0.0, 1}))));
    });
    EXPECT_EQ(answers, (std::vector<std::string>{"Tapped at (0.00, 1.00)", "Touch up at (1.00, 0.00)",
                                                 "Tapped at (-0.00, 1.00)"}));
    ASSERT_EQ(msgs.size(), 5u);
    // Five messages: two for the first tap, one for the lone up, two for the last tap. The
    // fraction 1 maps to the full 2400 or 1080.
    expect_touches(msgs, 0, {{0, 0, 2400}, {1, 0, 2400}, {1, 1080, 0}, {0, 0, 2400}, {1, 0, 2400}});
}

TEST(InputTools, RecordOnlyWhatTheDeviceTook) {
    std::shared_ptr<MacroRecorderSlot> slot;
    with_android(
        [&](VelmoraMcp& mcp) -> Task<void> {
            // The recording has to be running before the first tool call, since events are added
            // as the calls are made.
            mcp.recorder->recorder.emplace("m");
            (void)co_await CALL(mcp.velmora_tap({0.5, 0.25}));
            (void)co_await CALL(mcp.velmora_press_button({"nope"}));
            (void)co_await CALL(mcp.velmora_swipe({0, 0, 1, 1, 0}));
            (void)co_await CALL(mcp.velmora_rotate_device());
            (void)co_await CALL(mcp.velmora_send_scroll({0.1, 0.2, 0.3, -0.4}));
            (void)co_await CALL(mcp.velmora_press_button({"home"}));
            (void)co_await CALL(mcp.velmora_send_text({"hey", false}));
            (void)co_await CALL(mcp.velmora_longtap({0.3, 0.4, 100}));
        },
        &slot);
    ASSERT_TRUE(slot->recorder);
    std::vector<MacroEvent> got;
    // Compares the events alone and leaves out whatever else an entry holds.
    for (const auto& e : slot->recorder->events) got.push_back(e.event);
    // Eight events come from eight calls, but not one each. The tap gives a down and an up, the
    // long press gives three with its hold as a Wait of 100, and scroll, button and text give one
    // each. The unknown button, the swipe and the rotation leave nothing. Positions are kept as
    // fractions, not pixels.
    std::vector<MacroEvent> want = {
        {MacroEvent::Touch{"down", 0.5, 0.25}}, {MacroEvent::Touch{"up", 0.5, 0.25}},
        {MacroEvent::Scroll{0.1, 0.2, 0.3, -0.4}}, {MacroEvent::Button{"home"}},
        {MacroEvent::Text{"hey"}}, {MacroEvent::Touch{"down", 0.3, 0.4}},
        {MacroEvent::Wait{100}}, {MacroEvent::Touch{"up", 0.3, 0.4}},
    };
    EXPECT_EQ(got, want);
}

TEST(InputTools, WriteFailureIsAnError) {
    with_android([](VelmoraMcp& mcp) -> Task<void> {
        // The session value is reached under its mutex. The lock is given back before the tap,
        // because a tool that takes the same mutex would otherwise wait for this coroutine for
        // good.
        auto guard = co_await mcp.android_session->mutex.lock();
        // Closes the socket but leaves the session in place, so the tool still finds a device and
        // fails at the write instead of answering that none is connected.
        mcp.android_session->value->control->socket().close();
        guard.unlock();
        auto answer = co_await ask(CALL(mcp.velmora_tap({0.5, 0.5})));
        // Only the prefix is fixed, as the rest describes the failed write.
        EXPECT_TRUE(answer.starts_with("Error: ")) << answer;
    });
}

// ---- Without a session, and with only an iPhone ------------------------------------

namespace {
using ToolCall = Task<ToolOutcome> (*)(VelmoraMcp&);
std::vector<ToolCall> every_device_tool() {
    // The arguments are acceptable to each tool, so the answer can only come from the missing
    // session and not from a check of the input. The unary plus turns a lambda without captures
    // into the plain function pointer that ToolCall names.
    return {+[](VelmoraMcp& x) { return x.velmora_tap({0, 0}); },
            +[](VelmoraMcp& x) { return x.velmora_longtap({0, 0, {}}); },
            +[](VelmoraMcp& x) { return x.velmora_send_touch({"down", 0, 0}); },
            +[](VelmoraMcp& x) { return x.velmora_send_scroll({0, 0, 0, 0}); },
            +[](VelmoraMcp& x) { return x.velmora_swipe({0, 0, 0, 0, {}}); },
            +[](VelmoraMcp& x) { return x.velmora_press_button({"home"}); },
            +[](VelmoraMcp& x) { return x.velmora_rotate_device(); },
            +[](VelmoraMcp& x) { return x.velmora_send_text({"a", true}); },
            +[](VelmoraMcp& x) { return x.velmora_unicode_text({"a", {}, true}); },
            +[](VelmoraMcp& x) { return x.velmora_get_ui_tree(); },
            +[](VelmoraMcp& x) { return x.velmora_find_on_screen({"a", {}, {}, {}, {}}); },
            +[](VelmoraMcp& x) { return x.velmora_shell({"true"}); }};
}
}  // namespace

TEST(DeviceTools, WithoutASessionSayNoDevice) {
    with_sessions(false, false, [](VelmoraMcp& m) -> Task<void> {
        for (auto* call : every_device_tool()) {
            // The wording must be identical for all of them, including the tools that use adb and
            // not the control stream.
            EXPECT_EQ(co_await ask(call(m)), "No device connected");
        }
    });
}

TEST(DeviceTools, IphoneRefusalsAndNoInputRoad) {
    with_sessions(false, true, [](VelmoraMcp& m) -> Task<void> {
        const std::string refusal = "Not available for iOS sessions (Android-only tool)";
        EXPECT_EQ(co_await ask(CALL(m.velmora_get_ui_tree())), refusal);
        // With an Android session these same arguments are refused for lacking a search parameter.
        // Getting the iOS refusal here shows that the session is looked at before the filters.
        EXPECT_EQ(co_await ask(CALL(m.velmora_find_on_screen({{}, {}, {}, {}, true}))), refusal);
        EXPECT_EQ(co_await ask(CALL(m.velmora_shell({"true"}))), refusal);
        // Rotation has an answer of its own and does not share the general refusal.
        EXPECT_EQ(co_await ask(CALL(m.velmora_rotate_device())), "Rotation is not supported for iOS devices");
        // Awaited without ask, because the error flag is needed along with the text.
        auto tap = co_await CALL(m.velmora_tap({0.5, 0.5}));
        EXPECT_TRUE(tap.is_error);
        // No tunnel and no bridge: nothing can carry the input, and the tool says so.
        EXPECT_EQ(tap.text, "Input control is not supported for this iOS session (no HID bridge detected)");
    });
}

// ---- UI tree -------------------------------------------------------------------

namespace {
// A full-screen frame with two children side by side. Just the OK button is clickable, so a search
// for clickable elements has exactly one hit.
const char* kDump =
    R"(<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation="0">)"
    R"(<node index="0" text="" resource-id="" class="android.widget.FrameLayout" package="com.example" content-desc="" clickable="false" enabled="true" bounds="[0,0][1080,2400]">)"
    R"(<node index="0" text="OK" resource-id="com.example:id/ok" class="android.widget.Button" package="com.example" content-desc="" clickable="true" enabled="true" bounds="[0,0][540,240]" />)"
    R"(<node index="1" text="Cancel" resource-id="" class="android.widget.TextView" package="com.example" content-desc="" clickable="false" enabled="true" bounds="[540,0][1080,240]" />)"
    R"(</node></hierarchy>)";
}

TEST(UiTreeTools, TreeAndSearchFromTheDump) {
    stand_in().reset();
    stand_in().write("devices.json", kPhone);
    stand_in().write("uiautomator/R58M123.xml", kDump);
    // Holds both sessions to show that an iPhone session next to the Android one does not make
    // these tools refuse.
    with_sessions(true, true, [](VelmoraMcp& m) -> Task<void> {
        auto tree = co_await ask(CALL(m.velmora_get_ui_tree()));
        EXPECT_TRUE(tree.starts_with("Screen: 1080x2400\n")) << tree;
        EXPECT_NE(tree.find("Button"), std::string::npos) << tree;
        EXPECT_NE(tree.find("OK"), std::string::npos) << tree;

        // The search is for "ok" and the element says "OK", so matching ignores case.
        auto found = co_await ask(CALL(m.velmora_find_on_screen({"ok", {}, {}, {}, {}})));
        auto hits = nlohmann::json::parse(found);
        EXPECT_EQ(hits.size(), 1u) << found;
        // A coroutine cannot contain the plain return that an ASSERT macro expands to, so the test
        // checks with EXPECT and leaves by hand before indexing.
        if (hits.size() != 1) co_return;
        EXPECT_EQ(hits[0]["text"], "OK");
        // The class is given without its package: "android.widget.Button" becomes "Button".
        EXPECT_EQ(hits[0]["class"], "Button");
        // The centre is a fraction of the screen, ready to be passed to a tap. The bounds
        // [0,0][540,240] have their middle at 270,120, and 270/1080 is 0.25 while 120/2400 is
        // 0.05.
        EXPECT_EQ(hits[0]["center_x"], 0.25);
        EXPECT_EQ(hits[0]["center_y"], 0.05);
        // Checked on the raw answer, since parsing loses both the indentation by two spaces and
        // the order of the keys, in which "text" comes first.
        EXPECT_NE(found.find("\n  {\n    \"text\": \"OK\""), std::string::npos) << found;

        // An empty text counts as a given parameter and matches anything, so the clickable flag
        // alone narrows the result. A text that is not given at all is refused, as the next test
        // shows.
        auto clickable = nlohmann::json::parse(co_await ask(CALL(m.velmora_find_on_screen({"", {}, {}, {}, true}))));
        EXPECT_EQ(clickable.size(), 1u);
        EXPECT_EQ(co_await ask(CALL(m.velmora_find_on_screen({"nothing like it", {}, {}, {}, {}}))),
                  "No elements found matching the search criteria");
    });
    // The whole command matters: the dump is sent to /dev/tty and read back through exec-out, so
    // no file has to be fetched from the phone.
    EXPECT_TRUE(logged({"-s", "R58M123", "exec-out", "uiautomator", "dump", "/dev/tty"}));
}

TEST(UiTreeTools, FailuresAndTheMissingFilter) {
    stand_in().reset();
    stand_in().write("devices.json", kPhone);
    with_sessions(true, false, [](VelmoraMcp& m) -> Task<void> {
        EXPECT_EQ(co_await ask(CALL(m.velmora_find_on_screen({{}, {}, {}, {}, true}))),
                  "Provide at least one search parameter (text, content_desc, resource_id, or class_name)");
        // The missing filter is noticed before adb is started, so the log is still empty. This has
        // to be checked ahead of the next call, which does run adb.
        EXPECT_TRUE(stand_in().argv_log().empty());
        // No dump has been written for this serial yet, so the output contains no hierarchy to
        // parse.
        EXPECT_EQ(co_await ask(CALL(m.velmora_get_ui_tree())), "Error: Failed to parse UI hierarchy output");
    });
    // The node is not closed, which makes this broken XML. The tool reports that differently from
    // output without a hierarchy, and the parser's own words follow the prefix.
    stand_in().write("uiautomator/R58M123.xml", "<hierarchy><node bounds=\"[0,0][1,1]\"></hierarchy>");
    with_sessions(true, false, [](VelmoraMcp& m) -> Task<void> {
        auto answer = co_await ask(CALL(m.velmora_get_ui_tree()));
        EXPECT_TRUE(answer.starts_with("Error parsing UI hierarchy: XML parse error: ")) << answer;
    });
    // An abnormal dump 10,000 elements deep.
    std::string deep = "<hierarchy>";
    // Each element is closed again below, so the document is well formed and it is the depth that
    // gets refused. Both tools must give the same answer, because both read the dump.
    for (int i = 0; i < 10000; ++i) deep += "<node bounds=\"[0,0][1,1]\">";
    for (int i = 0; i < 10000; ++i) deep += "</node>";
    stand_in().write("uiautomator/R58M123.xml", deep + "</hierarchy>");
    with_sessions(true, false, [](VelmoraMcp& m) -> Task<void> {
        EXPECT_EQ(co_await ask(CALL(m.velmora_get_ui_tree())), "Error parsing UI hierarchy: nested too deeply");
        EXPECT_EQ(co_await ask(CALL(m.velmora_find_on_screen({"x", {}, {}, {}, {}}))),
                  "Error parsing UI hierarchy: nested too deeply");
    });
}

// ---- Device list, Wi-Fi and shell ---------------------------------------------------

TEST(DeviceListTool, ListsEveryAdbDevice) {
    stand_in().reset();
    // Listing needs no session, and with no devices.json written the list is empty.
    with_sessions(false, false, [](VelmoraMcp& m) -> Task<void> {
        EXPECT_EQ(co_await ask(CALL(m.velmora_list_devices())), "No devices connected");
    });
    // The second entry has no model, so its serial takes that place and appears twice in the
    // answer. A device that is not authorized is listed as well, with its state.
    stand_in().write("devices.json",
                     R"([{"serial": "R58M123", "state": "device", "model": "SM_A525F"},
                         {"serial": "EMU9", "state": "unauthorized", "props": {}}])");
    with_sessions(false, false, [](VelmoraMcp& m) -> Task<void> {
        EXPECT_EQ(co_await ask(CALL(m.velmora_list_devices())),
                  "android:R58M123 - SM_A525F (device)\nandroid:EMU9 - EMU9 (unauthorized)");
    });
    // Makes each adb command fail although devices.json still names two devices, so the answer
    // must come from the failure and not from the list.
    stand_in().write("scenario.json", R"({"always_fail": {"exit": 1, "stderr": "adb: broken"}})");
    with_sessions(false, false, [](VelmoraMcp& m) -> Task<void> {
        auto outcome = co_await CALL(m.velmora_list_devices());
        EXPECT_TRUE(outcome.text.starts_with("Android error: ")) << outcome.text;
        // The error has to stay on one line, because the answer otherwise uses one line per
        // device.
        EXPECT_EQ(outcome.text.find('\n'), std::string::npos) << outcome.text;
        EXPECT_TRUE(outcome.is_error);
    });
}

TEST(WifiTools, IpEnableConnectDisconnect) {
    stand_in().reset();
    stand_in().write("devices.json", kPhone);
    // Cuts the pause between connection attempts to 1 ms, so the refused connection does not hold
    // up the test.
    auto quick = [](VelmoraMcp& m) { m.wifi_connect_pause = std::chrono::milliseconds(1); };
    with_sessions(
        false, false,
        [](VelmoraMcp& m) -> Task<void> {
            EXPECT_EQ(co_await ask(CALL(m.velmora_get_device_ip({"R58M123"}))), "IP: 192.168.1.23");
            EXPECT_EQ(co_await ask(CALL(m.velmora_wifi_enable({"R58M123"}))), "WiFi debugging enabled at 192.168.1.23:5555");
            EXPECT_EQ(co_await ask(CALL(m.velmora_wifi_disconnect({"192.168.1.23:5555"}))),
                      "Disconnected 192.168.1.23:5555");
            auto refused = co_await ask(CALL(m.velmora_wifi_connect({"10.0.0.9:5555"})));
            EXPECT_TRUE(refused.starts_with("Error: ")) << refused;
        },
        quick);
    EXPECT_TRUE(logged({"-s", "R58M123", "tcpip", "5555"}));

    // Starts over so that the second half depends on its own scenario and not on connections or
    // log entries left by the first.
    stand_in().reset();
    stand_in().write("devices.json", kPhone);
    stand_in().write("scenario.json", R"({"reachable": ["10.0.0.9:5555"]})");
    with_sessions(
        false, false,
        [](VelmoraMcp& m) -> Task<void> {
            EXPECT_EQ(co_await ask(CALL(m.velmora_wifi_connect({"10.0.0.9:5555"}))), "Connected to 10.0.0.9:5555");
        },
        quick);
}

TEST(WifiTools, NoWifiAndNoAnswer) {
    stand_in().reset();
    stand_in().write("devices.json", R"([{"serial": "R58M123", "state": "device"}])");
    auto quick = [](VelmoraMcp& m) { m.wifi_connect_pause = std::chrono::milliseconds(1); };
    with_sessions(
        false, false,
        [](VelmoraMcp& m) -> Task<void> {
            EXPECT_EQ(co_await ask(CALL(m.velmora_get_device_ip({"R58M123"}))), "Device is not connected to WiFi");
            EXPECT_EQ(co_await ask(CALL(m.velmora_wifi_enable({"R58M123"}))), "Device is not connected to WiFi");
        },
        quick);
    // The address is looked up before the phone is switched to TCP. In the other order a phone
    // without Wi-Fi would be left in a mode nobody can reach.
    for (const auto& argv : stand_in().argv_log()) EXPECT_EQ(std::count(argv.begin(), argv.end(), "tcpip"), 0);

    stand_in().reset();
    stand_in().write("devices.json", kPhone);
    // This connect exits with 0 and reports its failure on standard output. The tool must read the
    // text, since the exit code alone would look like success.
    stand_in().write("scenario.json",
                     R"({"connect": {"192.168.1.23:5555": {"exit": 0, "stdout": "failed to connect to '192.168.1.23:5555': Connection refused\n"}}})");
    with_sessions(
        false, false,
        [](VelmoraMcp& m) -> Task<void> {
            EXPECT_EQ(co_await ask(CALL(m.velmora_wifi_enable({"R58M123"}))), "Could not connect to 192.168.1.23:5555");
        },
        quick);
    int connects = 0;
    for (const auto& argv : stand_in().argv_log())
        if (!argv.empty() && argv[0] == "connect") ++connects;
    // Enabling tries the connection five times before giving up. The loop counts commands that
    // begin with "connect", which is sent without a "-s" serial in front.
    EXPECT_EQ(connects, 5);
}

TEST(ShellTool, OutputsErrorsAndTheTimeLimit) {
    stand_in().reset();
    stand_in().write("devices.json", kPhone);
    // Commands that end at once run under the real limit: a loaded machine can take
    // its time starting them.
    with_sessions(true, true, [](VelmoraMcp& m) -> Task<void> {
        EXPECT_EQ(co_await ask(CALL(m.velmora_shell({"echo hi; echo 'a b'"}))), "hi\na b\n");
        // Error output is appended after a line break and a label. With nothing on standard output
        // the answer therefore begins with that break.
        EXPECT_EQ(co_await ask(CALL(m.velmora_shell({"echo oops >&2"}))), "\nSTDERR: oops\n");
        // Standard output comes first, then the labelled error output. The exit code 3 is neither
        // mentioned nor treated as an error, and the next call shows that a silent failure gives
        // an empty answer.
        EXPECT_EQ(co_await ask(CALL(m.velmora_shell({"echo out; echo err >&2; exit 3"}))), "out\n\nSTDERR: err\n");
        EXPECT_EQ(co_await ask(CALL(m.velmora_shell({"exit 4"}))), "");
        // What the command prints is its output, not a failure of the tool.
        auto printed = co_await CALL(m.velmora_shell({"echo 'Error: not found'"}));
        EXPECT_EQ(printed.text, "Error: not found\n");
        EXPECT_FALSE(printed.is_error);
    });
    // The shortened limit only meets a command that would run 100 times longer.
    with_sessions(
        true, true,
        [](VelmoraMcp& m) -> Task<void> {
            // With exec the sleep takes the place of the shell, so ending the process ends the
            // sleep too and no child is left running.
            EXPECT_EQ(co_await ask(CALL(m.velmora_shell({"exec sleep 30"}))),
                      "Error: the command did not finish within 300 ms");
        },
        [](VelmoraMcp& m) { m.shell_time_limit = std::chrono::milliseconds(300); });
    // The command line reaches adb as one argument. Splitting it at the spaces would change how
    // the phone's shell reads the quotes.
    EXPECT_TRUE(logged({"-s", "R58M123", "shell", "echo hi; echo 'a b'"}));
}

// A command that never stops talking is cut at 16 MiB of a stream and ended, long
// before its time limit, with what was kept and a note of the cut.
TEST(ShellTool, EndlessOutputIsCutAndTheCommandEnded) {
    stand_in().reset();
    stand_in().write("devices.json", kPhone);
    const std::string note = "\n[output cut at 16 MiB]";
    // 16,777,216 bytes, counted for each stream separately and without the note.
    const std::size_t limit = 16u * 1024 * 1024;
    auto repeated = [](std::string_view line, std::size_t size) {
        std::string out;
        while (out.size() < size) out += line;
        // Trims the last line to the exact size. "y\n" fits the limit evenly, but for "no\n" one
        // byte remains after the last full line, so the expected text ends in a lone "n".
        out.resize(size);
        return out;
    };
    with_sessions(true, true, [&](VelmoraMcp& m) -> Task<void> {
        // What the ended command still says on its other stream ("Broken pipe") may
        // come before the note.
        auto out = co_await ask(CALL(m.velmora_shell({"yes"})));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings on a
        // mismatch.
        EXPECT_TRUE(out.substr(0, limit) == repeated("y\n", limit));
        // The 4096 spare bytes cover the note and anything the ended command still writes to its
        // other stream.
        EXPECT_LT(out.size(), limit + 4096);
        EXPECT_TRUE(out.ends_with(note)) << out.substr(out.size() - std::min<std::size_t>(out.size(), 80));
        // Standard output ends after one short line and stays whole, while the error stream runs
        // into its own limit.
        auto err = co_await ask(CALL(m.velmora_shell({"echo first; yes no >&2"})));
        const std::string head = "first\n\nSTDERR: ";
        // Nothing can come between the cut text and the note here, since the error stream is the
        // last part of the answer, so the whole answer is compared. A failure prints its start and
        // its size.
        EXPECT_TRUE(err == head + repeated("no\n", limit) + note) << err.substr(0, 40) << " ... " << err.size();
    });
}

}  // namespace device_tools_test
