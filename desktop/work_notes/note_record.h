#pragma once
// The records of a member's work-notes store file "notes.json" and the records the Story-sources
// commands hand to the front end.
//
// The writer fixes the bytes of the file: compact JSON, keys in a fixed order, maps in ascending
// byte order of their keys, integers in plain decimal. The reader refuses a document whole on the
// first fault (missing required key, repeated member of a record, null where none is allowed, wrong
// type, a number with a fraction or out of range, an unknown enumeration value, text after the
// value) and skips keys it does not know. Inside the data-keyed maps (`summary`, `skipped_keys`,
// `session_prompts`) a repeated member is no fault: the last value wins, so a file that an older
// writer left that way still opens.
//
// The companion program reads `seen` (an array of strings) and the member names of `skipped_keys`
// with a generic JSON parser; those two shapes are a contract between the programs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/processing/redact.h"
#include "desktop/stories/work_records.h"

namespace kivo::work_notes {

enum class NoteSource { desktop_note, mcp_seed };
enum class WrittenBy { member, agent };
enum class AgentKind { claude_code, codex, unknown, member, claude_desktop };

std::string_view note_source_text(NoteSource source);
std::string_view written_by_text(WrittenBy written_by);
std::string_view agent_kind_text(AgentKind agent);

// Redaction hit kind name -> count, kept in ascending byte order of the kind.
using Hits = std::map<std::string, std::uint32_t>;

// Adds `more` to `into` kind by kind (saturating at the largest count).
void add_hits(Hits& into, const Hits& more);

struct Merged {
    std::string into;
    std::string at;
    bool operator==(const Merged&) const = default;
};

// One work note: the same record on the Notes shelf and on the Skipped shelf. Fields in the
// order they are written.
struct WorkNote {
    std::string id;
    NoteSource source = NoteSource::desktop_note;
    std::string title;
    std::string text;
    Hits summary;
    std::vector<Span> eye;
    bool ticked = false;
    std::optional<std::string> ticked_at;
    std::int64_t created_at = 0;
    std::string occurred_at;
    std::optional<std::string> seed_file;
    std::optional<std::string> previewed_at;
    std::optional<std::string> previewed_hash;
    std::optional<Merged> merged;
    std::optional<std::int64_t> skipped_at;
    std::vector<std::string> keys;
    std::optional<std::string> project;
    std::optional<std::string> source_label;
    std::optional<std::string> reference;
    bool imported = false;
    bool other_repo = false;
    std::vector<std::string> work_keys;
    std::optional<WrittenBy> written_by;
    std::optional<stories::NoteSections> sections;
    // Written only when set or not empty:
    std::optional<std::string> skip_reason;
    std::vector<std::string> session_keys;
    std::optional<std::string> tool;
    std::optional<AgentKind> written_by_agent;
    bool operator==(const WorkNote&) const = default;
};

struct Cursor {
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    bool operator==(const Cursor&) const = default;
};

struct ImportCursors {
    Cursor sessions;
    Cursor prs;
    Cursor prs_all;
    bool operator==(const ImportCursors&) const = default;
};

// The whole of "notes.json".
struct StoreFile {
    std::vector<WorkNote> notes;  // the inbox (Notes shelf)
    std::vector<std::string> seen;
    std::vector<std::string> prompted;
    std::vector<stories::PendingWork> pending;
    std::vector<WorkNote> skipped;  // the Skipped shelf
    std::map<std::string, std::int64_t> skipped_keys;
    std::uint64_t journal_seq = 0;
    ImportCursors import;
    bool setup_text_swept = false;
    bool operator==(const StoreFile&) const = default;
};

// The bytes of "notes.json": one compact JSON object, no line break at the end.
std::string encode_store_file(const StoreFile& file);

// The record, or none when any reading rule is broken. `reason` (when given) receives a short
// description of the first fault, for tests and diagnostics only.
std::optional<StoreFile> decode_store_file(std::string_view bytes, std::string* reason = nullptr);

// Appends the compact JSON text of a string with the file's escaping rules.
void append_json_string(std::string& out, std::string_view text);

// The 28 keys of a note, without the surrounding braces, as the file writes them. The NoteView of
// a snapshot is these fields followed by `needs_eye` and `text_hash`.
void append_note_fields(std::string& out, const WorkNote& note);
std::string work_note_json(const WorkNote& note);
void append_hits(std::string& out, const Hits& hits);
void append_sections(std::string& out, const stories::NoteSections& sections);

// Records returned to the front end.
struct TickOutcome {
    bool ticked = false;
    Hits hits;
    bool needs_eye = false;
    bool clipped = false;
    bool operator==(const TickOutcome&) const = default;
};

struct Refusal {
    std::string id;
    std::string reason;  // "gone", "unseen", "unread", "needs_eye", "clipped", "rescan"
    Hits hits;
    bool operator==(const Refusal&) const = default;
};

struct ConfirmOutcome {
    std::vector<std::string> confirmed;
    std::vector<Refusal> refused;
    bool operator==(const ConfirmOutcome&) const = default;
};

struct UploadNote {
    std::string hash;
    NoteSource source = NoteSource::desktop_note;
    std::string title;
    std::string body;
    std::string occurred_at;
    Hits redaction_summary;
    std::string previewed_at;
    std::optional<WrittenBy> written_by;   // left out when absent
    std::optional<stories::NoteSections> sections;  // left out when absent
};

struct UploadPayload {
    std::vector<UploadNote> notes;
    std::vector<std::string> refused;
};

std::string tick_outcome_json(const TickOutcome& outcome);
std::string confirm_outcome_json(const ConfirmOutcome& outcome);
std::string upload_note_json(const UploadNote& note);
std::string upload_payload_json(const UploadPayload& payload);

}  // namespace kivo::work_notes
