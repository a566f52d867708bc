/*
 * Runs the application's exit cleanup against an AppState filled in by hand and checks which steps
 * were called and what the state holds afterwards. The steps are lambdas that append a line to one
 * shared Recorder, so calls and their order can be compared as a plain list of strings. The state
 * decides which steps run: with no session set, only the adb step is recorded. Two cases swap in a
 * step that throws and a step that hangs, to show that later steps still run and that the wait
 * ends.
 */
#include "app_lib/lib.hpp"

#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace exit_test {

using namespace app_lib;
namespace vb = velmora_base;

namespace {

// The step lambdas share one Recorder through a shared_ptr, so it lives as long as any of them.
// The tests read steps without the lock, and only after run_exit_cleanup has returned.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> steps;
    void add(std::string s) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(s));
    }
};

ExitSteps recording(std::shared_ptr<Recorder> rec) {
    ExitSteps s;
    // The captured rec sits in the lambda object and not in the coroutine frame, so the ExitSteps
    // must outlive the task this returns.
    s.stop_server = [rec](std::string serial, std::uint16_t port) -> vb::Task<void> {
        rec->add("stop_server " + serial + " " + std::to_string(port));
        co_return;
    };
    s.release_receiver = [rec](std::shared_ptr<velmora_mcp::AirplayReceiver>) { rec->add("release_receiver"); };
    s.kill_adb_server = [rec]() -> vb::Task<void> {
        rec->add("kill-server");
        co_return;
    };
    return s;
}

}  // namespace

TEST(ExitCleanup, NothingConnectedOnlyStopsAdb) {
    auto state = AppState::create();
    auto rec = std::make_shared<Recorder>();
    EXPECT_TRUE(run_exit_cleanup(*state, recording(rec), std::chrono::seconds(10)));
    EXPECT_EQ(rec->steps, std::vector<std::string>{"kill-server"});
}

TEST(ExitCleanup, EmptiesTheSlotsStopsTheSessionsAndCancelsMcp) {
    auto state = AppState::create();
    auto android_stop = make_stop_signal();
    auto ios_stop = make_stop_signal();
    state->scrcpy_session->value = ScrcpySession{.serial = "emulator-5554", .stop = android_stop};
    state->ios_session->value = IosSession{.udid = "u1", .stop = ios_stop, .screen_source = "tunnel"};
    vb::CancellationToken mcp;
    state->mcp_server->value.cancel = mcp;
    state->mcp_server->value.port = 9000;
    auto rec = std::make_shared<Recorder>();

    EXPECT_TRUE(run_exit_cleanup(*state, recording(rec), std::chrono::seconds(10)));

    // The session above names no port, so 27183 comes from the application's code. Nothing here
    // sets a receiver, and release_receiver is not recorded.
    EXPECT_EQ(rec->steps, (std::vector<std::string>{"stop_server emulator-5554 27183", "kill-server"}));
    EXPECT_FALSE(state->scrcpy_session->value);
    EXPECT_FALSE(state->ios_session->value);
    // The token is a handle on shared state: cancelling the one in the slot shows through this
    // copy. The slot then loses its token but keeps its port.
    EXPECT_TRUE(mcp.is_cancelled());
    EXPECT_FALSE(state->mcp_server->value.cancel);
    EXPECT_EQ(state->mcp_server->value.port, 9000);
    // Each session's task finds the stop permit waiting.
    auto released = [](StopSignal s) -> vb::Task<bool> {
        // The time limit turns a missing permit into an error after five seconds, where a bare
        // wait would hang the test run.
        co_return co_await vb::with_timeout(s->notified(), std::chrono::seconds(5));
    };
    EXPECT_TRUE(vb::block_on(released(android_stop)));
    EXPECT_TRUE(vb::block_on(released(ios_stop)));
}

TEST(ExitCleanup, FailingStepsDoNotStopTheRest) {
    auto state = AppState::create();
    state->scrcpy_session->value = ScrcpySession{.serial = "gone", .stop = make_stop_signal()};
    auto rec = std::make_shared<Recorder>();
    ExitSteps s = recording(rec);
    s.stop_server = [](std::string, std::uint16_t) -> vb::Task<void> {
        throw std::runtime_error("adb vanished");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself and not pass through the task.
        co_return;
    };
    vb::CancellationToken mcp;
    state->mcp_server->value.cancel = mcp;
    // A step that throws still counts as finished, so the answer stays true; only running out of
    // time gives false.
    EXPECT_TRUE(run_exit_cleanup(*state, s, std::chrono::seconds(10)));
    EXPECT_TRUE(mcp.is_cancelled());
    EXPECT_EQ(rec->steps, std::vector<std::string>{"kill-server"});
}

TEST(ExitCleanup, WaitIsBoundedWhenAStepHangs) {
    auto state = AppState::create();
    vb::CancellationToken release;  // lets the hanging step end once the test is done
    // The other two steps stay unset, which works because nothing is connected and so neither is
    // called.
    ExitSteps s;
    s.kill_adb_server = [release]() -> vb::Task<void> { co_await release.cancelled(); };
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_exit_cleanup(*state, s, std::chrono::milliseconds(200)));
    // Also shows that the whole limit was waited out and the call did not give up early.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
    release.cancel();
}

}  // namespace exit_test
