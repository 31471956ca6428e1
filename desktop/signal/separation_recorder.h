#pragma once
// Keeps the call side of a recording on disk, sealed, so that the voices of the call can be told
// apart afterwards: 24 kHz call audio becomes 16 kHz signed 16-bit samples in chunks of one second,
// each appended as an AES-GCM record (a 12-byte nonce, then ciphertext and tag; no header). An
// index in memory says where each chunk starts in time and in the file. The key lives only in
// memory. Capture thread only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "desktop/signal/aes_gcm.h"
#include "desktop/signal/resampler.h"
#include "desktop/signal/spool.h"

namespace kivo::capture {

inline constexpr std::size_t kSeparationChunkSamples = 16'000;  // one second at 16 kHz
inline constexpr double kSeparationMaxSeconds = 7200;           // two hours

struct SeparationIndexEntry {
    double start_seconds = 0;
    std::uint64_t offset = 0;
    std::uint32_t samples = 0;
};

struct SeparationRecorder {
    std::filesystem::path path;
    FileHandle file;
    SecretKey key;
    // Bytes written so far: the offset of the next record.
    std::uint64_t written = 0;
    std::vector<SeparationIndexEntry> index;
    Resampler resampler;  // 24 kHz to 16 kHz
    std::vector<std::int16_t> chunk;
    // Session-clock time of the chunk's first sample.
    double chunk_start = 0;
    // Audio handed to the file so far, written or given up alike.
    double recorded_seconds = 0;
    bool turned_off = false;
};

// Creates the file (new, private to this user) with a fresh random key.
std::expected<SeparationRecorder, std::string> new_separation_recorder(
    const std::filesystem::path& path);

// Adds 24 kHz call audio whose first sample is at `start_seconds` on the session clock. A jump of
// more than 50 ms from where the pending chunk ends closes that chunk early, so each chunk covers
// continuous time. Errors: "turned off by the member", "seal failed", or the system's file error.
std::expected<void, std::string> record_call_audio(SeparationRecorder& recorder,
                                                   double start_seconds,
                                                   std::span<const float> samples);

// Seals and appends the pending chunk. Whatever happens, the chunk is then gone and the clocks move
// on as if it had been written.
std::expected<void, std::string> flush_separation_chunk(SeparationRecorder& recorder);

// Stops separation for the recording: deletes the file and closes it.
void discard_separation_recorder(SeparationRecorder& recorder);

}  // namespace kivo::capture
