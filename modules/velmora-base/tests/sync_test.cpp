/*
 * Exercises the coroutine synchronisation types, the timeout and cancellation wrappers and
 * blocking work, mostly from a coroutine run by block_on while other coroutines or timers act on
 * the same object. Many tests use a pair of time limits: a short one, around 20 ms, where the wait
 * is expected to fail, and a long one, 10 s, where it should succeed well before the end. State
 * shared between threads sits in atomics or behind a std::mutex. Locals captured by reference must
 * outlive the coroutines using them, so tests join their futures or wait on counters before
 * returning.
 */
#include "velmora_base/sync.hpp"
#include "velmora_base/timeout.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sync_test {

using namespace velmora_base;
using namespace std::chrono_literals;

TEST(AsyncMutex, SerialisesCriticalSections) {
    AsyncMutex m;
    int inside = 0, max_inside = 0, done = 0;
    // An ordinary mutex guards the counters, so that if AsyncMutex let two workers in, the test
    // would report a maximum of 2 and not suffer a data race itself.
    std::mutex counters;
    auto worker = [&]() -> Task<void> {
        for (int i = 0; i < 50; ++i) {
            auto g = co_await m.lock();
            {
                std::lock_guard l(counters);
                max_inside = std::max(max_inside, ++inside);
            }
            // Suspending while the lock is held gives the other workers the chance to enter if the
            // lock let them.
            co_await sleep_for(10us);
            // This guard is destroyed before g, so inside drops while the AsyncMutex is still
            // held. In the other order the next worker could count itself in first and push the
            // maximum to 2.
            std::lock_guard l(counters);
            --inside;
        }
        std::lock_guard l(counters);
        ++done;
    };
    block_on([&]() -> Task<void> {
        using namespace asio::experimental::awaitable_operators;
        // Each worker is spawned separately on the runtime, and the combined wait ends when all
        // three are done.
        co_await (asio::co_spawn(runtime_executor(), worker(), asio::use_awaitable) &&
                  asio::co_spawn(runtime_executor(), worker(), asio::use_awaitable) &&
                  asio::co_spawn(runtime_executor(), worker(), asio::use_awaitable));
    }());
    EXPECT_EQ(done, 3);
    EXPECT_EQ(max_inside, 1);
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndLockWaitCanTimeOut) {
    AsyncMutex m;
    block_on([&]() -> Task<void> {
        auto g = m.try_lock();
        EXPECT_TRUE(g.owns_lock());
        EXPECT_FALSE(m.try_lock().owns_lock());
        // The lock is held by this same coroutine, so the wait can only end by timing out.
        auto waited = co_await with_timeout(m.lock(), 20ms);
        EXPECT_FALSE(waited.has_value());
        g.unlock();
        // The timed-out waiter must not have taken the lock behind our back.
        EXPECT_TRUE(m.try_lock().owns_lock());
    }());
}

TEST(AsyncMutex, AReleasedLockGoesToItsWaiterNotToANewcomer) {
    AsyncMutex m;
    std::atomic<bool> asking = false;
    std::vector<std::string> order;
    std::mutex order_lock;
    auto note = [&](std::string who) {
        std::lock_guard l(order_lock);
        order.push_back(std::move(who));
    };
    auto waiter = [&]() -> Task<void> {
        // Set before the lock is requested, so it only tells that the waiter is about to queue;
        // the sleep in the other coroutine covers the gap.
        asking = true;
        auto mine = co_await m.lock();
        // Noted while the lock is still held, so the newcomer cannot write its entry first once
        // the lock has gone to the waiter.
        note("waiter");
    };
    std::future<void> waiter_done;
    block_on([&]() -> Task<void> {
        auto g = co_await m.lock();
        waiter_done = asio::co_spawn(runtime_executor(), waiter(), asio::use_future);
        while (!asking) co_await sleep_for(1ms);
        co_await sleep_for(100ms);  // the waiter is queued long before this
        g.unlock();
        // The lock passed to the queued waiter on release: no one else may take it first.
        auto newcomer = co_await m.lock();
        note("newcomer");
    }());
    // Joining here rethrows any error from the waiter and makes sure it has finished before order
    // is read and the locals go away.
    waiter_done.get();
    EXPECT_EQ(order, (std::vector<std::string>{"waiter", "newcomer"}));
}

