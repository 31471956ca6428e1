#pragma once
// Store operations that file coding work as notes: a scanned coding session becomes a note (or
// is only remembered), an upkeep note goes straight to the Skipped shelf, and a merged pull
// request carries over the member's skip of its branch work or takes the place of the branch's
// session notes. Each runs while its caller holds the Story-sources lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ingestion/transcript_scan.h"
#include "desktop/processing/redact.h"
#include "desktop/work_notes/store_file.h"

namespace kivo::work_notes {

inline constexpr std::uint32_t kSessionNotePrompts = 5;

// The new note's id when a note went to the inbox and the store was saved; none when the session
// makes no inbox note (known, too short, upkeep, already dealt with, or no room on an import).
std::expected<std::optional<std::string>, std::string> add_session_note(
    WorkNotesStore& store, const ingestion::ScannedSession& session, const RedactionContext& terms,
    std::int64_t now, bool imported);

// `add_session_note` with the final save left to the caller when `save` is off: a refresh files
// up to 2,000 sessions and saves once, so it holds the Story-sources lock for one synced write
// instead of one per session. Journal lines are written first either way, and an upkeep note is
// shelved (and saved) at once.
std::expected<std::optional<std::string>, std::string> file_session_note(
    WorkNotesStore& store, const ingestion::ScannedSession& session, const RedactionContext& terms,
    std::int64_t now, bool imported, bool save);

// Moves the inbox note to the Skipped shelf with the reason "upkeep" and saves.
std::expected<void, std::string> shelve_upkeep_note(WorkNotesStore& store, std::string_view id,
                                                    std::int64_t now);

struct CarriedSkip {
    bool carried = false;                  // the member had skipped this work: no note
    std::vector<std::string> removed_keys; // keys of the inbox notes the pull request replaces
};
// `merged_at` is the merge's RFC 3339 text (now when it does not parse). `work_keys` are the
// pull request's keys, the story key of its note id first. The skip carries when the branch work
// was skipped within 30 days before the merge, or a skipped note stands for sessions all of which
// are the pull request's; otherwise the unticked inbox notes without a reference that hold the
// branch work key, or whose sessions are all the pull request's, are replaced (last first).

std::expected<CarriedSkip, std::string> carry_pr_skip(
    WorkNotesStore& store, const std::optional<std::string>& branch_work_key,
    std::string_view merged_at, const std::vector<std::string>& work_keys,
    const std::vector<std::string>& session_keys, std::int64_t now);

}  // namespace kivo::work_notes
