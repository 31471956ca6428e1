// The floor under a recording's CPU: the two sources a recording opens (the default input and the
// loopback of the default output), in their own formats, collected through the same audio layer on
// the recording's clock (a 120 ms tick), each block copied and nothing else done with it: no
// mixing, no window. Given a realtime URL and credential, it also sends what a recording must send
// at every tick, one tick of 24 kHz audio as an append message on the same kind of socket.
// recording_whole_process.mjs runs it beside kivo-desktop, on the same audio, and prints both
// figures.
//
//   recording_floor SECONDS [REALTIME_URL CREDENTIAL]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/transcription/realtime_messages.h"
#include "desktop/transcription/realtime_socket.h"
#include "platform/audio.h"

namespace {

using kivo::platform::AudioBlock;
using kivo::platform::AudioStream;

constexpr std::chrono::milliseconds kTick{120};
constexpr std::size_t kTickSamples = 24'000 * 120 / 1000;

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
    // Taken before the streams open, as the recording does: their blocks arrive in collect(), on
    // this thread.
    auto collector = host.collect_here();

    std::vector<char> copied;
    std::vector<std::unique_ptr<AudioStream>> streams;
    std::vector<std::unique_ptr<kivo::platform::AudioDevice>> devices;
    devices.push_back(host.default_input_device());
    devices.push_back(host.default_output_device());
    for (const auto& device : devices) {
        if (!device) {
            std::fprintf(stderr, "recording_floor: no default device\n");
            return 1;
        }
        auto config = device->default_config();
        if (!config) {
            std::fprintf(stderr, "recording_floor: %s\n", config.error().c_str());
            return 1;
        }
        auto stream = device->build_input_stream(
            *config, {[&](const AudioBlock& block) {
                          const auto* bytes = static_cast<const char*>(block.data);
                          copied.insert(copied.end(), bytes,
                                        bytes + block.samples * sample_width(block.format));
                      },
                      [](const std::string& error) {
                          std::fprintf(stderr, "recording_floor: %s\n", error.c_str());
                      }});
        if (!stream || !(*stream)->play()) {
            std::fprintf(stderr, "recording_floor: the stream did not start\n");
            return 1;
        }
        streams.push_back(std::move(*stream));
    }

    std::unique_ptr<kivo::transcription::RealtimeChannel> socket;
    if (argc > 3) {
        kivo::transcription::SessionConfig config;
        config.ws_url = argv[2];
        config.value = argv[3];
        auto connected =
            kivo::transcription::make_beast_connector()->connect(config, std::chrono::seconds(10));
        if (!connected) {
            std::fprintf(stderr, "recording_floor: %s\n", connected.error().text.c_str());
            return 1;
        }
        socket = std::move(*connected);
    }
    const std::vector<float> tick_audio(kTickSamples, 0.0f);

    auto next = std::chrono::steady_clock::now();
    const auto end = next + std::chrono::seconds(seconds);
    while (next < end) {
        next += kTick;
        // Between ticks the recording waits on its socket, for whatever the service says.
        if (socket) {
            for (auto at = std::chrono::steady_clock::now(); at < next;
                 at = std::chrono::steady_clock::now())
                socket->next_message(std::chrono::ceil<std::chrono::milliseconds>(next - at));
        } else {
            std::this_thread::sleep_until(next);
        }
        collector->collect();
        copied.clear();
        if (socket && !socket->send_text(kivo::transcription::append_message(tick_audio))) {
            std::fprintf(stderr, "recording_floor: the send failed\n");
            return 1;
        }
    }
    return 0;
}
