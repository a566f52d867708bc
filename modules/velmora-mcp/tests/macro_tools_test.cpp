// The macro tools: record the agent's input, keep, list, delete and replay it, on an
// Android control stream read by the stand-in decoder and on an iPhone bridge stand-in.

#include "ios_fakes.hpp"
#include "../../velmora-core/tests/control_decoder.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

namespace macro_tools_test {

using namespace velmora_mcp;
using namespace velmora_mcp_testing;
using velmora_base::Task;
using velmora_core::macro_engine::MacroEvent;
using velmora_core::macro_engine::TimedEvent;
namespace asio = boost::asio;

// The braced arguments are temporaries of the inner lambda and are gone before the returned task
// is awaited, so the task has to own what it was given.
#define CALL(expr) ([&] { return expr; }())

namespace {

using Messages = std::vector<nlohmann::json>;
using Body = std::function<Task<void>(VelmoraMcp&)>;

// An agent on an Android session of 1080x2400 whose control stream the stand-in
// decoder reads; returns what the decoder read once `body` is done.
Messages on_android(Body body) {
    return velmora_base::block_on([&]() -> Task<Messages> {
        auto ex = co_await asio::this_coro::executor;
        // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame.
        // Keeping it as a named local holds them alive until the await below has finished.
        velmora_testing::ControlUse use = [&, ex](std::shared_ptr<velmora_core::control::ControlStream> stream) -> Task<void> {
            auto shared = std::make_shared<Shared>(ex);
            // The screen size turns fractions into pixels: a tap at (0.5, 0.25) becomes 540,600.
            shared->android_session->value = Session{"R58M123", stream, nullptr, ScreenSize{1080, 2400}, false};
            auto mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), {}, shared);
            co_await body(*mcp);
        };
        co_return co_await velmora_testing::through_control_decoder(use);
    }());
}

std::string text_of(const ToolOutcome& o) { return o.text; }

}  // namespace

// Walks one macro through its whole life, including each refusal. The second record call is turned
// down without disturbing the first recording, which is why the save still names 'login'. The tap
// counts as two events (down and up), and the scroll and the button as one each, giving 4.
TEST(MacroTools, RecordListPlayDelete) {
    std::vector<std::string> answers;
    std::vector<bool> flagged;  // which answers report a failure
    // Stores the error flag and returns the text in one go, so entry i of both lists belongs to
    // the same call.
    auto keep = [&](const ToolOutcome& o) {
        flagged.push_back(o.is_error);
        return o.text;
    };
    auto msgs = on_android([&](VelmoraMcp& m) -> Task<void> {
        answers.push_back(keep(co_await CALL(m.velmora_macro_record({"login"}))));
        answers.push_back(keep(co_await CALL(m.velmora_macro_record({"other"}))));
        co_await CALL(m.velmora_tap({0.5, 0.25}));
        co_await CALL(m.velmora_send_scroll({0.5, 0.5, 0, -1}));
        co_await CALL(m.velmora_press_button({"back"}));
        co_await CALL(m.velmora_swipe({0, 0, 1, 1, 10}));  // swipes are not recorded
        answers.push_back(keep(co_await m.velmora_macro_stop()));
        answers.push_back(keep(co_await m.velmora_macro_stop()));
        answers.push_back(keep(co_await m.velmora_macro_list()));
        answers.push_back(keep(co_await CALL(m.velmora_macro_play({"login", 2}))));
        answers.push_back(keep(co_await CALL(m.velmora_macro_play({"nope", std::nullopt}))));
        answers.push_back(keep(co_await CALL(m.velmora_macro_delete({"login"}))));
        answers.push_back(keep(co_await CALL(m.velmora_macro_delete({"login"}))));
        answers.push_back(keep(co_await m.velmora_macro_list()));
    });
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "Recording macro 'login'",
                           "Already recording. Call velmora_macro_stop first.",
                           "Saved macro 'login' with 4 events",
                           "No macro is being recorded",
                           "login (4 events)",
                           "Played macro 'login' (4 events, 2 time(s))",
                           "Macro 'nope' not found",
                           "Deleted macro 'login'",
                           "Macro 'login' not found",
                           "No macros recorded",
                       }));
    // The failures are the second record, the second stop, the unknown name and the repeated
    // delete. An empty list is an ordinary answer.
    EXPECT_EQ(flagged, (std::vector<bool>{false, true, false, true, false, false, true, false, true, false}));
    // The recorded tool calls (2 + 1 + 2 messages), the unrecorded swipe (down, up),
    // then the replay twice over.
    ASSERT_EQ(msgs.size(), 5u + 2u + 2u * 5u);
    // The replay starts at message 7, after 5 recorded and 2 swipe messages. Each pass is 5 long,
    // so the second starts at 12 and the last index is 16.
    for (std::size_t pass = 0; pass < 2; ++pass) {
        const auto& tap_down = msgs[7 + pass * 5];
        EXPECT_EQ(tap_down["type"], "touch");
        EXPECT_EQ(tap_down["action"], 0);
        EXPECT_EQ(tap_down["x"], 540);
        EXPECT_EQ(tap_down["y"], 600);
        EXPECT_EQ(msgs[8 + pass * 5]["action"], 1);
        EXPECT_EQ(msgs[9 + pass * 5]["type"], "scroll");
        // A scroll of -1 reaches the wire as the lowest signed 16-bit value.
        EXPECT_EQ(msgs[9 + pass * 5]["vscroll_raw"], -32768);
        // One recorded button event is replayed as two key messages, down and up, so both carry
        // the Back keycode.
        EXPECT_EQ(msgs[10 + pass * 5]["keycode"], 4);
        EXPECT_EQ(msgs[11 + pass * 5]["keycode"], 4);
    }
}

