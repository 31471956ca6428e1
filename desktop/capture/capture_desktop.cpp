/*
 * Opens the microphone and the call audio as streams and turns their packets into mono floats.
 * Both opens choose a default device and then share `open_source`, which differs between them in
 * error wording and in the order of its error callback. From then on the audio thread appends
 * through `append_block`, and the consumer takes the samples with `drain_samples`, both under the
 * buffer's mutex. `frames` keeps counting across drains.
 */
#include "desktop/capture/capture_desktop.h"

#include <cmath>
#include <cstring>

namespace kivo::capture {

namespace {

constexpr std::size_t kDrainReserve = 11'520;  // 120 ms at 96 kHz

// Mono frames appended to `out` in one resize, not one push_back per frame: this runs on the audio
// thread for every packet.
template <typename T, typename Convert>
void downmix(const platform::AudioBlock& block, std::vector<float>& out, Convert convert) {
    // `T` must match the block's format; the switch in `append_block` pairs them.
    const auto* data = static_cast<const T*>(block.data);
    // A block that reports zero channels is read as mono, which also keeps the divisions below
    // from dividing by zero.
    const std::size_t channels = block.channels == 0 ? 1 : block.channels;
    const std::size_t frames = block.samples / channels;
    const std::size_t rest = block.samples % channels;
    const std::size_t start = out.size();
    // Seven samples of three channels give two full frames and a rest of 1, so the buffer grows by
    // 3. The write pointer is taken after the resize because growing may move the storage.
    out.resize(start + frames + (rest != 0 ? 1 : 0));
    float* to = out.data() + start;
    if (channels == 1) {
        for (std::size_t i = 0; i < frames; ++i)
            to[i] = convert(data[i]);
        return;
    }
    // Dividing by the samples present, not by the channel count, keeps a cut-off last frame at its
    // level: a lone 0.9 stays 0.9.
    auto average = [&](const T* frame, std::size_t n) {
        float sum = 0;
        for (std::size_t c = 0; c < n; ++c)
            sum += convert(frame[c]);
        return sum / static_cast<float>(n);
    };
    for (std::size_t i = 0; i < frames; ++i)
        to[i] = average(data + i * channels, channels);
    // A packet that ends inside a frame: the channels it holds, as before.
    if (rest != 0)
        to[frames] = average(data + frames * channels, rest);
}

std::expected<SourceStream, std::string> open_source(
    platform::AudioDevice& device, std::shared_ptr<SourceShared> shared,
    std::shared_ptr<const std::atomic<bool>> paused, CaptureLogLine log, bool mic) {
    auto config = device.default_config();
    if (!config)
        return std::unexpected((mic ? "no default input config: " : "no output config: ") +
                               config.error());
    std::string side = mic ? "mic: " : "call audio: ";
    // Refused here because `append_block` drops other formats without a word: the stream would run
    // and deliver nothing.
    if (!format_supported(config->format))
        return std::unexpected(
            side + "unsupported sample format: " + platform::sample_format_name(config->format));
    platform::AudioCallbacks callbacks;
    // The callback holds its own shares of the buffer and the pause flag, so both live as long as
    // the stream keeps the callback.
    callbacks.data = [shared, paused](const platform::AudioBlock& block) {
        append_block(*shared, *paused, block);
    };
    callbacks.error = [shared, log, mic](const std::string& error) {
        if (mic) {
            shared->error.store(true);
            if (log)
                log("[capture] mic stream error: " + error);
        } else {
            // Here the log call comes before the flag, the reverse of the microphone, so a session
            // that sees the flag finds the log call already made.
            if (log)
                log("[capture] call-audio stream error: " + error);
            shared->error.store(true);
        }
    };
    auto stream = device.build_input_stream(*config, std::move(callbacks));
    if (!stream)
        return std::unexpected(side + "could not build the stream: " + stream.error());
    auto played = (*stream)->play();
    if (!played)
        return std::unexpected(
            (mic ? "could not start mic: " : "could not start the call-audio stream: ") +
            played.error());
    // Samples stay at the device's rate, so the rate travels with the stream for whoever mixes
    // them.
    return SourceStream{std::move(*stream), config->rate};
}

}  // namespace

bool format_supported(platform::SampleFormat format) {
    using platform::SampleFormat;
    return format == SampleFormat::f32 || format == SampleFormat::i16 ||
           format == SampleFormat::i32 || format == SampleFormat::u16;
}

void append_block(SourceShared& shared, const std::atomic<bool>& paused,
                  const platform::AudioBlock& block) {
    using platform::SampleFormat;
    // Tested before the lock, so a paused packet touches neither the buffer nor the count.
    if (paused.load())
        return;
    std::size_t before = 0, after = 0;
    {
        // Both sizes are read under one lock. A drain between them could make `after` smaller than
        // `before`, and the unsigned difference would wrap.
        std::lock_guard lock(shared.buffer_mutex);
        before = shared.buffer.size();
        switch (block.format) {
            case SampleFormat::f32:
                downmix<float>(block, shared.buffer, [](float x) { return x; });
                break;
            case SampleFormat::i16:
                // 32767 maps to 1.0, and -32768 lands slightly below -1.0; nothing clamps it.
                downmix<std::int16_t>(block, shared.buffer,
                                      [](std::int16_t x) { return x / 32767.0f; });
                break;
            case SampleFormat::i32:
                downmix<std::int32_t>(block, shared.buffer, [](std::int32_t x) {
                    // A double holds each 32-bit value exactly, so rounding happens once, in the
                    // cast to float. 2^30 becomes 0.5.
                    return static_cast<float>(std::ldexp(double(x), -31));
                });
                break;
            case SampleFormat::u16:
                downmix<std::uint16_t>(block, shared.buffer,
                                       [](std::uint16_t x) { return x / 65535.0f * 2.0f - 1.0f; });
                break;
            default:
                break;
        }
        after = shared.buffer.size();
    }
    // Added after the lock is released, so a drain may briefly hold samples that are not counted
    // yet.
    shared.frames.fetch_add(after - before);
}

std::expected<SourceStream, std::string> open_mic(platform::AudioHost& host,
                                                  std::shared_ptr<SourceShared> shared,
                                                  std::shared_ptr<const std::atomic<bool>> paused,
                                                  CaptureLogLine log) {
    auto device = host.default_input_device();
    if (!device)
        return std::unexpected(std::string("no default input device"));
    return open_source(*device, std::move(shared), std::move(paused), std::move(log), true);
}

std::expected<SourceStream, std::string> open_call_audio(
    platform::AudioHost& host, std::shared_ptr<SourceShared> shared,
    std::shared_ptr<const std::atomic<bool>> paused, CaptureLogLine log) {
    auto device = host.default_output_device();
    if (!device)
        return std::unexpected(std::string("no default output device"));
    return open_source(*device, std::move(shared), std::move(paused), std::move(log), false);
}

std::optional<std::string> default_output_name(platform::AudioHost& host) {
    auto device = host.default_output_device();
    if (!device)
        return std::nullopt;
    auto name = device->name();
    if (!name)
        return std::nullopt;
    return *name;
}

void close_audio_streams(std::optional<SourceStream>& mic, std::optional<SourceStream>& call) {
    // Pointers to the caller's optionals let the loop empty them in place. An optional that is
    // already empty passes through unharmed, so closing twice does nothing more.
    for (auto* source : {&mic, &call}) {
        if (*source && (*source)->stream)
            (void)(*source)->stream->pause();
        source->reset();
    }
}

std::vector<float> drain_samples(SourceShared& shared) {
    std::vector<float> fresh;
    // The allocation is made before the lock, so the audio thread never waits for it. The swap
    // then exchanges storage without copying samples and leaves the audio thread a buffer that
    // takes 11,520 samples before it has to grow.
    fresh.reserve(kDrainReserve);
    std::lock_guard lock(shared.buffer_mutex);
    fresh.swap(shared.buffer);
    return fresh;
}

}  // namespace kivo::capture
