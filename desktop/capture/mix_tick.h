#pragma once
// The 120 ms mixer tick of a recording and its companions: it drains what both sources delivered,
// brings both to 24 kHz, mixes them on the session clock, measures and reports the level, keeps the
// counters the health checks and diagnostics read, and turns the segmenter's verdicts into outbox
// items. Capture thread only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "desktop/capture/capture_desktop.h"
#include "desktop/signal/segmenter.h"
#include "desktop/transcription/pipeline_state.h"

namespace kivo::capture {

// Bits of what a tick saw.
inline constexpr std::uint64_t kMicDelivered = 1ULL << 0;
inline constexpr std::uint64_t kMicSound = 1ULL << 8;
inline constexpr std::uint64_t kCallDelivered = 1ULL << 16;
inline constexpr std::uint64_t kCallSound = 1ULL << 24;
// The call is heard again after a call-side warning.
inline constexpr std::uint64_t kCallHeardAgain = 1ULL << 32;

inline constexpr float kActiveLevel = 0.006f;
inline constexpr std::uint64_t kCallHeardAgainMs = 3'000;

// Running totals of the ticks (24 kHz samples, milliseconds of active blocks).
struct TickTotals {
    std::uint64_t mic_samples = 0;
    std::uint64_t call_samples = 0;
    std::uint64_t mic_zero_samples = 0;
    std::uint64_t call_zero_samples = 0;
    std::uint64_t mic_active_ms = 0;
    // The call side's active time is the pipeline state's call_heard_ms.
};

struct TickInputs {
    SourceShared& mic;
    SourceShared& call;
    std::atomic<bool>& call_louder;
    std::chrono::steady_clock::time_point started_at;
    std::chrono::steady_clock::time_point now;
    // Receives the level for `capture-level` (0..1); never fails the tick.
    const std::function<void(double)>& emit_level;
};

std::uint64_t mix_tick(transcription::TranscriptionState& state, TickTotals& totals,
                       const TickInputs& in);

// After the microphone was reopened at `new_rate`: a fresh microphone resampler when the rate
// changed; in every case the old microphone's samples still waiting in the mixer are dropped (they
// would be mixed beside the call at the wrong moment), the segmenter's microphone history and
// noise floor are learnt again, and mic_zero_since is unset.
void adopt_reopened_mic(transcription::TranscriptionState& state, std::uint32_t& mic_rate,
                        std::uint32_t new_rate);

// After the call audio was reopened at `new_rate`: a fresh call resampler when the rate changed,
// call_zero_since unset, the heard-again mark moved to now and the standing call warnings cleared.
void reset_call_path(transcription::TranscriptionState& state, std::uint32_t& call_rate,
                     std::uint32_t new_rate);

// At stop: mixes what the sources delivered ahead of the clock, then ends the open segment; its
// audio goes to the outbox, then a commit or a clear.
void flush_mix(transcription::TranscriptionState& state, double clock_seconds);

struct ClockSummary {
    SegmenterCounters segmenter;
    std::uint64_t mic_dropped_samples = 0;
    std::uint64_t call_dropped_samples = 0;
};
ClockSummary clock_summary(const transcription::TranscriptionState& state);

}  // namespace kivo::capture
