/*
 * Turns earlier work that was already listed and fetched into notes in the member's store.
 * run_import goes through the pull requests first and the sessions second, skipping what is known
 * and remembering the keys of what it settles. It then moves the cursors only over the candidates
 * it passed, saves the store and returns the counts, which import_summary_json puts into the
 * answer. Remembered keys and cursors work together: a cursor may stop early for a retry, and the
 * keys keep the later run from adding the same work twice.
 */
#include "desktop/work_notes/import_run.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "desktop/ingestion/git_repos.h"
#include "desktop/processing/card_texts.h"
#include "desktop/processing/narrative.h"
#include "desktop/stories/story_keys.h"
#include "desktop/stories/git_refs.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/session_notes.h"
#include "desktop/work_notes/shelves.h"

namespace kivo::work_notes {

namespace {

using processing::SubjectClass;

// Looks for the exact key in the seen list only, by walking through it.
bool in_seen(const work_notes::WorkNotesStore& store, std::string_view key) {
    return std::find(store.file.seen.begin(), store.file.seen.end(), key) != store.file.seen.end();
}

// A candidate's repository ("host/owner/name") as a note's project: its short name, the label the
// notes of the member's sessions and the refreshed notes give the same repository. Slashes at either
// end are dropped first.
std::string project_label(std::string_view repo) {
    // For example, "/github.com/acme/app/" becomes "github.com/acme/app" before the short name is
    // taken. Only the view shrinks, and text made of slashes alone ends up empty without reading
    // past its end.
    while (!repo.empty() && repo.front() == '/')
        repo.remove_prefix(1);
    while (!repo.empty() && repo.back() == '/')
        repo.remove_suffix(1);
    return ingestion::repo_short_name(repo);
}

// How one cursor moves over the candidates a run passed. `passed` counts the candidates passed
// (or stops at the first one kept for a retry); `newer` of them came from the newer stretch.
struct CursorMove {
    // The windows are held by reference and time_of captures the candidate list the same way, so a
    // CursorMove is only good for the call it is built for.
    const ImportWindow& newer_window;
    const ImportWindow& older_window;
    std::size_t total;
    // The candidates of the newer stretch come first in the list, so positions below this number
    // belong to it and the rest to the older stretch.
    std::size_t newer;
    std::size_t passed;
    // How far the newer stretch was covered. It is none when a candidate was kept for a retry, so
    // the cursor cannot jump over it.
    std::optional<std::int64_t> newer_reached;
    std::optional<std::int64_t> older_reached;  // none when the older stretch is not finished
    // True for pull requests, whose older stretch may end before the start of the plan. For
    // sessions the point reached is the start of the plan itself, so the comparison would have
    // nothing to tell.
    bool older_sets_more;
    std::int64_t newer_end;
    std::int64_t plan_from;
    std::function<std::int64_t(std::size_t)> time_of;
};

// A cursor marks the covered span: the newer stretch pushes its "to" forward and the older one
// pushes its "from" back. The result says whether something is left for another run.
bool move_cursor(work_notes::Cursor& cursor, const CursorMove& m) {
    bool more = false;
    // Taken before any change, because the newer stretch below may set cursor.to and hide that
    // there was no full span to begin with.
    const bool had_both = cursor.from && cursor.to;
    if (m.newer_window.present) {
        // Newer candidates run from oldest to newest, so the last one passed marks a stretch
        // without gaps. With 3 newer candidates and 2 passed, the cursor moves to the time of
        // position 1; with none passed it stays where it was.
        if (m.passed < m.newer) {
            if (m.passed > 0)
                cursor.to = m.time_of(m.passed - 1);
            return true;  // the older stretch waits until the newer one is covered
        }
        if (m.newer_reached) {
            cursor.to = *m.newer_reached;
            more = more || *m.newer_reached < m.newer_end;
        } else {
            // All listed newer candidates were passed, but the stretch was not covered to its end.
            // The cursor goes only as far as the last of them, or stays if there were none.
            more = true;
            if (m.newer > 0)
                cursor.to = m.time_of(m.newer - 1);
        }
    }
    if (m.older_window.present) {
        // Without a full span yet, the upper end is taken from the older window, so that moving
        // "from" back afterwards describes a real span.
        if (!had_both)
            cursor.to = m.older_window.to;
        if (m.passed == m.total && m.older_reached) {
            cursor.from = *m.older_reached;
            if (m.older_sets_more)
                more = more || *m.older_reached > m.plan_from;
        } else {
            more = true;
            // If no older candidate was passed, position passed - 1 would be a newer one, or would
            // wrap round when passed is 0, so "from" is left alone.
            if (m.passed != m.newer)
                cursor.from = m.time_of(m.passed - 1);
        }
    }
    return more;
}

// Relies on the order flag: candidates of the older stretch are listed newest first, those of the
// newer stretch are not.
std::size_t count_newer(const auto& list) {
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [](const auto& c) { return !c.newest_first; }));
}

}  // namespace

