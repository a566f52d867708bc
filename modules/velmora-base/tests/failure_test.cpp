/*
 * Goes through all_failure_kinds and checks that each wire name is non-empty, holds just lowercase
 * letters and inner hyphens, and has not been seen before, using a set to catch repeats.
 */
#include "velmora_base/failure.hpp"

#include <gtest/gtest.h>

#include <set>

namespace failure_test {

using velmora_base::FailureKind;

TEST(FailureKind, WireNamesAreKebabCaseAndDistinct) {
    std::set<std::string_view> seen;
    for (FailureKind k : velmora_base::all_failure_kinds) {
        std::string_view name = velmora_base::wire_name(k);
        ASSERT_FALSE(name.empty()) << static_cast<int>(k);
        for (char c : name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '-') << name;
        EXPECT_NE(name.front(), '-') << name;
        EXPECT_NE(name.back(), '-') << name;
        EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
    }
}

}  // namespace failure_test
