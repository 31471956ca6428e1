/*
 * Finds past agent sessions and merged pull requests that could become work notes, estimates how
 * many would be imported, and fetches the chosen ones. import_windows works out which spans of
 * time the cursors have not covered, and search_merged_prs fills the candidates from transcript
 * folders and from gh. estimate_import, import_pr_keys and drop_seen_items then compare those
 * candidates with the store, and fetch_pr_by_url reads the picked items in full. Sessions are
 * picked by their position in the candidate list, so that list must stay unchanged between picking
 * and fetching. A job deadline can end the searching and fetching early.
 */
#include "desktop/work_notes/import_candidates.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <limits>
#include <istream>
#include <unordered_map>

#include "desktop/ingestion/git_repos.h"
#include "desktop/ingestion/session_files.h"
#include "base/files.h"
#include "base/unicode_text.h"
#include "desktop/stories/git_refs.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/shelves.h"

namespace kivo::work_notes {

namespace {

using nlohmann::json;

constexpr std::int64_t kDay = 86'400;
constexpr std::size_t kOwnRepoLines = 40;

// The part of a window a cursor has not covered yet. Both ends present count as a cursor.
void plan(const work_notes::Cursor& cursor, std::int64_t from, std::int64_t end, ImportWindow& newer,
          ImportWindow& older) {
    // Each part is read outward from the covered span: the newer one oldest first, the older one
    // newest first. With a window of 100 to 200 and a cursor of 120 to 180, newer is 180 to 200
    // and older is 100 to 120. A cursor that covers the window leaves both absent; without a
    // cursor the whole window counts as older.
    newer = ImportWindow{false, 0, 0, false};
    older = ImportWindow{false, 0, 0, true};
    if (cursor.from && cursor.to) {
        if (*cursor.to < end)
            newer = ImportWindow{true, std::max(from, *cursor.to), end, false};
        if (*cursor.from > from)
            older = ImportWindow{true, from, *cursor.from, true};
    } else {
        older = ImportWindow{true, from, end, true};
    }
}

// The working folder a transcript names in its first 40 lines. The file may have been swapped for
// a FIFO or a link since it was listed: opened without following a link and without waiting, and
// refused unless it is a regular file.
std::optional<std::string> transcript_cwd(const std::string& path) {
    auto opened = base::open_regular_file(path, O_RDONLY);
    if (!opened)
        return std::nullopt;
    __gnu_cxx::stdio_filebuf<char> buffer(*opened, std::ios::in | std::ios::binary);
    std::istream in(&buffer);
    std::string line;
    for (std::size_t n = 0; n < kOwnRepoLines && std::getline(in, line); ++n) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Parsing with exceptions off yields a discarded value for a bad line, which is skipped
        // but still counts towards the 40.
        json value = json::parse(line, nullptr, false);
        if (value.is_discarded())
            continue;
        if (value.is_object() && value.contains("cwd") && value["cwd"].is_string())
            return value["cwd"].get<std::string>();
        // A folder at the top level of a line wins; the one nested under payload is looked at only
        // when that is absent or not a string.
        const json::json_pointer pointer("/payload/cwd");
        if (value.is_object() && value.contains(pointer) && value[pointer].is_string())
            return value[pointer].get<std::string>();
    }
    return std::nullopt;
}

// A missing member, or one that is not a string, reads as empty text, so odd replies from gh do
// not throw here.
std::string text_member(const json& value, const char* key) {
    auto at = value.find(key);
    return at != value.end() && at->is_string() ? at->get<std::string>() : std::string();
}

// Searches one pull-request window, halving it while gh answers with its limit.
bool search_window(const ImportWindow& window, const GhRunner& gh, ImportCandidates& out,
                   bool older, const ingestion::JobDeadline* job) {
    std::int64_t lo = window.from, hi = window.to;
    for (int halvings = 0;; ++halvings) {
        // Tested before each call to gh, so the halvings of one window cannot go on starting calls
        // after the deadline.
        if (job && job->passed()) {
            job->leave_rest();
            return false;
        }
        const std::string range =
            base::format_utc_timestamp(lo) + ".." + base::format_utc_timestamp(hi);
        auto output = gh({"search", "prs", "--author=@me", "--merged-at", range, "--limit", "150",
                          "--json", "number,title,url,closedAt,repository"});
        if (!output && job && job->passed()) {
            job->leave_rest();  // cut by the deadline, not refused by gh
            return false;
        }
        json items = output ? json::parse(*output, nullptr, false) : json();
        // No output, text that is not JSON and JSON that is not an array all count as a failed
        // search. An empty array is a valid answer with no pull requests.
        if (!output || items.is_discarded() || !items.is_array()) {
            out.gh = GhStatus::failed;
            return false;
        }
        std::vector<MergedPrRef> found;
        for (const json& item : items)
            if (auto pr = merged_pr_from_search_item(item, window.newest_first))
                found.push_back(std::move(*pr));
        std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return a.closed_at > b.closed_at;
        });
        // A full answer may have left some out, so the range is narrowed and searched again. The
        // half kept is the one next to the covered span: for 0 to 1000, newest first goes on with
        // 500 to 1000, oldest first with 0 to 500. A range under 2 seconds is not split, since
        // half of it would be 0 and the search would repeat unchanged.
        if (found.size() >= kSearchLimit && halvings < kMaxHalvings && hi - lo >= 2) {
            const std::int64_t half = (hi - lo) / 2;
            if (window.newest_first)
                lo += half;
            else
                hi -= half;
            continue;
        }
        // The list was sorted newest first, so a window read oldest first has to be turned round.
        if (!window.newest_first)
            std::reverse(found.begin(), found.end());
        const bool capped = found.size() >= kSearchLimit;
        // The bounds reported are those of the range last searched, not of the window asked for:
        // after halving, lo or hi has moved. A newer range that is still at the limit reports no
        // end, so it is not taken as fully read.
        if (older) {
            out.prs_more = capped;
            out.prs_older_from = lo;
        } else if (!capped) {
            out.prs_newer_to = hi;
        }
        out.prs.insert(out.prs.end(), found.begin(), found.end());
        return true;
    }
}

}  // namespace

