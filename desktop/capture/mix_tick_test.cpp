/*
 * Drives mix_tick with a hand-made clock, so the mixing of a microphone side and a call side can
 * be checked without threads or real waiting. Each test appends samples to a side's shared buffer,
 * calls tick with a chosen time, and then reads the returned flags, the emitted levels and the
 * fields of the transcription state. State carries over from tick to tick within one fixture, so
 * the order of deliveries and ticks is part of what is tested. At 24,000 Hz a 120 ms tick is 2,880
 * samples, the block size most deliveries use. The stop tests end with flush_mix, and the last
 * test calls the reopening functions directly.
 */
#include "desktop/capture/mix_tick.h"

#include <gtest/gtest.h>

namespace kivo::capture {
namespace {

using namespace std::chrono_literals;
using T = std::chrono::steady_clock::time_point;

// The emit lambda holds a pointer to this fixture. The atomic member makes the fixture neither
// copyable nor movable, so that pointer cannot end up referring to another object.
struct TickFixture {
    transcription::TranscriptionState state;
    TickTotals totals;
    SourceShared mic;
    SourceShared call;
    std::atomic<bool> call_louder{false};
    T start{};
    std::vector<double> levels;
    std::function<void(double)> emit = [this](double level) { levels.push_back(level); };

    explicit TickFixture(std::uint32_t mic_rate = 24'000, std::uint32_t call_rate = 24'000)
        : state(transcription::new_transcription_state(mic_rate, call_rate)) {}

