// The handle and registry rules with stand-in actor bodies: one actor per device
// however starts race, the build's time limit, late removals, closed tunnels.
#include "tunnel/actor.hpp"

#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace tunnel_handle_test {

using namespace velmora_ios::tunnel;
namespace vb = velmora_base;
using namespace std::chrono_literals;

namespace {

// The counters are atomic because the actor can run beside the test thread that reads them. They
// are shared by pointer because an actor can outlive its test: some tests call stop() and return
// without waiting.
struct Counts {
    std::atomic<int> spawned{0};
    std::atomic<int> ended{0};
    std::atomic<int> inputs{0};
    std::atomic<bool> saw_stop{false};
};

// The defaults describe a build that succeeds at once. If error is set it is sent even when answer
// is false.
struct Script {
    std::chrono::milliseconds build_time{0};
    std::optional<std::string> error;  // the build fails with it
    bool answer = true;                 // false: the actor ends without a word
};

// Behaves like the real actor around its build: answers the ready channel, serves
// inputs until stopped or abandoned, then leaves the registry and closes its inbox.
Task<void> fake_body(std::shared_ptr<Counts> c, Script s, ActorArgs a) {
    // Counted before the build time, so a build that later runs out of time still shows as
    // spawned.
    ++c->spawned;
    co_await vb::sleep_for(s.build_time);
    // A failed build leaves without touching the registry, so clearing the entry is up to the
    // starting side. The tests check that it is gone.
    if (!s.answer || s.error) {
        if (s.error) a.ready.send(std::unexpected(*s.error));
        a.requests->close();
        ++c->ended;
        co_return;
    }
    a.ready.send(InputReply{});
    for (;;) {
        // Two layers come back: an empty outer value means the stop signal, an empty inner one
        // means the inbox was closed. Testing the outer first is what lets saw_stop tell the two
        // endings apart.
        auto r = co_await vb::until_cancelled(a.requests->recv(), a.shared->stop);
        if (!r) c->saw_stop = true;
        if (!r || !*r) break;
        if (auto* i = std::get_if<request::Input>(&**r)) {
            // Counted before the reply, so a test that has its answer can read the new count
            // without waiting.
            ++c->inputs;
            i->reply.send(InputReply{});
        }
    }
    // The handle is held weakly, so if its last owner is gone there is nothing to name and the
    // removal is skipped.
    if (auto h = a.handle.lock()) remove_tunnel(a.shared->udid, *h);
    // Closed before ended is raised: a test that has seen ended can rely on further requests being
    // turned away.
    a.requests->close();
    ++c->ended;
}

// The counters and the script are copied into each call, so one body can serve several starts. The
// lambda is not a coroutine itself; fake_body takes its arguments by value and keeps them in its
// own frame, even after the lambda is gone.
ActorBody body(std::shared_ptr<Counts> c, Script s = {}) {
    return [c, s](ActorArgs a) { return fake_body(c, s, std::move(a)); };
}

// Gives start_tunnel a provider object to pass on. The fake body does not use it, so these tests
// need no device.
Task<std::expected<std::unique_ptr<pellix::provider::PellixProvider>, std::string>> some_provider(std::string udid) {
    co_return std::make_unique<pellix::provider::UsbmuxdProvider>(
        pellix::usbmuxd::UsbmuxdAddr::default_addr(), 1, std::move(udid), 1, "velmora");
}

TunnelSettings quick(std::chrono::milliseconds limit = 5000ms) {
    TunnelSettings s;
    s.build_limit = limit;
    return s;
}

using Started = std::expected<std::shared_ptr<TunnelHandle>, std::string>;

// Blocks until the build has answered, failed or passed its limit. On success the actor goes on
// running after the return.
Started start(std::string udid, ActorBody b, TunnelSettings s = quick()) {
    return vb::block_on(start_tunnel(std::move(udid), true, std::move(s), some_provider, std::move(b)));
}

// Polls for up to 500 * 10 ms = 5 s, with one last look after the final sleep. It is needed
// because stop() and a dropped handle only tell the actor to end; the end itself comes later.
bool eventually(const std::function<bool()>& f) {
    for (int i = 0; i < 500; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

}  // namespace

TEST(TunnelHandle, ConcurrentStartsShareOneActor) {
    auto c = std::make_shared<Counts>();
    // The 200 ms build leaves time for the second start to arrive while the first is still
    // building.
    auto b = body(c, {.build_time = 200ms});
    // Capturing by reference works because both results are collected before the locals go out of
    // scope.
    auto first = std::async(std::launch::async, [&] { return start("race-1", b); });
    auto second = std::async(std::launch::async, [&] { return start("race-1", b); });
    auto h1 = first.get(), h2 = second.get();
    ASSERT_TRUE(h1.has_value()) << h1.error();
    ASSERT_TRUE(h2.has_value()) << h2.error();
    EXPECT_EQ(h1->get(), h2->get());
    // Looking up the device and entering it must be one step; if both threads could find no entry,
    // this would be 2.
    EXPECT_EQ(c->spawned, 1);
    // A start during the build returns the same handle at once.
    auto third = start("race-1", b);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->get(), h1->get());
    EXPECT_EQ(active_tunnel("race-1"), *h1);
    (*h1)->stop();
}

TEST(TunnelHandle, ALateRemovalLeavesTheNewerTunnel) {
    auto c = std::make_shared<Counts>();
    auto old = start("late-1", body(c));
    ASSERT_TRUE(old.has_value());
    (*old)->stop();
    // Gone as soon as stop() returns, without waiting for the actor, so the next start builds a
    // new tunnel.
    EXPECT_EQ(active_tunnel("late-1"), nullptr);
    auto fresh = start("late-1", body(c));
    ASSERT_TRUE(fresh.has_value());
    // The old handle is still held, so its address cannot be reused and the comparison means
    // something.
    EXPECT_NE(fresh->get(), old->get());
    EXPECT_EQ(c->spawned, 2);
    // Removal goes by the handle as well as the device name. By name alone, this call would throw
    // out the fresh tunnel.
    remove_tunnel("late-1", **old);  // the old actor's removal, arriving late
    EXPECT_EQ(active_tunnel("late-1"), *fresh);
    (*fresh)->stop();
}

TEST(TunnelHandle, ABuildPastTheLimitLeavesNoEntry) {
    auto c = std::make_shared<Counts>();
    // The build needs 1500 ms against a limit of 100 ms, so the caller has its error while the
    // actor is still asleep.
    auto r = start("slow-1", body(c, {.build_time = 1500ms}), quick(100ms));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "tunnel build timed out after 100ms");
    EXPECT_EQ(active_tunnel("slow-1"), nullptr);
    // The actor finishes its build late, finds the stop signal (or its inbox closed,
    // the caller having dropped the handle) and ends.
    EXPECT_TRUE(eventually([&] { return c->ended == 1; }));
    // Checked again after the actor's end: a late build must not bring the entry back.
    EXPECT_EQ(active_tunnel("slow-1"), nullptr);
}

