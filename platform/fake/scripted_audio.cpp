/*
 * Replaces audio hardware with devices that a test drives by hand. The host wraps its current
 * device in a handle, the handle opens streams through the device, and each stream shares a slot
 * with that device holding its callbacks and its alive and playing flags. Feeding or failing a
 * device walks these slots and runs the callbacks before returning, on the caller's thread. The
 * device's mutex guards the slot list and the flags. Two helpers supply sample data, one computing
 * a sine and one reading a WAV file.
 */
#include "platform/fake/scripted_audio.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

namespace kivo::platform {

// Owns a share of the device, so the mutex its methods and destructor lock outlives it even after
// the host has dropped the device. A new stream receives no blocks until play().
class ScriptedStream final : public AudioStream {
  public:
    ScriptedStream(std::shared_ptr<ScriptedDevice> device,
                   std::shared_ptr<ScriptedDevice::StreamSlot> slot,
                   std::optional<std::string> play_error)
        : device_(std::move(device)), slot_(std::move(slot)), play_error_(std::move(play_error)) {}
    ~ScriptedStream() override {
        // The slot stays in the device's list; clearing the flags is what takes it out of later
        // feeds and counts.
        std::lock_guard lock(device_->mutex_);
        slot_->alive = false;
        slot_->playing = false;
    }
    std::expected<void, std::string> play() override {
        // This is a copy made when the stream was opened, so changing the device's play_error
        // affects only streams opened afterwards.
        if (play_error_)
            return std::unexpected(*play_error_);
        std::lock_guard lock(device_->mutex_);
        slot_->playing = true;
        return {};
    }
    std::expected<void, std::string> pause() override {
        std::lock_guard lock(device_->mutex_);
        slot_->playing = false;
        return {};
    }

  private:
    std::shared_ptr<ScriptedDevice> device_;
    std::shared_ptr<ScriptedDevice::StreamSlot> slot_;
    std::optional<std::string> play_error_;
};

namespace {

class ScriptedDeviceHandle final : public AudioDevice {
  public:
    ScriptedDeviceHandle(std::shared_ptr<ScriptedDevice> device,
                         std::optional<std::string> name_error)
        : device_(std::move(device)), name_error_(std::move(name_error)) {}
    std::expected<std::string, std::string> name() const override {
        if (name_error_)
            return std::unexpected(*name_error_);
        return device_->device_name();
    }
    std::expected<AudioConfig, std::string> default_config() const override {
        // Read from the device on each call, so a handle the test already holds starts failing
        // once the error is set. The name error, by contrast, is fixed when the handle is made.
        if (device_->config_error)
            return std::unexpected(*device_->config_error);
        return device_->config();
    }
    std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
        const AudioConfig&, AudioCallbacks callbacks) override;

  private:
    friend class kivo::platform::ScriptedAudioHost;
    std::shared_ptr<ScriptedDevice> device_;
    std::optional<std::string> name_error_;
};

}  // namespace

// The device must be owned by a shared_ptr, since shared_from_this() throws otherwise. The
// callbacks go into the slot before it is listed, so a concurrent feed never finds it half filled.
std::unique_ptr<AudioStream> ScriptedDevice::open(AudioCallbacks callbacks) {
    auto slot = std::make_shared<StreamSlot>();
    slot->callbacks = std::move(callbacks);
    {
        std::lock_guard lock(mutex_);
        slots_.push_back(slot);
        ++built_;
    }
    return std::make_unique<ScriptedStream>(shared_from_this(), slot, play_error);
}

namespace {
std::expected<std::unique_ptr<AudioStream>, std::string> ScriptedDeviceHandle::build_input_stream(
    const AudioConfig&, AudioCallbacks callbacks) {
    // The requested configuration is ignored: blocks arrive in the device's own format. A failed
    // build adds no slot and does not raise streams_built().
    if (device_->build_error)
        return std::unexpected(*device_->build_error);
    return device_->open(std::move(callbacks));
}
}  // namespace

// Collects the targets under the lock but calls them after releasing it, because a callback may
// pause or destroy a stream, which takes the same non-recursive mutex. The copied pointers keep
// the slots alive meanwhile. A playing stream without a data callback still counts in the result.
int ScriptedDevice::feed_raw(const void* data, std::size_t samples) {
    std::vector<std::shared_ptr<StreamSlot>> targets;
    {
        std::lock_guard lock(mutex_);
        for (auto& slot : slots_)
            if (slot->alive && slot->playing)
                targets.push_back(slot);
    }
    AudioBlock block{data, samples, config_.format, config_.channels};
    for (auto& slot : targets)
        if (slot->callbacks.data)
            slot->callbacks.data(block);
    return static_cast<int>(targets.size());
}

