#pragma once
// The three client messages of the realtime transcription protocol, each one compact JSON text
// message: append (16-bit little-endian mono PCM at 24 kHz, standard padded base64), commit, clear.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::transcription {

inline constexpr std::string_view kCommitMessage = R"({"type":"input_audio_buffer.commit"})";
inline constexpr std::string_view kClearMessage = R"({"type":"input_audio_buffer.clear"})";

// Each sample clamped to [-1, 1], scaled by 32767 and truncated toward zero (NaN gives 0); two
// bytes per sample, low byte first.
std::vector<std::uint8_t> pcm16_from_f32(std::span<const float> samples);

// Standard base64 (RFC 4648, "+" and "/", padded with "=").
std::string base64_encode(std::span<const std::uint8_t> bytes);

// {"audio":"<base64 PCM16>","type":"input_audio_buffer.append"}
std::string append_message(std::span<const float> samples);

}  // namespace kivo::transcription
