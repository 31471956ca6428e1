#pragma once
// The capture commands that need the capture subsystem's own types: start_capture and stop_capture
// (serialised by the application through `run_step`),
// refresh_capture_session, refresh_catchup_session, and capture_log. The small engine commands
// (pause, resume, ...) are the shell's and forward to the same engine.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/capture/capture.h"
#include "desktop/commands/command.h"

namespace kivo::capture {

struct CaptureCommandState {
    // Runs one engine start or stop as the application serialises them: one at a time, with its
    // mark of a start or stop in flight set meanwhile. Answers what `step` answers, or the plain
    // failure sentence when it throws.
    std::function<commands::CommandResult(const std::function<commands::CommandResult()>& step)>
        run_step;
    // Marks that a stopped take waits for the front end to save it.
    std::function<void()> mark_unsaved;
    DesktopCapture& engine;
    // After a start: the main window's re-check of its windows, 180 ms later.
    std::function<void(std::chrono::milliseconds)> recheck_after_delay;
    // The version of an update staged for installation, if any.
    std::function<std::optional<std::string>()> staged_update_version;
    // Writes one line to standard error and the capture log.
    std::function<void(std::string_view)> log_line;
    // Hears every take a stop answered, as the page receives it.
    std::function<void(const nlohmann::ordered_json&)> take_stopped;
};

void register_capture_commands(commands::CommandTable& table, CaptureCommandState state);

// A refusal reason the capture log takes: 1 to 32 bytes of "_" and "a".."z".
bool valid_refusal_reason(std::string_view reason);

}  // namespace kivo::capture
