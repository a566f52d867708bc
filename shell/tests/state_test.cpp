/*
 * Checks the state that tasks share: what a new AppState holds, how a slot hands over its session
 * record, and how a stop signal serves both as a session's identity and as a wake-up. Slots are
 * filled by hand, without a device or a running session.
 */
#include "app_lib/state.hpp"

#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

namespace state_test {

using namespace app_lib;
namespace vb = velmora_base;

TEST(AppState, FreshStart) {
    auto s = AppState::create();
    EXPECT_FALSE(s->mcp_server->value.cancel);
    EXPECT_EQ(s->mcp_server->value.port, 7070);
    EXPECT_EQ(s->text_default->value, TextInputMethod::Clipboard);
    EXPECT_FALSE(s->keyboard_client->client);
    EXPECT_EQ(s->mirror_frames.pending_count(), 0u);
    EXPECT_FALSE(s->keyboard_forward->value);
    EXPECT_FALSE(s->macro_stop->load());
    EXPECT_FALSE(s->scrcpy_session->value);
    EXPECT_FALSE(s->ios_session->value);
    EXPECT_FALSE(s->ios_location->value);
}

TEST(SessionRecords, TakeEmptiesTheSlot) {
    AsyncSlot<ScrcpySession> slot;
    slot.value = ScrcpySession{.serial = "R5CT", .stop = make_stop_signal(), .screen_size = {1080, 2400}};
    auto taken = slot.take();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->serial, "R5CT");
    EXPECT_EQ(taken->screen_size.width, 1080u);
    EXPECT_FALSE(slot.value);
    // Taking from an empty slot gives nothing rather than failing, so a second stop finds no
    // record.
    EXPECT_FALSE(slot.take());
}

TEST(SessionRecords, TasksKnowTheirSessionByItsStopSignal) {
    AsyncSlot<IosSession> slot;
    auto old_stop = make_stop_signal();
    slot.value = IosSession{.udid = "00008110", .stop = old_stop, .screen_source = "tunnel"};
    EXPECT_TRUE(holds_session(slot, old_stop));
    // A newer session with the same phone is not the old task's session.
    slot.value = IosSession{.udid = "00008110", .stop = make_stop_signal(), .screen_source = "tunnel"};
    EXPECT_FALSE(holds_session(slot, old_stop));
    slot.take();
    EXPECT_FALSE(holds_session(slot, old_stop));
    // The slot is empty and the signal is null, yet two absent values must not count as a match.
    EXPECT_FALSE(holds_session(slot, nullptr));
}

TEST(SessionRecords, StopLeavesOnePermitForTheNextWaiter) {
    auto stop = make_stop_signal();
    stop->notify_one();
    stop->notify_one();  // still one permit
    // The stored permit releases the first wait at once (a long limit it never
    // uses); the second finds none and runs into its short one.
    auto waited = [](StopSignal s) -> vb::Task<int> {
        // The signal is a by-value parameter, so the coroutine's frame keeps it alive across each
        // wait. If permits added up, both waits would succeed and this would reach 2.
        int released = 0;
        for (auto limit : {std::chrono::milliseconds(10'000), std::chrono::milliseconds(100)}) {
            auto ok = co_await vb::with_timeout(s->notified(), limit);
            if (ok) ++released;
        }
        co_return released;
    };
    EXPECT_EQ(vb::block_on(waited(stop)), 1);
}

TEST(SessionRecords, RecordCopiesShareTheControlAndStopHandles) {
    auto stop = make_stop_signal();
    ScrcpySession s{.serial = "x", .stop = stop};
    ScrcpySession copy = s;
    EXPECT_EQ(copy.stop, stop);
    // The three owners are the local variable, the record and its copy.
    EXPECT_EQ(stop.use_count(), 3);
}

}  // namespace state_test
