#pragma once
// The audio pipeline state of one recording: what the 120 ms mixer tick, the resamplers, the
// segmenter, the outbox and the commit ledger work on. Created once per recording right after the
// first transcription socket connected, from the two devices' rates; a reconnect keeps it (its
// ledger and outbox are what make re-sending possible). Capture thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/signal/commit_ledger.h"
#include "desktop/signal/mixer.h"
#include "desktop/signal/outbox.h"
#include "desktop/signal/resampler.h"
#include "desktop/signal/segmenter.h"

namespace kivo::transcription {

inline constexpr std::uint32_t kPipelineRate = 24'000;
inline constexpr std::size_t kPrerollSamples = 9'600;  // 400 ms at 24 kHz

// The segmenter settings of a session; short segments merge (1,500 ms) when the session asks for
// it.
capture::SegmenterConfig session_segmenter_config(bool merge_short_segments);

struct TranscriptionState {
    // The stream aligner: both sides' 24 kHz queues and the session clock's sample position.
    capture::Mixer mixer;
    capture::Resampler mic_resampler;
    capture::Resampler call_resampler;
    CommitLedger ledger;
    capture::Outbox outbox;
    capture::Segmenter segmenter;
    // Kept apart so a fresh segmenter with the same settings can replace the running one.
    capture::SegmenterConfig segmenter_config;
    // Counters of segmenters replaced during the recording, added to the running one's.
    bool carried_counters_present = false;
    capture::SegmenterCounters carried_counters;

    // Start of the current segment in seconds on the session clock, never below 0.
    double segment_start_seconds = 0;
    capture::SendCounters send;

    // Bookkeeping of the mixer tick and the session's health checks, all starting unset or 0.
    std::optional<std::chrono::steady_clock::time_point> mic_zero_since;
    std::optional<std::chrono::steady_clock::time_point> call_zero_since;
    std::uint64_t call_heard_ms = 0;
    std::uint64_t call_heard_at_open = 0;
    bool call_silent_warned = false;
    bool call_digital_warned = false;
    std::uint32_t call_warnings_pending = 0;
    std::uint32_t call_side_warnings = 0;
    std::uint32_t call_side_warned_then_heard = 0;
    std::uint64_t paused_ms = 0;
    std::uint64_t mic_open_ms = 0;
    std::uint64_t mic_low_rate_ms = 0;
    std::optional<std::uint64_t> pause_open_at;
    // Finished pauses as (start, end) in milliseconds on the session clock.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pause_intervals;
    std::uint64_t reconnects = 0;
    std::uint64_t segments_committed = 0;
};

// The state for a recording whose microphone and call audio run at these rates (0 for a device
// that is not open): resamplers to 24 kHz (filtered above 24 kHz), an empty mixer (rings of 6 s,
// blocks of at most 5 s), an empty ledger (budget 7,200,000 samples, cap 512), an empty outbox
// without a spill folder, and a segmenter with the default settings and a 400 ms pre-roll.
TranscriptionState new_transcription_state(std::uint32_t mic_rate, std::uint32_t call_rate,
                                           capture::LogSink log = {});

// Replaces the segmenter (and the saved settings) by a fresh one with `config`, carrying the old
// one's counters.
void replace_segmenter(TranscriptionState& state, const capture::SegmenterConfig& config);

// The running segmenter's counters plus those carried from replaced ones.
capture::SegmenterCounters segmenter_totals(const TranscriptionState& state);

// Queues what the segmenter answered for one chunk: the marker of a segment cut before this audio,
// the audio in items of at most 48,000 samples, then a commit marker or a clear; then, when a
// segment started, records its start (`clock_seconds` minus the back-dating, not below 0).
void queue_segmenter_output(TranscriptionState& state, const capture::SegmenterOutput& output,
                            double clock_seconds);

// Queues audio as items of at most 48,000 samples.
void queue_audio(capture::Outbox& outbox, std::span<const float> audio);

}  // namespace kivo::transcription
