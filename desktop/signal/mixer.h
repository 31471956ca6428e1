#pragma once
// Mixes the microphone and the call audio, both already at 24 kHz, on the session clock: each tick
// takes exactly as many samples as the clock says have elapsed, sums the two sources through a
// soft limiter and reports each source's level. The clock, not the devices, decides how much audio
// a tick produces; a source that fell behind contributes silence.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace kivo::capture {

// A first-in first-out queue of samples with bulk append, trim and take.
class SampleQueue {
  public:
    std::size_t size() const { return samples_.size() - head_; }
    bool empty() const { return size() == 0; }
    void append(std::span<const float> samples);
    // Keeps the newest `limit` samples; returns how many were dropped from the old end.
    std::uint64_t trim_to_newest(std::uint64_t limit);
    // Takes the oldest sample, or 0.0 when the queue is empty.
    float take_or_zero() {
        if (head_ == samples_.size())
            return 0.0f;
        return samples_[head_++];
    }
    // The oldest samples, at most `count` of them, and dropping them after use.
    std::span<const float> oldest(std::size_t count) const {
        return {samples_.data() + head_, std::min(count, size())};
    }
    void drop_oldest(std::size_t count) { head_ += std::min(count, size()); }
    void clear();
    // A copy of the newest `count` samples (all of them when fewer are held), oldest first.
    std::vector<float> newest(std::size_t count) const;
    // Drops taken samples from storage once they outweigh what is held.
    void compact();

  private:
    std::vector<float> samples_;
    std::size_t head_ = 0;
};

struct MixedChunk {
    std::vector<float> mix;
    // Filled only when the mixer keeps the channels apart.
    std::vector<float> mic;
    std::vector<float> call;
    float mic_rms = 0;
    float call_rms = 0;
    // The clock ran more than the chunk limit ahead: the backlog was thrown away.
    bool gap = false;
};

struct Mixer {
    SampleQueue mic_ring;
    SampleQueue call_ring;
    // 24 kHz samples mixed since the session clock started.
    std::uint64_t position = 0;
    std::uint64_t ring_limit = 144'000;   // 6 s
    std::uint64_t chunk_limit = 120'000;  // 5 s
    std::uint64_t dropped_mic_samples = 0;
    std::uint64_t dropped_call_samples = 0;
    std::uint32_t rate = 24'000;
    bool keep_channels = false;
};

Mixer new_mixer();

// Appends resampled audio of one source and trims its ring to the newest `ring_limit` samples,
// counting what was trimmed.
void mixer_append_mic(Mixer& mixer, std::span<const float> samples);
void mixer_append_call(Mixer& mixer, std::span<const float> samples);

// The soft limiter: |x| <= 0.7 passes unchanged; above it bends smoothly towards 1.0.
float soft_limit(float x);

// Produces the audio due at `seconds` + `nanoseconds` since the session started. A clock that has
// not advanced gives an empty chunk; one more than the chunk limit ahead gives an empty chunk with
// `gap` set after throwing the rings' backlog away (counted as dropped).
MixedChunk mix_chunk(Mixer& mixer, std::uint64_t seconds, std::uint32_t nanoseconds);

// Root-mean-square level of samples, summed in f64; 0 for no samples.
float rms_of(std::span<const float> samples);

}  // namespace kivo::capture
