#pragma once
// Conversions at the edges of the float sample domain. Audio inside the capture engine is mono f32
// at 24 kHz, nominal range -1..1; where it leaves that domain (the realtime socket, the spill
// spool, the speaker-separation file) it becomes signed 16-bit PCM.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace kivo::capture {

// Converts a floating-point value to an integer type, truncating toward zero and saturating at the
// type's limits; NaN gives 0. A plain cast of an out-of-range value is undefined behaviour.
template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From value) {
    if (std::isnan(value))
        return 0;
    constexpr From lowest = static_cast<From>(std::numeric_limits<To>::lowest());
    // The largest integer may round up when widened (2^63 - 1 becomes 2^63), so compare with >=.
    constexpr From highest = static_cast<From>(std::numeric_limits<To>::max());
    if (value <= lowest)
        return std::numeric_limits<To>::lowest();
    if (value >= highest)
        return std::numeric_limits<To>::max();
    return static_cast<To>(value);
}

// One sample to PCM16: clamped to [-1, 1], times 32767, truncated toward zero. The result lies in
// -32767..32767; NaN gives 0.
constexpr std::int16_t f32_to_pcm16(float sample) {
    if (std::isnan(sample))
        return 0;
    float clamped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
    return saturating_cast<std::int16_t>(clamped * 32767.0f);
}

// Samples to little-endian PCM16 bytes, appended to `out`.
void append_pcm16_le(std::span<const float> samples, std::vector<std::uint8_t>& out);

// Little-endian PCM16 bytes back to samples (each divided by 32767); a final odd byte is ignored.
std::vector<float> pcm16_to_f32(std::span<const std::uint8_t> bytes);

}  // namespace kivo::capture
