/*
 * Packs float samples into 16-bit PCM bytes and back; both directions put the low byte first and
 * use 32767 as full scale.
 */
#include "desktop/signal/sample_format.h"

namespace kivo::capture {

void append_pcm16_le(std::span<const float> samples, std::vector<std::uint8_t>& out) {
    out.reserve(out.size() + samples.size() * 2);
    for (float sample : samples) {
        // Unsigned bits keep the shift free of sign extension: -1.0 becomes -32767, or 0x8001, and
        // is stored as 01 80.
        auto value = static_cast<std::uint16_t>(f32_to_pcm16(sample));
        out.push_back(static_cast<std::uint8_t>(value & 0xff));
        out.push_back(static_cast<std::uint8_t>(value >> 8));
    }
}

std::vector<float> pcm16_to_f32(std::span<const std::uint8_t> bytes) {
    std::vector<float> samples;
    samples.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        auto bits = static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
        samples.push_back(static_cast<float>(static_cast<std::int16_t>(bits) / 32767.0));
    }
    return samples;
}

}  // namespace kivo::capture
