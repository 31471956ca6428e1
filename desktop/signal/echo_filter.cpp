/*
 * Folds the partitions of the echo filter into one spectrum, bin by bin, by signed addition.
 */
#include "desktop/signal/echo_filter.h"

namespace kivo::capture {

std::vector<std::complex<float>> collapse_filter_response(
    std::span<const std::complex<float>> filter, std::size_t first_bin, std::size_t end_bin) {
    std::vector<std::complex<float>> response;
    // An inverted range must stop here, since end_bin - first_bin would wrap to a huge size for
    // reserve.
    if (end_bin <= first_bin)
        return response;
    response.reserve(end_bin - first_bin);
    for (std::size_t k = first_bin; k < end_bin; ++k) {
        float re = 0.0f, im = 0.0f;
        for (std::size_t m = 0; m < kEchoFilterPartitions; ++m) {
            std::size_t index = m * kEchoFilterBins + k;
            // The caller owns a full filter; a short one contributes nothing past its end.
            if (index >= filter.size())
                break;
            const std::complex<float>& value = filter[index];
            // The product is odd only if both factors are: bin 5 subtracts partition 3 (15) and
            // adds partition 2 (10).
            if ((k * m) % 2 == 1) {
                re -= value.real();
                im -= value.imag();
            } else {
                re += value.real();
                im += value.imag();
            }
        }
        response.emplace_back(re, im);
    }
    return response;
}

}  // namespace kivo::capture
