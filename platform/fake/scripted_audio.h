#pragma once
// Scripted audio devices for tests: a host whose default input and output the test sets, removes
// and swaps, devices whose configuration or stream building can be made to fail, and streams that
// deliver exactly the blocks the test feeds (tones, silence, a WAV file's samples) on the test's
// thread, or report an error.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace kivo::platform {

class ScriptedDevice : public std::enable_shared_from_this<ScriptedDevice> {
  public:
    ScriptedDevice(std::string name, AudioConfig config)
        : name_(std::move(name)), config_(config) {}

    // Failures the next opens meet.
    std::optional<std::string> config_error;
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;

    const std::string& device_name() const { return name_; }
    AudioConfig config() const { return config_; }

    // Delivers one block of interleaved samples, already in the device's format, to every playing
    // stream. Returns how many streams took it.
    int feed_raw(const void* data, std::size_t samples);
    // Delivers mono float audio: each sample repeated on every channel (f32 devices only).
    int feed(std::span<const float> mono);
    // Reports a stream error to every open stream.
    void fail(const std::string& error);
    // Streams built on this device and not yet destroyed; those of them playing.
    int open_streams() const;
    int playing_streams() const;
    // Streams built so far.
    int streams_built() const;

    struct StreamSlot {
        AudioCallbacks callbacks;
        bool playing = false;
        bool alive = true;
    };

    // A stream on this device (what building one on its handle gives).
    std::unique_ptr<AudioStream> open(AudioCallbacks callbacks);

  private:
    friend class ScriptedStream;

    std::string name_;
    AudioConfig config_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<StreamSlot>> slots_;
    int built_ = 0;
};

class ScriptedAudioHost final : public AudioHost {
  public:
    std::string host_name() const override { return "scripted"; }
    bool answers() override { return answers_.load(); }
    // Whether the scripted sound server runs (it does unless told otherwise).
    void set_answers(bool answers) { answers_.store(answers); }
    std::unique_ptr<AudioDevice> default_input_device() override;
    std::unique_ptr<AudioDevice> default_output_device() override;

    void set_input(std::shared_ptr<ScriptedDevice> device);
    void set_output(std::shared_ptr<ScriptedDevice> device);
    // An output whose name cannot be read.
    void set_output_name_error(std::optional<std::string> error);

  private:
    std::mutex mutex_;
    std::shared_ptr<ScriptedDevice> input_;
    std::shared_ptr<ScriptedDevice> output_;
    std::optional<std::string> output_name_error_;
    std::atomic<bool> answers_{true};
};

// A sine tone of `seconds` at `rate`.
std::vector<float> tone(double frequency, double seconds, std::uint32_t rate,
                        float amplitude = 0.3f);
// The samples of a 16-bit PCM WAV file, channels averaged, and its rate; nullopt when unreadable.
struct WavAudio {
    std::vector<float> samples;
    std::uint32_t rate = 0;
};
std::optional<WavAudio> read_wav_mono(const std::filesystem::path& path);

}  // namespace kivo::platform