ImportWindows import_windows(const work_notes::ImportCursors& cursors, std::uint32_t days, bool sessions,
                             bool prs, bool other_repos, std::int64_t now) {
    ImportWindows w;
    // A negative clock reading counts as 0. The days are held between 1 and the maximum for the
    // span alone; w.days keeps the number as given.
    w.now = std::max<std::int64_t>(now, 0);
    w.days = days;
    w.sessions = sessions;
    w.prs = prs;
    w.other_repos = other_repos;
    const std::int64_t span = kDay * std::clamp<std::uint32_t>(days, 1, kMaxImportDays);
    w.from = w.now - span;
    // The sessions window ends a settling time before now, so a transcript changed more recently
    // is not offered. Pull requests are searched right up to now.
    plan(cursors.sessions, w.from, w.now - kSessionSettleSecs, w.sessions_newer, w.sessions_older);
    plan(other_repos ? cursors.prs_all : cursors.prs, w.from, w.now, w.prs_newer, w.prs_older);
    return w;
}

// Makes the same choice between the two pull-request cursors as import_windows, so an update
// through this reference reaches the cursor that the window was planned from.
work_notes::Cursor& pr_cursor(work_notes::ImportCursors& cursors, bool other_repos) {
    return other_repos ? cursors.prs_all : cursors.prs;
}

std::string_view gh_status_text(GhStatus status) {
    switch (status) {
    case GhStatus::ok: return "ok";
    case GhStatus::missing: return "missing";
    case GhStatus::failed: return "failed";
    case GhStatus::skipped: return "skipped";
    }
    // Reached only by a value outside the enum's named ones.
    return "skipped";
}

