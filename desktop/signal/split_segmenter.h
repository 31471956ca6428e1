#pragma once
// Two-channel segmentation: the microphone and the call audio are segmented separately, each by
// its own segmenter, and each segment is labelled by its side instead of by an energy verdict.
// Microphone stretches that are only the call leaking into the microphone ("bleed") are cut out
// before the segment is sent. Used only when a session keeps the two channels apart (the mixer
// then fills the chunk's mic and call lists). Capture thread only.

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "desktop/signal/mixer.h"
#include "desktop/signal/segmenter.h"

namespace kivo::capture {

// What one chunk contributed to a track, kept so output audio can be traced back to its levels.
struct SplitFrame {
    std::uint64_t own_samples = 0;
    // Sums of squared samples over the chunk.
    double own_energy = 0;
    double other_energy = 0;
    std::uint32_t ms = 0;
    float creator_level = 0;
    float own_rms = 0;
    float other_rms = 0;
    bool call_tail = false;
    bool creator_flag = false;
};

// A stretch of a segment, at most about 1.2 s while the other side is active.
struct SpeechRun {
    std::vector<float> own_levels;
    std::vector<float> other_levels;
    // Offset into the track's segment audio.
    std::uint64_t start = 0;
    double ms = 0;
    double own_energy = 0;
    double other_energy = 0;
    double both_active_ms = 0;
    double own_voiced_energy = 0;
    std::uint32_t own_voiced_ms = 0;
    double creator_level_sum = 0;
    std::uint32_t records = 0;
    bool call_tail = false;
    bool creator_flag = false;
};

struct ChannelTrack {
    bool started = false;
    // Where the track's current segment audio begins, in 24 kHz samples.
    std::uint64_t start_sample = 0;
    Segmenter segmenter;
    std::vector<float> audio;
    std::vector<SpeechRun> runs;
    std::deque<SplitFrame> recent;  // at most 64
    SampleQueue other_recent;       // the other side's newest 48,000 samples
    std::uint32_t rate = 24000;
    bool is_call_side = false;
};

struct ChannelSegment {
    std::vector<float> audio;
    double start_seconds = 0;
    double energy = 0;
    std::uint32_t speech_ms = 0;
    // 0 the microphone ("me"), 1 the call ("them").
    std::uint8_t side = 0;
};

struct SplitSegmenter {
    // 0 the microphone side (own = mic, other = call), 1 the call side.
    std::array<ChannelTrack, 2> tracks;
    // Level-ratio learning shared by both tracks.
    double mic_energy = 0;
    double call_energy = 0;
    std::uint32_t mic_ms = 0;
    std::uint32_t call_ms = 0;
    // Supplied by whoever creates the state; copied into every frame record.
    bool creator_flag = false;
    float creator_level = 0;
    std::uint64_t position = 0;
    std::uint64_t bleed_runs = 0;
    std::uint32_t rate = 24000;
    bool call_active = false;
    std::uint64_t quiet_samples = 0;
};

SplitSegmenter new_split_segmenter(const SegmenterConfig& mic_config,
                                   const SegmenterConfig& call_config, std::uint32_t rate,
                                   std::size_t preroll_capacity, bool creator_flag,
                                   float creator_level);

// One chunk with its mic and call lists; returns the segments that closed, by start time.
std::vector<ChannelSegment> split_step(SplitSegmenter& state, const MixedChunk& chunk);

// The end of the recording: the last segments of both tracks, by start time.
std::vector<ChannelSegment> split_finish(SplitSegmenter& state);

}  // namespace kivo::capture
