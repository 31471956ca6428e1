/*
 * Checks the set-up of the pipeline state, the carrying of counters and the queue order by reading
 * fields directly, then runs generated audio through resamplers, mixer, segmenter, outbox and
 * ledger. The last test derives its session clock from a tick count, so seconds of audio pass
 * without waiting.
 */
#include "desktop/transcription/pipeline_state.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kivo::transcription {
namespace {

using capture::OutboxKind;

TEST(NewTranscriptionState, SetsUpEveryComponentFromTheDeviceRates) {
    // Two different rates make the sides differ: 48,000 has to be filtered on the way down, while
    // 24,000 already is the pipeline rate.
    TranscriptionState state = new_transcription_state(48000, 24000);
    EXPECT_TRUE(state.mic_resampler.filter.enabled);
    EXPECT_FLOAT_EQ(state.mic_resampler.filter.b1, capture::anti_alias_filter_for(48000).b1);
    EXPECT_EQ(state.mic_resampler.in_rate, 48000u);
    EXPECT_EQ(state.mic_resampler.out_rate, 24000u);
    EXPECT_FALSE(state.call_resampler.filter.enabled);
    EXPECT_EQ(state.call_resampler.filter.b0, 0.0f);
    // One hertz above the pipeline rate is enough to switch the filter on.
    EXPECT_TRUE(new_transcription_state(24001, 0).mic_resampler.filter.enabled);

    // 6 s at 24,000 samples a second is 144,000, and the 5 s block limit below is 120,000.
    EXPECT_EQ(state.mixer.ring_limit, 144'000u);
    EXPECT_EQ(state.mixer.chunk_limit, 120'000u);
    EXPECT_EQ(state.mixer.rate, 24'000u);
    EXPECT_EQ(state.mixer.position, 0u);
    EXPECT_FALSE(state.mixer.keep_channels);
    EXPECT_EQ(state.ledger.history_budget, 7'200'000u);
    EXPECT_EQ(state.ledger.cap, 512u);
    EXPECT_FALSE(state.outbox.spill_dir);
    EXPECT_FALSE(state.outbox.spool);

    // The values are positional, so they depend on the field order of SegmenterConfig; a field
    // inserted there shifts them.
    capture::SegmenterConfig expected{600, 500, 15000, 1500, 400, 3.0f, 0.006f, 200, 0, 0};
    EXPECT_EQ(state.segmenter.config, expected);
    EXPECT_EQ(state.segmenter_config, expected);
    EXPECT_EQ(state.segmenter.preroll_samples.size(), 9600u);
    EXPECT_EQ(session_segmenter_config(true).merge_speech_ms, 1500u);
}

TEST(ReplaceSegmenter, CarriesTheCountersOfTheOldOne) {
    TranscriptionState state = new_transcription_state(24000, 24000);
    // One counter that is summed and one that keeps its maximum, so both ways of combining are
    // covered.
    state.segmenter.counters.forced_commits = 2;
    state.segmenter.counters.threshold_peak = 0.5f;
    replace_segmenter(state, session_segmenter_config(true));
    EXPECT_EQ(state.segmenter.config.merge_speech_ms, 1500u);
    EXPECT_EQ(state.segmenter_config.merge_speech_ms, 1500u);
    // The fresh segmenter counts on its own: 2 carried plus 1 running gives 3, while the carried
    // peak of 0.5 stays the larger one.
    state.segmenter.counters.forced_commits = 1;
    capture::SegmenterCounters totals = segmenter_totals(state);
    EXPECT_EQ(totals.forced_commits, 3u);
    EXPECT_EQ(totals.threshold_peak, 0.5f);
}

TEST(QueueSegmenterOutput, QueuesTheCutMarkerAudioAndDecisionInOrder) {
    TranscriptionState state = new_transcription_state(24000, 24000);
    state.segment_start_seconds = 3.5;
    state.segmenter.last_speech_ms = 900;
    state.segmenter.last_energy = 2.25;
    capture::SegmenterOutput out;
    // The cut segment is on the microphone side and the forced commit on the call side, so the two
    // markers can be told apart in the queue.
    out.turn_far_side = false;
    out.audio.assign(100'000, 0.1f);
    out.decision = capture::SegmentDecision::ForcedCommit;
    out.far_side = true;
    out.starts_segment = true;
    out.backdate_ms = 1500;
    queue_segmenter_output(state, out, 10.0);

    const auto& q = state.outbox.queue;
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[0].kind, OutboxKind::Commit);
    EXPECT_EQ(q[0].marker.side, kSideMic);
    // Still the old start, since it moves to 8.5 only after the markers are queued.
    EXPECT_EQ(q[0].marker.start, 3.5);
    EXPECT_EQ(q[0].marker.speech_ms, 900u);
    EXPECT_EQ(q[0].marker.energy, 2.25);
    EXPECT_EQ(q[1].audio.size(), 48'000u);
    EXPECT_EQ(q[2].audio.size(), 48'000u);
    EXPECT_EQ(q[3].audio.size(), 4'000u);
    EXPECT_EQ(q[4].kind, OutboxKind::Commit);
    EXPECT_EQ(q[4].marker.side, kSideCall);
    EXPECT_EQ(state.segment_start_seconds, 8.5);

    // No audio this time, so only the clear is queued, and the back-dating reaches further back
    // than the 10 s on the clock.
    capture::SegmenterOutput clear;
    clear.decision = capture::SegmentDecision::Clear;
    clear.starts_segment = true;
    clear.backdate_ms = 20'000;
    queue_segmenter_output(state, clear, 10.0);
    EXPECT_EQ(state.outbox.queue.back().kind, OutboxKind::Clear);
    EXPECT_EQ(state.segment_start_seconds, 0.0);
}

// Speech at 48 kHz with a silent call source goes through the whole path and reaches the ledger
// as one committed segment.
TEST(Pipeline, SpeechBecomesOneCommittedSegment) {
    TranscriptionState state = new_transcription_state(48000, 48000);
    const std::size_t tick = 5760;  // 120 ms at 48 kHz
    // Shared by the three runs, so the session clock and the phase of the tone carry on from one
    // run to the next, while i starts again at 0.
    std::uint64_t ticks = 0;
    auto run = [&](float amplitude, int count) {
        for (int i = 0; i < count; ++i, ++ticks) {
            std::vector<float> mic(tick);
            // A 300 Hz tone in which one tick out of five falls to a twentieth of the amplitude,
            // so the speech has short dips that must not split the segment.
            for (std::size_t k = 0; k < tick; ++k)
                mic[k] =
                    amplitude *
                    static_cast<float>(std::sin(2 * M_PI * 300 * (ticks * tick + k) / 48000.0)) *
                    (i % 5 == 4 ? 0.05f : 1.0f);
            capture::mixer_append_mic(state.mixer, capture::resample(state.mic_resampler, mic));
            capture::mixer_append_call(
                state.mixer, capture::resample(state.call_resampler, std::vector<float>(tick)));
            // The clock stands at the end of the tick, hence the + 1. It is handed to the mixer as
            // whole seconds and leftover nanoseconds.
            std::uint64_t elapsed_ns = (ticks + 1) * 120'000'000;
            capture::MixedChunk chunk =
                capture::mix_chunk(state.mixer, elapsed_ns / 1'000'000'000,
                                   static_cast<std::uint32_t>(elapsed_ns % 1'000'000'000));
            // With neither samples nor a gap there is nothing for the segmenter to judge on this
            // tick.
            if (chunk.mix.empty() && !chunk.gap)
                continue;
            queue_segmenter_output(state, capture::segmenter_step(state.segmenter, chunk),
                                   static_cast<double>(elapsed_ns) / 1e9);
        }
    };
    run(0.0f, 20);  // 2.4 s of silence: streamed, then cleared
    run(0.3f, 20);  // 2.4 s of speech
    run(0.0f, 10);  // a pause long enough to commit
    int commits = 0, clears = 0;
    for (const auto& item : state.outbox.queue) {
        commits += item.kind == OutboxKind::Commit;
        clears += item.kind == OutboxKind::Clear;
    }
    EXPECT_EQ(clears, 1);
    ASSERT_EQ(commits, 1);

    auto now = std::chrono::steady_clock::now();
    // Popping is what enters the commit in the ledger; nothing is sent here. The 96,000 budget is
    // given afresh on each pass and does not run down.
    while (capture::outbox_front(state.outbox, 96'000))
        capture::outbox_pop(state.outbox, state.ledger, now);
    ASSERT_EQ(state.ledger.pending_commits.size(), 1u);
    const SegmentSummary& s = state.ledger.pending_commits.front();
    EXPECT_EQ(s.side, kSideMic);
    // Twenty silent ticks take 2.4 s, and the 21st tick ends at 21 × 0.12 = 2.52 s.
    EXPECT_NEAR(s.start, 2.52, 1e-9);  // the clock at the end of the first speech tick
    // Sixteen of the twenty speech ticks are at full level, 1,920 ms in all, so the bound leaves
    // one tick of slack even if the dips do not count.
    EXPECT_GE(s.speech_ms, 1800u);
    // More than the 57,600 samples of the speech itself, as the segment also holds audio from
    // around it.
    EXPECT_GT(s.samples, 2.4 * 24000);
}

}  // namespace
}  // namespace kivo::transcription
