// The floor under a recording's CPU: the two sources a recording opens (the default input and the
// loopback of the default output), in their own formats, collected through the same audio layer on
// the recording's clock (a 120 ms tick), each block copied and nothing else done with it: no
// mixing, no transcription, no window. recording_whole_process.mjs runs it beside kivo-desktop, on
// the same audio, and prints both figures.
//
//   recording_collect_floor SECONDS

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"

namespace {

using kivo::platform::AudioBlock;
using kivo::platform::AudioStream;

constexpr std::chrono::milliseconds kTick{120};

std::size_t sample_width(kivo::platform::SampleFormat format) {
    using kivo::platform::SampleFormat;
    switch (format) {
        case SampleFormat::i8:
        case SampleFormat::u8:
            return 1;
        case SampleFormat::i16:
        case SampleFormat::u16:
            return 2;
        case SampleFormat::i64:
        case SampleFormat::f64:
            return 8;
        default:
            return 4;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    auto& host = kivo::platform::pulse_audio_host();
    // Taken before the streams open, as the recording does: their blocks arrive in collect().
    auto collector = host.collect_here();

    std::mutex mutex;
    std::vector<char> copied;
    std::vector<std::unique_ptr<AudioStream>> streams;
    std::vector<std::unique_ptr<kivo::platform::AudioDevice>> devices;
    devices.push_back(host.default_input_device());
    devices.push_back(host.default_output_device());
    for (const auto& device : devices) {
        if (!device) {
            std::fprintf(stderr, "recording_collect_floor: no default device\n");
            return 1;
        }
        auto config = device->default_config();
        if (!config) {
            std::fprintf(stderr, "recording_collect_floor: %s\n", config.error().c_str());
            return 1;
        }
        auto stream = device->build_input_stream(
            *config, {[&](const AudioBlock& block) {
                          const auto* bytes = static_cast<const char*>(block.data);
                          std::lock_guard lock(mutex);
                          copied.insert(copied.end(), bytes,
                                        bytes + block.samples * sample_width(block.format));
                      },
                      [](const std::string& error) {
                          std::fprintf(stderr, "recording_collect_floor: %s\n", error.c_str());
                      }});
        if (!stream || !(*stream)->play()) {
            std::fprintf(stderr, "recording_collect_floor: the stream did not start\n");
            return 1;
        }
        streams.push_back(std::move(*stream));
    }

    auto next = std::chrono::steady_clock::now();
    const auto end = next + std::chrono::seconds(seconds);
    while (next < end) {
        next += kTick;
        std::this_thread::sleep_until(next);
        collector->collect();
        std::lock_guard lock(mutex);
        copied.clear();
    }
    return 0;
}
