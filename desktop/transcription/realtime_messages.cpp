#include "desktop/transcription/realtime_messages.h"

#include <algorithm>
#include <cmath>

#include <openssl/evp.h>

namespace kivo::transcription {

std::vector<std::uint8_t> pcm16_from_f32(std::span<const float> samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float x = samples[i];
        std::int16_t v = 0;
        if (!std::isnan(x)) {
            float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
            v = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
        }
        auto u = static_cast<std::uint16_t>(v);
        out[2 * i] = static_cast<std::uint8_t>(u & 0xff);
        out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty())
        return out;
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return out;
}

std::string append_message(std::span<const float> samples) {
    constexpr std::string_view head = R"({"audio":")";
    constexpr std::string_view tail = R"(","type":"input_audio_buffer.append"})";
    std::string encoded = base64_encode(pcm16_from_f32(samples));
    std::string message;
    message.reserve(head.size() + encoded.size() + tail.size());
    message += head;
    message += encoded;
    message += tail;
    return message;
}

}  // namespace kivo::transcription
