#pragma once
// Converts one source's mono f32 audio from its device rate to another rate (24 kHz for the
// capture pipeline) by linear interpolation, after a Butterworth low-pass when the input rate is
// above 24 kHz so that content above the new Nyquist frequency does not fold back as noise.

#include <cstdint>
#include <span>
#include <vector>

namespace kivo::capture {

// Second-order low-pass ahead of the conversion; coefficients are already divided by a0.
struct AntiAliasFilter {
    bool enabled = false;
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    // Direct form I memory: the last two inputs and outputs.
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
};

// The filter for a device rate: a 10.8 kHz Butterworth low-pass (Q = 1/sqrt 2) when the rate is
// above 24,000 Hz, computed in f32; otherwise disabled with zero coefficients.
AntiAliasFilter anti_alias_filter_for(std::uint32_t in_rate);

struct Resampler {
    // Filtered input not yet consumed, carried to the next call.
    std::vector<float> pending;
    AntiAliasFilter filter;
    // Read position in `pending`, in input samples.
    double position = 0;
    std::uint32_t in_rate = 0;
    std::uint32_t out_rate = 0;
};

Resampler new_resampler(std::uint32_t in_rate, std::uint32_t out_rate);

// Returns the input at `out_rate`. Never produces a sample from beyond the last input sample, so
// the output lags the input by at most one input sample; what is left over waits for the next
// call. Empty input or a zero rate returns nothing and changes nothing; equal rates copy.
std::vector<float> resample(Resampler& resampler, std::span<const float> input);

// The same, appending to `out` (the mixer's path, which avoids a temporary list per tick).
void resample_into(Resampler& resampler, std::span<const float> input, std::vector<float>& out);

}  // namespace kivo::capture
