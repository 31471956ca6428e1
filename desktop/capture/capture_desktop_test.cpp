/*
 * Checks the conversion of packets to mono floats and the life of the two sources, using a
 * scripted audio host in place of real devices. The conversion tests go through a helper that
 * appends one block to a fresh buffer and returns what arrived. The source tests first walk
 * through the failures of opening, then feed, fail and close working streams.
 */
#include "desktop/capture/capture_desktop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/fake/scripted_audio.h"

namespace kivo::capture {
namespace {

using platform::AudioBlock;
using platform::SampleFormat;

// The shared state is new on every call, so the count starts at 0 and must equal the buffer's
// length, also when a pause leaves both at 0. Reading the buffer without its lock is fine because
// no other thread has it.
std::vector<float> convert(const AudioBlock& block, bool paused = false) {
    SourceShared shared;
    std::atomic<bool> flag{paused};
    append_block(shared, flag, block);
    EXPECT_EQ(shared.frames.load(), shared.buffer.size());
    return shared.buffer;
}

TEST(AppendBlock, DownmixesAndConvertsEachFormat) {
    const float stereo[] = {0.5f, -0.5f, 1.0f, 0.0f};
    // The pairs average to (0.5 - 0.5) / 2 = 0 and (1 + 0) / 2 = 0.5, values a float holds
    // exactly, so plain equality works.
    EXPECT_EQ(convert({stereo, 4, SampleFormat::f32, 2}), (std::vector<float>{0.0f, 0.5f}));

    // Seven samples in three channels leave one over. It is averaged over itself and stays 0.9;
    // dividing by the channel count would give 0.3.
    const float three[] = {0.3f, 0.3f, 0.3f, 0.6f, 0.6f, 0.6f, 0.9f};
    auto mono = convert({three, 7, SampleFormat::f32, 3});
    ASSERT_EQ(mono.size(), 3u);
    EXPECT_FLOAT_EQ(mono[2], 0.9f);

    const std::uint16_t u16[] = {0, 65535};
    EXPECT_EQ(convert({u16, 2, SampleFormat::u16, 1}), (std::vector<float>{-1.0f, 1.0f}));

    const std::int16_t i16[] = {-32768, 32767};
    auto s16 = convert({i16, 2, SampleFormat::i16, 1});
    // -32768 / 32767 is about -1.00003: the lowest sample passes -1 and is not clamped.
    EXPECT_LT(s16[0], -1.0f);
    EXPECT_FLOAT_EQ(s16[1], 1.0f);

    const std::int32_t i32[] = {1 << 30};
    EXPECT_EQ(convert({i32, 1, SampleFormat::i32, 1}), (std::vector<float>{0.5f}));
}

// Packets as long as the server sends must give exactly what one frame at a time gives, up to the
// last frame, for every channel count the loops treat apart.
TEST(AppendBlock, LongPacketsMatchFrameByFrame) {
    constexpr std::size_t kFrames = 1001;
    // Sized for two channels; the mono pass reads just the first 1001 samples.
    std::vector<float> f32(2 * kFrames);
    std::vector<std::int16_t> i16(2 * kFrames);
    for (std::size_t i = 0; i < f32.size(); ++i) {
        // The 0.8 factor keeps the scaled values within about ±26,213, well inside the 16-bit
        // range of the cast below.
        f32[i] = std::sin(static_cast<float>(i) * 0.37f) * 0.8f;
        i16[i] = static_cast<std::int16_t>(f32[i] * 32767.0f);
    }
    // One channel takes the direct loop in `downmix`, two take the averaging one.
    for (std::uint16_t channels : {std::uint16_t{1}, std::uint16_t{2}}) {
        SCOPED_TRACE(channels);
        const std::size_t samples = std::size_t{channels} * kFrames;
        auto floats = convert({f32.data(), samples, SampleFormat::f32, channels});
        auto shorts = convert({i16.data(), samples, SampleFormat::i16, channels});
        ASSERT_EQ(floats.size(), kFrames);
        ASSERT_EQ(shorts.size(), kFrames);
        for (std::size_t i = 0; i < kFrames; ++i) {
            // The expected value repeats the order of operations in `downmix`, converting each
            // sample, summing from 0 and dividing last, so the floats must match exactly and no
            // tolerance is needed.
            float f = 0, s = 0;
            for (std::size_t c = 0; c < channels; ++c) {
                f += f32[i * channels + c];
                s += i16[i * channels + c] / 32767.0f;
            }
            ASSERT_EQ(floats[i], f / static_cast<float>(channels)) << i;
            ASSERT_EQ(shorts[i], s / static_cast<float>(channels)) << i;
        }
    }
}

TEST(AppendBlock, PausedDropsEverything) {
    const float mono[] = {0.1f, 0.2f};
    EXPECT_TRUE(convert({mono, 2, SampleFormat::f32, 1}, true).empty());
}

TEST(OpenSources, ErrorTexts) {
    platform::ScriptedAudioHost host;
    auto shared = std::make_shared<SourceShared>();
    auto paused = std::make_shared<std::atomic<bool>>(false);
    // The host has no devices yet, so both opens fail at the first step. The empty log function is
    // allowed, since the error callback tests it before calling.
    EXPECT_EQ(open_mic(host, shared, paused, {}).error(), "no default input device");
    EXPECT_EQ(open_call_audio(host, shared, paused, {}).error(), "no default output device");

    struct Case {
        std::function<void(platform::ScriptedDevice&)> setup;
        platform::AudioConfig config;
        std::string mic;
        std::string call;
    };
    // The cases follow the order of the steps in `open_source`: configuration, format, build,
    // play. The build and play cases rely on the default `AudioConfig` having a supported format,
    // or they would stop at the format check.
    const Case cases[] = {
        {[](auto& d) { d.config_error = "busy"; },
         {},
         "no default input config: busy",
         "no output config: busy"},
        {[](auto&) {},
         {SampleFormat::u8, 1, 8000},
         "mic: unsupported sample format: u8",
         "call audio: unsupported sample format: u8"},
        {[](auto&) {},
         {SampleFormat::f64, 1, 8000},
         "mic: unsupported sample format: f64",
         "call audio: unsupported sample format: f64"},
        {[](auto& d) { d.build_error = "gone"; },
         {},
         "mic: could not build the stream: gone",
         "call audio: could not build the stream: gone"},
        {[](auto& d) { d.play_error = "nope"; },
         {},
         "could not start mic: nope",
         "could not start the call-audio stream: nope"},
    };
    for (const auto& c : cases) {
        // One device serves as input and output, so each case checks both wordings. It is new for
        // every case, so a scripted failure does not carry over to the next.
        auto device = std::make_shared<platform::ScriptedDevice>("dev", c.config);
        c.setup(*device);
        host.set_input(device);
        host.set_output(device);
        EXPECT_EQ(open_mic(host, shared, paused, {}).error(), c.mic);
        EXPECT_EQ(open_call_audio(host, shared, paused, {}).error(), c.call);
    }
}

TEST(OpenSources, StreamsFeedTheBufferAndRaiseErrors) {
    platform::ScriptedAudioHost host;
    auto mic = std::make_shared<platform::ScriptedDevice>(
        "mic", platform::AudioConfig{SampleFormat::f32, 2, 44100});
    auto out = std::make_shared<platform::ScriptedDevice>(
        "speakers", platform::AudioConfig{SampleFormat::f32, 1, 48000});
    host.set_input(mic);
    host.set_output(out);
    auto shared = std::make_shared<SourceShared>();
    auto call_shared = std::make_shared<SourceShared>();
    auto paused = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::string> log;
    // Captures `log` by reference, which holds because `log` is declared before the streams and so
    // is destroyed after them.
    auto logger = [&](std::string_view line) { log.emplace_back(line); };
    std::optional<SourceStream> m = *open_mic(host, shared, paused, logger);
    std::optional<SourceStream> c = *open_call_audio(host, call_shared, paused, logger);
    EXPECT_EQ(m->rate, 44100u);
    EXPECT_EQ(default_output_name(host), "speakers");

    mic->feed(std::vector<float>(10, 0.25f));
    // Ten rather than five on a two-channel device: each value fed arrives as one mono frame.
    EXPECT_EQ(shared->frames.load(), 10u);
    EXPECT_EQ(drain_samples(*shared), std::vector<float>(10, 0.25f));
    // The first drain took everything, so a second one without new audio finds nothing.
    EXPECT_TRUE(drain_samples(*shared).empty());

    mic->fail("unplugged");
    out->fail("moved");
    // Each source has its own shared state, so both flags must be checked to show that each
    // callback reached its own side.
    EXPECT_TRUE(shared->error.load());
    EXPECT_TRUE(call_shared->error.load());
    EXPECT_EQ(log, (std::vector<std::string>{"[capture] mic stream error: unplugged",
                                             "[capture] call-audio stream error: moved"}));

    close_audio_streams(m, c);
    EXPECT_FALSE(m.has_value());
    EXPECT_EQ(mic->open_streams(), 0);
    EXPECT_EQ(out->open_streams(), 0);

    // The output device is still set here, so this answer comes from the unreadable name; the next
    // one comes from having no device at all.
    host.set_output_name_error("unreadable");
    EXPECT_EQ(default_output_name(host), std::nullopt);
    host.set_output(nullptr);
    EXPECT_EQ(default_output_name(host), std::nullopt);
}

}  // namespace
}  // namespace kivo::capture