TEST(TunnelHandle, BuildFailuresReachTheCaller) {
    auto c = std::make_shared<Counts>();
    auto failed = start("fail-1", body(c, {.error = "RSD handshake: Socket(BrokenPipe: gone)"}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "RSD handshake: Socket(BrokenPipe: gone)");
    EXPECT_EQ(active_tunnel("fail-1"), nullptr);

    // The actor ends without using its ready channel, so the starter must notice the lost sender
    // instead of waiting out the 5 s limit.
    auto silent = start("fail-2", body(c, {.answer = false}));
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), "tunnel actor exited during startup");
    EXPECT_EQ(active_tunnel("fail-2"), nullptr);

    // Here the failure comes from the provider step. The lambda captures nothing, so its coroutine
    // has no captured state that could vanish while it is suspended.
    auto no_provider = vb::block_on(start_tunnel(
        "fail-3", true, quick(),
        [](std::string u) -> Task<std::expected<std::unique_ptr<pellix::provider::PellixProvider>, std::string>> {
            co_return std::unexpected("device " + u + " not found: device not found");
        },
        body(c)));
    ASSERT_FALSE(no_provider.has_value());
    EXPECT_EQ(no_provider.error(), "device fail-3 not found: device not found");
}

TEST(TunnelHandle, InputAfterStopIsTunnelClosed) {
    auto c = std::make_shared<Counts>();
    auto h = start("closed-1", body(c));
    ASSERT_TRUE(h.has_value());
    auto handle = *h;
    EXPECT_TRUE(vb::block_on(handle->input(input::Tap{0.5, 0.5})).has_value());
    EXPECT_EQ(c->inputs, 1);
    handle->stop();
    // Waiting for the end makes sure the inbox is closed. Without it, the next input could race
    // with the actor's shutdown.
    EXPECT_TRUE(eventually([&] { return c->ended == 1; }));
    auto after = vb::block_on(handle->input(input::Key{4}));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), "tunnel closed");
    auto shot = vb::block_on(handle->screenshot(false));
    ASSERT_FALSE(shot.has_value());
    EXPECT_EQ(shot.error(), "tunnel closed");
}