nlohmann::ordered_json import_summary_json(const ImportSummary& s) {
    return nlohmann::ordered_json{
        {"added", s.added},
        {"prs", s.prs},
        {"sessions", s.sessions},
        {"full", s.full},
        {"more", s.more},
        {"gh", gh_status_text(s.gh)},
        {"covered_back_to", s.covered_back_to ? nlohmann::ordered_json(*s.covered_back_to)
                                              : nlohmann::ordered_json(nullptr)},
        {"room", s.room},
        {"other_repo_prs", s.other_repo_prs},
        {"total", s.total},
        {"prs_left", s.prs_left},
        {"cut_short", s.cut_short}};
}

// Works only on what was fetched beforehand and changes the store in memory as it goes. An error
// from a step returns at once, before the cursors are moved and before the save at the end.
std::expected<ImportSummary, std::string> run_import(work_notes::WorkNotesStore& store,
                                                     const ImportWindows& w,
                                                     const ImportCandidates& c,
                                                     const FetchedWork& fetched,
                                                     const work_notes::RedactionContext& terms,
                                                     std::int64_t now) {
    ImportSummary summary;
    summary.gh = c.gh;
    auto story = [&](std::string_view text) { return stories::derive_story_key(store.salt, text); };
    auto inbox_full = [&] { return store.file.notes.size() >= work_notes::kInboxCapacity; };

    // The heads of the fetched pull requests, and the tools of the sessions by branch.
    std::set<std::pair<std::string, std::string>> pr_heads;
    for (const auto& [url, pr] : fetched.prs)
        if (auto ref = stories::parse_pr_url(pr.pr.url))
            pr_heads.emplace(ref->repo, pr.head_ref);
    // A session that touched two branches counts its tool under both. This is the fallback for
    // naming a pull request's tool when no note shares its branch.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> tools_by_branch;
    for (const auto& [index, session] : fetched.sessions)
        if (session.scan.repo)
            for (const std::string& branch : session.scan.branches)
                tools_by_branch[{*session.scan.repo, branch}].push_back(session.scan.tool);

    bool stopped = false;
    // Both the number of pull requests passed and the position of the current one. Every continue
    // below raises it and every break leaves it, so the cursor stops just before the candidate
    // that ended the loop.
    std::size_t q = 0;
    std::optional<std::size_t> first_left;
    for (const MergedPrRef& candidate : c.prs) {
        const std::string pr_key = stories::pr_story_key(store.salt, candidate.repo, candidate.number);
        const bool own = c.own_repos.contains(candidate.repo);
        // A pull request from another repository is passed without its key being remembered, so a
        // later run that includes other repositories can still take it.
        if (in_seen(store, pr_key) || store.file.skipped_keys.contains(pr_key) ||
            (!own && !w.other_repos)) {
            ++q;
            continue;
        }
        if (summary.added >= kImportNoteCap) {
            stopped = true;
            break;
        }
        if (inbox_full()) {
            summary.full = true;
            stopped = true;
            break;
        }
        if (fetched.failed_prs.contains(candidate.url)) {
            // Kept for a later run: not remembered, and the cursor will stop before it.
            if (!first_left)
                first_left = q;
            ++summary.prs_left;
            ++q;
            continue;
        }
        auto found = fetched.prs.find(candidate.url);
        if (found == fetched.prs.end()) {
            stopped = true;  // the fetch took only what fitted the room
            break;
        }
        const ingestion::MergedPr& pr = found->second.pr;
        const std::string& head = found->second.head_ref;
        const std::string raw_key = "pr-" + pr.repo_tag + "-" + std::to_string(pr.number);
        std::optional<std::string> branch_work;
        // The key shared by work on the same branch, which links this pull request with session
        // notes. Without a head branch there is none.
        if (!head.empty())
            branch_work = story(stories::branchwork_key_text(candidate.repo, head));
        auto remember_all = [&] {
            if (branch_work)
                work_notes::remember_seen_key(store, *branch_work);
            work_notes::remember_seen_key(store, raw_key);
            work_notes::remember_seen_key(store, pr_key);
        };
        const SubjectClass kind = processing::classify_subject(pr.title, pr.body);
        // Merges and promotions get no note, but their keys are remembered so that the next run
        // passes them at the first check.
        if (kind == SubjectClass::merge_or_promotion) {
            remember_all();
            ++q;
            continue;
        }
        const std::vector<std::string> work_keys{story(raw_key), pr_key};
        // The work is known under its other key. Adding pr_key lets later runs leave at the check
        // at the top of the loop.
        if (work_notes::is_known_key(store, raw_key)) {
            work_notes::remember_seen_key(store, pr_key);
            ++q;
            continue;
        }
        std::optional<std::string> tool;
        // Notes already in the inbox that share the branch decide first. Only if they name no tool
        // are the sessions scanned for this run asked.
        if (branch_work) {
            std::vector<std::string> tools;
            for (const work_notes::WorkNote& note : store.file.notes)
                if (note.tool && std::find(note.work_keys.begin(), note.work_keys.end(),
                                           *branch_work) != note.work_keys.end())
                    tools.push_back(*note.tool);
            tool = work_notes::most_common_tool(tools);
        }
        if (!tool && !head.empty()) {
            auto by_branch = tools_by_branch.find({candidate.repo, head});
            if (by_branch != tools_by_branch.end())
                tool = work_notes::most_common_tool(by_branch->second);
        }
        // An earlier skip may already settle this work. If it is carried over, no note is made;
        // otherwise the keys it removed are handed to the new note below.
        auto carried = work_notes::carry_pr_skip(store, branch_work, pr.merged_at, work_keys, {}, now);
        if (!carried)
            return std::unexpected(carried.error());
        if (carried->carried) {
            work_notes::remember_seen_key(store, raw_key);
            work_notes::remember_seen_key(store, pr_key);
            ++q;
            continue;
        }
        const stories::CardText card = processing::pr_card(pr);
        work_notes::NoteExtras extras;
        extras.keys.push_back(pr_key);
        extras.keys.insert(extras.keys.end(), carried->removed_keys.begin(),
                           carried->removed_keys.end());
        if (branch_work)
            extras.work_keys.push_back(*branch_work);
        extras.project = project_label(candidate.repo);
        extras.source_label = "PR";
        extras.reference = "PR #" + std::to_string(pr.number);
        if (!pr.merged_at.empty())
            extras.merged = work_notes::Merged{pr.base_ref, pr.merged_at};
        extras.tool = tool;
        extras.imported = true;
        extras.other_repo = !own;
        // The merge time is preferred, and the closing time from the search fills in when there is
        // none.
        const std::string occurred_at =
            pr.merged_at.empty() ? base::format_utc_timestamp(candidate.closed_at) : pr.merged_at;
        work_notes::redact_note(store, raw_key, work_notes::NoteSource::desktop_note, card.title, card.text, terms,
                        std::nullopt, now, occurred_at, std::nullopt, std::move(extras));
        // redact_note has just put the new note at the end of the list. The reference is used only
        // until the shelving below, which works on the same store.
        work_notes::WorkNote& note = store.file.notes.back();
        note.written_by =
            processing::is_ai_attributed(pr, {}) ? work_notes::WrittenBy::agent : work_notes::WrittenBy::member;
        // The sections are read from the note's redacted text and not from the card, so they
        // cannot bring back words that were taken out.
        note.sections = processing::parse_card_sections(note.text);
        // Only substantive work counts towards the totals and the cap. Anything else is kept as a
        // note but moved to a shelf.
        if (kind == SubjectClass::substantive) {
            ++summary.added;
            ++summary.prs;
        } else if (auto shelved = work_notes::shelve_upkeep_note(store, raw_key, now); !shelved) {
            return std::unexpected(shelved.error());
        }
        remember_all();
        ++q;
    }

    std::size_t p = 0;
    std::optional<std::size_t> first_retried;
    // If the pull requests ended early, no session is looked at and p stays 0, so the session
    // cursor does not move past any of them.
    if (!stopped) {
        for (std::size_t position = 0; position < c.sessions.size(); ++position, ++p) {
            const SessionFile& candidate = c.sessions[position];
            if (work_notes::is_known_key(store, candidate.key))
                continue;
            // Passed over without being remembered, so that the file is tried again; the first
            // such position is where the cursor will stop.
            if (fetched.unreadable.contains(position)) {
                if (!first_retried)
                    first_retried = position;
                continue;
            }
            if (fetched.empty.contains(position)) {
                work_notes::remember_seen_key(store, candidate.key);
                continue;
            }
            auto found = fetched.sessions.find(position);
            if (found == fetched.sessions.end())
                break;  // the fetch scanned only the sessions that fitted
            const ingestion::SessionScan& scan = found->second.scan;
            // A session on the head branch of a fetched pull request in the same repository would
            // tell the same work twice, so the pull request's note takes its place.
            const bool stands_for_pr =
                scan.repo && std::any_of(scan.branches.begin(), scan.branches.end(),
                                         [&](const std::string& branch) {
                                             return pr_heads.contains({*scan.repo, branch});
                                         });
            // These are dropped before the cap and the inbox are checked, so sessions that need no
            // room do not end the run.
            if (scan.headless || stands_for_pr || scan.prompts < work_notes::kSessionNotePrompts) {
                work_notes::remember_seen_key(store, candidate.key);
                continue;
            }
            if (summary.added >= kImportNoteCap)
                break;
            if (inbox_full()) {
                summary.full = true;
                break;
            }
            auto made = work_notes::add_session_note(store, found->second, terms, now, true);
            if (!made)
                return std::unexpected(made.error());
            // A call that succeeds without adding a note still passes the session, but is not
            // counted.
            if (*made) {
                ++summary.added;
                ++summary.sessions;
            }
        }
    }

    bool more = false;
    const std::int64_t sessions_until = w.now - kSessionSettleSecs;
    // When gh did not answer properly, an empty list proves nothing, so the pull request cursor
    // stays where it is.
    if (w.prs && c.gh == GhStatus::ok) {
        const bool finished = !c.prs_more && !first_left;
        more = move_cursor(pr_cursor(store.file.import, w.other_repos),
                           CursorMove{w.prs_newer, w.prs_older, c.prs.size(), count_newer(c.prs),
                                      first_left.value_or(q), first_left ? std::nullopt : c.prs_newer_to,
                                      finished ? c.prs_older_from : std::nullopt, true, w.now,
                                      w.from,
                                      [&](std::size_t i) { return c.prs[i].closed_at; }}) ||
               more;
    }
    if (w.sessions) {
        const bool finished = !c.sessions_more && !first_retried;
        // move_cursor stands on the left of the || on purpose. If "more" came first and were
        // already true from the pull requests, the call would be skipped and the session cursor
        // would not move.
        more = move_cursor(store.file.import.sessions,
                           CursorMove{w.sessions_newer, w.sessions_older, c.sessions.size(),
                                      count_newer(c.sessions), first_retried.value_or(p),
                                      first_retried ? std::nullopt : c.sessions_newer_to,
                                      finished ? std::optional<std::int64_t>(w.from) : std::nullopt,
                                      false, sessions_until, w.from,
                                      [&](std::size_t i) { return c.sessions[i].modified; }}) ||
               more;
    }
    std::optional<std::int64_t> earliest;
    auto consider = [&](const work_notes::Cursor& cursor) {
        if (cursor.from && (!earliest || *cursor.from < *earliest))
            earliest = cursor.from;
    };
    if (w.sessions)
        consider(store.file.import.sessions);
    if (w.prs)
        consider(pr_cursor(store.file.import, w.other_repos));
    // Limited to the stretch asked for: with a cursor reaching back 60 days and a request for 30,
    // the date reported is the one 30 days ago.
    if (earliest)
        summary.covered_back_to = utc_date_text(std::max(*earliest, w.from));
    // Notes, remembered keys and cursors are saved together here, so the cursors on disk match the
    // notes they stand for.
    if (auto saved = work_notes::save_store(store); !saved)
        return std::unexpected(saved.error());
    auto clamp = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); };
    work_notes::log_story_event(store.env, "import",
                        {{"prs", clamp(summary.prs)}, {"sessions", clamp(summary.sessions)}});
    summary.more = more || summary.full || summary.prs_left > 0;
    const std::size_t held = store.file.notes.size();
    // The comparison comes first because the sizes are unsigned, and subtracting from an overfull
    // inbox would wrap to a huge number.
    summary.room = held >= work_notes::kInboxCapacity ? 0 : work_notes::kInboxCapacity - held;
    return summary;
}

}  // namespace kivo::work_notes
