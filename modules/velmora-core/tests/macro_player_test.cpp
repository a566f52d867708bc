// Macro playback over a loopback TCP pair, read back by the stand-in scrcpy server's
// own control-message decoder (tests/control_decoder.py).

#include "velmora_core/control.hpp"
#include "velmora_core/macro_engine.hpp"

#include "velmora_base/process.hpp"
#include "velmora_base/runtime.hpp"
#include "velmora_base/timeout.hpp"

#include "control_decoder.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace macro_player_test {

using namespace velmora_core::macro_engine;
using velmora_core::control::ControlStream;
using velmora_core::control::SharedControl;
using velmora_base::Task;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using Messages = std::vector<nlohmann::json>;
using Play = std::function<Task<void>(SharedControl)>;

// Runs `play` on a control stream to the decoder and returns what the decoder read.
Messages decoded(Play play) { return velmora_base::block_on(velmora_testing::through_control_decoder(play)); }

TimedEvent at(std::uint64_t ms, MacroEvent::Touch t) { return {ms, {std::move(t)}}; }
TimedEvent at(std::uint64_t ms, MacroEvent e) { return {ms, std::move(e)}; }

bool never() { return false; }

}  // namespace

TEST(MacroPlayer, PlaysEveryKindAtItsPace) {
    std::vector<TimedEvent> events = {
        at(0, MacroEvent::Touch{"down", 0.5, 0.25}),
        at(100, MacroEvent::Touch{"move", 0.6, 0.25}),
        at(200, MacroEvent::Touch{"up", 0.6, 0.25}),
        at(210, {MacroEvent::Scroll{0.5, 0.5, 0.5, -1.0}}),
        at(220, {MacroEvent::Key{66, "down"}}),
        at(221, {MacroEvent::Key{66, "up"}}),
        at(230, {MacroEvent::Text{"hi"}}),
        at(240, {MacroEvent::Button{"Home"}}),  // not a button name: skipped
        at(240, {MacroEvent::Button{"home"}}),
        at(250, {MacroEvent::Wait{100}}),
        at(250, {MacroEvent::Key{4, "down"}}),
    };
    velmora_core::control::WriteResult result;
    double started_ms = 0;
    auto msgs = decoded([&](SharedControl s) -> Task<void> {
        started_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
        result = co_await play_events(s, 1080, 2400, events, never);
    });
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(msgs.size(), 11u);
    EXPECT_EQ(msgs[0]["type"], "touch");
    EXPECT_EQ(msgs[0]["action"], 0);
    EXPECT_EQ(msgs[0]["x"], 540);
    EXPECT_EQ(msgs[0]["y"], 600);
    EXPECT_EQ(msgs[0]["width"], 1080);
    EXPECT_EQ(msgs[0]["height"], 2400);
    EXPECT_EQ(msgs[1]["action"], 2);
    EXPECT_EQ(msgs[1]["x"], 648);
    EXPECT_EQ(msgs[2]["action"], 1);
    EXPECT_EQ(msgs[2]["pressure_raw"], 0);
    EXPECT_EQ(msgs[3]["type"], "scroll");
    EXPECT_EQ(msgs[3]["hscroll_raw"], 16384);
    EXPECT_EQ(msgs[3]["vscroll_raw"], -32768);
    EXPECT_EQ(msgs[4]["type"], "key");
    EXPECT_EQ(msgs[4]["keycode"], 66);
    EXPECT_EQ(msgs[5]["action"], 1);
    EXPECT_EQ(msgs[6]["type"], "text");
    EXPECT_EQ(msgs[6]["text"], "hi");
    EXPECT_EQ(msgs[7]["keycode"], 3);
    EXPECT_EQ(msgs[7]["action"], 0);
    EXPECT_EQ(msgs[8]["keycode"], 3);
    EXPECT_EQ(msgs[8]["action"], 1);
    EXPECT_EQ(msgs[9]["keycode"], 4);
    EXPECT_EQ(msgs[10]["keycode"], 4);  // a press recorded alone is released at once
    EXPECT_EQ(msgs[10]["action"], 1);

    // Pacing: timers never fire early, so no message may arrive before its stamp (the
    // wait event adds 100 ms to everything after it). Arrival is read on the same
    // monotonic clock as `started_ms`; a busy machine can only make it later.
    auto since_start = [&](int i) { return msgs[static_cast<std::size_t>(i)]["mono_ms"].get<double>() - started_ms; };
    EXPECT_GE(since_start(1), 99.0);
    EXPECT_GE(since_start(2), 199.0);
    EXPECT_GE(since_start(9), 349.0);
    EXPECT_LT(since_start(9), 3000.0);
}

TEST(MacroPlayer, ReleasesAHeldTouch) {
    auto msgs = decoded([](SharedControl s) -> Task<void> {
        std::vector<TimedEvent> evs = {at(0, MacroEvent::Touch{"down", 0.1, 0.2}),
                                       at(0, MacroEvent::Touch{"move", 0.3, 0.4})};
        auto r = co_await play_events(s, 1000, 1000, std::move(evs), never);
        EXPECT_TRUE(r);
    });
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[2]["action"], 1);
    EXPECT_EQ(msgs[2]["x"], 300);
    EXPECT_EQ(msgs[2]["y"], 400);
}

TEST(MacroPlayer, EndingOnUpSendsNothingMore) {
    auto msgs = decoded([](SharedControl s) -> Task<void> {
        std::vector<TimedEvent> evs = {at(0, MacroEvent::Touch{"down", 0.1, 0.2}),
                                       at(0, MacroEvent::Touch{"up", 0.1, 0.2})};
        auto r = co_await play_events(s, 1000, 1000, std::move(evs), never);
        EXPECT_TRUE(r);
    });
    EXPECT_EQ(msgs.size(), 2u);
}

