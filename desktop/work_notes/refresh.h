#pragma once
// The store operations of a refresh: filing freshly discovered coding sessions as notes or as
// branch work waiting for its pull request, picking the branches whose pull request is looked up,
// settling the answers (a merged pull request supersedes its session notes, an open one waits,
// a week without one turns the work into a branch-work note), turning agents' seeds into notes,
// and the allowance of three prompts a day.
//
// Every operation runs while its caller holds the Story-sources lock; the slow discovery and the
// gh lookups run between them without it. Errors are the store's own sentences or file errors.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ingestion/pr_lookup.h"
#include "desktop/ingestion/session_discovery.h"
#include "desktop/processing/redact.h"
#include "desktop/work_notes/session_notes.h"
#include "desktop/work_notes/store_file.h"

namespace kivo::work_notes {

inline constexpr std::size_t kPendingCap = 200;
inline constexpr std::int64_t kPrCheckSpacingSecs = 1800;
inline constexpr std::int64_t kBranchWorkWaitSecs = 604800;
inline constexpr std::size_t kPromptsPerDay = 3;

using ingestion::KnownKeySnapshot;
using ingestion::ScannedSession;

struct PrCheckRequest {
    std::string key;
    std::string cwd;
    std::string branch;
    std::optional<std::string> first_ts;
    std::optional<std::string> origin;
};

struct PrCheckResult {
    std::string key;
    ingestion::PrLookup lookup;
};

KnownKeySnapshot known_keys_snapshot(const WorkNotesStore& store);

// Files each discovered session: as pending branch work when gh can look up its pull request,
// else as `add_session_note` (session_notes.h) does. Saves once at the end (an upkeep note is shelved, and saved,
// at once). The ids of the notes added.
std::expected<std::vector<std::string>, std::string> rescan_notes(
    WorkNotesStore& store, std::vector<ScannedSession> sessions, const RedactionContext* terms,
    std::int64_t now, bool gh_available);

// Up to four due branches (the two most recently fed, then the longest waiting), each moved
// 1800 s ahead; saved when any was picked.
std::expected<std::vector<PrCheckRequest>, std::string> pick_pr_checks(WorkNotesStore& store,
                                                                       std::int64_t now);

bool pending_worth_note(const WorkNotesStore& store, const stories::PendingWork& work);

// Settles the looked-up branches. The ids of the notes added that are still in the inbox.
std::expected<std::vector<std::string>, std::string> promote_prs(
    WorkNotesStore& store, std::vector<PrCheckResult> results, const RedactionContext& terms,
    std::int64_t now);

// Without a word list the results are dropped.
std::expected<std::vector<std::string>, std::string> apply_pr_checks(
    WorkNotesStore& store, std::vector<PrCheckResult> results, const RedactionContext* terms,
    std::int64_t now);

// Agents' seeds waiting in the member's queue become notes (the member's own already are).
std::expected<std::vector<std::string>, std::string> import_seed_queue(
    WorkNotesStore& store, const RedactionContext* terms, std::int64_t now,
    const std::optional<Path>& seed_queue);

// True (and counted) when fewer than three prompts were shown on `today` ("%Y-%m-%d").
std::expected<bool, std::string> allow_prompt_today(WorkNotesStore& store, const std::string& today);

// The local calendar date of `now` as "%Y-%m-%d"; empty outside the calendar's range.
std::string format_local_date(std::int64_t now);

}  // namespace kivo::work_notes
