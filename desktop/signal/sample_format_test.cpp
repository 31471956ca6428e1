/*
 * Checks the float-to-integer conversions at their limits, and the PCM16 byte decoding, against
 * fixed expected values.
 */
#include "desktop/signal/sample_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace kivo::capture {
namespace {

TEST(SaturatingCast, SaturatesAndMapsNanToZero) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(saturating_cast<std::uint64_t>(-5.0), 0u);
    EXPECT_EQ(saturating_cast<std::uint64_t>(1e30), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_cast<std::uint64_t>(kInf), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_cast<std::uint64_t>(kNan), 0u);
    // 9.3e18 is just above 2^63 - 1, which is about 9.22e18.
    EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(saturating_cast<std::int16_t>(-40000.0f), -32768);
    EXPECT_EQ(saturating_cast<std::int16_t>(-2.9f), -2);
    // The value already exceeds the largest 32-bit integer by its fraction, so it takes the
    // saturating path.
    EXPECT_EQ(saturating_cast<std::uint32_t>(4294967295.5), 4294967295u);
}

TEST(Pcm16, EncodesClampedTruncatedAndDecodes) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // Truncation shows in 0.99999 * 32767 = 32766.67 and 0.5 * 32767 = 16383.5, which both lose
    // their fraction.
    for (const Case& c :
         {Case{1.5f, 32767}, Case{-1.0f, -32767}, Case{0.99999f, 32766},
          Case{std::numeric_limits<float>::quiet_NaN(), 0}, Case{0.5f, 16383}, Case{-1.5f, -32767},
          Case{-std::numeric_limits<float>::infinity(), -32767}})
        EXPECT_EQ(f32_to_pcm16(c.in), c.out) << c.in;

    // Low byte first: the pairs are 0x7fff, or 32767, and 0x8000, or -32768, which the encoder
    // never produces and which decodes to just below -1.
    std::vector<std::uint8_t> bytes = {0xff, 0x7f, 0x00, 0x80, 0x01};
    std::vector<float> decoded = pcm16_to_f32(bytes);
    ASSERT_EQ(decoded.size(), 2u);  // the odd final byte is ignored
    EXPECT_EQ(decoded[0], 1.0f);
    EXPECT_NEAR(decoded[1], -1.0000305f, 1e-7f);
}

}  // namespace
}  // namespace kivo::capture