// Pairs each folder with the tool label that later tells the transcript scan which tool wrote the
// file. Without a home folder there are no roots, and so no sessions.
std::vector<TranscriptRoot> agent_transcript_roots(const std::optional<std::string>& home) {
    if (!home)
        return {};
    return {{std::string(ingestion::kClaudeCodeLabel), *home + "/.claude/projects"},
            {std::string(ingestion::kCodexLabel), *home + "/.codex/sessions"}};
}

SessionListing session_dirs_in_window(const std::vector<TranscriptRoot>& roots, std::int64_t from,
                                      std::int64_t to, bool newest_first) {
    SessionListing listing;
    for (const TranscriptRoot& root : roots) {
        // Bounds below 0 are raised to 0, which matters when the span is longer than the time
        // since the epoch. No limit is put on the number of files, but the walk itself can still
        // be cut short, and one cut root marks the whole listing as cut.
        const auto found = ingestion::session_files_in_window(
            root.folder, std::max<std::int64_t>(from, 0), std::max<std::int64_t>(to, 0),
            std::numeric_limits<std::size_t>::max());
        listing.cut = listing.cut || found.walk_truncated;
        for (const ingestion::SessionFileEntry& file : found.files) {
            const std::string path = file.path.string();
            listing.files.push_back(SessionFile{root.tool, path,
                                                ingestion::session_key(path, file.size),
                                                file.modified, newest_first});
        }
    }
    // Files from all the roots are merged into one order by time. Equal times fall back to the
    // key, so the order does not depend on how the folders were walked.
    std::stable_sort(listing.files.begin(), listing.files.end(),
                     [newest_first](const SessionFile& a, const SessionFile& b) {
                         if (a.modified != b.modified)
                             return newest_first ? a.modified > b.modified : a.modified < b.modified;
                         return a.key < b.key;
                     });
    return listing;
}

// Gives nothing for an item without a pull-request URL that parses or a closing time in RFC 3339
// form; the search then leaves that item out and keeps the rest. The repo and number are taken
// from the URL, not from the item's other members.
std::optional<MergedPrRef> merged_pr_from_search_item(const json& item, bool newest_first) {
    if (!item.is_object())
        return std::nullopt;
    const std::string url = text_member(item, "url");
    auto ref = stories::parse_pr_url(url);
    auto closed = item.find("closedAt");
    if (!ref || closed == item.end() || !closed->is_string())
        return std::nullopt;
    const std::string closed_text(base::trim_white_space(closed->get<std::string>()));
    auto closed_at = base::parse_rfc3339(closed_text);
    if (!closed_at)
        return std::nullopt;
    return MergedPrRef{url, ref->repo, ref->number, *closed_at, newest_first};
}

ImportCandidates search_merged_prs(const ImportWindows& w, const std::vector<TranscriptRoot>& roots,
                                   const std::optional<GhRunner>& gh,
                                   const ingestion::JobDeadline* job) {
    ImportCandidates out;
    if (w.sessions) {
        for (const ImportWindow* window : {&w.sessions_newer, &w.sessions_older}) {
            if (!window->present)
                continue;
            auto listing = session_dirs_in_window(roots, window->from, window->to,
                                                  window->newest_first);
            if (window == &w.sessions_older) {
                out.sessions_more = listing.cut;
            } else if (!listing.cut) {
                out.sessions_newer_to = window->to;
            } else {
                // When the walk of the newer window was cut, progress is reported only as far as
                // the last file listed, which is the latest because this window is sorted oldest
                // first. With no files at all it stays at the window's start.
                out.sessions_newer_to =
                    listing.files.empty() ? window->from : listing.files.back().modified;
            }
            out.sessions.insert(out.sessions.end(), listing.files.begin(), listing.files.end());
        }
    }
    if (!w.prs)
        return out;

    std::unordered_map<std::string, bool> folders;
    // The member's own repos come from transcripts in the full window, not just the part the
    // cursors left over, so a repo still counts when its sessions were imported earlier. Each
    // folder is looked up once. This runs before the test for gh, so the repos are filled in even
    // when gh is missing.
    for (const SessionFile& file : session_dirs_in_window(roots, w.from, w.now, true).files)
        if (auto cwd = transcript_cwd(file.path); cwd && !folders.contains(*cwd)) {
            folders[*cwd] = true;
            if (auto repo = ingestion::folder_repo(*cwd))
                out.own_repos.insert(*repo);
        }
    if (!gh) {
        out.gh = GhStatus::missing;
        return out;
    }
    out.gh = GhStatus::ok;
    if (w.prs_newer.present && !search_window(w.prs_newer, *gh, out, false, job))
        return out;  // the older window waits until the newer one has been read
    if (w.prs_older.present)
        search_window(w.prs_older, *gh, out, true, job);
    return out;
}

