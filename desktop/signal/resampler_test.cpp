/*
 * Checks the resampler by output counts, interpolated values and signal levels, and the low-pass
 * coefficients against their formula. A resampler carries its read position and leftover input
 * between calls, so the block tests feed one instance repeatedly and depend on that order. The
 * tone tests compare loudness with and without the filter. The last test takes synthesised speech
 * up to 48 kHz and back down in small blocks, and skips itself when no speech is returned.
 */
#include "desktop/signal/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "desktop/signal/mixer.h"
#include "desktop/signal/test_audio.h"

namespace kivo::capture {
namespace {

TEST(Resampler, BlockSizesFollowTheRateRatio) {
    struct Case {
        std::uint32_t in_rate;
        std::size_t block;
        std::vector<std::size_t> out_sizes;
    };
    // At 16,000 Hz the step is 2/3 of an input sample, so output index 2879 of the first block
    // would sit at 1919.33, past the last input index 1919. It waits for the next block, which is
    // why the first block gives one sample less.
    for (const Case& c :
         {Case{48000, 960, {480, 480, 480, 480}},
          Case{44100, 4410, {2400, 2400, 2400, 2400, 2400, 2400}},
          Case{16000, 1920, {2879, 2880, 2880, 2880}}, Case{24000, 2880, {2880, 2880}}}) {
        Resampler r = new_resampler(c.in_rate, 24000);
        std::vector<float> block(c.block, 0.25f);
        for (std::size_t i = 0; i < c.out_sizes.size(); ++i)
            EXPECT_EQ(resample(r, block).size(), c.out_sizes[i]) << c.in_rate << " block " << i;
        // A step of 2 uses up the 960 samples exactly, so nothing may carry over.
        if (c.in_rate == 48000) {
            EXPECT_TRUE(r.pending.empty());
            EXPECT_EQ(r.position, 0.0);
        }
    }
}

TEST(Resampler, LongRunAt44100KeepsTheRate) {
    Resampler r = new_resampler(44100, 24000);
    std::vector<float> block(441, 0.1f);  // 10 ms blocks
    std::size_t total = 0;
    for (int i = 0; i < 6000; ++i)  // one minute
        total += resample(r, block).size();
    // Each block is worth 240 outputs (441 / 1.8375), so a position lost or rounded at the block
    // edges would add up over 6000 calls.
    EXPECT_NEAR(static_cast<double>(total), 60.0 * 24000, 2.0);
}

TEST(Resampler, EqualRatesCopyAndEmptyOrZeroRatesDoNothing) {
    Resampler same = new_resampler(24000, 24000);
    std::vector<float> in = {0.1f, -0.2f, 0.3f};
    EXPECT_EQ(resample(same, in), in);

    Resampler zero = new_resampler(0, 24000);
    EXPECT_TRUE(resample(zero, in).empty());
    EXPECT_TRUE(zero.pending.empty());
    Resampler r = new_resampler(48000, 24000);
    EXPECT_TRUE(resample(r, {}).empty());
}

TEST(Resampler, InterpolatesBetweenInputSamples) {
    // The filter is off at 16,000 Hz, so the values show plain interpolation: position 2/3 gives 0
    // + 2/3 * 0.3 = 0.2.
    Resampler r = new_resampler(16000, 24000);
    std::vector<float> ramp = {0.0f, 0.3f, 0.6f, 0.9f};
    std::vector<float> out = resample(r, ramp);
    ASSERT_EQ(out.size(), 5u);  // positions 0, 2/3, 4/3, 2, 8/3
    EXPECT_FLOAT_EQ(out[0], 0.0f);
    EXPECT_NEAR(out[1], 0.2f, 1e-6);
    EXPECT_NEAR(out[2], 0.4f, 1e-6);
    EXPECT_NEAR(out[3], 0.6f, 1e-6);
    EXPECT_NEAR(out[4], 0.8f, 1e-6);
}

TEST(AntiAliasFilter, OnlyAboveTwentyFourKilohertz) {
    for (std::uint32_t rate : {16000u, 24000u})
        EXPECT_FALSE(anti_alias_filter_for(rate).enabled) << rate;
    for (std::uint32_t rate : {24001u, 44100u, 48000u})
        EXPECT_TRUE(anti_alias_filter_for(rate).enabled) << rate;

    AntiAliasFilter f = anti_alias_filter_for(48000);
    // w0 is in radians per sample. With Q = 1/sqrt 2, dividing by 2Q means dividing by sqrt 2.
    float w0 = 10800.0f / 48000.0f * 6.2831855f;
    float alpha = std::sin(w0) / 1.4142135f;
    float a0 = 1 + alpha;
    EXPECT_FLOAT_EQ(f.b0, (1 - std::cos(w0)) * 0.5f / a0);
    EXPECT_FLOAT_EQ(f.b1, (1 - std::cos(w0)) / a0);
    EXPECT_FLOAT_EQ(f.b2, f.b0);
    EXPECT_FLOAT_EQ(f.a1, -2 * std::cos(w0) / a0);
    EXPECT_FLOAT_EQ(f.a2, (1 - alpha) / a0);
    // Unity gain at DC.
    EXPECT_NEAR((f.b0 + f.b1 + f.b2) / (1 + f.a1 + f.a2), 1.0f, 1e-5);
}

TEST(AntiAliasFilter, AttenuatesTonesThatWouldFoldBack) {
    for (double hz : {13000.0, 16000.0, 20000.0}) {
        std::vector<float> in = testing::tone(hz, 48000, 48000, 0.5f);
        Resampler filtered = new_resampler(48000, 24000);
        Resampler plain = new_resampler(48000, 24000);
        // A default filter is disabled, so here the tones do fold: 13 kHz lands at 11 kHz in the
        // 24 kHz output.
        plain.filter = {};
        std::vector<float> a = resample(filtered, in);
        std::vector<float> b = resample(plain, in);
        // Skips the first 100 ms of output, where the filter is still settling.
        float with_filter = rms_of(std::span<const float>(a).subspan(2400));
        float without = rms_of(std::span<const float>(b).subspan(2400));
        EXPECT_LT(with_filter, 0.6f * without) << hz;
    }
    // Speech-band content passes nearly unchanged.
    std::vector<float> voice = testing::tone(1000, 48000, 48000, 0.5f);
    Resampler r = new_resampler(48000, 24000);
    std::vector<float> out = resample(r, voice);
    EXPECT_NEAR(rms_of(std::span<const float>(out).subspan(2400)),
                0.5f / std::numbers::sqrt2_v<float>, 0.01f);
}

TEST(AntiAliasFilter, SpeechFromEspeakSurvives) {
    auto speech = testing::espeak_speech("Let's review the quarterly numbers before Friday.");
    if (!speech)
        GTEST_SKIP() << "espeak-ng is not installed";
    ASSERT_GT(speech->samples.size(), 10000u);
    // Bring the speech to 48 kHz (no filter below 24 kHz), then through the capture path.
    Resampler up = new_resampler(speech->rate, 48000);
    std::vector<float> at48 = resample(up, speech->samples);
    Resampler down = new_resampler(48000, 24000);
    std::vector<float> at24;
    // Blocks of 20 ms, the last one possibly shorter, all appended to one list.
    for (std::size_t at = 0; at < at48.size(); at += 960)
        resample_into(
            down, std::span(at48).subspan(at, std::min<std::size_t>(960, at48.size() - at)), at24);
    EXPECT_NEAR(static_cast<double>(at24.size()), at48.size() / 2.0, 2.0);
    float before = rms_of(at48);
    float after = rms_of(at24);
    EXPECT_GT(after, 0.9f * before);
    EXPECT_LT(after, 1.05f * before);
}

}  // namespace
}  // namespace kivo::capture
