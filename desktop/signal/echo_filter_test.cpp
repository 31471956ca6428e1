/*
 * Checks the sign rule and the bin range of collapse_filter_response with filters whose sums can
 * be worked out by hand.
 */
#include "desktop/signal/echo_filter.h"

#include <gtest/gtest.h>

namespace kivo::capture {
namespace {

using Complex = std::complex<float>;

std::vector<Complex> filter_with_partition(std::size_t partition) {
    std::vector<Complex> filter(kEchoFilterPartitions * kEchoFilterBins);
    // The real part k + 1 is never 0, so a lost or wrongly signed bin shows at every k.
    for (std::size_t k = 0; k < kEchoFilterBins; ++k)
        filter[partition * kEchoFilterBins + k] = Complex(static_cast<float>(k) + 1, -0.5f * k);
    return filter;
}

TEST(CollapseFilterResponse, SignsFollowThePartitionDelay) {
    auto only0 = filter_with_partition(0);
    auto r0 = collapse_filter_response(only0, 0, 257);
    ASSERT_EQ(r0.size(), 257u);
    for (std::size_t k = 0; k < 257; ++k)
        EXPECT_EQ(r0[k], only0[k]);

    // Partition 1 flips the odd bins: at bin 3 the filter holds (4, -1.5) and the response is (-4,
    // 1.5).
    auto only1 = filter_with_partition(1);
    auto r1 = collapse_filter_response(only1, 0, 257);
    for (std::size_t k = 0; k < 257; ++k)
        EXPECT_EQ(r1[k], k % 2 == 0 ? only1[257 + k] : -only1[257 + k]) << k;
}

TEST(CollapseFilterResponse, SumsEveryPartitionOverTheRange) {
    std::vector<Complex> filter(kEchoFilterPartitions * kEchoFilterBins, Complex(1, 2));
    auto r = collapse_filter_response(filter, 5, 8);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], Complex(0, 0));    // bin 5: 12 even partitions minus 12 odd ones
    EXPECT_EQ(r[1], Complex(24, 48));  // bin 6: every partition adds
    // Equal bounds are the edge where the range becomes empty.
    EXPECT_TRUE(collapse_filter_response(filter, 7, 7).empty());
}

}  // namespace
}  // namespace kivo::capture
