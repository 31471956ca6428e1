/*
 * Turns float samples into the append message: 16-bit PCM, encoded as base64, between two fixed
 * JSON parts. append_message does both conversions in one pass over a single buffer, while
 * pcm16_from_f32 and base64_encode do them as separate steps. Both ways share pcm16_bits, but
 * base64 is encoded by kAlphabet in one and by OpenSSL in the other, so the two must keep giving
 * the same text.
 */
#include "desktop/transcription/realtime_messages.h"

#include <algorithm>

#include <openssl/evp.h>

namespace kivo::transcription {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::uint16_t pcm16_bits(float x) {
    // NaN fails both comparisons of the clamp and is caught here; everything else is clamped to
    // [-1, 1], scaled and truncated toward zero.
    if (x != x)
        return 0;
    const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    // Goes through int16_t because converting a negative float straight to an unsigned type is
    // undefined. -0.5 gives -16383, stored as 0xC001.
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
}

// Appends the base64 of `n` (1..3) bytes, padded.
void encode_tail(std::string& out, const std::uint8_t* bytes, std::size_t n) {
    const std::uint32_t b0 = bytes[0];
    const std::uint32_t b1 = n > 1 ? bytes[1] : 0;
    const std::uint32_t b2 = n > 2 ? bytes[2] : 0;
    // Absent bytes count as zero bits: the single byte 0x66 gives the indexes 25 and 32, so
    // "Zg==".
    const std::uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
}

}  // namespace

std::vector<std::uint8_t> pcm16_from_f32(std::span<const float> samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::uint16_t u = pcm16_bits(samples[i]);
        out[2 * i] = static_cast<std::uint8_t>(u & 0xff);
        out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // Four characters for each started group of three bytes: 5 bytes give 8. EVP_EncodeBlock also
    // writes a NUL after them, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty())
        return out;
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL; a failure gives an empty string.
    out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return out;
}

std::string append_message(std::span<const float> samples) {
    // The base64 alphabet has no character that JSON must escape, so the text goes between the
    // quotes as it is.
    constexpr std::string_view head = R"({"audio":")";
    constexpr std::string_view tail = R"(","type":"input_audio_buffer.append"})";
    const std::size_t bytes = samples.size() * 2;
    std::string message;
    message.reserve(head.size() + 4 * ((bytes + 2) / 3) + tail.size());
    message += head;
    // Three samples are six bytes, exactly eight base64 characters: convert and encode in one pass.
    const std::size_t whole = samples.size() / 3 * 3;
    const std::size_t start = message.size();
    message.resize(start + whole / 3 * 8);
    // Stays valid through the loop because message doesn't grow until the loop is done.
    char* out = message.data() + start;
    for (std::size_t i = 0; i < whole; i += 3) {
        const std::uint64_t a = pcm16_bits(samples[i]);
        const std::uint64_t b = pcm16_bits(samples[i + 1]);
        const std::uint64_t c = pcm16_bits(samples[i + 2]);
        // Little-endian bytes a0 a1 b0 b1 c0 c1 as one 48-bit big-endian group.
        const std::uint64_t v = ((a & 0xff) << 40) | ((a >> 8) << 32) | ((b & 0xff) << 24) |
                                ((b >> 8) << 16) | ((c & 0xff) << 8) | (c >> 8);
        for (int k = 0; k < 8; ++k)
            out[k] = kAlphabet[(v >> (42 - 6 * k)) & 63];
        out += 8;
    }
    const std::size_t rest = samples.size() - whole;
    // One sample left is 2 bytes, a single group ending in "=". Two are 4 bytes: a full group,
    // then one byte ending in "==".
    if (rest > 0) {
        std::uint8_t tail_bytes[4];
        for (std::size_t j = 0; j < rest; ++j) {
            const std::uint16_t u = pcm16_bits(samples[whole + j]);
            tail_bytes[2 * j] = static_cast<std::uint8_t>(u & 0xff);
            tail_bytes[2 * j + 1] = static_cast<std::uint8_t>(u >> 8);
        }
        encode_tail(message, tail_bytes, std::min<std::size_t>(3, rest * 2));
        if (rest * 2 > 3)
            encode_tail(message, tail_bytes + 3, rest * 2 - 3);
    }
    message += tail;
    return message;
}

}  // namespace kivo::transcription
