#pragma once
// Finding the member's recent coding sessions for a refresh: the Claude Code and Codex transcript
// files of the last week, and the work of each one the store does not know yet (its scan, its
// repository and its commit subjects). Runs without the Story-sources lock, on a copy of the keys
// the store knows.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "desktop/ingestion/job_deadline.h"
#include "desktop/ingestion/transcript_scan.h"
#include "desktop/stories/story_keys.h"

namespace kivo::ingestion {

inline constexpr std::size_t kRecentSessionCap = 2000;
inline constexpr std::int64_t kRecentWindowSecs = 604800;
// A file written this recently may still be growing: it is left for a later refresh, so a live
// session does not turn into a note under one key and again under the next.
inline constexpr std::int64_t kSettleSecs = 1200;

struct RecentSessionFile {
    std::string tool;  // "Claude Code" or "Codex"
    std::string path;
    std::int64_t modified = 0;  // Unix seconds
};

// What the store knows, copied under its lock: `known` holds the seen keys and the ids of the
// notes on both shelves, `skipped` the skipped story keys.
struct KnownKeySnapshot {
    std::unordered_set<std::string> known;
    std::unordered_set<std::string> skipped;
    stories::Salt salt{};
    // The key itself is known, or its story key is known or skipped.
    bool contains(const std::string& key) const;
};

// The .jsonl files under <home>/.claude/projects and <home>/.codex/sessions written in the last
// 7 days that may hold a session, newest first, at most 2,000. Files that hold none (empty, blank,
// not JSON Lines text: `may_hold_session`) are passed over after a look at their first bytes and
// take none of the 2,000 places, so a heap of them cannot hide the sessions written before them.
// Once the job's deadline has passed no further file is looked at: the rest waits for the next
// refresh.
std::vector<RecentSessionFile> list_recent_session_files(const std::optional<std::string>& home,
                                                         std::int64_t now,
                                                         const JobDeadline* job = nullptr);

// The sessions worth filing: settled for 20 minutes, unknown to the snapshot, readable. Commits and
// the repository are read only for sessions with enough prompts (1 on a work branch when gh can
// look up its pull request, else 5). Once the job's deadline has passed the sessions not read yet
// are left for the next refresh.
std::vector<ScannedSession> discover_session_work(const std::vector<RecentSessionFile>& files,
                                                  std::int64_t now, bool gh_found,
                                                  const KnownKeySnapshot& snapshot,
                                                  const JobDeadline* job = nullptr);

}  // namespace kivo::ingestion
