#pragma once
// The capture the page has not saved yet, kept in the backend too, so that what a member recorded
// and typed outlives the page. The page mirrors its composer here (keep_capture_draft) whenever it
// changes; the page's own save stays the normal path. When the page cannot save any more (its
// process ended, or it left a quit unanswered until the watchdog), `store_now` stops a running
// take, completes the draft with the take's lines and puts the record into the capture store under
// the page's own capture id, where the next start of the page finds it and sends it.
//
// Thread rules: every operation may be called from any thread. `store_now` runs one at a time and
// may block for as long as the engine takes to stop; the other operations never wait on it.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/commands/command_table.h"
#include "desktop/transcription/capture_draft.h"

namespace kivo::shell {

struct UnsavedCaptureHooks {
    // Stops the engine when it records, serialised with the page's starts and stops, and answers
    // the take as stop_capture does; none when nothing recorded or the stop failed.
    std::function<std::optional<nlohmann::json>()> stop_take;
    // Puts the record into the capture store under `uuid`; false when it could not.
    std::function<bool(std::string_view uuid, std::string_view payload)> store;
    // Now, as ISO 8601 UTC text ("2026-12-16T07:23:51Z").
    std::function<std::string()> now_utc;
    // One line to standard error and the capture log.
    std::function<void(std::string_view)> log_line;
};

enum class UnsavedCaptureOutcome {
    nothing,  // no capture at risk (the engine was stopped if it recorded)
    stored,   // the capture is in the capture store
    failed,   // a capture exists only in memory: the store did not take it
};

class UnsavedCapture {
  public:
    void set_hooks(UnsavedCaptureHooks hooks);

    // The page's latest draft; none when its composer holds nothing unsaved any more.
    void keep(std::optional<transcription::CaptureDraft> draft);
    // stop_capture's answer, for the page's running take: kept until the page's next draft has it,
    // so a page that ends between the stop and that draft loses nothing.
    void take_stopped(const nlohmann::json& result);

    // Stores what the page could not (see above). Always stops a running engine: nobody is left to
    // stop it. The draft is forgotten once stored.
    UnsavedCaptureOutcome store_now();

    bool holds_draft() const;

  private:
    mutable std::mutex mutex_;
    std::mutex storing_;  // one store_now at a time
    UnsavedCaptureHooks hooks_;
    std::optional<transcription::CaptureDraft> draft_;
    std::optional<nlohmann::json> stopped_take_;
};

// keep_capture_draft {draft: object or null}.
void register_unsaved_capture_commands(commands::CommandTable& table, UnsavedCapture& unsaved);

}  // namespace kivo::shell
