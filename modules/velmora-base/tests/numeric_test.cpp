/*
 * Runs a table of doubles through the rounding conversion for an unsigned 16-bit and a signed
 * 32-bit target, then checks the upper ends of the 64-bit types.
 */
#include "velmora_base/numeric.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace numeric_test {

using velmora_base::round_clamped;

TEST(RoundClamped, RoundsHalvesAwayAndClamps) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double v;
        std::uint16_t u16;
        std::int32_t i32;
    };
    // The two columns part where a range ends: 65535.5 rounds to 65536, which fits 32 bits but
    // clamps to 65535 in 16. NaN gives 0 in both.
    const Case cases[] = {
        {0.0, 0, 0},           {0.5, 1, 1},           {-0.5, 0, -1},        {2.4999, 2, 2},
        {32767.5, 32768, 32768}, {65535.4, 65535, 65535}, {65535.5, 65535, 65536}, {1e12, 65535, 2147483647},
        {-1e12, 0, -2147483647 - 1}, {inf, 65535, 2147483647}, {-inf, 0, -2147483647 - 1}, {nan, 0, 0},
        {-0.2, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_clamped<std::uint16_t>(c.v), c.u16) << c.v;
        EXPECT_EQ(round_clamped<std::int32_t>(c.v), c.i32) << c.v;
    }
    // The ends of 64-bit types, where the double of the maximum is outside the type.
    EXPECT_EQ(round_clamped<std::uint64_t>(1.8446744073709552e19), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(round_clamped<std::int64_t>(9.2233720368547758e18), std::numeric_limits<std::int64_t>::max());
    // The largest double below 2^64 is 2^64 - 2048 = 18446744073709549568, so this one must
    // convert exactly and not clamp.
    EXPECT_EQ(round_clamped<std::uint64_t>(1.8446744073709550e19), 18446744073709549568ull);
}

}  // namespace numeric_test
