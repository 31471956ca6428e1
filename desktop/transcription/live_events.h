#pragma once
// The narrow way out of a live transcription session: front-end events (a name and a JSON payload,
// broadcast to every window, its keys in the order they were set) and "[capture] " diagnostic
// lines (standard error and the capture log). The capture session passes in the application's
// emitter and log writer; tests pass recorders.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::transcription {

struct LiveEvents {
    std::function<void(std::string_view name, const nlohmann::ordered_json& payload)> emit;
    std::function<void(std::string_view line)> log;

    // A failure to emit is ignored: the front end may not be listening.
    void send(std::string_view name, const nlohmann::ordered_json& payload) const;
    void write_log(std::string_view line) const;
};

// `capture-state` {state, message}; a non-empty message is logged as "[capture] state=S: M".
void emit_capture_state(const LiveEvents& events, std::string_view state, std::string_view message);
// `capture-warning` {kind, message}, always logged as "[capture] warning (K): M".
void emit_capture_warning(const LiveEvents& events, std::string_view kind,
                          std::string_view message);

}  // namespace kivo::transcription