    // Appends under the side's buffer mutex. Two calls before one tick add up to a single longer
    // delivery, because nothing is replaced.
    void deliver(SourceShared& side, std::size_t n, float value) {
        std::lock_guard lock(side.buffer_mutex);
        side.buffer.insert(side.buffer.end(), n, value);
    }
    // The caller supplies the time, so a gap of any length can be played out at once. Times are
    // given relative to start, which stays the same for the whole test.
    std::uint64_t tick(T now) {
        return mix_tick(state, totals, {mic, call, call_louder, start, now, emit});
    }
};

TEST(MixTick, NothingDeliveredAndNoTimeGivesNothing) {
    TickFixture f;
    EXPECT_EQ(f.tick(f.start), 0u);
    EXPECT_TRUE(f.levels.empty());
    EXPECT_TRUE(f.state.outbox.queue.empty());
}

// Zero samples still count as delivered. The tick reports both sides, emits one level of 0.0 and
// moves the mixer by 2,880 samples, while the active and heard times stay at zero.
TEST(MixTick, SilenceForOneTickIsOneBlockWithoutActivity) {
    TickFixture f;
    f.deliver(f.mic, 2880, 0.0f);
    f.deliver(f.call, 2880, 0.0f);
    auto flags = f.tick(f.start + 120ms);
    EXPECT_EQ(flags, kMicDelivered | kCallDelivered);
    EXPECT_EQ(f.levels, (std::vector<double>{0.0}));
    EXPECT_EQ(f.totals.mic_active_ms, 0u);
    EXPECT_EQ(f.state.call_heard_ms, 0u);
    EXPECT_EQ(f.totals.mic_zero_samples, 2880u);
    EXPECT_EQ(f.state.mixer.position, 2880u);
}

// The level is eight times the signal, capped at 1.0: 0.05 gives 0.4, 0.125 gives exactly 1.0, and
// 0.5 would give 4.0 but is cut to 1.0. The blocks are constant, so their peak and their RMS are
// the same number.
TEST(MixTick, LevelIsEightTimesTheLouderSideClamped) {
    struct Case {
        float mic;
        double level;
    };
    for (auto c : {Case{0.125f, 1.0}, Case{0.05f, 0.4}, Case{0.5f, 1.0}}) {
        // A fresh fixture for each case keeps the emitted levels and the active time from adding
        // up across cases.
        TickFixture f;
        f.deliver(f.mic, 2880, c.mic);
        f.tick(f.start + 120ms);
        ASSERT_EQ(f.levels.size(), 1u);
        EXPECT_NEAR(f.levels[0], c.level, 1e-5) << c.mic;
        EXPECT_FALSE(f.call_louder.load());
        EXPECT_EQ(f.totals.mic_active_ms, 120u);
    }
}

// mic_zero_since keeps the time of the first all-zero tick, 120 ms here, and further silence does
// not move it. This lets the length of a silence be measured from its beginning.
TEST(MixTick, ZeroSinceIsSetOnceAndClearedBySound) {
    TickFixture f;
    f.deliver(f.mic, 2880, 0.0f);
    f.tick(f.start + 120ms);
    ASSERT_EQ(f.state.mic_zero_since, f.start + 120ms);
    f.deliver(f.mic, 2880, 0.0f);
    f.tick(f.start + 240ms);
    EXPECT_EQ(f.state.mic_zero_since, f.start + 120ms);
    // A tick with nothing delivered leaves it alone.
    f.tick(f.start + 360ms);
    EXPECT_EQ(f.state.mic_zero_since, f.start + 120ms);
    // The two deliveries make one block of 2,880 samples in which only the last is not zero. That
    // single sample of 0.001 is enough to clear the mark and set kMicSound.
    f.deliver(f.mic, 2879, 0.0f);
    f.deliver(f.mic, 1, 0.001f);
    auto flags = f.tick(f.start + 480ms);
    EXPECT_FALSE(f.state.mic_zero_since.has_value());
    EXPECT_NE(flags & kMicSound, 0u);
}

// Starts from a call side that was already warned about as silent. Sound arrives in 120 ms ticks,
// so three seconds are complete at tick 25 (25 x 120 = 3,000 ms). The loop runs on to tick 40 to
// show that the flag is raised once and not on every later tick.
TEST(MixTick, CallHeardAgainAfterThreeSecondsOfSoundOnce) {
    TickFixture f;
    f.state.call_warnings_pending = 1;
    f.state.call_silent_warned = true;
    int heard_again = 0;
    for (int i = 1; i <= 40; ++i) {
        f.deliver(f.call, 2880, 0.1f);
        auto flags = f.tick(f.start + i * 120ms);
        if ((flags & kCallHeardAgain) != 0) {
            ++heard_again;
            EXPECT_EQ(i, 25);
        }
    }
    EXPECT_EQ(heard_again, 1);
    EXPECT_FALSE(f.state.call_silent_warned);
    EXPECT_EQ(f.state.call_side_warned_then_heard, 1u);
    EXPECT_TRUE(f.call_louder.load());
}

// 5,760 samples at 48,000 Hz last 120 ms, which is 2,880 samples at 24,000 Hz. The mixer position
// must be exact, while the resampled microphone count may differ by up to two samples.
TEST(MixTick, FortyEightKilohertzSidesGiveOneTwentyFourKilohertzBlock) {
    TickFixture f(48'000, 48'000);
    f.deliver(f.mic, 5760, 0.1f);
    f.deliver(f.call, 5760, 0.1f);
    f.tick(f.start + 120ms);
    EXPECT_EQ(f.state.mixer.position, 2880u);
    EXPECT_NEAR(static_cast<double>(f.totals.mic_samples), 2880.0, 2.0);
}

// The second tick comes 6,000 ms after the first. The samples waiting on both sides are counted as
// dropped instead of mixed, and the position jumps to the clock: 6,120 ms x 24 samples per ms =
// 146,880.
TEST(MixTick, AStallOfSixSecondsResyncsAndCountsTheQueues) {
    TickFixture f;
    f.deliver(f.mic, 2880, 0.1f);
    f.tick(f.start + 120ms);
    f.deliver(f.mic, 4000, 0.1f);
    f.deliver(f.call, 1000, 0.1f);
    auto levels = f.levels.size();
    f.tick(f.start + 6120ms);
    EXPECT_EQ(f.state.mixer.dropped_mic_samples, 4000u);
    EXPECT_EQ(f.state.mixer.dropped_call_samples, 1000u);
    EXPECT_EQ(f.state.mixer.position, 6120u * 24u);
    // The stall yields one level, not one for each of the fifty 120 ms blocks that fit into six
    // seconds.
    EXPECT_EQ(f.levels.size(), levels + 1);
}

// Twenty ticks of 120 ms make the 2.4 seconds passed to flush_mix. The sign flips from block to
// block, but the magnitude stays at 0.2. The Commit must be the last item, after the audio it
// closes.
TEST(MixTick, SpeechBecomesAudioAndACommitAtStop) {
    TickFixture f;
    int i = 1;
    for (; i <= 20; ++i) {
        f.deliver(f.mic, 2880, i % 2 ? 0.2f : -0.2f);
        f.tick(f.start + i * 120ms);
    }
    flush_mix(f.state, 2.4);
    ASSERT_FALSE(f.state.outbox.queue.empty());
    EXPECT_EQ(f.state.outbox.queue.back().kind, OutboxKind::Commit);
}

// Speech the sources delivered ahead of the clock (a backlog that arrived after the process stood
// still) is not lost at stop.
TEST(MixTick, FlushMixesWhatTheSourcesDeliveredAheadOfTheClock) {
    TickFixture f;
    f.tick(f.start + 120ms);
    f.deliver(f.mic, 48'000, 0.2f);
    f.tick(f.start + 240ms);
    // The backlog is two seconds (48,000 samples), while the tick moves the clock by only 120 ms,
    // or 2,880 samples. Most of it must therefore still be waiting in the ring, otherwise the
    // flush below would have nothing to prove.
    ASSERT_GT(f.state.mixer.mic_ring.size(), 40'000u);
    flush_mix(f.state, 0.24);
    EXPECT_TRUE(f.state.mixer.mic_ring.empty());
    std::size_t audio = 0;
    // The audio may be spread over several outbox items, so the sizes are summed before they are
    // compared with the amount delivered.
    for (auto& item : f.state.outbox.queue)
        audio += item.audio.size();
    EXPECT_GE(audio, 48'000u);
    EXPECT_EQ(f.state.outbox.queue.back().kind, OutboxKind::Commit);
}

// adopt_reopened_mic also writes the new rate back through its mic_rate argument, which the second
// call below relies on to be a reopening at an unchanged rate.
TEST(MixTick, ReopenedPathsStartFresh) {
    TickFixture f;
    std::uint32_t mic_rate = 24'000;
    f.state.mic_zero_since = f.start;
    f.state.segmenter.noise_floor = 0.5f;
    const std::vector<float> old_mic(2'000, 0.3f), call(2'000, 0.1f);
    mixer_append_mic(f.state.mixer, old_mic);
    mixer_append_call(f.state.mixer, call);
    adopt_reopened_mic(f.state, mic_rate, 48'000);
    EXPECT_EQ(mic_rate, 48'000u);
    EXPECT_EQ(f.state.mic_resampler.in_rate, 48'000u);
    EXPECT_FALSE(f.state.mic_zero_since);
    EXPECT_EQ(f.state.segmenter.noise_floor, 0.0f);
    // The old microphone's waiting samples go; the call's stay.
    EXPECT_TRUE(f.state.mixer.mic_ring.empty());
    EXPECT_EQ(f.state.mixer.call_ring.size(), call.size());
    // At the same rate too.
    mixer_append_mic(f.state.mixer, old_mic);
    adopt_reopened_mic(f.state, mic_rate, 48'000);
    EXPECT_TRUE(f.state.mixer.mic_ring.empty());

    // The call side starts from a rate of 0. Resetting it stores the running total of 700 ms in
    // call_heard_at_open and clears the digital warning, so a reopened path can be warned about
    // anew.
    std::uint32_t call_rate = 0;
    f.state.call_heard_ms = 700;
    f.state.call_digital_warned = true;
    reset_call_path(f.state, call_rate, 44'100);
    EXPECT_EQ(f.state.call_resampler.in_rate, 44'100u);
    EXPECT_TRUE(f.state.call_resampler.filter.enabled);
    EXPECT_EQ(f.state.call_heard_at_open, 700u);
    EXPECT_FALSE(f.state.call_digital_warned);
}

}  // namespace
}  // namespace kivo::capture