nlohmann::ordered_json import_estimate_json(const ImportEstimate& e) {
    return nlohmann::ordered_json{
        {"sessions", e.sessions}, {"prs", e.prs},   {"other_repo_prs", e.other_repo_prs},
        {"total", e.total},       {"room", e.room}, {"gh", gh_status_text(e.gh)}};
}

// The key is built with the store's salt, so it can be compared only with keys from the same
// store.
bool pr_not_known(const work_notes::WorkNotesStore& store, const MergedPrRef& pr) {
    const std::string key = stories::pr_story_key(store.salt, pr.repo, pr.number);
    return std::find(store.file.seen.begin(), store.file.seen.end(), key) ==
               store.file.seen.end() &&
           !store.file.skipped_keys.contains(key);
}

ImportEstimate estimate_import(const work_notes::WorkNotesStore& store, const ImportWindows& w,
                               const ImportCandidates& c) {
    ImportEstimate e;
    for (const SessionFile& file : c.sessions)
        if (!work_notes::is_known_key(store, file.key))
            ++e.sessions;
    std::uint64_t fresh = 0;
    for (const MergedPrRef& pr : c.prs) {
        if (!pr_not_known(store, pr))
            continue;
        ++fresh;
        // With no own repos found, every fresh pull request counts as being from another repo.
        if (c.own_repos.empty() || !c.own_repos.contains(pr.repo))
            ++e.other_repo_prs;
    }
    // Of 20 fresh pull requests with 5 from other repos, 15 count when other repos are off and 20
    // when they are on. The count of other repos is reported either way.
    e.prs = w.other_repos ? fresh : fresh - e.other_repo_prs;
    const std::size_t held = store.file.notes.size();
    e.room = held >= work_notes::kInboxCapacity ? 0 : work_notes::kInboxCapacity - held;
    // The total is the smallest of what was found, the room left and the search limit: 20 pull
    // requests and 10 sessions with 12 places left give at most 12.
    e.total = std::min<std::uint64_t>({e.prs + e.sessions, e.room, kSearchLimit});
    e.gh = c.gh;
    return e;
}

// Returns URLs, the form fetch_pr_by_url takes, in candidate order. The limit counts only those
// picked, so known ones do not use it up. With other repos off and no own repos found, the result
// is empty.
std::vector<std::string> import_pr_keys(const work_notes::WorkNotesStore& store, const ImportWindows& w,
                                        const ImportCandidates& c, std::size_t limit) {
    std::vector<std::string> urls;
    for (const MergedPrRef& pr : c.prs) {
        if (urls.size() >= limit)
            break;
        if (!pr_not_known(store, pr))
            continue;
        if (w.other_repos || c.own_repos.contains(pr.repo))
            urls.push_back(pr.url);
    }
    return urls;
}

// Removes nothing: it returns the positions of the sessions the store does not know, up to the
// limit, for use as indexes into this same list.
std::vector<std::size_t> drop_seen_items(const std::vector<SessionFile>& sessions,
                                         const work_notes::WorkNotesStore& store, std::size_t limit) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < sessions.size() && positions.size() < limit; ++i)
        if (!work_notes::is_known_key(store, sessions[i].key))
            positions.push_back(i);
    return positions;
}

