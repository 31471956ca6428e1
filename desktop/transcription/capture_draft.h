#pragma once
// The page's copy of a capture it has not saved yet, as the backend keeps it: the capture record as
// the page would save it now, minus the lines of a take that is still running (only the engine has
// those until it stops). When the page can no longer save it (its process ended, it did not answer
// a quit in time, or the program is being ended), the backend completes the record with the take's
// lines and puts it into the capture store, where the next start finds it and sends it like any
// other capture.
//
// The page mirrors its composer in parts, each sent only when it changed, so that one mirror costs
// what changed and not the whole record: a two-hour transcript is sent once, take by take, and the
// typed notes once, then key by key as edits, while the member goes on typing. One message
// (keep_capture_draft {draft}):
//   {"uuid": the record's client_capture_uuid,
//    "head": the capture record without transcript_jsonl and without the typed notes; required in
//            a capture's first message,
//    "notes": the typed notes whole, as the page's notes field holds them (not trimmed); required
//             in a capture's first message, and sent again whole after a mirror failed,
//    "notes_edit": {"from": F, "to": T, "text": S}: replaces the UTF-16 code units [F, T) of the
//                  kept notes with S; never with "notes",
//    "notes_at": where the trimmed notes go in the record: "notes" (its notes field, for a service
//                that has one) or "line" (a first transcript line {"speaker":"me","text":...,"at":0},
//                the default),
//    "takes_from": N, "takes": [the transcript_jsonl of each finished take, from the Nth on; the
//                              takes kept after them are dropped],
//    "take_running": true while a take records or its stop has not answered yet,
//    "take_offset_seconds": where that take starts on the capture's clock}
// Every part but "uuid" may be left out when it has not changed. Once a message of a capture was
// refused, its notes take no edit until they come whole again: an edit the page sent before it
// heard of the refusal may build on the refused one. Or:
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

#include "desktop/transcription/draft_notes.h"

namespace kivo::transcription {

// Where the typed notes go in the record (see "notes_at" above).
enum class NotesPlace { field, line };

struct NotesEdit {
    std::size_t from = 0;  // UTF-16 code units
    std::size_t to = 0;
    std::string text;
};

struct CaptureDraft {
    std::string uuid;  // the record's client_capture_uuid
    nlohmann::json head;  // without transcript and notes
    DraftNotes notes;
    NotesPlace notes_at = NotesPlace::line;
    std::vector<std::string> takes;
    bool take_running = false;
    double take_offset_seconds = 0;
    // A message was refused: the notes take no edit until they come whole.
    bool awaits_whole_notes = false;
};

// One message of the page's mirror, read and checked (see above).
struct CaptureDraftUpdate {
    std::string uuid;
    // The message names its capture but holds a part it could not read: the refusal to answer.
    std::optional<std::string> refused;
    bool gone = false;
    bool delivered = false;  // with gone: the service took (some version of) it
    std::optional<nlohmann::json> head;
    std::optional<std::string> notes;
    std::optional<NotesEdit> notes_edit;
    std::optional<NotesPlace> notes_at;
    std::optional<std::size_t> takes_from;
    std::vector<std::string> takes;
    std::optional<bool> take_running;
    std::optional<double> take_offset_seconds;
};

// Reads one message. Fails with one sentence when the message names no capture. A message that
// names its capture but holds a part or record field of the wrong kind is read as refused, with the
// sentence that names the first such part ("The capture draft could not be read: \"title\" is not
// text."): applying it refuses it like any other refused message, so an edit the page sent after it
// cannot build on what was never kept.
std::expected<CaptureDraftUpdate, std::string> read_capture_draft(const nlohmann::json& value);

// The message `update` was read from, as the page sends it (without "refused": a refused update
// has no parts to write). read_capture_draft reads it back to the same update.
nlohmann::json capture_draft_message(const CaptureDraftUpdate& update);

// Applies `update` (not a "gone" one) to `draft`, which is empty for a capture's first message.
// Refused when the message could not be read, a first message has no head or no notes, the takes
// do not follow on from those kept, or the notes edit falls outside the kept notes (or inside a
// character) or comes while the notes await their whole copy. A refused message changes nothing but
// marks the draft as awaiting its whole notes.
std::expected<void, std::string> apply_capture_draft(CaptureDraft& draft, bool first,
                                                     CaptureDraftUpdate update);

// The record to store: the draft's record with `take` (the running take's lines, from stop_capture's
// answer or as the engine holds them so far, or none) added on the capture's clock, and `ended_at`
// (ISO 8601 UTC) as its end, and the typed notes trimmed (as JavaScript trims) and placed as
// "notes_at" says. Nothing when the capture holds nothing to keep: a note is kept for its
// words, its typed notes, or a take that ran under a title; a title alone is not a note, nor is a
// take that heard nothing in an untitled note without typed notes. The take's diagnostics are
// not merged into the record's: the record keeps those of the takes the page already had.
std::optional<nlohmann::ordered_json> complete_capture_draft(
    const CaptureDraft& draft, const std::optional<nlohmann::json>& take,
    std::string_view ended_at);

}  // namespace kivo::transcription