TEST(Notify, StoresOnePermit) {
    Notify n;
    block_on([&]() -> Task<void> {
        // No one is waiting yet, so the permit has to be stored for the wait that follows.
        n.notify_one();
        n.notify_one();  // still one permit
        EXPECT_TRUE(co_await with_timeout(n.notified(), 10s));
        // The first wait consumed the single permit; if the two calls had been counted separately,
        // this one would succeed.
        EXPECT_FALSE(co_await with_timeout(n.notified(), 20ms));
        // A wait that timed out loses no later permit, and there is still only one.
        n.notify_one();
        n.notify_one();
        EXPECT_TRUE(co_await with_timeout(n.notified(), 10s));
        EXPECT_FALSE(co_await with_timeout(n.notified(), 20ms));
        // This permit comes after another timed-out wait, which must not have left a stale waiter
        // behind to swallow it.
        n.notify_one();
        EXPECT_TRUE(co_await with_timeout(n.notified(), 10s));
    }());
}

TEST(CancellationToken, WakesEveryWaiterAndLaterOnes) {
    CancellationToken token;
    std::atomic<int> woken = 0;
    block_on([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 5; ++i)
            spawn_detached(ex, [](CancellationToken t, std::atomic<int>& w) -> Task<void> {
                co_await t.cancelled();
                ++w;
            }(token, woken), "test");
        // Gives the five coroutines time to reach their wait, so that the cancel below wakes real
        // waiters.
        co_await sleep_for(20ms);
        EXPECT_EQ(woken.load(), 0);
        token.cancel();
        // Waits up to 100 times 5 ms for the count. The waiters refer to woken, a local of the
        // test, so they should be done before it returns.
        for (int i = 0; i < 100 && woken.load() < 5; ++i) co_await sleep_for(5ms);
        EXPECT_EQ(woken.load(), 5);
        EXPECT_TRUE(token.is_cancelled());
        // The token has already fired, so a wait that begins now ends without another cancel.
        EXPECT_TRUE(co_await with_timeout(token.cancelled(), 10s));
    }());
}

// The token never fires here: the test would hang if the timeout could not end the wait.
TEST(CancellationToken, WaitIsCancellable) {
    CancellationToken token;
    block_on([&]() -> Task<void> {
        EXPECT_FALSE(co_await with_timeout(token.cancelled(), 10ms));
    }());
}

TEST(Oneshot, DeliversValueOrReportsDroppedSender) {
    block_on([]() -> Task<void> {
        auto [tx, rx] = Oneshot<std::string>::make();
        EXPECT_TRUE(tx.send("hello"));
        // The channel carries one value; a second send is refused and does not replace the first.
        EXPECT_FALSE(tx.send("again"));
        EXPECT_EQ(co_await rx.recv(), std::optional<std::string>("hello"));

        auto pair = Oneshot<int>::make();
        { auto dropped = std::move(pair.first); }
        // The sender was destroyed without sending, which the receiver sees as an empty result and
        // not as an endless wait.
        EXPECT_EQ(co_await pair.second.recv(), std::nullopt);
    }());
}

// A value sent just as a short timer fires: whichever side of the race wins, the
// value is kept (in the slot, or still on the channel for the next wait).
TEST(Oneshot, AValueTakenWhileARaceIsLostIsKept) {
    using namespace boost::asio::experimental::awaitable_operators;
    block_on([]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        int kept = 0;
        for (int i = 0; i < 300; ++i) {
            auto [tx, rx] = Oneshot<int>::make();
            auto sender = std::make_shared<Oneshot<int>::Sender>(std::move(tx));
            // The delay runs from 50 to 50 + 7 * 39 = 323 microseconds, while the receiver gives
            // up every 100. Over 300 rounds the send therefore lands at many different points
            // around the moment a timer fires.
            auto send_at = std::make_shared<asio::steady_timer>(runtime_executor(),
                                                                std::chrono::microseconds(50 + 7 * (i % 40)));
            // The handler holds both shared pointers, so the timer and the sender live until it
            // has run, even after the round's own copies are gone.
            send_at->async_wait([sender, send_at, i](auto) { sender->send(i); });
            // The outer optional says whether a receive has finished, the inner one whether it
            // brought a value or found the sender dropped.
            std::optional<std::optional<int>> got;
            for (auto end = std::chrono::steady_clock::now() + 10s; !got && std::chrono::steady_clock::now() < end;) {
                asio::steady_timer tick(ex, std::chrono::microseconds(100));
                // The first side to finish cancels the other. The receive writes straight into
                // got, so a value taken just as the timer wins is not thrown away with the losing
                // result; if got is still empty, the next pass waits again on the same channel.
                co_await on_own_strand(rx.recv_into(got) || tick.async_wait(asio::use_awaitable));
            }
            // An empty got means the 10 s limit ran out. Stopping here avoids spending that long
            // on each later round.
            if (!got || *got != std::optional<int>(i)) break;  // lost: one is enough
            ++kept;
        }
        EXPECT_EQ(kept, 300);
    }());
}

