// The screenshot pipeline's rules without a phone: the capture watchdog and the
// per-phone Instruments state on a made-up clock, the missing-service test, the
// progress detail and the byte-counting stream.
#include "screenshot/screenshot_internal.hpp"

#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

namespace screenshot_pure_test {

using namespace velmora_ios::screenshot;
using namespace std::chrono_literals;
namespace vb = velmora_base;

namespace {

// The rules take the current time as an argument, so the tests add offsets to this fixed instant
// and never have to sleep. It lies well after the clock's epoch.
const Clock::time_point T0 = Clock::time_point() + 1000h;

// The state under test is kept per phone and outlasts a single test, so each use takes a new id,
// such as "pure-wedge-2". The plain counter is enough while the tests call this from one thread.
std::string unique_udid(std::string_view what) {
    static int n = 0;
    return "pure-" + std::string(what) + "-" + std::to_string(++n);
}

}  // namespace

TEST(ScreenshotWatchdog, TicksAndDeadlineOnTheDefaultLimits) {
    struct Tick {
        Clock::duration at;  // since the take
        std::uint64_t counter;
    };
    // A row is a series of steps on one watch. The earlier steps must return nothing, and the last
    // one is compared with the expected outcome.
    struct Case {
        const char* what;
        std::vector<Tick> ticks;  // every tick but the last keeps waiting
        bool deadline;            // the last step is the deadline, not a tick
        std::optional<CaptureFail> last;
    };
    using K = CaptureFail::Kind;
    // Not zero, so that a rule which used the raw counter instead of the growth since the take
    // would report 1300 bytes where 300 are expected.
    const std::uint64_t base = 1000;  // bytes of earlier captures on the connection
    // In the 4 s stall the counter last grew at 2 s, so at 6 s the quiet time is 4 s and 1300 -
    // 1000 = 300 bytes came in. In the row with flowing bytes, the deadline reports 45 bytes from
    // its own counter, but the age of the last byte from the tick at 10.5 s: 12 - 10.5 = 1.5 s.
    const Case cases[] = {
        {"the first tick is at the take and nothing came yet", {{0ms, base}}, false, std::nullopt},
        {"9.5 s without a byte still waits", {{0ms, base}, {9500ms, base}}, false, std::nullopt},
        {"the first tick at or after 10 s without a byte: wedged",
         {{0ms, base}, {9500ms, base}, {10'000'250'000ns, base}},
         false,
         CaptureFail{K::Wedged, "no device traffic for 10.00025s"}},
        {"exactly 10 s counts", {{10s, base}}, false, CaptureFail{K::Wedged, "no device traffic for 10s"}},
        {"data for 2 s, then 3.5 s quiet: still waiting",
         {{500ms, base + 100}, {2s, base + 300}, {5500ms, base + 300}},
         false,
         std::nullopt},
        {"data for 2 s, then 4 s quiet: stalled with the bytes since the take",
         {{500ms, base + 100}, {2s, base + 300}, {6s, base + 300}},
         false,
         CaptureFail{K::Stalled, "screenshot stream went quiet for 4s (300 bytes received, last byte 4s ago)"}},
        {"growth resets the quiet time",
         {{1s, base + 1}, {4500ms, base + 2}, {8s, base + 2}},
         false,
         std::nullopt},
        {"deadline without a byte since the take: wedged", {{0ms, base}, {12s, base}}, true,
         CaptureFail{K::Wedged, "capture wedged for 12s"}},
        {"deadline with bytes flowing: stalled with the detail",
         {{3s, base + 10}, {6s, base + 20}, {9s, base + 30}, {10500ms, base + 40}, {12s, base + 45}},
         true,
         CaptureFail{K::Stalled, "capture stalled after 12s (45 bytes received, last byte 1.5s ago)"}},
        {"deadline after bytes that no tick has seen: no last byte yet", {{0ms, base}, {12s, base + 7}}, true,
         CaptureFail{K::Stalled, "capture stalled after 12s (7 bytes received)"}},
    };
    const ScreenshotLimits limits;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto watch = start_watch(T0, base, limits);
        EXPECT_EQ(watch.deadline, T0 + 12s);
        std::optional<CaptureFail> got;
        for (std::size_t i = 0; i < c.ticks.size(); ++i) {
            const auto& t = c.ticks[i];
            const bool last = i + 1 == c.ticks.size();
            if (last && c.deadline) {
                // The deadline gives a result in every case, while a tick may return nothing.
                // Which kind it is depends on whether the counter has moved since the take.
                got = on_deadline(watch, t.counter, T0 + t.at, limits);
            } else {
                got = on_tick(watch, t.counter, T0 + t.at, limits);
                if (!last) {
                    // Stops the row at once, since the steps after an early failure would run on a
                    // capture that is already given up.
                    ASSERT_FALSE(got) << "tick " << i << ": " << got->text;
                }
            }
        }
        EXPECT_EQ(got, c.last);
    }
}

TEST(ScreenshotWatchdog, ShortenedLimitsScaleTheRules) {
    ScreenshotLimits limits;
    limits.capture_budget = 1500ms;
    limits.wedge_quiet = 800ms;
    limits.stall_quiet = 400ms;
    auto watch = start_watch(T0, 0, limits);
    EXPECT_FALSE(on_tick(watch, 0, T0 + 700ms, limits));
    EXPECT_EQ(on_tick(watch, 0, T0 + 800ms, limits)->text, "no device traffic for 800ms");
    // A new watch, because the first has already reported a wedge. Growth is seen at 100ms, so the
    // 400ms of quiet end at 500ms, before the 800ms that apply when no byte has come.
    watch = start_watch(T0, 0, limits);
    EXPECT_FALSE(on_tick(watch, 5, T0 + 100ms, limits));
    EXPECT_EQ(on_tick(watch, 5, T0 + 500ms, limits)->text,
              "screenshot stream went quiet for 400ms (5 bytes received, last byte 400ms ago)");
    // The counter passed here equals the starting value, so the result is a wedge even though an
    // earlier tick on this watch saw 5 bytes.
    EXPECT_EQ(on_deadline(watch, 0, T0 + 1500ms, limits).text, "capture wedged for 1.5s");
}

TEST(ScreenshotWatchdog, ProgressDetail) {
    EXPECT_EQ(progress_detail(0, std::nullopt, T0), " (0 bytes received)");
    // The age keeps its full precision: 2803417ns is printed as 2.803417ms.
    EXPECT_EQ(progress_detail(4096, T0, T0 + 2803417ns), " (4096 bytes received, last byte 2.803417ms ago)");
    EXPECT_EQ(progress_detail(1, T0, T0), " (1 bytes received, last byte 0ns ago)");
}

TEST(ScreenshotState, RecycleTimeKeepsTheLaterEnd) {
    const auto u = unique_udid("recycle");
    EXPECT_FALSE(recycle_time(u));
    record_channel_close(u, 10s, T0);
    record_channel_close(u, 5s, T0);
    // The second close would end at T0 + 5s, earlier than the stored T0 + 10s, so it changes
    // nothing. A gap that is already promised is never shortened.
    EXPECT_EQ(recycle_time(u), T0 + 10s);
    // A later close with a shorter gap that ends after the stored time does move it.
    record_channel_close(u, 5s, T0 + 6s);
    EXPECT_EQ(recycle_time(u), T0 + 11s);
    // Another phone is apart.
    EXPECT_FALSE(recycle_time(unique_udid("recycle")));
}

TEST(ScreenshotState, WedgeCooldown) {
    const auto u = unique_udid("wedge");
    EXPECT_FALSE(wedge_cooldown_left(u, T0));
    record_wedge(u, 10s, T0);
    EXPECT_EQ(wedge_cooldown_left(u, T0 + 4s), 6s);
    // A second wedge 3 s later restarts the 10 s.
    record_wedge(u, 10s, T0 + 3s);
    // The end moves from T0 + 10s to T0 + 13s, so the full 10 s are left again. The checks below
    // test both sides of that new end.
    EXPECT_EQ(wedge_cooldown_left(u, T0 + 3s), 10s);
    EXPECT_EQ(wedge_cooldown_left(u, T0 + 13s), 0s);  // the end itself still counts
    EXPECT_FALSE(wedge_cooldown_left(u, T0 + 13s + 1ns));
    EXPECT_FALSE(wedge_cooldown_left(u, T0 + 14s));  // 11 s after: nothing left
}

TEST(ScreenshotState, SessionRegistryDropsOnlyTheSameSession) {
    const auto u = unique_udid("session");
    EXPECT_EQ(current_dvt_session(u), nullptr);
    // The test keeps its own reference to the mailbox, so it can still ask whether the channel is
    // open after the session is gone.
    auto mailbox = [] { return std::make_shared<vb::Mailbox<DvtRequest>>(kDvtRequestRoom); };
    auto old_box = mailbox();
    auto old_session = std::make_shared<DvtSession>(old_box);
    auto new_box = mailbox();
    auto new_session = std::make_shared<DvtSession>(new_box);
    register_dvt_session(u, old_session);
    EXPECT_EQ(current_dvt_session(u), old_session);
    register_dvt_session(u, new_session);
    // The late failure of the old session leaves the new one registered.
    drop_dvt_session(u, old_session);
    // Dropping compares the session and not just the phone. Otherwise a late failure would throw
    // away the working session that had replaced the failed one.
    EXPECT_EQ(current_dvt_session(u), new_session);
    // The last reference to a session closes its request channel.
    EXPECT_TRUE(old_box->is_open());
    old_session.reset();
    // Closes on this reset because the registry let go of the old session when the new one was
    // registered. A reference kept there would leave the channel open.
    EXPECT_FALSE(old_box->is_open());
    drop_dvt_session(u, new_session);
    EXPECT_EQ(current_dvt_session(u), nullptr);
    new_session.reset();
    EXPECT_FALSE(new_box->is_open());
}

TEST(ScreenshotEntry, RouteByMajorVersion) {
    // 17 is the first version on the modern route and 16 the last one on classic, so these rows
    // pin both sides of the border.
    EXPECT_EQ(route_of(17), Route::Modern);
    EXPECT_EQ(route_of(26), Route::Modern);
    EXPECT_EQ(route_of(16), Route::Classic);
    EXPECT_EQ(route_of(0), Route::Classic);
}

TEST(CountingStream, CountsReadsAndPassesWritesThrough) {
    auto [near, far] = pellix::duplex_pipe(vb::runtime_executor());
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The wrapper takes over the near end, while the counter stays shared with the test, which
    // reads it while the stream is in use.
    CountingStream counting(std::move(near), counter);
    auto run = [&]() -> vb::Task<void> {
        const std::vector<std::uint8_t> hello(100, 7);
        // Nobody is reading yet, so the pipe has to buffer the 100 bytes for this write to finish
        // before the read below starts.
        EXPECT_TRUE(co_await pellix::write_all(*far, hello));
        std::vector<std::uint8_t> got(100);
        EXPECT_TRUE(co_await pellix::read_exact(counting, got));
        EXPECT_EQ(got, hello);
        EXPECT_EQ(counter->load(), 100u);

        // Shutting the wrapper down leaves the connection open both ways.
        EXPECT_TRUE(co_await counting.shutdown());
        const std::vector<std::uint8_t> answer{1, 2, 3};
        EXPECT_TRUE(co_await pellix::write_all(counting, answer));
        std::vector<std::uint8_t> back(3);
        EXPECT_TRUE(co_await pellix::read_exact(*far, back));
        EXPECT_EQ(back, answer);
        EXPECT_EQ(counter->load(), 100u);  // writes are not counted

        // The end of the stream counts nothing.
        far.reset();
        std::vector<std::uint8_t> one(1);
        auto n = co_await counting.read_some(one);
        // The end of the stream is a successful read of 0 bytes, not an error, so both the result
        // and its value are checked.
        EXPECT_TRUE(n && *n == 0);
        EXPECT_EQ(counter->load(), 100u);
    };
    vb::block_on(run());
    EXPECT_EQ(counting.debug(), "CountingStream { inner: ReadWrite, rx_bytes: 100 }");
}

}  // namespace screenshot_pure_test
