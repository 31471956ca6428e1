/*
 * Resamples call audio, gathers it into chunks and appends them to a file as encrypted records.
 * record_call_audio fills the pending chunk and calls flush_separation_chunk when it is full or
 * when time jumps; the flush seals it, writes it after the last good record and adds its index
 * entry. The pending samples, their start time and the file offset live in the recorder that the
 * functions share.
 */
#include "desktop/signal/separation_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "desktop/signal/sample_format.h"

namespace kivo::capture {

namespace {

constexpr double kSeparationRate = 16000;
constexpr double kContinuitySeconds = 0.05;

}  // namespace

std::expected<SeparationRecorder, std::string> new_separation_recorder(
    const std::filesystem::path& path) {
    // The key comes first, so that a failure here leaves no empty file behind.
    auto key = random_key();
    if (!key)
        return std::unexpected(key.error());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(std::string(std::strerror(errno)));
    SeparationRecorder recorder;
    recorder.path = path;
    recorder.file = FileHandle(fd);
    recorder.key = std::move(*key);
    recorder.resampler = new_resampler(24000, 16000);
    recorder.chunk.reserve(kSeparationChunkSamples);
    return recorder;
}

std::expected<void, std::string> flush_separation_chunk(SeparationRecorder& r) {
    if (r.chunk.empty())
        return {};
    const std::size_t n = r.chunk.size();
    std::vector<std::uint8_t> plaintext;
    plaintext.reserve(2 * n);
    for (std::int16_t sample : r.chunk) {
        auto bits = static_cast<std::uint16_t>(sample);
        plaintext.push_back(static_cast<std::uint8_t>(bits & 0xff));
        plaintext.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    std::expected<void, std::string> result;
    // One key serves the whole file, and AES-GCM must not see a nonce twice under one key, so each
    // record draws its own.
    std::array<std::uint8_t, kAesGcmNonceSize> nonce{};
    auto sealed = random_bytes(nonce) ? aes_gcm_seal(r.key, nonce, plaintext)
                                      : std::unexpected(std::string("seal failed"));
    if (!sealed) {
        result = std::unexpected(sealed.error());
    } else {
        std::vector<std::uint8_t> record(nonce.begin(), nonce.end());
        record.insert(record.end(), sealed->begin(), sealed->end());
        std::size_t done = 0;
        while (done < record.size()) {
            // Writes at an explicit offset, so a short write resumes at done, and a record that
            // failed halfway is overwritten by the next one, since written has not moved.
            ssize_t wrote = ::pwrite(r.file.get(), record.data() + done, record.size() - done,
                                     static_cast<off_t>(r.written + done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0) {
                result = std::unexpected(std::string(std::strerror(errno)));
                break;
            }
            done += static_cast<std::size_t>(wrote);
        }
        if (result) {
            r.index.push_back({r.chunk_start, r.written, static_cast<std::uint32_t>(n)});
            r.written += record.size();
        }
    }
    // Moving the start by the chunk's length lets samples left over from the same call continue at
    // the right time: after 16,000 samples a start of 2.0 becomes 3.0.
    r.chunk_start += static_cast<double>(n) / kSeparationRate;
    r.recorded_seconds += static_cast<double>(n) / kSeparationRate;
    r.chunk.clear();
    return result;
}

std::expected<void, std::string> record_call_audio(SeparationRecorder& r, double start_seconds,
                                                   std::span<const float> samples) {
    if (r.turned_off)
        return std::unexpected("turned off by the member");
    // recorded_seconds grows at a flush, so pending samples do not yet count towards the limit.
    if (samples.empty() || r.recorded_seconds >= kSeparationMaxSeconds)
        return {};
    std::vector<float> at16k = resample(r.resampler, samples);
    if (at16k.empty())
        return {};
    if (r.chunk.empty()) {
        r.chunk_start = start_seconds;
    } else {
        double pending_end = r.chunk_start + static_cast<double>(r.chunk.size()) / kSeparationRate;
        // A chunk from 1.0 with 1,600 samples ends at 1.1: audio at 1.14 joins it, while audio at
        // 1.16 or at 1.04 closes it.
        if (std::fabs(start_seconds - pending_end) > kContinuitySeconds) {
            if (auto flushed = flush_separation_chunk(r); !flushed)
                return flushed;
        }
        if (r.chunk.empty())
            r.chunk_start = start_seconds;
    }
    for (float v : at16k) {
        r.chunk.push_back(f32_to_pcm16(v));
        if (r.chunk.size() >= kSeparationChunkSamples) {
            if (auto flushed = flush_separation_chunk(r); !flushed)
                return flushed;
        }
    }
    return {};
}

void discard_separation_recorder(SeparationRecorder& r) {
    if (!r.path.empty())
        ::unlink(r.path.c_str());
    // Cleared so that a second call does not delete a file created at this path later.
    r.path.clear();
    r.file = FileHandle();
}

}  // namespace kivo::capture