TEST(Mailbox, BoundedInOrderAndEndedByClose) {
    Mailbox<int> box(2);
    EXPECT_TRUE(box.try_send(1));
    EXPECT_TRUE(box.try_send(2));
    // Both places are taken, so a send that does not wait is refused.
    EXPECT_FALSE(box.try_send(3));
    block_on([&]() -> Task<void> {
        EXPECT_EQ(co_await box.recv(), std::optional<int>(1));
        EXPECT_EQ(box.try_recv(), std::optional<int>(2));
        EXPECT_EQ(box.try_recv(), std::nullopt);
        // A receiver waiting on an empty mailbox wakes up when it is closed.
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, 10ms);
        // The close comes from a timer about 10 ms later, which gives the receive below time to be
        // waiting when it happens.
        t.async_wait([&](auto) { box.close(); });
        EXPECT_EQ(co_await box.recv(), std::nullopt);
        EXPECT_FALSE(co_await box.send(4));
        EXPECT_FALSE(box.is_open());
    }());
}

// A sender waiting for room is refused when the mailbox closes instead of waiting
// forever.
TEST(Mailbox, CloseRefusesASenderWaitingForRoom) {
    Mailbox<int> box(1);
    ASSERT_TRUE(box.try_send(1));
    block_on([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, 10ms);
        t.async_wait([&](auto) { box.close(); });
        // The value 1 still fills the only place, so this send has to wait, and only the close can
        // end it.
        EXPECT_FALSE(co_await box.send(2));
        // Closing discards what was queued: the 1 is not delivered, unlike after finish.
        EXPECT_EQ(co_await box.recv(), std::nullopt);
    }());
}

// Once a send is refused because the mailbox is closing, nothing more comes out
// of it and nothing more goes in, and no sender is left waiting. A sender that the
// close cancels resumes on another thread and goes on at once, so some of these
// steps land while `close` is still running.
TEST(Mailbox, CloseLeavesNoSenderWaitingAndNothingToReceive) {
    constexpr int kRounds = 300, kSenders = 16;
    for (int round = 0; round < kRounds; ++round) {
        // Held through a pointer so that a failing round can leak the mailbox on purpose.
        auto box = std::make_unique<Mailbox<int>>(1);
        // Fills the single place. Nobody receives before the close, so each sender is made to
        // wait.
        ASSERT_TRUE(box->try_send(0));
        std::atomic<int> started = 0, received_after = 0, accepted_after = 0;
        std::vector<std::future<void>> senders;
        for (int i = 0; i < kSenders; ++i)
            senders.push_back(asio::co_spawn(
                runtime_executor(),
                [](Mailbox<int>& b, std::atomic<int>& started, std::atomic<int>& received_after,
                   std::atomic<int>& accepted_after) -> Task<void> {
                    started.fetch_add(1);
                    // The loop ends only when a send is refused, which marks the moment after
                    // which the two following calls must get nothing through.
                    while (co_await b.send(1)) {
                    }
                    if (co_await b.recv()) received_after.fetch_add(1);
                    if (co_await b.send(2)) accepted_after.fetch_add(1);
                }(*box, started, received_after, accepted_after),
                asio::use_future));
        while (started.load() < kSenders) std::this_thread::yield();
        // The counter rises before the first send, so some senders may be queued and others just
        // arriving when the close runs; both must be refused.
        box->close();
        for (auto& s : senders) {
            if (s.wait_for(30s) != std::future_status::ready) {
                ADD_FAILURE() << "a sender is still waiting after close, round " << round;
                // The stuck coroutine still refers to the mailbox; keep it alive.
                (void)box.release();
                return;
            }
        }
        // All futures are ready by now, so no sender can still change the counters.
        ASSERT_EQ(received_after.load(), 0) << "round " << round;
        ASSERT_EQ(accepted_after.load(), 0) << "round " << round;
    }
}

