#include "base/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kivo::base {
namespace {

// A buffer moves between the ordinary heap and large pages as it grows and shrinks past the
// threshold; each move must keep the values and give the old memory back the way it came.
TEST(HugePageAllocator, KeepsValuesAcrossTheThreshold) {
    std::vector<std::uint64_t, HugePageAllocator<std::uint64_t>> values;
    constexpr std::uint64_t kCount = 3 << 20;  // 24 MiB, grown from a few bytes
    for (std::uint64_t i = 0; i < kCount; ++i)
        values.push_back(i * 7);
    for (std::uint64_t i = 0; i < kCount; i += 4099)
        ASSERT_EQ(values[i], i * 7) << i;

    values.resize(1000);
    values.shrink_to_fit();
    for (std::uint64_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(values[i], i * 7) << i;

    auto copy = values;
    copy.resize(kCount, 1);
    EXPECT_EQ(copy[999], 999u * 7);
    EXPECT_EQ(copy.back(), 1u);
}

}  // namespace
}  // namespace kivo::base
