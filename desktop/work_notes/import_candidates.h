#pragma once
// "Bring in earlier work": what an import of merged pull requests and coding sessions would bring
// in, outside the Story-sources lock. From the store's import cursors the commands work out the
// windows still to cover; this file lists the coding-agent transcripts modified in them, finds the
// repositories the member's sessions ran in, searches the member's merged pull requests through
// gh (halving a window that answers too much), chooses what to fetch and fetches it: each chosen
// pull request's details and each chosen session's scan with its commit subjects.
//
// Nothing here writes anything or fails with a sentence: a missing or failing gh shows in
// `GhStatus`, unreadable transcripts in the fetched sets. gh runs in the member's home folder
// with a 15-second limit; git through the transcript scan's repository helpers.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/ingestion/job_deadline.h"
#include "desktop/ingestion/pr_lookup.h"
#include "desktop/ingestion/transcript_scan.h"
#include "desktop/work_notes/store_file.h"

namespace kivo::work_notes {

inline constexpr std::int64_t kSessionSettleSecs = 1200;
inline constexpr std::uint32_t kMaxImportDays = 90;
inline constexpr std::size_t kSearchLimit = 150;
inline constexpr int kMaxHalvings = 24;
inline constexpr std::size_t kSessionScanCap = 600;

struct ImportWindow {
    bool present = false;
    std::int64_t from = 0;
    std::int64_t to = 0;
    bool newest_first = false;
};

struct ImportWindows {
    ImportWindow sessions_newer, sessions_older, prs_newer, prs_older;
    std::uint32_t days = 0;
    bool sessions = false, prs = false, other_repos = false;
    std::int64_t now = 0;
    std::int64_t from = 0;
};

// The windows still to cover, from the request and the store's cursors.
ImportWindows import_windows(const work_notes::ImportCursors& cursors, std::uint32_t days,
                             bool sessions, bool prs, bool other_repos, std::int64_t now);
// The cursor the pull-request windows come from: `prs_all` when other repositories count.
work_notes::Cursor& pr_cursor(work_notes::ImportCursors& cursors, bool other_repos);

enum class GhStatus { ok, missing, failed, skipped };
std::string_view gh_status_text(GhStatus status);

struct SessionFile {
    std::string tool;
    std::string path;
    std::string key;
    std::int64_t modified = 0;
    bool newest_first = false;
};

struct MergedPrRef {
    std::string url;
    std::string repo;
    std::uint64_t number = 0;
    std::int64_t closed_at = 0;
    bool newest_first = false;
};

struct ImportCandidates {
    std::optional<std::int64_t> prs_older_from;
    std::optional<std::int64_t> prs_newer_to;
    std::optional<std::int64_t> sessions_newer_to;
    std::vector<SessionFile> sessions;  // the newer window's first
    std::vector<MergedPrRef> prs;       // the newer window's first
    std::set<std::string> own_repos;
    bool sessions_more = false;
    bool prs_more = false;
    GhStatus gh = GhStatus::skipped;
};

// Runs gh with these arguments in the member's home folder; the output, or none when gh failed.
using GhRunner = std::function<std::optional<std::string>(const std::vector<std::string>& args)>;

struct TranscriptRoot {
    std::string tool;
    std::string folder;
};
// Claude Code's "~/.claude/projects" and Codex's "~/.codex/sessions"; none without a home.
std::vector<TranscriptRoot> agent_transcript_roots(const std::optional<std::string>& home);

struct SessionListing {
    std::vector<SessionFile> files;
    bool cut = false;
};
SessionListing session_dirs_in_window(const std::vector<TranscriptRoot>& roots, std::int64_t from,
                                      std::int64_t to, bool newest_first);

// Once `job` has passed, no window is searched any more: a window not searched to its end adds
// nothing and leaves its cursor where it was.
ImportCandidates search_merged_prs(const ImportWindows& windows,
                                   const std::vector<TranscriptRoot>& roots,
                                   const std::optional<GhRunner>& gh,
                                   const ingestion::JobDeadline* job = nullptr);

std::optional<MergedPrRef> merged_pr_from_search_item(const nlohmann::json& item,
                                                      bool newest_first);

// What the estimate command answers.
struct ImportEstimate {
    std::uint64_t sessions = 0, prs = 0, other_repo_prs = 0, total = 0, room = 0;
    GhStatus gh = GhStatus::skipped;
};
nlohmann::ordered_json import_estimate_json(const ImportEstimate& estimate);
ImportEstimate estimate_import(const work_notes::WorkNotesStore& store,
                               const ImportWindows& windows, const ImportCandidates& candidates);

bool pr_not_known(const work_notes::WorkNotesStore& store, const MergedPrRef& pr);
std::vector<std::string> import_pr_keys(const work_notes::WorkNotesStore& store,
                                        const ImportWindows& windows,
                                        const ImportCandidates& candidates, std::size_t limit);
std::vector<std::size_t> drop_seen_items(const std::vector<SessionFile>& sessions,
                                         const work_notes::WorkNotesStore& store, std::size_t limit);

struct FetchedPr {
    ingestion::MergedPr pr;
    std::string head_ref;
};

struct FetchedWork {
    std::map<std::string, FetchedPr> prs;          // by URL
    std::set<std::string> failed_prs;              // asked for, but gh gave no usable answer
    std::map<std::size_t, ingestion::ScannedSession> sessions;  // by position in the candidates' sessions
    std::set<std::size_t> empty;       // files of 0 bytes that did not scan: remembered as seen
    std::set<std::size_t> unreadable;  // missing or unreadable now: offered again later
};

// Once `job` has passed, the pull requests not viewed yet count as failed and the sessions not read
// yet as unreadable: both are offered again by the next import.
FetchedWork fetch_pr_by_url(const std::vector<std::string>& urls,
                            const std::vector<std::size_t>& indexes,
                            const ImportCandidates& candidates, const std::optional<GhRunner>& gh,
                            const ingestion::JobDeadline* job = nullptr);

// "YYYY-MM-DD" of a Unix second, or an empty text.
std::string utc_date_text(std::int64_t secs);

}  // namespace kivo::work_notes