TEST(MacroPlayer, ReplayReportsTheHeldPointWithoutReleasing) {
    ReplayOutcome outcome;
    auto msgs = decoded([&](SharedControl s) -> Task<void> {
        std::vector<TimedEvent> evs = {at(0, MacroEvent::Touch{"down", 0.25, 0.75})};
        outcome = co_await replay(s, 100, 100, std::move(evs), never);
    });
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.held, (HeldTouch{0.25, 0.75}));
    EXPECT_EQ(msgs.size(), 1u);
}

TEST(MacroPlayer, StopAtOnceSendsNothing) {
    auto msgs = decoded([](SharedControl s) -> Task<void> {
        std::vector<TimedEvent> evs = {at(0, MacroEvent::Touch{"down", 0.5, 0.5})};
        auto r = co_await play_events(s, 1000, 1000, std::move(evs), [] { return true; });
        EXPECT_TRUE(r);
    });
    EXPECT_TRUE(msgs.empty());
}

TEST(MacroPlayer, StopEndsWithinOneSliceAndReleases) {
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point flipped, ended;
    std::thread flipper;
    auto msgs = decoded([&](SharedControl s) -> Task<void> {
        flipper = std::thread([&] {
            std::this_thread::sleep_for(150ms);
            flipped = std::chrono::steady_clock::now();
            stop = true;
        });
        std::vector<TimedEvent> evs = {at(0, MacroEvent::Touch{"down", 0.5, 0.5}),
                                       at(10000, MacroEvent::Touch{"up", 0.5, 0.5})};
        auto r = co_await play_events(s, 1000, 1000, std::move(evs), [&] { return stop.load(); });
        ended = std::chrono::steady_clock::now();
        EXPECT_TRUE(r);
    });
    flipper.join();
    // Seen at a slice boundary, not at the 10 s event: half of that is room enough
    // for any scheduling delay of a loaded machine.
    EXPECT_LT(ended - flipped, 5s);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1]["action"], 1);  // the held finger, released
}

TEST(MacroPlayer, DecreasingStampsPlayWithoutWaiting) {
    double started_ms = 0;
    auto msgs = decoded([&](SharedControl s) -> Task<void> {
        std::vector<TimedEvent> evs = {at(200, {MacroEvent::Key{1, "down"}}), at(100, {MacroEvent::Key{2, "down"}}),
                                       at(150, {MacroEvent::Key{3, "down"}})};
        started_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
        auto r = co_await play_events(s, 1000, 1000, std::move(evs), never);
        EXPECT_TRUE(r);
    });
    ASSERT_EQ(msgs.size(), 6u);  // each press with the release it gets at once
    auto since_start = [&](int i) { return msgs[static_cast<std::size_t>(i)]["mono_ms"].get<double>() - started_ms; };
    // 200 → 100 goes out at once (no wrap-around wait); 100 → 150 is paced from the
    // smaller stamp, so the third key comes at least 50 ms after the start.
    EXPECT_EQ(msgs[2]["keycode"], 2);
    EXPECT_LT(since_start(2), 1000.0);
    EXPECT_EQ(msgs[4]["keycode"], 3);
    EXPECT_GE(since_start(4), 49.0);
}

TEST(MacroPlayer, WriteErrorEndsThePass) {
    velmora_base::block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::ip::tcp::socket sock(ex);
        auto stream = std::make_shared<ControlStream>(std::move(sock));
        int asked = 0;
        std::vector<TimedEvent> evs = {at(0, MacroEvent::Touch{"down", 0.5, 0.5}), at(0, {MacroEvent::Text{"x"}})};
        auto r = co_await play_events(stream, 100, 100, std::move(evs), [&] { return ++asked, false; });
        EXPECT_FALSE(r);
        EXPECT_EQ(asked, 1);  // the second event was never reached
    }());
}

// A key press whose next key event is not its own release gets one at once; a
// recorded pair plays as recorded, other events between them included.
TEST(MacroPlayer, KeyPressesAreNeverLeftDown) {
    struct Case {
        const char* what;
        std::vector<TimedEvent> events;
        std::vector<std::pair<int, int>> want;  // (keycode, action) of the key messages
    };
    auto key = [](std::uint32_t code, const char* action) { return at(0, {MacroEvent::Key{code, action}}); };
    const std::vector<Case> cases = {
        {"press alone", {key(66, "down")}, {{66, 0}, {66, 1}}},
        {"recorded pair", {key(66, "down"), key(66, "up")}, {{66, 0}, {66, 1}}},
        {"pair around a text", {key(59, "down"), at(0, {MacroEvent::Text{"a"}}), key(59, "up")}, {{59, 0}, {59, 1}}},
        {"two presses", {key(66, "down"), key(67, "down")}, {{66, 0}, {66, 1}, {67, 0}, {67, 1}}},
        {"release of another key", {key(66, "down"), key(67, "up")}, {{66, 0}, {66, 1}, {67, 1}}},
        {"release alone", {key(66, "up")}, {{66, 1}}},
    };
    for (const auto& c : cases) {
        auto msgs = decoded([&](SharedControl s) -> Task<void> { (void)co_await play_events(s, 100, 100, c.events, never); });
        std::vector<std::pair<int, int>> got;
        for (const auto& m : msgs)
            if (m["type"] == "key") got.emplace_back(m["keycode"].get<int>(), m["action"].get<int>());
        EXPECT_EQ(got, c.want) << c.what;
    }
}

}  // namespace macro_player_test
