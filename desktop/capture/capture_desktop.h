#pragma once
// The two audio sources of a recording: the microphone (the default input) and the call audio (the
// loopback of the default output). Opening one starts a stream whose callback, on the audio
// system's thread, turns each block into mono f32 samples at the device's rate and appends them to
// the source's shared buffer, which the mixer tick drains every 120 ms on the capture thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.h"

namespace kivo::capture {

// What a source shares between its stream's callbacks and the capture thread. It outlives reopens:
// a reopened stream appends to the same buffer and counts on the same counter.
struct SourceShared {
    std::mutex buffer_mutex;
    std::vector<float> buffer;
    // Mono samples appended since the session began.
    std::atomic<std::uint64_t> frames{0};
    // Raised by the stream's error callback; the session swaps it back to false when it reads it.
    std::atomic<bool> error{false};
};

// An open source: the running stream and its rate.
struct SourceStream {
    std::unique_ptr<platform::AudioStream> stream;
    std::uint32_t rate = 0;
};

// Writes one "[capture] " line (standard error and the capture log).
using CaptureLogLine = std::function<void(std::string_view)>;

// Appends `block` to `shared` as mono f32 (channels averaged; a short trailing group averaged over
// what it has) unless `paused` is set: f32 as is, i16 / 32767, i32 x 2^-31, u16 / 65535 x 2 - 1.
// Other formats are dropped (they are refused at open).
void append_block(SourceShared& shared, const std::atomic<bool>& paused,
                  const platform::AudioBlock& block);

bool format_supported(platform::SampleFormat format);

std::expected<SourceStream, std::string> open_mic(platform::AudioHost& host,
                                                  std::shared_ptr<SourceShared> shared,
                                                  std::shared_ptr<const std::atomic<bool>> paused,
                                                  CaptureLogLine log);
std::expected<SourceStream, std::string> open_call_audio(
    platform::AudioHost& host, std::shared_ptr<SourceShared> shared,
    std::shared_ptr<const std::atomic<bool>> paused, CaptureLogLine log);

// The default output's name; nullopt when there is none or its name cannot be read.
std::optional<std::string> default_output_name(platform::AudioHost& host);

// Pauses each open stream (errors ignored) and drops it, the microphone first.
void close_audio_streams(std::optional<SourceStream>& mic, std::optional<SourceStream>& call);

// Takes what a source delivered since the last call, leaving an empty buffer with room for 120 ms
// at 96 kHz in its place.
std::vector<float> drain_samples(SourceShared& shared);

}  // namespace kivo::capture
