#pragma once
// The capture engine as the shell drives it. The capture subsystem implements it (adding start,
// stop and session refreshes with its own session and result types, behind the capture commands it
// registers); the shell, the quit flow, the tray and the updater only ask whether it records and
// forward the small engine commands. Every operation may be called from any thread: the engine
// guards its own state.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/shell/command.h"

namespace kivo::shell {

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

// The engine until the capture subsystem provides one: never records.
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

struct ProcessFlags;

// The application's managed capture state.
struct AppState {
    explicit AppState(std::unique_ptr<CaptureEngine> engine_in) : engine(std::move(engine_in)) {}

    std::unique_ptr<CaptureEngine> engine;
    // Serialises capture starts and stops; guards no data. Take it only through run_capture_call.
    std::mutex capture_lock;
    // Keeps an update install and a restart into it from overlapping; only ever try-locked.
    std::mutex install_lock;
};

// Runs one engine start or stop: holds `capture_lock` for the whole call and keeps
// `capture_active` set while the engine works. A call that throws releases the lock (so the next
// start or stop is not blocked by it) and clears `capture_active`; its failure becomes the plain
// sentence kCaptureStepFailed, and the exception's text goes to the capture log.
CommandResult run_capture_call(AppState& state, ProcessFlags& flags,
                               const std::function<CommandResult()>& call);

inline constexpr std::string_view kCaptureStepFailed =
    "Kivo couldn't finish starting or stopping the recording. Try again.";

}  // namespace kivo::shell
