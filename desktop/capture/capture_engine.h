#pragma once
// The capture engine as the rest of the program drives it. DesktopCapture implements it (adding
// start, stop and session refreshes with its own session and result types, behind the capture
// commands it registers); the shell, the quit flow, the tray and the updater only ask whether it
// records and forward the small engine commands. Every operation may be called from any thread:
// the engine guards its own state.

#include <expected>
#include <string>
#include <string_view>

namespace kivo::capture {

class CaptureEngine {
  public:
    virtual ~CaptureEngine() = default;
    // True from a successful start until the next stop. Never waits.
    virtual bool is_recording() const = 0;
    virtual std::expected<void, std::string> pause() = 0;
    virtual std::expected<void, std::string> resume() = 0;
    virtual std::expected<void, std::string> enable_system_audio_fallback() = 0;
    virtual std::expected<bool, std::string> set_speaker_names(bool on) = 0;
    virtual std::expected<bool, std::string> set_shared_screens(bool on) = 0;
    virtual std::expected<void, std::string> cancel_catchup(std::string_view id) = 0;
};

// The engine of a program without capture (and of tests that need none): never records.
class IdleCaptureEngine final : public CaptureEngine {
  public:
    bool is_recording() const override { return false; }
    std::expected<void, std::string> pause() override { return {}; }
    std::expected<void, std::string> resume() override { return {}; }
    std::expected<void, std::string> enable_system_audio_fallback() override { return {}; }
    std::expected<bool, std::string> set_speaker_names(bool) override { return false; }
    std::expected<bool, std::string> set_shared_screens(bool) override { return false; }
    std::expected<void, std::string> cancel_catchup(std::string_view) override {
        return std::unexpected(std::string("no catch-up running"));
    }
};

}  // namespace kivo::capture