// After `finish` the receiver still gets what was queued, then the end: with the
// mailbox full, with values left, and with the receiver already waiting.
TEST(Mailbox, FinishDrainsThenEnds) {
    Mailbox<int> full(2);
    ASSERT_TRUE(full.try_send(1));
    ASSERT_TRUE(full.try_send(2));
    // The mailbox is full, so the end has to be recorded without needing a free place and without
    // pushing out a value.
    full.finish();
    Mailbox<int> some(4);
    ASSERT_TRUE(some.try_send(5));
    some.finish();
    Mailbox<int> idle(2);
    block_on([&]() -> Task<void> {
        EXPECT_EQ(co_await full.recv(), std::optional<int>(1));
        EXPECT_EQ(co_await full.recv(), std::optional<int>(2));
        EXPECT_EQ(co_await full.recv(), std::nullopt);
        EXPECT_EQ(co_await some.recv(), std::optional<int>(5));
        EXPECT_EQ(co_await some.recv(), std::nullopt);
        // The end is lasting: asking again gives the same answer and does not wait.
        EXPECT_EQ(co_await some.recv(), std::nullopt);
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, 10ms);
        t.async_wait([&](auto) { idle.finish(); });
        EXPECT_EQ(co_await idle.recv(), std::nullopt);
    }());
}

TEST(SetOnce, KeepsTheFirstValue) {
    SetOnce<std::string> cell;
    // Before the first set, get returns a null pointer, so callers have to check it before
    // reading.
    EXPECT_EQ(cell.get(), nullptr);
    EXPECT_TRUE(cell.set("first"));
    EXPECT_FALSE(cell.set("second"));
    ASSERT_NE(cell.get(), nullptr);
    EXPECT_EQ(*cell.get(), "first");
}

TEST(WithTimeout, ValueExceptionAndTimeout) {
    block_on([]() -> Task<void> {
        auto quick = []() -> Task<int> { co_return 7; };
        auto slow = []() -> Task<int> {
            co_await sleep_for(10s);
            co_return 1;
        };
        auto failing = []() -> Task<int> {
            co_await sleep_for(1ms);
            throw std::runtime_error("boom");
        };
        EXPECT_EQ(co_await with_timeout(quick(), 10s), std::optional<int>(7));
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(co_await with_timeout(slow(), 20ms), std::nullopt);
        // The bound of 5 s lies between the 20 ms timeout and the 10 s sleep: it leaves room for a
        // slow machine but still shows that the sleep was cut short.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // An error must surface at once, not turn into a timeout later.
        start = std::chrono::steady_clock::now();
        EXPECT_THROW(co_await with_timeout(failing(), 10s), std::runtime_error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }());
}

TEST(SpawnBlocking, CapturedStateLivesUntilTheWorkIsDone) {
    auto shared = std::make_shared<std::string>("kept");
    std::string seen = block_on([shared]() -> Task<std::string> {
        // Named first: see the note on spawn_blocking about temporaries in co_await.
        auto job = [copy = shared, text = std::string(64, 'x')] {
            // The pause makes the coroutine suspend while the job still runs; the captured pointer
            // and string must stay alive until the return below has read them.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return *copy + text.substr(0, 1);
        };
        co_return co_await spawn_blocking(std::move(job));
    }());
    EXPECT_EQ(seen, "keptx");
    block_on([]() -> Task<void> {
        auto holder = std::make_shared<std::unique_ptr<int>>(std::make_unique<int>(3));
        // The job clears the pointer through its own copy of holder, and the coroutine sees the
        // change once the await has returned.
        auto job = [holder] { holder->reset(); };
        co_await spawn_blocking(std::move(job));
        EXPECT_EQ(*holder, nullptr);
    }());
}

TEST(SpawnBlocking, RunsOffTheCallerAndReturnsTheValue) {
    auto v = block_on([]() -> Task<std::thread::id> {
        co_return co_await spawn_blocking([] { return std::this_thread::get_id(); });
    }());
    // Compares with the test thread, which called block_on, so the job must not have run there.
    EXPECT_NE(v, std::this_thread::get_id());
}

TEST(UntilCancelled, EndsAWaitWhenTheTokenFires) {
    CancellationToken token;
    block_on([&]() -> Task<void> {
        auto slow = []() -> Task<int> {
            co_await sleep_for(10s);
            co_return 1;
        };
        auto quick = []() -> Task<int> { co_return 2; };
        // Finishing normally leaves the token untouched, so the same one serves for the cancelled
        // case below.
        EXPECT_EQ(co_await until_cancelled(quick(), token), std::optional<int>(2));
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, 10ms);
        t.async_wait([&](auto) { token.cancel(); });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(co_await until_cancelled(slow(), token), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }());
}

// Identity follows the shared state: a copy matches its source, while a newly made token does not,
// although neither has been cancelled.
TEST(CancellationTokenIdentity, CopiesAreTheSameToken) {
    velmora_base::CancellationToken a;
    velmora_base::CancellationToken b = a;
    velmora_base::CancellationToken c;
    EXPECT_TRUE(a.same_as(b));
    EXPECT_FALSE(a.same_as(c));
}

}  // namespace sync_test
