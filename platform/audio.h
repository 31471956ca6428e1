#pragma once
// Audio input as the capture engine needs it: the system's default input device (the microphone),
// the default output device (whose played sound is captured by loopback: the call audio) and its
// name, each device's default configuration, and input streams that hand interleaved blocks of
// samples in that configuration to a callback on the audio system's own thread, or on the thread of
// a recording that collects them on its own clock (AudioHost::collect_here).
//
// Linux: the PulseAudio client API (also served by PipeWire): the default source is the input, the
// monitor source of the default sink is the loopback of the output; the server names the current
// defaults at each query. Tests use the scripted devices of platform/fake/scripted_audio.h.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivo::platform {

enum class SampleFormat { i8, i16, i32, i64, u8, u16, u32, f32, f64 };

// The format's name as the capture log shows it ("i16", "f32", ...).
const char* sample_format_name(SampleFormat format);

struct AudioConfig {
    SampleFormat format = SampleFormat::f32;
    std::uint16_t channels = 1;
    std::uint32_t rate = 48'000;
};

// One block of interleaved samples in the stream's configuration. `data` points at `samples`
// values of the stream's format (all channels counted); valid only during the call.
struct AudioBlock {
    const void* data = nullptr;
    std::size_t samples = 0;
    SampleFormat format = SampleFormat::f32;
    std::uint16_t channels = 1;
};

// Both run on the audio thread, or while collection is taken over, on the thread that collects or
// waits for the audio system.
struct AudioCallbacks {
    // Called for every block; must not block on anything but a short lock.
    std::function<void(const AudioBlock& block)> data;
    // Called when the stream fails (device removed, server gone).
    std::function<void(const std::string& error)> error;
};

// A running (or paused) stream. Destroying it stops capture; no callback runs after the
// destructor has returned.
class AudioStream {
  public:
    virtual ~AudioStream() = default;
    virtual std::expected<void, std::string> play() = 0;
    virtual std::expected<void, std::string> pause() = 0;
};

class AudioDevice {
  public:
    virtual ~AudioDevice() = default;
    virtual std::expected<std::string, std::string> name() const = 0;
    virtual std::expected<AudioConfig, std::string> default_config() const = 0;
    // On an input device: capture. On an output device: loopback capture of what it plays. The
    // stream is built paused; play() starts it.
    virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
        const AudioConfig& config, AudioCallbacks callbacks) = 0;
};

// Collection taken over by a recording's clock, for as long as this object lives.
class AudioCollector {
  public:
    virtual ~AudioCollector() = default;
    // Called at every tick of the recording's clock: hands what the streams have recorded so far
    // to their callbacks, on the calling thread, without waiting for more. A host may collect only
    // every few ticks.
    virtual void collect() = 0;
};

class AudioHost {
  public:
    virtual ~AudioHost() = default;
    // The name of the audio system for the capture log ("PulseAudio").
    virtual std::string host_name() const = 0;
    // Whether the audio system can be reached at all (false: no sound server runs).
    virtual bool answers() { return true; }
    // Null when the system has no default device of that kind (or cannot be reached).
    virtual std::unique_ptr<AudioDevice> default_input_device() = 0;
    virtual std::unique_ptr<AudioDevice> default_output_device() = 0;
    // A recording that wakes on its own clock anyway collects on it, so that the audio system's
    // thread does not wake as well. Until the collector is destroyed the streams' callbacks run
    // only in its collect() and in calls that wait for the audio system, on the calling thread.
    // Hosts that deliver on the caller's thread already give a collector that does nothing.
    virtual std::unique_ptr<AudioCollector> collect_here();
};

// The process's PulseAudio host: connects on first use and reconnects after the server went away.
// Thread-safe.
AudioHost& pulse_audio_host();

}  // namespace kivo::platform
