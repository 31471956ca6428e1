#pragma once
// The page's copy of a capture it has not saved yet, as the backend keeps it: the capture record as
// the page would save it now, minus the lines of a take that is still running (only the engine has
// those until it stops). When the page can no longer save it (its process ended, it did not answer
// a quit in time, or the program is being ended), the backend completes the record with the take's
// lines and puts it into the capture store, where the next start finds it and sends it like any
// other capture.
//
// The page mirrors its composer in parts, each sent only when it changed, so that one mirror costs
// what changed and not the whole record: a two-hour transcript is sent once, take by take, while
// the member goes on typing. One message (keep_capture_draft {draft}):
//   {"uuid": the record's client_capture_uuid,
//    "head": the capture record without transcript_jsonl; required in a capture's first message,
//    "typed_line": the typed notes as one transcript line (a service without a notes field), or "",
//    "takes_from": N, "takes": [the transcript_jsonl of each finished take, from the Nth on; the
//                              takes kept after them are dropped],
//    "take_running": true while a take records or its stop has not answered yet,
//    "take_offset_seconds": where that take starts on the capture's clock,
//    "has_notes": true when the member typed notes}
// Every part but "uuid" may be left out when it has not changed. Or:
//   {"uuid": ..., "gone": true}: the capture is safe without the copy (in the capture store, at the
//   service, or thrown away by the member); with "delivered": true when the service took it, which
//   may have been an older version of the capture than a copy the backend holds.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::transcription {

struct CaptureDraft {
    std::string uuid;  // the record's client_capture_uuid
    nlohmann::json head;
    std::string typed_line;
    std::vector<std::string> takes;
    bool take_running = false;
    double take_offset_seconds = 0;
    bool has_notes = false;
};

// One message of the page's mirror, read and checked (see above).
struct CaptureDraftUpdate {
    std::string uuid;
    bool gone = false;
    bool delivered = false;  // with gone: the service took (some version of) it
    std::optional<nlohmann::json> head;
    std::optional<std::string> typed_line;
    std::optional<std::size_t> takes_from;
    std::vector<std::string> takes;
    std::optional<bool> take_running;
    std::optional<double> take_offset_seconds;
    std::optional<bool> has_notes;
};

// Reads one message. Fails with one sentence that names the first part or record field of the
// wrong kind ("The capture draft could not be read: \"title\" is not text.").
std::expected<CaptureDraftUpdate, std::string> read_capture_draft(const nlohmann::json& value);

// Applies `update` (not a "gone" one) to `draft`, which is empty for a capture's first message.
// Refused, leaving `draft` as it was, when a first message has no head or the takes do not follow on
// from those kept.
std::expected<void, std::string> apply_capture_draft(CaptureDraft& draft, bool first,
                                                     CaptureDraftUpdate update);

// The record to store: the draft's record with `take` (the running take's lines, from stop_capture's
// answer or as the engine holds them so far, or none) added on the capture's clock, and `ended_at`
// (ISO 8601 UTC) as its end. Nothing when the capture holds nothing to keep: a note is kept for its
// words, its typed notes, or a take that ran under a title; a title alone is not a note, nor is a
// take that heard nothing in an untitled note without typed notes. The take's diagnostics are
// not merged into the record's: the record keeps those of the takes the page already had.
std::optional<nlohmann::ordered_json> complete_capture_draft(
    const CaptureDraft& draft, const std::optional<nlohmann::json>& take,
    std::string_view ended_at);

}  // namespace kivo::transcription
