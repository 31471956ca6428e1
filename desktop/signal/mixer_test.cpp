/*
 * Feeds the mixer hand-made blocks and clock readings, then checks the chunks, the dropped counts
 * and position. The readings are totals since the session began, so a second call on the same
 * mixer gets only the difference from the first.
 */
#include "desktop/signal/mixer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kivo::capture {
namespace {

TEST(SoftLimit, PassesQuietSumsAndBendsLoudOnes) {
    EXPECT_EQ(soft_limit(0.7f), 0.7f);
    EXPECT_EQ(soft_limit(-0.3f), -0.3f);
    // The sum 0.6 + 0.6 = 1.2 lies 0.5 above the 0.7 where bending begins.
    float expected = 0.7f + 0.3f * std::tanh(0.5f / 0.3f);
    Mixer m = new_mixer();
    mixer_append_mic(m, std::vector<float>{0.6f, -0.6f});
    mixer_append_call(m, std::vector<float>{0.6f, -0.6f});
    MixedChunk chunk = mix_chunk(m, 0, 83'334);  // 2 samples at 24 kHz
    ASSERT_EQ(chunk.mix.size(), 2u);
    EXPECT_NEAR(chunk.mix[0], 0.979f, 0.001f);
    EXPECT_FLOAT_EQ(chunk.mix[0], expected);
    EXPECT_FLOAT_EQ(chunk.mix[1], -expected);
    EXPECT_NEAR(soft_limit(1.0f), 0.928f, 0.001f);
}

TEST(MixChunk, TakesWhatTheClockSaysAndFillsShortSourcesWithSilence) {
    Mixer m = new_mixer();
    mixer_append_mic(m, std::vector<float>(2880, 0.5f));
    mixer_append_call(m, std::vector<float>(1000, 0.1f));
    MixedChunk chunk = mix_chunk(m, 0, 120'000'000);
    // 0.12 s x 24,000 = 2880 samples: the microphone covers them all, the call audio only the
    // first 1000.
    ASSERT_EQ(chunk.mix.size(), 2880u);
    EXPECT_FALSE(chunk.gap);
    EXPECT_FLOAT_EQ(chunk.mix[0], 0.6f);
    EXPECT_FLOAT_EQ(chunk.mix[2879], 0.5f);
    EXPECT_FLOAT_EQ(chunk.mic_rms, 0.5f);
    // The 1880 missing samples count as zeros in the mean, which puts the level near 0.059 instead
    // of 0.1.
    EXPECT_NEAR(chunk.call_rms, std::sqrt(1000 * 0.01 / 2880), 1e-6);
    EXPECT_TRUE(chunk.mic.empty());
    EXPECT_EQ(m.position, 2880u);

    // The clock has not advanced: an empty chunk, no gap.
    MixedChunk same = mix_chunk(m, 0, 120'000'000);
    EXPECT_TRUE(same.mix.empty());
    EXPECT_FALSE(same.gap);
    EXPECT_EQ(same.mic_rms, 0.0f);
}

TEST(MixChunk, AClockJumpGivesOneGapChunkThenMixesNormally) {
    Mixer m = new_mixer();
    mixer_append_mic(m, std::vector<float>(5000, 0.2f));
    mixer_append_call(m, std::vector<float>(7000, 0.2f));
    MixedChunk gap = mix_chunk(m, 6, 0);
    // 6 s is 144,000 samples, above the limit of 120,000, so the queued audio is dropped rather
    // than mixed late.
    EXPECT_TRUE(gap.gap);
    EXPECT_TRUE(gap.mix.empty());
    EXPECT_EQ(m.dropped_mic_samples, 5000u);
    EXPECT_EQ(m.dropped_call_samples, 7000u);
    EXPECT_EQ(m.position, 144'000u);

    mixer_append_mic(m, std::vector<float>(2880, 0.2f));
    MixedChunk next = mix_chunk(m, 6, 120'000'000);
    EXPECT_FALSE(next.gap);
    // The target is now 146,880, and 146,880 - 144,000 = 2880 shows that the gap was settled in
    // one call.
    EXPECT_EQ(next.mix.size(), 2880u);
}

TEST(MixChunk, KeepsChannelsWhenAsked) {
    Mixer m = new_mixer();
    m.keep_channels = true;
    mixer_append_mic(m, std::vector<float>{0.1f, 0.2f});
    mixer_append_call(m, std::vector<float>{0.3f});
    MixedChunk chunk = mix_chunk(m, 0, 83'334);
    EXPECT_EQ(chunk.mic, (std::vector<float>{0.1f, 0.2f}));
    EXPECT_EQ(chunk.call, (std::vector<float>{0.3f, 0.0f}));
}

TEST(Mixer, RingsKeepTheNewestSixSeconds) {
    Mixer m = new_mixer();
    std::vector<float> block(100'000);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<float>(i);
    mixer_append_mic(m, block);
    mixer_append_mic(m, block);
    // 200,000 - 144,000 = 56,000 samples go, so the oldest one left carries the value 56,000.
    EXPECT_EQ(m.mic_ring.size(), 144'000u);
    EXPECT_EQ(m.dropped_mic_samples, 56'000u);
    EXPECT_EQ(m.mic_ring.take_or_zero(), 56'000.0f);
}

TEST(MixChunk, ExtremeClocksSaturateInsteadOfOverflowing) {
    Mixer m = new_mixer();
    MixedChunk chunk = mix_chunk(m, std::numeric_limits<std::uint64_t>::max(), 999'999'999);
    EXPECT_TRUE(chunk.gap);
    EXPECT_EQ(m.position, std::numeric_limits<std::uint64_t>::max());
    // Position is already at its maximum, so an earlier clock gives an empty chunk, not a jump.
    EXPECT_FALSE(mix_chunk(m, 1, 0).gap);
}

}  // namespace
}  // namespace kivo::capture
