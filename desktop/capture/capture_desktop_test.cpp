#include "desktop/capture/capture_desktop.h"

#include <gtest/gtest.h>

#include "platform/fake/scripted_audio.h"

namespace kivo::capture {
namespace {

using platform::AudioBlock;
using platform::SampleFormat;

std::vector<float> convert(const AudioBlock& block, bool paused = false) {
    SourceShared shared;
    std::atomic<bool> flag{paused};
    append_block(shared, flag, block);
    EXPECT_EQ(shared.frames.load(), shared.buffer.size());
    return shared.buffer;
}

TEST(AppendBlock, DownmixesAndConvertsEachFormat) {
    const float stereo[] = {0.5f, -0.5f, 1.0f, 0.0f};
    EXPECT_EQ(convert({stereo, 4, SampleFormat::f32, 2}), (std::vector<float>{0.0f, 0.5f}));

    const float three[] = {0.3f, 0.3f, 0.3f, 0.6f, 0.6f, 0.6f, 0.9f};
    auto mono = convert({three, 7, SampleFormat::f32, 3});
    ASSERT_EQ(mono.size(), 3u);
    EXPECT_FLOAT_EQ(mono[2], 0.9f);

    const std::uint16_t u16[] = {0, 65535};
    EXPECT_EQ(convert({u16, 2, SampleFormat::u16, 1}), (std::vector<float>{-1.0f, 1.0f}));

    const std::int16_t i16[] = {-32768, 32767};
    auto s16 = convert({i16, 2, SampleFormat::i16, 1});
    EXPECT_LT(s16[0], -1.0f);
    EXPECT_FLOAT_EQ(s16[1], 1.0f);

    const std::int32_t i32[] = {1 << 30};
    EXPECT_EQ(convert({i32, 1, SampleFormat::i32, 1}), (std::vector<float>{0.5f}));
}

TEST(AppendBlock, PausedDropsEverything) {
    const float mono[] = {0.1f, 0.2f};
    EXPECT_TRUE(convert({mono, 2, SampleFormat::f32, 1}, true).empty());
}

TEST(OpenSources, ErrorTexts) {
    platform::ScriptedAudioHost host;
    auto shared = std::make_shared<SourceShared>();
    auto paused = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(open_mic(host, shared, paused, {}).error(), "no default input device");
    EXPECT_EQ(open_call_audio(host, shared, paused, {}).error(), "no default output device");

    struct Case {
        std::function<void(platform::ScriptedDevice&)> setup;
        platform::AudioConfig config;
        std::string mic;
        std::string call;
    };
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
    auto logger = [&](std::string_view line) { log.emplace_back(line); };
    std::optional<SourceStream> m = *open_mic(host, shared, paused, logger);
    std::optional<SourceStream> c = *open_call_audio(host, call_shared, paused, logger);
    EXPECT_EQ(m->rate, 44100u);
    EXPECT_EQ(default_output_name(host), "speakers");

    mic->feed(std::vector<float>(10, 0.25f));
    EXPECT_EQ(shared->frames.load(), 10u);
    EXPECT_EQ(drain_samples(*shared), std::vector<float>(10, 0.25f));
    EXPECT_TRUE(drain_samples(*shared).empty());

    mic->fail("unplugged");
    out->fail("moved");
    EXPECT_TRUE(shared->error.load());
    EXPECT_TRUE(call_shared->error.load());
    EXPECT_EQ(log, (std::vector<std::string>{"[capture] mic stream error: unplugged",
                                             "[capture] call-audio stream error: moved"}));

    close_audio_streams(m, c);
    EXPECT_FALSE(m.has_value());
    EXPECT_EQ(mic->open_streams(), 0);
    EXPECT_EQ(out->open_streams(), 0);

    host.set_output_name_error("unreadable");
    EXPECT_EQ(default_output_name(host), std::nullopt);
    host.set_output(nullptr);
    EXPECT_EQ(default_output_name(host), std::nullopt);
}

}  // namespace
}  // namespace kivo::capture
