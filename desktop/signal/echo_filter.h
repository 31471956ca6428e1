#pragma once
// The echo canceller models the echo path as a frequency-domain adaptive filter of 24 partitions,
// each 256 samples long and holding the 257 bins of a 512-point transform. To follow the drift of
// the echo delay it compares snapshots of the filter's overall response, collapsed to one spectrum.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace kivo::capture {

inline constexpr std::size_t kEchoFilterPartitions = 24;
inline constexpr std::size_t kEchoFilterBins = 257;

// Partition m's bin k is at m * 257 + k; `filter` holds all 24 partitions. Returns, for each bin of
// [first_bin, end_bin), the sum over the partitions in increasing order, partition m negated when
// k * m is odd: partition m lies m * 256 samples later, and a 256-sample delay in a 512-point
// transform multiplies bin k by (-1)^k. Sums are in f32. An empty range gives an empty list.
std::vector<std::complex<float>> collapse_filter_response(
    std::span<const std::complex<float>> filter, std::size_t first_bin, std::size_t end_bin);

}  // namespace kivo::capture
