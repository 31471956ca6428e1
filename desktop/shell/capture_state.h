#pragma once
// The application's managed capture state: the engine the capture subsystem provides, with the
// locks that serialise its starts and stops and keep an update install from overlapping them.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/capture/capture_engine.h"
#include "desktop/commands/command.h"

namespace kivo::shell {

struct ProcessFlags;

// The application's managed capture state.
struct AppState {
    explicit AppState(std::unique_ptr<capture::CaptureEngine> engine_in) : engine(std::move(engine_in)) {}

    std::unique_ptr<capture::CaptureEngine> engine;
    // Serialises capture starts and stops; guards no data. Take it only through run_capture_call.
    std::mutex capture_lock;
    // Keeps an update install and a restart into it from overlapping; only ever try-locked.
    std::mutex install_lock;
};

// Runs one engine start or stop: holds `capture_lock` for the whole call and keeps
// `capture_active` set while the engine works. A call that throws releases the lock (so the next
// start or stop is not blocked by it) and clears `capture_active`; its failure becomes the plain
// sentence kCaptureStepFailed, and the exception's text goes to the capture log.
commands::CommandResult run_capture_call(AppState& state, ProcessFlags& flags,
                               const std::function<commands::CommandResult()>& call);

inline constexpr std::string_view kCaptureStepFailed =
    "Kivo couldn't finish starting or stopping the recording. Try again.";

}  // namespace kivo::shell