// The local handle is the sole owner here, so the registry must not keep the tunnel alive on its
// own. The fake actor cannot remove its entry once the handle is gone, yet the lookup must still
// find nothing.
TEST(TunnelHandle, DroppingTheLastHandleEndsTheActor) {
    auto c = std::make_shared<Counts>();
    {
        auto h = start("dropped-1", body(c));
        ASSERT_TRUE(h.has_value());
    }
    EXPECT_TRUE(eventually([&] { return c->ended == 1; }));
    EXPECT_FALSE(c->saw_stop);  // ended by the closed inbox, not by the signal
    EXPECT_EQ(active_tunnel("dropped-1"), nullptr);
}

TEST(TunnelHandle, FramesAndFrameClock) {
    auto c = std::make_shared<Counts>();
    auto h = start("frames-1", body(c));
    ASSERT_TRUE(h.has_value());
    auto handle = *h;
    // No frame has been recorded, so there is no age to give, which differs from an age of zero.
    EXPECT_FALSE(handle->frame_age().has_value());
    EXPECT_FALSE(handle->input_ready());
    // The receiver can be taken once; the second call comes back empty.
    auto frames = handle->take_frames();
    EXPECT_TRUE(frames.has_value());
    EXPECT_FALSE(handle->take_frames().has_value());
    // What the actor would write after its first unit, 1 ms into the stream.
    auto shared = std::make_shared<TunnelShared>();
    shared->started = std::chrono::steady_clock::now() - 50ms;
    shared->last_frame_ms = 1;
    // Built on hand-made state with no actor behind it, so the test alone decides what the frame
    // clock says.
    TunnelHandle probe(shared, std::make_shared<vb::Mailbox<TunnelRequest>>(1), FrameReceiver());
    auto age1 = probe.frame_age();
    ASSERT_TRUE(age1.has_value());
    // The stream started 50 ms ago and its last frame came at 1 ms, so at least 49 ms have passed.
    EXPECT_GE(*age1, 49ms);
    std::this_thread::sleep_for(20ms);
    // With no new frame the age keeps growing, which makes a stalled stream visible.
    EXPECT_GT(*probe.frame_age(), *age1);
    // A frame clock ahead of the wall clock gives zero, never a negative age.
    shared->last_frame_ms = 3'600'000;
    // The frame is stamped an hour into a stream well under a second old, so the plain difference
    // would be almost an hour below zero.
    EXPECT_EQ(*probe.frame_age(), std::chrono::nanoseconds(0));
    handle->stop();
}

TEST(TunnelHandle, ScreenshotWithoutATunnelIsAbsentAtOnce) {
    EXPECT_FALSE(vb::block_on(tunnel_screenshot("nobody-1", false)).has_value());
}

TEST(FrameChannel, DeliversWhatWasQueuedAfterTheSenderWent) {
    auto [tx, rx] = frame_channel(2);
    EXPECT_TRUE(tx.try_send(frame::Size{1, 2}));
    EXPECT_TRUE(tx.try_send(frame::AccessUnit{{1}, 0, true}));
    EXPECT_FALSE(tx.try_send(frame::AccessUnit{{2}, 1, false}));  // full: dropped, never waited for
    EXPECT_EQ(rx.size(), 2u);
    { FrameSender gone = std::move(tx); }
    // Items come out in the order they went in. The empty result comes after the queue is drained,
    // not as soon as the sender is gone.
    auto a = vb::block_on(rx.recv());
    auto b = vb::block_on(rx.recv());
    auto end = vb::block_on(rx.recv());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::get<frame::Size>(*a), (frame::Size{1, 2}));
    EXPECT_EQ(std::get<frame::AccessUnit>(*b).data, std::vector<std::uint8_t>{1});
    EXPECT_FALSE(end.has_value());

    // Room for four and nothing queued, so the refusal can only come from the missing receiver and
    // not from a full queue.
    auto [tx2, rx2] = frame_channel(4);
    { FrameReceiver gone = std::move(rx2); }
    EXPECT_FALSE(tx2.try_send(frame::Size{}));  // nobody reads any more
}

}  // namespace tunnel_handle_test
