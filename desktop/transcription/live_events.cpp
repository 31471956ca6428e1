/*
 * Forwards session events and diagnostic lines to two optional callbacks. The free functions build
 * the JSON payload and the log text and go through the LiveEvents methods, so an unset callback
 * turns that output into a no-op instead of an empty std::function call.
 */
#include "desktop/transcription/live_events.h"

#include <exception>
#include <string>

namespace kivo::transcription {

void LiveEvents::send(std::string_view name, const nlohmann::ordered_json& payload) const {
    if (!emit)
        return;
    // A std::exception from the callback ends here as a log line, so a failed broadcast does not
    // unwind into the capture code.
    try {
        emit(name, payload);
    } catch (const std::exception& e) {
        write_log(std::string("[capture] could not emit ") + std::string(name) + ": " + e.what());
    }
}

void LiveEvents::write_log(std::string_view line) const {
    if (log)
        log(line);
}

void emit_capture_state(const LiveEvents& events, std::string_view state,
                        std::string_view message) {
    // A state without a message, such as "live", still reaches the front end but leaves no log
    // line.
    if (!message.empty())
        events.write_log("[capture] state=" + std::string(state) + ": " + std::string(message));
    events.send("capture-state", {{"state", state}, {"message", message}});
}

void emit_capture_warning(const LiveEvents& events, std::string_view kind,
                          std::string_view message) {
    events.write_log("[capture] warning (" + std::string(kind) + "): " + std::string(message));
    events.send("capture-warning", {{"kind", kind}, {"message", message}});
}

}  // namespace kivo::transcription
