/*
 * Turns a home folder into sessions to file, in two passes meant to run one after the other. The
 * first merges the transcripts of both agents into one newest-first list and keeps those whose
 * opening bytes look right. The second checks each path on disk again, drops what is too old, too
 * fresh or already in the snapshot, and scans the rest. Both ask the job's deadline before opening
 * another file and return what they have gathered so far.
 */
#include "desktop/ingestion/session_discovery.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>

#include <sys/stat.h>

#include "desktop/ingestion/git_repos.h"
#include "desktop/ingestion/session_files.h"
#include "desktop/stories/git_refs.h"

namespace kivo::ingestion {

namespace fs = std::filesystem;

namespace {

// False for an empty branch list, so a session with no branch recorded falls under the higher
// prompt threshold.
bool has_work_branch(const SessionScan& scan) {
    return std::any_of(scan.branches.begin(), scan.branches.end(),
                       [](const std::string& b) { return !stories::is_trunk_branch(b); });
}

}  // namespace

bool KnownKeySnapshot::contains(const std::string& key) const {
    if (known.contains(key))
        return true;
    // The salted key is derived only when the plain lookup misses. `skipped` is asked for the
    // derived key alone, as it holds story keys.
    auto story_key = stories::derive_story_key(salt, key);
    return known.contains(story_key) || skipped.contains(story_key);
}

std::vector<RecentSessionFile> list_recent_session_files(const std::optional<std::string>& home,
                                                         std::int64_t now, const JobDeadline* job) {
    std::vector<RecentSessionFile> files;
    if (!home)
        return files;
    const std::pair<const char*, std::string_view> roots[] = {
        {".claude/projects", kClaudeCodeLabel}, {".codex/sessions", kCodexLabel}};
    // Every file of the week first (the walk's entry limit bounds them), newest first; among equal
    // times Claude Code's come first. Only then the places are given out, newest first, to files
    // that may hold a session, so a file is looked into only while places are left.
    std::vector<std::pair<std::string_view, SessionFileEntry>> listed;
    for (const auto& [root, label] : roots)
        for (SessionFileEntry& entry :
             walk_recent_files(fs::path(*home) / root, true, now - kRecentWindowSecs, SIZE_MAX))
            listed.emplace_back(label, std::move(entry));
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
        return a.second.modified > b.second.modified;
    });
    for (const auto& [label, entry] : listed) {
        if (files.size() >= kRecentSessionCap)
            break;
        // Asked after the cap check, so a list that is already full ends without reporting files
        // as left over.
        if (job && job->passed()) {
            job->leave_rest();
            break;
        }
        if (may_hold_session(entry))
            files.push_back({std::string(label), entry.path.string(), entry.modified});
    }
    return files;
}

std::vector<ScannedSession> discover_session_work(const std::vector<RecentSessionFile>& files,
                                                  std::int64_t now, bool gh_found,
                                                  const KnownKeySnapshot& snapshot,
                                                  const JobDeadline* job) {
    now = std::max<std::int64_t>(now, 0);
    std::vector<ScannedSession> out;
    std::map<std::string, std::optional<std::string>> repos;
    for (const auto& file : files) {
        if (job && job->passed()) {
            job->leave_rest();
            break;
        }
        // The listing may be out of date by now, so time and size are read afresh; a file that has
        // gone is passed over.
        struct stat info {};
        if (::stat(file.path.c_str(), &info) != 0)
            continue;
        auto t = std::max<std::int64_t>(static_cast<std::int64_t>(info.st_mtime), 0);
        // With now = 1,000,000, times from 395,200 to 998,800 pass. A time in the future is
        // refused too.
        if (t > now || t < now - kRecentWindowSecs || t > now - kSettleSecs)
            continue;
        // Looked up before the scan, so a transcript already known costs a stat and a lookup, not
        // a full read.
        if (snapshot.contains(session_key(file.path, static_cast<std::uint64_t>(info.st_size))))
            continue;
        auto scan = scan_session_transcript(file.path, file.tool);
        if (!scan)
            continue;
        ScannedSession session{std::move(*scan), {}};
        auto& s = session.scan;
        if (!s.headless) {
            // `&&` binds tighter than `?:`, so all three conditions are needed for 1. Three
            // prompts on a work branch are enough with gh and a folder, but not without gh.
            std::uint32_t threshold = gh_found && s.cwd && has_work_branch(s) ? 1 : 5;
            if (s.prompts >= threshold) {
                if (s.cwd) {
                    auto [it, fresh] = repos.try_emplace(*s.cwd);
                    // `fresh` tells whether the folder is new to the map, not whether a repository
                    // was found, so an empty answer is remembered as well and not looked up again.
                    if (fresh)
                        it->second = folder_repo(*s.cwd);
                    s.repo = it->second;
                }
                session.commits = git_commit_subjects(s);
            }
        }
        // Headless sessions and those below the threshold are handed on too, just without commits
        // or a repository looked up here.
        out.push_back(std::move(session));
    }
    return out;
}

}  // namespace kivo::ingestion