// Recording under a name already in use replaces the old macro, even when the new recording is
// empty: the earlier tap's two events are gone. A repeat count of 0 is raised to 1.
TEST(MacroTools, EmptyMacroAndReplacement) {
    std::vector<std::string> answers;
    on_android([&](VelmoraMcp& m) -> Task<void> {
        co_await CALL(m.velmora_macro_record({"a"}));
        co_await CALL(m.velmora_tap({0.1, 0.1}));
        co_await m.velmora_macro_stop();
        co_await CALL(m.velmora_macro_record({"a"}));
        answers.push_back(text_of(co_await m.velmora_macro_stop()));
        answers.push_back(text_of(co_await m.velmora_macro_list()));
        answers.push_back(text_of(co_await CALL(m.velmora_macro_play({"a", 0}))));
    });
    EXPECT_EQ(answers, (std::vector<std::string>{"Saved macro 'a' with 0 events", "a (0 events)",
                                                 "Played macro 'a' (0 events, 1 time(s))"}));
}

TEST(MacroTools, PlayNeedsTheNameBeforeTheDevice) {
    std::string missing, no_device;
    velmora_base::block_on([&]() -> Task<void> {
        auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
        // An empty macro still counts as found, so playing "x" gets past the name check and stops
        // at the missing device. The unknown "y" is reported first although no device is connected
        // either.
        shared->saved_macros->macros["x"] = {};
        auto mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), {}, shared);
        missing = text_of(co_await CALL(mcp->velmora_macro_play({"y", std::nullopt})));
        no_device = text_of(co_await CALL(mcp->velmora_macro_play({"x", std::nullopt})));
    }());
    EXPECT_EQ(missing, "Macro 'y' not found");
    EXPECT_EQ(no_device, "No device connected");
}

namespace {

struct IosReplay {
    std::string answer;
    std::vector<std::string> lines;
};

IosReplay replay_on_iphone(std::vector<TimedEvent> events, std::optional<std::chrono::milliseconds> frame_age,
                           std::deque<std::expected<std::string, std::string>> replies = {}) {
    IosReplay out;
    // The bridge and the tunnel share one journal, so input sent by the wrong way would show up
    // among the lines.
    auto journal = std::make_shared<Journal>();
    velmora_base::block_on([&]() -> Task<void> {
        auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
        auto hid = std::make_unique<FakeHid>(journal);
        hid->replies = replies;
        // A tunnel that is not ready: it only tells how old its last frame is, and
        // input goes over the bridge.
        auto tunnel = std::make_shared<FakeTunnel>(journal, false);
        tunnel->age = frame_age;
        IosSession s;
        s.udid = "00008110-000A";
        s.bridge = std::make_shared<HidBridge>(std::move(hid));
        s.tunnel_handle = tunnel;
        // The session and the macro must both be in place before the play call, which looks them
        // up in the shared state.
        shared->ios_session->value = std::move(s);
        shared->saved_macros->macros["m"] = std::move(events);
        auto mcp = VelmoraMcp::with_shared(std::nullopt, std::make_shared<KeyboardSlot>(), {}, shared);
        // Cuts the pause that follows a wake to 1 ms, so the tests don't sit through the real one.
        mcp->macro_wake_pause = std::chrono::milliseconds(1);
        out.answer = text_of(co_await CALL(mcp->velmora_macro_play({"m", 2})));
    }());
    out.lines = journal->all();
    return out;
}

TimedEvent at(std::uint64_t ms, MacroEvent e) { return TimedEvent{ms, std::move(e)}; }

}  // namespace

