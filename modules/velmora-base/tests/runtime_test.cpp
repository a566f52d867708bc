// The threads the runtime starts: explicit stacks, so recursion limits mean the same
// on every platform.

#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace runtime_test {

using namespace velmora_base;

namespace {

std::size_t own_stack_size() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

}  // namespace

TEST(Runtime, RuntimeLaneAndBlockingPoolThreadsHaveEightMebibyteStacks) {
    EXPECT_GE(block_on([]() -> Task<std::size_t> { co_return own_stack_size(); }()), kThreadStack);
    EXPECT_GE(block_on(single_thread_executor(), []() -> Task<std::size_t> { co_return own_stack_size(); }()),
              kThreadStack);
    auto job = [] { return own_stack_size(); };
    EXPECT_GE(block_on([&]() -> Task<std::size_t> { co_return co_await spawn_blocking(job); }()), kThreadStack);
}

TEST(Runtime, ThreadRunsItsJobOnTheStackAndJoins) {
    std::size_t seen = 0;
    {
        Thread t([&] { seen = own_stack_size(); }, "a-very-long-thread-name");
        EXPECT_TRUE(t.joinable());
        Thread moved(std::move(t));
        EXPECT_FALSE(t.joinable());
        moved.join();
        EXPECT_FALSE(moved.joinable());
    }
    EXPECT_GE(seen, kThreadStack);
}

// What a connection on a lane relies on: its tasks, wherever they were started from,
// never run at the same time or on another thread.
TEST(Runtime, ALaneRunsAllItsWorkOnOneThread) {
    const auto lane = single_thread_executor();
    std::mutex m;
    std::set<std::thread::id> seen;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 64; ++i) {
        // Parameters, not captures: the coroutine outlives the lambda object.
        auto record = [](std::mutex* m, std::set<std::thread::id>* seen) -> Task<void> {
            for (int step = 0; step < 4; ++step) {
                {
                    std::lock_guard lock(*m);
                    seen->insert(std::this_thread::get_id());
                }
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        };
        done.push_back(asio::co_spawn(lane, record(&m, &seen), asio::use_future));
    }
    for (auto& d : done) d.get();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(*seen.begin(), std::this_thread::get_id());
}

}  // namespace runtime_test
