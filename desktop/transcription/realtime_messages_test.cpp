/*
 * Pins the exact output of the sample conversion, the base64 and the three client messages, with
 * inputs at the edges of range, rounding and padding.
 */
#include "desktop/transcription/realtime_messages.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kivo::transcription {
namespace {

std::int16_t sample_at(const std::vector<std::uint8_t>& pcm, std::size_t i) {
    // Joins the bytes low first; the cast brings back the sign.
    return static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
}

TEST(RealtimeMessages, Pcm16Conversion) {
    const float in[] = {1.5f, -1.5f, 0.5f,    std::numeric_limits<float>::quiet_NaN(), 0.0f, -0.5f,
                        1.0f, -1.0f, 0.00002f};
    // 16383.5 truncates to 16383 and -16383.5 to -16383, toward zero on both sides. The clamp
    // keeps -1.5 at -32767, so -32768 doesn't occur.
    const std::int16_t expected[] = {32767, -32767, 16383, 0, 0, -16383, 32767, -32767, 0};
    auto pcm = pcm16_from_f32(in);
    ASSERT_EQ(pcm.size(), 2 * std::size(in));
    for (std::size_t i = 0; i < std::size(in); ++i)
        EXPECT_EQ(sample_at(pcm, i), expected[i]) << i;
    EXPECT_EQ(pcm[0], 0xff);  // low byte first
    EXPECT_EQ(pcm[1], 0x7f);
}

TEST(RealtimeMessages, Base64AndAppend) {
    const std::uint8_t bytes[] = {'f', 'o', 'o', 'b', 'a'};
    EXPECT_EQ(base64_encode(std::span(bytes, 0)), "");
    EXPECT_EQ(base64_encode(std::span(bytes, 1)), "Zg==");
    EXPECT_EQ(base64_encode(std::span(bytes, 3)), "Zm9v");
    EXPECT_EQ(base64_encode(std::span(bytes, 5)), "Zm9vYmE=");
    // These bytes give the indexes 62 and 63, the two non-alphanumeric characters.
    const std::uint8_t high[] = {0xfb, 0xff};
    EXPECT_EQ(base64_encode(high), "+/8=");

    const float samples[] = {0.5f, -1.0f};
    // The samples are 0x3FFF and 0x8001, so the bytes are ff 3f 01 80: one full group and one
    // padded byte.
    EXPECT_EQ(append_message(samples),
              R"({"audio":"/z8BgA==","type":"input_audio_buffer.append"})");
    EXPECT_EQ(kCommitMessage, R"({"type":"input_audio_buffer.commit"})");
    EXPECT_EQ(kClearMessage, R"({"type":"input_audio_buffer.clear"})");
}

}  // namespace
}  // namespace kivo::transcription
