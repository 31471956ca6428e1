/*
 * Turns two queues of samples into mixed chunks whose length follows the session clock. Each
 * source is appended to its own ring, and mix_chunk later reads both, limits the sums and advances
 * position. Taking samples only moves an offset in SampleQueue and compact reclaims the space
 * afterwards, so a span from oldest must be used up before compact or append runs.
 */
#include "desktop/signal/mixer.h"

#include <algorithm>
#include <cmath>

#include "desktop/signal/sample_format.h"

namespace kivo::capture {

void SampleQueue::append(std::span<const float> samples) {
    compact();
    samples_.insert(samples_.end(), samples.begin(), samples.end());
}

std::uint64_t SampleQueue::trim_to_newest(std::uint64_t limit) {
    if (size() <= limit)
        return 0;
    std::uint64_t excess = size() - limit;
    head_ += static_cast<std::size_t>(excess);
    compact();
    return excess;
}

void SampleQueue::clear() {
    samples_.clear();
    head_ = 0;
}

std::vector<float> SampleQueue::newest(std::size_t count) const {
    std::size_t n = std::min(count, size());
    return {samples_.end() - static_cast<std::ptrdiff_t>(n), samples_.end()};
}

void SampleQueue::compact() {
    if (head_ == 0)
        return;
    if (head_ == samples_.size()) {
        clear();
        return;
    }
    // Erasing waits until at least as many samples were taken as remain, so the move costs no more
    // than what was taken: 6 taken of 10 shifts 4, while 3 taken of 10 waits.
    if (head_ >= size()) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

Mixer new_mixer() {
    return Mixer{};
}

void mixer_append_mic(Mixer& m, std::span<const float> samples) {
    m.mic_ring.append(samples);
    m.dropped_mic_samples += m.mic_ring.trim_to_newest(m.ring_limit);
}

void mixer_append_call(Mixer& m, std::span<const float> samples) {
    m.call_ring.append(samples);
    m.dropped_call_samples += m.call_ring.trim_to_newest(m.ring_limit);
}

float soft_limit(float x) {
    float magnitude = std::fabs(x);
    // Written as a negation so that NaN is returned as it came.
    if (!(magnitude > 0.7f))
        return x;
    // The curve leaves 0.7 with slope 1, so there is no kink; 1.0 becomes 0.7 + 0.3 x tanh(1),
    // about 0.928.
    float bent = 0.7f + 0.3f * std::tanh((magnitude - 0.7f) / 0.3f);
    return x < 0 ? -bent : bent;
}

float rms_of(std::span<const float> samples) {
    if (samples.empty())
        return 0.0f;
    double sum = 0;
    for (float s : samples)
        sum += static_cast<double>(s) * static_cast<double>(s);
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

MixedChunk mix_chunk(Mixer& m, std::uint64_t seconds, std::uint32_t nanoseconds) {
    MixedChunk chunk;
    double elapsed = static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
    // The target comes from the whole elapsed time, not from the tick's length, so rounding errors
    // don't add up: 83,334 ns gives 2.000016 and thus sample 2.
    auto target = saturating_cast<std::uint64_t>(std::round(static_cast<double>(m.rate) * elapsed));
    // This also covers a clock that went back, where the subtraction below would wrap around.
    if (target <= m.position)
        return chunk;
    std::uint64_t n = target - m.position;
    if (n > m.chunk_limit) {
        m.dropped_mic_samples += m.mic_ring.size();
        m.dropped_call_samples += m.call_ring.size();
        m.mic_ring.clear();
        m.call_ring.clear();
        // Moving position to the target makes the next tick start from now instead of meeting the
        // same jump again.
        m.position = target;
        chunk.gap = true;
        return chunk;
    }
    auto count = static_cast<std::size_t>(n);
    chunk.mix.resize(count);
    if (m.keep_channels) {
        chunk.mic.resize(count);
        chunk.call.resize(count);
    }
    // A source that fell behind contributes silence for the samples it lacks.
    std::span<const float> mic = m.mic_ring.oldest(count);
    std::span<const float> call = m.call_ring.oldest(count);
    double sum_mic = 0, sum_call = 0;
    for (std::size_t i = 0; i < count; ++i) {
        float a = i < mic.size() ? mic[i] : 0.0f;
        float b = i < call.size() ? call[i] : 0.0f;
        chunk.mix[i] = soft_limit(a + b);
        if (m.keep_channels) {
            chunk.mic[i] = a;
            chunk.call[i] = b;
        }
        sum_mic += static_cast<double>(a) * a;
        sum_call += static_cast<double>(b) * b;
    }
    m.mic_ring.drop_oldest(mic.size());
    m.call_ring.drop_oldest(call.size());
    m.mic_ring.compact();
    m.call_ring.compact();
    m.position = target;
    // Divides by count, so samples a source lacked lower its level.
    chunk.mic_rms = static_cast<float>(std::sqrt(sum_mic / static_cast<double>(count)));
    chunk.call_rms = static_cast<float>(std::sqrt(sum_call / static_cast<double>(count)));
    return chunk;
}

}  // namespace kivo::capture
