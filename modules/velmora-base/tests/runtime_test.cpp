// The threads the runtime starts: explicit stacks, so recursion limits mean the same
// on every platform.

#include "velmora_base/runtime.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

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

TEST(Runtime, RuntimeAndBlockingPoolThreadsHaveEightMebibyteStacks) {
    EXPECT_GE(block_on([]() -> Task<std::size_t> { co_return own_stack_size(); }()), kThreadStack);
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