int ScriptedDevice::feed(std::span<const float> mono) {
    std::vector<float> interleaved;
    // With two channels, {0.1, 0.2} becomes {0.1, 0.1, 0.2, 0.2}, and feed_raw gets a sample count
    // of 4, not 2 frames.
    interleaved.reserve(mono.size() * config_.channels);
    for (float s : mono)
        for (std::uint16_t c = 0; c < config_.channels; ++c)
            interleaved.push_back(s);
    return feed_raw(interleaved.data(), interleaved.size());
}

void ScriptedDevice::fail(const std::string& error) {
    std::vector<std::shared_ptr<StreamSlot>> targets;
    {
        std::lock_guard lock(mutex_);
        // Paused streams hear of the error too, unlike in feed_raw, which also requires playing.
        for (auto& slot : slots_)
            if (slot->alive)
                targets.push_back(slot);
    }
    for (auto& slot : targets)
        if (slot->callbacks.error)
            slot->callbacks.error(error);
}

int ScriptedDevice::open_streams() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& slot : slots_)
        n += slot->alive ? 1 : 0;
    return n;
}

int ScriptedDevice::playing_streams() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& slot : slots_)
        n += slot->alive && slot->playing ? 1 : 0;
    return n;
}

int ScriptedDevice::streams_built() const {
    std::lock_guard lock(mutex_);
    return built_;
}

std::unique_ptr<AudioDevice> ScriptedAudioHost::default_input_device() {
    std::lock_guard lock(mutex_);
    if (!input_)
        return nullptr;
    return std::make_unique<ScriptedDeviceHandle>(input_, std::nullopt);
}

std::unique_ptr<AudioDevice> ScriptedAudioHost::default_output_device() {
    std::lock_guard lock(mutex_);
    if (!output_)
        return nullptr;
    // Only the output can carry a name error; input handles are built without one.
    return std::make_unique<ScriptedDeviceHandle>(output_, output_name_error_);
}

void ScriptedAudioHost::set_input(std::shared_ptr<ScriptedDevice> device) {
    // Swapping affects later lookups only: handles and streams already given out keep their own
    // share of the old device.
    std::lock_guard lock(mutex_);
    input_ = std::move(device);
}

void ScriptedAudioHost::set_output(std::shared_ptr<ScriptedDevice> device) {
    std::lock_guard lock(mutex_);
    output_ = std::move(device);
}

void ScriptedAudioHost::set_output_name_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    output_name_error_ = std::move(error);
}

std::vector<float> tone(double frequency, double seconds, std::uint32_t rate, float amplitude) {
    // A fractional count is cut off: 0.25 s at 11025 gives 2756 samples. Phase starts at zero on
    // each call, so tones laid end to end join smoothly only after whole periods.
    auto n = static_cast<std::size_t>(seconds * rate);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] =
            amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    return out;
}

std::optional<WavAudio> read_wav_mono(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Copying avoids misaligned reads, as chunk fields can start at any offset. Neither helper
    // checks bounds, so callers must do so first.
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::size_t at = 12;
    // Each chunk opens with a four-byte id and a four-byte length, so fewer than 8 bytes left ends
    // the search.
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = u32(at + 4);
        std::size_t body = at + 8;
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && body + 16 <= bytes.size()) {
            channels = u16(body + 2);
            rate = u32(body + 4);
            bits = u16(body + 14);
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            // The format chunk has to come before the data; otherwise bits is still 0 and the file
            // is rejected.
            if (bits != 16 || channels == 0)
                return std::nullopt;
            // espeak-ng writes 0xFFFFFFFF sizes when streaming; take what the file holds.
            std::size_t end =
                std::min<std::size_t>(bytes.size(), body + static_cast<std::size_t>(size));
            WavAudio wav;
            wav.rate = rate;
            // Steps by whole frames and drops a partial one at the end: 10 bytes of stereo give
            // two 4-byte frames, with 2 bytes left unread.
            for (std::size_t i = body; i + 2 * channels <= end; i += 2 * channels) {
                float sum = 0;
                for (std::uint16_t c = 0; c < channels; ++c) {
                    std::int16_t v;
                    std::memcpy(&v, bytes.data() + i + 2 * c, 2);
                    // Full positive scale maps to exactly 1.0, so a stereo frame of 32767 and 0
                    // averages to 0.5.
                    sum += v / 32767.0f;
                }
                wav.samples.push_back(sum / channels);
            }
            return wav;
        }
        // Chunks are padded to an even length: a body at 44 with size 5 puts the next header at
        // 50.
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

}  // namespace kivo::platform
