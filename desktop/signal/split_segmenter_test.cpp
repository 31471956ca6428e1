/*
 * Feeds synthetic two-channel audio to the split segmenter and checks which segments come out,
 * from which side and at what time. The fixture turns a list of phases into 50 ms chunks, mixes a
 * share of the call into the microphone and collects what split_step returns. The segmenter state
 * and the chunk counter outlive a single call of run, so a test can carry on one recording over
 * several calls.
 */
#include "desktop/signal/split_segmenter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kivo::capture {
namespace {

constexpr std::size_t kChunkSamples = 1200;  // 50 ms at 24 kHz

// Speech-like level of chunk i: it moves from chunk to chunk and dips every 500 ms.
float level_at(int i) {
    if (i % 10 == 5)
        return 0.01f;
    return 0.2f * (1.0f + 0.5f * std::sin(static_cast<float>(i) * 0.9f));
}

std::vector<float> voice(int i, float gain) {
    std::vector<float> out(kChunkSamples);
    // The factor of root two makes the sine's RMS equal gain times level. Each chunk holds 11
    // whole cycles of 220 Hz, and the phase runs on from the chunk number, so there is no jump
    // between chunks.
    for (std::size_t k = 0; k < kChunkSamples; ++k)
        out[k] = gain * level_at(i) * std::sqrt(2.0f) *
                 static_cast<float>(std::sin(2 * M_PI * 220 * (i * kChunkSamples + k) / 24000.0));
    return out;
}

struct Phase {
    int ms;
    float mic_own;  // the member's speech on the microphone
    float call;     // the call's speech
    float bleed;    // how much of the call leaks into the microphone
};

class SplitTest : public ::testing::Test {
  protected:
    std::vector<ChannelSegment> run(const std::vector<Phase>& phases) {
        std::vector<ChannelSegment> all;
        for (const Phase& p : phases) {
            for (int j = 0; j < p.ms / 50; ++j, ++tick_) {
                MixedChunk chunk;
                std::vector<float> call = voice(tick_, p.call);
                // The member's voice runs three chunks ahead, so its levels don't rise and fall
                // with the call's; in step, it would be a scaled copy of the call, just like
                // bleed.
                std::vector<float> own = voice(tick_ + 3, p.mic_own);
                chunk.call = call;
                chunk.mic.resize(kChunkSamples);
                for (std::size_t k = 0; k < kChunkSamples; ++k)
                    chunk.mic[k] = own[k] + p.bleed * call[k];
                for (ChannelSegment& s : split_step(state_, chunk))
                    all.push_back(std::move(s));
            }
        }
        return all;
    }

    static std::size_t count_side(const std::vector<ChannelSegment>& segments, std::uint8_t side) {
        std::size_t n = 0;
        for (const ChannelSegment& s : segments)
            n += s.side == side;
        return n;
    }

    SplitSegmenter state_ =
        new_split_segmenter(SegmenterConfig{}, SegmenterConfig{}, 24000, 9600, false, 0.0f);
    int tick_ = 0;
};

TEST_F(SplitTest, AMicrophoneSegmentThatIsAllBleedIsDropped) {
    // The two silent seconds give the segments time to close, since split_finish is not called
    // here.
    std::vector<ChannelSegment> segments =
        run({{3000, 0.0f, 1.0f, 0.5f}, {2000, 0.0f, 0.0f, 0.0f}});
    EXPECT_EQ(count_side(segments, 0), 0u);
    // Three seconds of call are more than one run of about 1.2 s can hold, so at least two are
    // cut.
    EXPECT_GE(state_.bleed_runs, 2u);
    // The call side is emitted whole, with its segmenter's energy and speech length.
    ASSERT_EQ(count_side(segments, 1), 1u);
    const ChannelSegment& call = segments.back();
    EXPECT_EQ(call.side, 1);
    EXPECT_EQ(call.start_seconds, 0.0);
    EXPECT_EQ(call.energy, state_.tracks[1].segmenter.last_energy);
    EXPECT_EQ(call.speech_ms, state_.tracks[1].segmenter.last_speech_ms);
    EXPECT_GT(call.speech_ms, 2000u);
}

TEST_F(SplitTest, ABleedRunInTheMiddleSplitsTheMicrophoneSegment) {
    std::vector<ChannelSegment> segments = run({{1500, 1.0f, 0.0f, 0.0f},
                                                {1200, 0.0f, 1.0f, 0.5f},
                                                {1500, 1.0f, 0.0f, 0.0f},
                                                {2000, 0.0f, 0.0f, 0.0f}});
    EXPECT_EQ(state_.bleed_runs, 1u);
    std::vector<ChannelSegment> mic;
    for (const ChannelSegment& s : segments)
        if (s.side == 0)
            mic.push_back(s);
    ASSERT_EQ(mic.size(), 2u);
    EXPECT_EQ(mic[0].start_seconds, 0.0);
    EXPECT_NEAR(mic[0].audio.size() / 24000.0, 1.5, 0.06);
    EXPECT_NEAR(mic[1].start_seconds, 1.5 + 1.2 + 0.24, 0.06);
    for (const ChannelSegment& s : mic)
        EXPECT_GE(s.speech_ms, 200u);
    EXPECT_EQ(count_side(segments, 1), 1u);
}

TEST_F(SplitTest, SegmentsOfBothTracksComeOutByStartTime) {
    // With no silence after it the call's segment stays open, so this result can be ignored and
    // both segments come from split_finish.
    run({{2000, 0.0f, 1.0f, 0.0f}});
    run({{1000, 1.0f, 1.0f, 0.0f}});
    std::vector<ChannelSegment> segments = split_finish(state_);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].side, 1);
    EXPECT_EQ(segments[0].start_seconds, 0.0);
    EXPECT_EQ(segments[1].side, 0);
    EXPECT_NEAR(segments[1].start_seconds, 1.6, 1e-9);  // speech at 2.0 s with 400 ms of pre-roll
}

}  // namespace
}  // namespace kivo::capture
