/*
 * Runs saturating_add and saturating_sub over one table of signed 64-bit pairs, then over unsigned
 * 32-bit values.
 */
#include "base/saturating_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kivo::base {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

TEST(SaturatingTime, ClampsAtTheEndsOfTheType) {
    struct Case {
        std::int64_t a, b, sum, difference;
    };
    // Each row serves both functions. In {0, kMin} the true difference is 2^63, one more than
    // kMax, so it clamps upwards although the sum is exact.
    const Case cases[] = {
        {5, 3, 8, 2},
        {-5, 3, -2, -8},
        {kMax, 1, kMax, kMax - 1},
        {kMin, -1, kMin, kMin + 1},
        {kMax, kMax, kMax, 0},
        {kMin, kMax, -1, kMin},
        {0, kMin, kMin, kMax},
        {-1, kMin, kMin, kMax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }
    EXPECT_EQ(saturating_add(kMax32 - 2, 5u), kMax32);
    EXPECT_EQ(saturating_add(std::uint32_t{7}, 5u), 12u);
    // For unsigned types the lower end is 0, so 3 - 5 stops there instead of wrapping.
    EXPECT_EQ(saturating_sub(std::uint32_t{3}, 5u), 0u);
}

}  // namespace
}  // namespace kivo::base
