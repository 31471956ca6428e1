#pragma once
// The page's copy of a capture it has not saved yet, as the backend keeps it: the capture record as
// the page would save it now, minus the lines of a take that is still running (only the engine has
// those until it stops). When the page can no longer save it (its process ended, or it did not
// answer a quit in time), the backend completes the record with the take's result and puts it into
// the capture store, where the next start finds it and sends it like any other capture.
//
// The draft, as the page sends it (keep_capture_draft {draft}):
//   {"record": {...the capture record: transcript_jsonl holds only the lines of finished takes
//               (and the typed notes' line for a service without typed notes), possibly "";
//               speakers only theirs, possibly []; duration_seconds their sum; the owner stamp},
//    "take_running": true while a take records or its stop has not answered yet,
//    "take_offset_seconds": where that take starts on the capture's clock,
//    "has_notes": true when the member typed notes}

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::transcription {

struct CaptureDraft {
    std::string uuid;  // the record's client_capture_uuid
    nlohmann::ordered_json record;
    bool take_running = false;
    double take_offset_seconds = 0;
    bool has_notes = false;
};

// Reads the page's draft. Fails with a sentence when it is not an object with a record that names
// its capture.
std::expected<CaptureDraft, std::string> read_capture_draft(const nlohmann::json& value);

// The record to store: the draft's record with `take` (stop_capture's answer for the running take,
// or none) added on the capture's clock, and `ended_at` (ISO 8601 UTC) as its end. Nothing when
// the capture holds nothing to keep (no words, no title, no typed notes). The take's diagnostics
// are not merged into the record's: the record keeps those of the takes the page already had.
std::optional<nlohmann::ordered_json> complete_capture_draft(
    const CaptureDraft& draft, const std::optional<nlohmann::json>& take,
    std::string_view ended_at);

}  // namespace kivo::transcription