TEST(MacroTools, IphoneReplay) {
    // Seven events give six bridge lines per pass, because the wait sends nothing. Times are
    // milliseconds and rise through the list.
    std::vector<TimedEvent> events{
        at(0, MacroEvent{MacroEvent::Touch{"down", 0.5, 0.5}}),
        at(5, MacroEvent{MacroEvent::Touch{"up", 0.5, 0.5}}),
        at(6, MacroEvent{MacroEvent::Key{66, "down"}}),
        at(7, MacroEvent{MacroEvent::Scroll{0.1, 0.1, 0.2, -0.4}}),
        at(8, MacroEvent{MacroEvent::Button{"home"}}),
        at(9, MacroEvent{MacroEvent::Text{"hi"}}),
        at(10, MacroEvent{MacroEvent::Wait{1}}),
    };
    auto r = replay_on_iphone(events, std::chrono::milliseconds(3000));  // exactly 3 s: no wake
    EXPECT_EQ(r.answer, "Played macro 'm' (7 events, 2 time(s))");
    // Touch fractions are scaled by 1920, so 0.5 becomes 960. Scroll amounts are scaled by 500, so
    // 0.2 and -0.4 become 100 and -200, and the scroll's position is not sent. Android keycode 66
    // is Enter, and the single key-down event produces one whole key command.
    const std::vector<std::string> pass{"bridge MDOWN 960,960", "bridge MUP 960,960", "bridge K ENTER",
                                        "bridge SCROLL 100,-200", "bridge KEY HOME", "bridge TEXT hi"};
    std::vector<std::string> want = pass;
    want.insert(want.end(), pass.begin(), pass.end());
    EXPECT_EQ(r.lines, want);
}

TEST(MacroTools, IphoneWakesASleepingScreen) {
    // At 3500 ms the frame is past the 3-second limit, so the power key goes out. It is pressed
    // once before the first pass and not again before the second, where it could turn the screen
    // off.
    auto r = replay_on_iphone({at(0, MacroEvent{MacroEvent::Touch{"down", 0, 0}})}, std::chrono::milliseconds(3500));
    EXPECT_EQ(r.lines, (std::vector<std::string>{"bridge KEY POWER", "bridge MDOWN 0,0", "bridge MDOWN 0,0"}));

    // The only scripted reply goes to the power key. Its failure ends the play before any event is
    // sent, so the journal holds one line, and the bridge's error code is turned into advice for
    // the user.
    r = replay_on_iphone({at(0, MacroEvent{MacroEvent::Touch{"down", 0, 0}})}, std::chrono::milliseconds(3500),
                         {std::string("ERR NOTCONN")});
    EXPECT_EQ(r.answer,
              "Error: could not wake the device: Bluetooth not connected - pair the bridge device in iPhone Settings > "
              "Bluetooth");
    EXPECT_EQ(r.lines.size(), 1u);
}

TEST(MacroTools, IphoneFailureNamesThePass) {
    // The touch goes through and the key then fails for want of a mapping, which stops the play
    // within the first pass. Passes are counted from 1 in the message.
    auto r = replay_on_iphone({at(0, MacroEvent{MacroEvent::Touch{"down", 0, 0}}),
                               at(0, MacroEvent{MacroEvent::Key{3, "down"}})},
                              std::nullopt);
    EXPECT_EQ(r.answer, "Playback error on repeat 1: no HID key mapping for Android keycode 3");
    // With no frame age there is no wake to use up a reply: OK answers the touch of pass 1 and ERR
    // BUSY that of pass 2, so the error names repeat 2.
    r = replay_on_iphone({at(0, MacroEvent{MacroEvent::Touch{"down", 0, 0}})}, std::nullopt,
                         {std::string("OK"), std::string("ERR BUSY")});
    EXPECT_EQ(r.answer, "Playback error on repeat 2: device busy, slow down the input rate");
}

}  // namespace macro_tools_test
