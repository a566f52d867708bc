#include "velmora_base/connection_limit.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace connection_limit_test {

using velmora_base::ConnectionLimit;

struct Admitted {
    std::unique_ptr<ConnectionLimit::Slot> slot;
    std::shared_ptr<int> closes = std::make_shared<int>(0);
};

Admitted admit(ConnectionLimit& limit) {
    Admitted a;
    a.slot = limit.admit([closes = a.closes] { ++*closes; });
    return a;
}

TEST(ConnectionLimit, PastTheLimitTheLongestWaitingMakesRoom) {
    ConnectionLimit limit(3);
    auto a = admit(limit), b = admit(limit), c = admit(limit);
    ASSERT_TRUE(a.slot && b.slot && c.slot);
    // a is served, then waits again after its answer: b has waited longest now.
    a.slot->serving();
    a.slot->waiting();
    // Saying "waiting" again does not make c's wait start anew.
    c.slot->waiting();

    auto d = admit(limit);
    ASSERT_TRUE(d.slot);
    EXPECT_EQ(*b.closes, 1);
    EXPECT_EQ(*a.closes + *c.closes, 0);
    // b is on its way out: it does not count, and is not closed twice.
    EXPECT_EQ(limit.open(), 4u);
    auto e = admit(limit);
    ASSERT_TRUE(e.slot);
    EXPECT_EQ(*b.closes, 1);
    EXPECT_EQ(*c.closes, 1);
    b.slot.reset();
    c.slot.reset();
    EXPECT_EQ(limit.open(), 3u);
}

TEST(ConnectionLimit, WhenEveryConnectionIsServedANewOneIsRefused) {
    ConnectionLimit limit(2);
    auto a = admit(limit), b = admit(limit);
    a.slot->serving();
    b.slot->serving();
    EXPECT_FALSE(admit(limit).slot);
    EXPECT_EQ(*a.closes + *b.closes, 0);
    // A place freed is a place again.
    a.slot.reset();
    auto c = admit(limit);
    EXPECT_TRUE(c.slot);
    EXPECT_EQ(limit.open(), 2u);
}

TEST(ConnectionLimit, CloseAllClosesEachOnce) {
    ConnectionLimit limit(4);
    auto a = admit(limit), b = admit(limit);
    b.slot->serving();
    limit.close_all();
    limit.close_all();
    EXPECT_EQ(*a.closes, 1);
    EXPECT_EQ(*b.closes, 1);
    // Still open until they end; new ones are admitted meanwhile.
    EXPECT_EQ(limit.open(), 2u);
    EXPECT_TRUE(admit(limit).slot);
}

}  // namespace connection_limit_test
