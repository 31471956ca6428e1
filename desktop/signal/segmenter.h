#pragma once
// The speech segmenter decides, chunk by chunk, which part of the mixed 24 kHz stream is sent to
// the transcription service and where a spoken segment ends: commit it, force a commit because it
// grew too long, or clear what was sent because it held no speech. It labels each segment as the
// member's ("me") or the call's ("them") from the balance of microphone and call energy. While
// nobody speaks it keeps a short pre-roll instead of streaming, so the first syllable of the next
// utterance is not lost. Capture thread only.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "desktop/signal/mixer.h"

namespace kivo::capture {

// Level (RMS) above which a side counts as present, independent of the adaptive threshold; the
// split segmenter tests its two sides against the same one.
inline constexpr float kPresenceLevel = 0.006f;

struct SegmenterConfig {
    std::uint32_t min_commit_pause_ms = 600;
    std::uint32_t min_commit_speech_ms = 500;
    std::uint32_t max_segment_ms = 15000;
    std::uint32_t close_silence_ms = 1500;
    std::uint32_t preroll_ms = 400;
    float floor_factor = 3.0f;
    float min_threshold = 0.006f;
    std::uint32_t min_sent_ms = 200;
    // Speech needed for a commit at a pause; a shorter segment stays open to merge with what
    // follows unless the other side starts talking. 0 turns merging off.
    std::uint32_t merge_speech_ms = 0;
    // Speech of the other side that confirms a speaker turn; 0 turns the turn machinery off.
    std::uint32_t turn_confirm_ms = 0;

    bool operator==(const SegmenterConfig&) const = default;
};

enum class SegmentDecision : std::uint8_t { None = 0, Commit = 1, ForcedCommit = 2, Clear = 3 };

struct SegmenterOutput {
    std::vector<float> audio;
    std::uint32_t backdate_ms = 0;
    // The verdict (call side) of the segment the decision refers to.
    bool far_side = false;
    bool starts_segment = false;
    bool short_commit = false;
    // A segment was cut before this audio; the value is that segment's verdict.
    std::optional<bool> turn_far_side;
    SegmentDecision decision = SegmentDecision::None;
};

struct FrameStat {
    std::uint32_t ms = 0;
    float rms = 0;
    bool voiced = false;
    bool far_dominant = false;
};

// Counters the session reads for its diagnostics.
struct SegmenterCounters {
    std::uint64_t gated_mic_ms = 0;
    std::uint64_t gated_call_ms = 0;
    float gated_mic_peak = 0;
    float gated_call_peak = 0;
    float threshold_peak = 0;
    std::uint64_t cleared_segments = 0;
    std::uint64_t forced_commits = 0;
    std::uint64_t voiced_ms = 0;
    std::uint64_t short_commits = 0;
    std::uint64_t relabelled_segments = 0;
    std::uint64_t turn_cuts = 0;
};

struct PrerollFrame {
    std::uint32_t ms = 0;
    float mic_rms = 0;
    float call_rms = 0;
};

struct HeldChunk {
    std::vector<float> mix;
    float mic_rms = 0;
    float call_rms = 0;
    FrameStat stat;
};

struct Segmenter {
    SegmenterConfig config;
    std::uint32_t rate = 24000;

    // Pre-roll: samples (a ring of fixed capacity) and one record per chunk pushed.
    std::vector<float> preroll_samples;
    std::size_t preroll_head = 0;
    std::size_t preroll_count = 0;
    std::deque<PrerollFrame> preroll_frames;
    std::uint32_t preroll_total_ms = 0;

    // Levels of the open segment's chunks where both sides exceeded 0.006, paired by index.
    std::vector<float> mic_levels;
    std::vector<float> call_levels;

    // Turn machinery.
    std::vector<HeldChunk> held;
    std::uint32_t held_ms = 0;
    std::uint32_t candidate_confirmed_ms = 0;
    std::uint32_t candidate_miss_ms = 0;
    bool candidate = true;

    // Level-ratio learning over the whole session.
    double mic_energy = 0;
    std::uint32_t mic_ms = 0;
    double call_energy = 0;
    std::uint32_t call_ms = 0;

    float noise_floor = 0;

    // The open segment.
    std::uint32_t speech_ms = 0;
    std::uint32_t pause_ms = 0;
    std::uint32_t segment_ms = 0;
    std::uint32_t sent_ms = 0;
    double energy = 0;
    double mic_sum = 0;
    double call_sum = 0;
    std::uint32_t near_ms = 0;
    std::uint32_t far_ms = 0;
    std::uint64_t mic_signal_ms = 0;
    std::uint64_t call_signal_ms = 0;
    float mic_peak = 0;
    float call_peak = 0;
    bool speech_started = false;
    bool closed = false;

    // The last segment closed or cut; the caller puts them on its commit marker.
    double last_energy = 0;
    std::uint32_t last_speech_ms = 0;

    SegmenterCounters counters;
};

// A segmenter with an open, empty segment (so a recording streams at once) and a pre-roll of
// `preroll_capacity` samples allocated up front.
Segmenter new_segmenter(const SegmenterConfig& config, std::uint32_t rate,
                        std::size_t preroll_capacity);

// One chunk of the mixed stream (called when it holds samples or has the gap flag).
SegmenterOutput segmenter_step(Segmenter& segmenter, const MixedChunk& chunk);

// The end of the recording: commits or clears the open segment.
SegmenterOutput segmenter_finish(Segmenter& segmenter);

// The speech threshold the next chunk is measured against.
float segmenter_threshold(const Segmenter& segmenter);

// The verdict of the open segment: true when it is the call side's speech.
bool segment_far_side(const Segmenter& segmenter);

// Call-to-microphone energy ratio learned from solo speech, clamped to [1/16, 16]; 1 until both
// sides have spoken alone for 3 s.
double learned_gain(double mic_energy, std::uint32_t mic_ms, double call_energy,
                    std::uint32_t call_ms);

// Whether two level lists (paired by index, the first min(n) pairs) rise and fall together:
// Pearson correlation of at least 0.6. Fewer than 3 pairs count as together; a flat list counts
// as together only with another flat list.
bool levels_move_together(std::span<const float> a, std::span<const float> b);

}  // namespace kivo::capture