FetchedWork fetch_pr_by_url(const std::vector<std::string>& urls,
                            const std::vector<std::size_t>& indexes,
                            const ImportCandidates& candidates, const std::optional<GhRunner>& gh,
                            const ingestion::JobDeadline* job) {
    FetchedWork work;
    for (const std::string& url : urls) {
        // After the deadline the remaining URLs are still walked and marked as failed, so each one
        // is accounted for. The sessions below are treated the same way and marked unreadable.
        if (job && job->passed()) {
            job->leave_rest();
            work.failed_prs.insert(url);
            continue;
        }
        auto ref = stories::parse_pr_url(url);
        std::optional<std::string> output;
        if (gh && ref)
            output = (*gh)({"pr", "view", url, "--json",
                            "number,title,body,baseRefName,headRefName,mergedAt,url"});
        json reply = output ? json::parse(*output, nullptr, false) : json();
        // A missing gh and a URL that does not parse also end up here, since neither produces any
        // output.
        if (!output || reply.is_discarded() || !reply.is_object()) {
            work.failed_prs.insert(url);
            continue;
        }
        FetchedPr fetched;
        fetched.pr.title = text_member(reply, "title");
        fetched.pr.body = text_member(reply, "body");
        fetched.pr.base_ref = text_member(reply, "baseRefName");
        fetched.pr.merged_at = text_member(reply, "mergedAt");
        fetched.head_ref = text_member(reply, "headRefName");
        fetched.pr.repo = ref->repo;
        fetched.pr.repo_tag = ingestion::repo_tag(ref->repo);
        fetched.pr.url = url;
        fetched.pr.number = ref->number;
        // Such a pull request is put neither among the fetched nor among the failed.
        if (base::trim_white_space(fetched.pr.title).empty())
            continue;  // a pull request without a title makes no card
        // Matters when a URL is listed twice: a success on the second try clears the failure from
        // the first.
        work.failed_prs.erase(url);
        work.prs[url] = std::move(fetched);
    }

    std::unordered_map<std::string, std::optional<std::string>> repos;
    for (std::size_t index : indexes) {
        if (job && job->passed()) {
            job->leave_rest();
            work.unreadable.insert(index);
            continue;
        }
        // The index is used without a bounds check, so it must be a position in this candidate
        // list.
        const SessionFile& file = candidates.sessions[index];
        auto scan = ingestion::scan_session_transcript(file.path, file.tool);
        if (!scan) {
            // A file of zero bytes is recorded as empty; a failed scan of any other file, or of
            // one that has gone, counts as unreadable.
            struct stat info {};
            if (::stat(file.path.c_str(), &info) == 0 && info.st_size == 0)
                work.empty.insert(index);
            else
                work.unreadable.insert(index);
            continue;
        }
        ingestion::ScannedSession session{std::move(*scan), {}};
        // Sessions with fewer than 5 prompts, and headless ones, skip the repo and commit lookups
        // but are still returned.
        const bool closer_look = session.scan.prompts >= 5 && !session.scan.headless;
        if (closer_look) {
            if (session.scan.cwd) {
                auto known = repos.find(*session.scan.cwd);
                // The answer for a folder is kept even when it has no repo, so sessions sharing a
                // folder cost one lookup.
                if (known == repos.end())
                    known = repos.emplace(*session.scan.cwd, ingestion::folder_repo(*session.scan.cwd)).first;
                session.scan.repo = known->second;
            }
            // The repo is filled in first because the whole scan is passed on here.
            session.commits = ingestion::git_commit_subjects(session.scan);
        }
        work.sessions[index] = std::move(session);
    }
    return work;
}

// The date is the first ten characters of the timestamp: 2024-05-01T10:00:01Z gives 2024-05-01. A
// shorter text gives an empty result.
std::string utc_date_text(std::int64_t secs) {
    const std::string text = base::format_utc_timestamp(secs);
    if (text.size() < 10)
        return {};
    return text.substr(0, 10);
}

}  // namespace kivo::work_notes
