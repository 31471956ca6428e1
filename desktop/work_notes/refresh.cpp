/*
 * Moves scanned sessions through a waiting list of branch work and on to notes. rescan_notes
 * either files a session at once or merges it into store.file.pending, keyed by folder and branch.
 * pick_pr_checks hands out the entries that are due for a pull request lookup, and apply_pr_checks
 * takes the answers and lets promote_prs keep, drop or turn each entry into a note. The steps
 * share the WorkNotesStore, whose seen and skipped keys stop the same work from being told twice.
 * Seed import and the daily prompt limit work on the same store.
 */
#include "desktop/work_notes/refresh.h"

#include <algorithm>
#include <ctime>
#include <numeric>
#include <variant>

#include <fmt/format.h>

#include "desktop/ingestion/git_repos.h"
#include "desktop/processing/card_texts.h"
#include "desktop/processing/narrative.h"
#include "desktop/stories/seed_queue.h"
#include "base/unicode_text.h"
#include "desktop/stories/git_refs.h"
#include "desktop/work_notes/journal.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/shelves.h"

namespace kivo::work_notes {

namespace {

using ingestion::PrState;
using processing::SubjectClass;

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Trunk branches are left out, so a session that touched nothing else yields an empty list and
// rescan_notes files it directly instead of queueing it.
std::vector<std::string> work_branches(const ingestion::SessionScan& scan) {
    std::vector<std::string> out;
    for (const auto& branch : scan.branches)
        if (!stories::is_trunk_branch(branch))
            out.push_back(branch);
    return out;
}

// Only the text is kept; with `mark_all` false and the spans dropped, nothing records where
// replacements were made. The session's folder serves as the project root.
std::string redacted(std::string_view text, const RedactionContext& terms,
                     const std::optional<std::string>& cwd) {
    return redact_text(text, terms, cwd ? std::optional<std::string_view>(*cwd) : std::nullopt, false)
        .text;
}

// The session's asks on `branch`, and those without a branch when it has only one work branch.
std::vector<std::string> redact_session_texts(const std::vector<ingestion::SessionAsk>& asks,
                                              const std::string& branch, std::size_t work_branches,
                                              const RedactionContext& terms,
                                              const std::optional<std::string>& cwd) {
    std::vector<std::string> out;
    // With two or more work branches, an ask without a branch cannot be assigned to one of them,
    // so it is left out of all.
    for (const auto& ask : asks)
        if (ask.branch == branch || (!ask.branch && work_branches == 1))
            out.push_back(redacted(ask.text, terms, cwd));
    return out;
}

// Keeps the earlier of two timestamps (`earlier` true) or the later; an unparsable text never
// displaces a parsable one, and between two unparsable texts the session's wins.
void merge_timestamp(std::optional<std::string>& entry, const std::optional<std::string>& session,
                     bool earlier) {
    if (!session)
        return;
    if (!entry) {
        entry = session;
        return;
    }
    auto mine = base::parse_rfc3339(base::trim_white_space(*entry));
    auto theirs = base::parse_rfc3339(base::trim_white_space(*session));
    // Equal times keep the stored text. With `earlier` true, a stored 10:00 gives way to a
    // session's 09:00, because the session's time is the smaller one and the test for keeping
    // fails.
    if (mine && (!theirs || (earlier ? !(*theirs < *mine) : !(*theirs > *mine))))
        return;
    entry = session;
}

// `cap` limits the whole list, not the number added: a list of 5 with cap 6 takes one new item and
// ignores the rest. What is already in the list is never pushed out.
void append_distinct(std::vector<std::string>& list, const std::vector<std::string>& items,
                     std::size_t cap) {
    for (const auto& item : items)
        if (list.size() < cap && !contains(list, item))
            list.push_back(item);
}

// The ids reach the caller only once the store has been saved. If saving fails, the changes in
// memory remain and the error is returned in place of the ids.
std::expected<std::vector<std::string>, std::string> saved(WorkNotesStore& store,
                                                           std::vector<std::string> ids) {
    if (auto ok = save_store(store); !ok)
        return std::unexpected(ok.error());
    return ids;
}

// The "told:" prefix and the salt must match the key built in pending_worth_note, which uses it to
// see whether a session has already been covered.
void remember_told_sessions(WorkNotesStore& store, const stories::PendingWork& work) {
    for (const auto& [key, prompts] : work.session_prompts)
        remember_seen_key(store, stories::derive_story_key(store.salt, "told:" + key));
}

// Works on the last element of notes, so it must directly follow the redact_note call that wrote
// the note, before any shelving. The sections are parsed from the text held in the note, not from
// the card it was made from.
void set_last_note_sections(WorkNotesStore& store, WrittenBy written_by) {
    auto& note = store.file.notes.back();
    note.sections = processing::parse_card_sections(note.text);
    note.written_by = written_by;
}

// The index holds only until pending is next erased from, sorted or cut, so callers look it up
// again by key instead of keeping it.
std::optional<std::size_t> pending_index(const WorkNotesStore& store, const std::string& key) {
    const auto& pending = store.file.pending;
    for (std::size_t i = 0; i < pending.size(); ++i)
        if (pending[i].key == key)
            return i;
    return std::nullopt;
}

// Does nothing when the key is gone. Erasing one match is enough, because rescan_notes adds an
// entry only after finding none with that key.
void remove_pending(WorkNotesStore& store, const std::string& key) {
    if (auto i = pending_index(store, key))
        store.file.pending.erase(store.file.pending.begin() + static_cast<std::ptrdiff_t>(*i));
}

// The repository a pull request belongs to: its address's, else the work's.
std::optional<std::string> pr_repo(const ingestion::MergedPr& pr, const stories::PendingWork& work) {
    if (auto ref = stories::parse_pr_url(pr.url))
        return ref->repo;
    return work.origin;
}

}  // namespace

KnownKeySnapshot known_keys_snapshot(const WorkNotesStore& store) {
    KnownKeySnapshot snapshot;
    snapshot.known.insert(store.file.seen.begin(), store.file.seen.end());
    // Ids of notes and of skipped notes are added too, so a note counts as known even if its id is
    // not among the seen keys.
    for (const auto* shelf : {&store.file.notes, &store.file.skipped})
        for (const auto& note : *shelf)
            snapshot.known.insert(note.id);
    for (const auto& [key, at] : store.file.skipped_keys)
        snapshot.skipped.insert(key);
    snapshot.salt = store.salt;
    return snapshot;
}

// Returns the ids of notes filed right away; sessions that go to the waiting list add none.
// Without `terms` nothing can be redacted, so nothing is stored and no session is marked as seen,
// which leaves them all for a later scan.
std::expected<std::vector<std::string>, std::string> rescan_notes(
    WorkNotesStore& store, std::vector<ScannedSession> sessions, const RedactionContext* terms,
    std::int64_t now, bool gh_available) {
    std::vector<std::string> added;
    if (!terms)
        return added;
    for (auto& session : sessions) {
        auto& scan = session.scan;
        // A headless session gets no note, but its key is remembered.
        if (scan.headless) {
            remember_seen_key(store, scan.key);
            continue;
        }
        auto branches = work_branches(scan);
        // A pull request can be looked up only with gh, a folder and a branch other than trunk. If
        // one of them is missing, waiting would bring nothing, so the session is filed now.
        if (!gh_available || !scan.cwd || branches.empty()) {
            auto note = file_session_note(store, session, *terms, now, false, false);
            if (!note)
                return std::unexpected(note.error());
            if (*note)
                added.push_back(**note);
            continue;
        }
        if (is_known_key(store, scan.key))
            continue;
        // Remembered before the prompt count is tested, so a session without prompts is not
        // examined again under the same key.
        remember_seen_key(store, scan.key);
        if (scan.prompts == 0)
            continue;
        std::vector<std::string> commits;
        for (const auto& subject : session.commits)
            commits.push_back(redacted(subject, *terms, scan.cwd));
        auto date = processing::date_of_timestamp(scan.first_ts);
        // Only the part before the dash identifies the session inside a pending entry, so keys
        // that differ after it share one prompt count.
        auto stable_id = processing::text_before_dash(scan.key);
        for (const auto& branch : branches) {
            auto asks = redact_session_texts(scan.asks, branch, branches.size(), *terms, scan.cwd);
            auto key = ingestion::pair_key(*scan.cwd, branch);
            if (auto i = pending_index(store, key)) {
                auto& work = store.file.pending[*i];
                // Assigned, not added: a session first counted with 3 prompts and scanned again
                // with 7 stands at 7, not 10.
                work.session_prompts[stable_id] = scan.prompts;
                merge_timestamp(work.first_ts, scan.first_ts, true);
                merge_timestamp(work.last_ts, scan.last_ts, false);
                // Restarts the waiting time that promote_prs measures. next_check_at is left
                // alone, so fresh activity does not bring the next lookup forward.
                work.last_seen_at = now;
                append_distinct(work.asks, asks, 6);
                append_distinct(work.commits, commits, 5);
                continue;
            }
            std::optional<std::string> branch_key;
            if (scan.repo) {
                // The key contains the date of the session's first timestamp, so skipping it
                // covers this branch for that day only. Without a repository there is no key and
                // the skip test cannot apply.
                branch_key = stories::derive_story_key(
                    store.salt, fmt::format("branch:{}|{}|{}", *scan.repo, branch, date));
                if (store.file.skipped_keys.contains(*branch_key))
                    continue;
            }
            stories::PendingWork work;
            work.key = key;
            work.cwd = *scan.cwd;
            work.branch = branch;
            work.tool = scan.tool;
            // append_distinct is used even on an empty entry, because it also removes duplicates
            // and applies the caps of 6 asks and 5 commits.
            append_distinct(work.asks, asks, 6);
            append_distinct(work.commits, commits, 5);
            work.first_ts = scan.first_ts;
            work.last_ts = scan.last_ts;
            work.origin = scan.repo;
            work.branch_key = branch_key;
            work.session_prompts[stable_id] = scan.prompts;
            work.last_seen_at = now;
            // Makes the entry due at once, so the next pick_pr_checks can choose it.
            work.next_check_at = now;
            store.file.pending.push_back(std::move(work));
        }
        auto& pending = store.file.pending;
        if (pending.size() > kPendingCap) {
            // Beyond the cap, the entries seen longest ago are dropped without a note. Entries
            // seen at the same moment keep their order.
            std::stable_sort(pending.begin(), pending.end(),
                             [](const auto& a, const auto& b) { return a.last_seen_at > b.last_seen_at; });
            pending.resize(kPendingCap);
        }
    }
    // Saves even when no note was added, since seen keys and pending entries may have changed.
    // With no sessions there is nothing to write.
    if (!sessions.empty())
        return saved(store, std::move(added));
    return added;
}

// Picks at most four due entries: two by recent_first_order, then up to two of the others by
// next_check_order, so that recent work cannot take every slot. With seven due, four are picked
// and three stay due for the next call.
std::expected<std::vector<PrCheckRequest>, std::string> pick_pr_checks(WorkNotesStore& store,
                                                                       std::int64_t now) {
    auto& pending = store.file.pending;
    // Holds indexes into pending, which stay valid because this function neither adds nor removes
    // entries.
    std::vector<std::size_t> due;
    for (std::size_t i = 0; i < pending.size(); ++i)
        if (now >= pending[i].next_check_at)
            due.push_back(i);
    std::stable_sort(due.begin(), due.end(), [&](std::size_t a, std::size_t b) {
        return recent_first_order(pending, a, b);
    });
    std::vector<std::size_t> picks(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(2, due.size())));
    std::vector<std::size_t> rest(due.begin() + static_cast<std::ptrdiff_t>(picks.size()), due.end());
    std::stable_sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) {
        return next_check_order(pending, a, b);
    });
    for (std::size_t i = 0; i < rest.size() && picks.size() < 4; ++i)
        picks.push_back(rest[i]);
    std::vector<PrCheckRequest> requests;
    for (auto i : picks) {
        auto& work = pending[i];
        // The next check is put off before the answer is known, so a lookup that never reports
        // back is not repeated at once. The saturating sum keeps a large `now` from overflowing.
        work.next_check_at = saturating_add(now, kPrCheckSpacingSecs);
        requests.push_back({work.key, work.cwd, work.branch, work.first_ts, work.origin});
    }
    // The new check times are saved before any request is handed out; if that fails, the caller
    // gets the error and no requests.
    if (!picks.empty())
        if (auto ok = save_store(store); !ok)
            return std::unexpected(ok.error());
    return requests;
}

// Decides whether branch work without a merged pull request deserves a note once its wait is over.
// It needs prompts, commits that are not just merges or promotions, and a session that has not
// been told yet.
bool pending_worth_note(const WorkNotesStore& store, const stories::PendingWork& work) {
    if (work.session_prompts.empty())
        return false;
    std::uint64_t total = 0;
    for (const auto& [key, prompts] : work.session_prompts)
        total += prompts;
    // Prompts are summed over the sessions: 2 and 3 make 5 and pass, while a total of 4 does not.
    if (total <= 4)
        return false;
    if (processing::count_substantive_commits(work.commits) == SubjectClass::merge_or_promotion)
        return false;
    // One untold session is enough, even if the others are already covered by an earlier note.
    for (const auto& [key, prompts] : work.session_prompts)
        if (!contains(store.file.seen, stories::derive_story_key(store.salt, "told:" + key)))
            return true;
    return false;
}

// Each result ends in one of three ways: its entry waits for another check, is dropped, or becomes
// a note. An entry is removed only after the steps that may still send it back to waiting. Returns
// the ids of the new notes that are still on the notes shelf at the end.
std::expected<std::vector<std::string>, std::string> promote_prs(
    WorkNotesStore& store, std::vector<PrCheckResult> results, const RedactionContext& terms,
    std::int64_t now) {
    std::vector<std::string> added;
    auto wait = [&](const std::string& key) {
        if (auto i = pending_index(store, key))
            store.file.pending[*i].next_check_at = saturating_add(now, kPrCheckSpacingSecs);
    };
    for (auto& result : results) {
        auto index = pending_index(store, result.key);
        // The entry may have left the list since it was picked, for instance when rescan_notes cut
        // the list to its cap. Its answer is then ignored.
        if (!index)
            continue;
        // Has to be a copy: remove_pending erases the entry, while its fields are still needed to
        // build the note.
        const stories::PendingWork work = store.file.pending[*index];
        auto age = saturating_sub(now, work.last_seen_at);
        // The key may have been skipped after the entry was queued, so the test made in
        // rescan_notes is repeated here.
        if (work.branch_key && store.file.skipped_keys.contains(*work.branch_key)) {
            remove_pending(store, work.key);
            continue;
        }
        auto state = result.lookup.state;
        if (state == PrState::open) {
            wait(work.key);
            continue;
        }
        // A pull request closed without merging ends the work: the entry goes and no note is
        // written.
        if (state == PrState::closed) {
            remove_pending(store, work.key);
            continue;
        }
        // A merged state without its details is handled like a missing answer, because the merged
        // branch below reads those details.
        if (state == PrState::not_found || state == PrState::no_answer ||
            (state == PrState::merged && !result.lookup.merged)) {
            // Age counts from the last session seen on the branch, not from when the entry was
            // queued. At exactly the limit it still waits.
            if (age <= kBranchWorkWaitSecs) {
                wait(work.key);
                continue;
            }
            if (!pending_worth_note(store, work)) {
                remove_pending(store, work.key);
                continue;
            }
            auto summary = processing::count_substantive_commits(work.commits);
            // Only substantive work needs a place among the notes. When there is none the entry
            // stays pending and is tried again later, so this must come before remove_pending.
            if (summary == SubjectClass::substantive) {
                auto room = make_room_for_note(store, now);
                if (!room)
                    return std::unexpected(room.error());
                if (!*room) {
                    wait(work.key);
                    continue;
                }
            }
            remove_pending(store, work.key);
            bool on_github = work.origin && ingestion::github_slug(*work.origin);
            // The flag is true only if the lookup found nothing for a GitHub repository. A missing
            // answer does not show that no pull request exists.
            auto card = processing::branch_work_card(work, state == PrState::not_found && on_github);
            NoteExtras extras;
            if (work.branch_key)
                extras.keys.push_back(*work.branch_key);
            if (work.origin) {
                // This key is made of repository and branch, without a date. The merged path
                // builds work_key in the same way, which lets a later pull request be matched to
                // this note; the two must stay alike.
                extras.work_keys.push_back(stories::derive_story_key(
                    store.salt, stories::branchwork_key_text(*work.origin, work.branch)));
                extras.project = ingestion::repo_short_name(*work.origin);
            }
            for (const auto& [key, prompts] : work.session_prompts)
                extras.session_keys.push_back(key);
            extras.source_label = work.tool;
            extras.tool = work.tool;
            redact_note(store, work.key, NoteSource::desktop_note, card.title, card.text, terms,
                        std::optional<std::string_view>(work.cwd), now,
                        work.last_ts.value_or(base::format_utc_timestamp(now)), std::nullopt,
                        std::move(extras));
            set_last_note_sections(store, WrittenBy::member);
            // Upkeep work is written as a note first and then shelved by its id, so its id is not
            // reported as added.
            if (summary == SubjectClass::substantive) {
                added.push_back(work.key);
            } else if (auto ok = shelve_upkeep_note(store, work.key, now); !ok) {
                return std::unexpected(ok.error());
            }
            continue;
        }

        // A merged pull request.
        const auto& pr = *result.lookup.merged;
        auto note_id = fmt::format("pr-{}-{}", pr.repo_tag, pr.number);
        // Stays empty when the address cannot be parsed; the pull request is then recognised by
        // note_id alone.
        std::optional<std::string> pr_key;
        if (auto ref = stories::parse_pr_url(pr.url))
            pr_key = stories::pr_story_key(store.salt, ref->repo, ref->number);
        auto repo = pr_repo(pr, work);
        std::optional<std::string> work_key, project;
        if (repo) {
            work_key = stories::derive_story_key(store.salt, stories::branchwork_key_text(*repo, work.branch));
            project = ingestion::repo_short_name(*repo);
        }
        auto reference = fmt::format("PR #{}", pr.number);
        Merged merged{pr.base_ref, pr.merged_at};
        // A pull request counts as covered if its note id is known or if its own key has been seen
        // or skipped.
        bool covered = is_known_key(store, note_id) ||
                       (pr_key && (contains(store.file.seen, *pr_key) ||
                                   store.file.skipped_keys.contains(*pr_key)));
        if (covered) {
            // Notes that already tell this pull request are updated in place. The merge details
            // are always overwritten, while reference and project are filled in only when empty.
            if (pr_key)
                for (auto& note : store.file.notes) {
                    if (!contains(note.keys, *pr_key))
                        continue;
                    note.merged = merged;
                    if (note.reference.value_or("").empty())
                        note.reference = reference;
                    if (note.project.value_or("").empty() && project)
                        note.project = project;
                }
            remove_pending(store, work.key);
            remember_told_sessions(store, work);
            continue;
        }
        // Once these keys are stored, a later answer about the same pull request ends in the
        // covered branch above.
        auto remember_pr = [&] {
            remember_seen_key(store, note_id);
            if (pr_key)
                remember_seen_key(store, *pr_key);
            if (work_key)
                remember_seen_key(store, *work_key);
        };
        auto kind = processing::classify_subject(pr.title, pr.body);
        // A merge or promotion carries no work of its own, so it gets an event in the log and no
        // note, but its keys are remembered.
        if (kind == SubjectClass::merge_or_promotion) {
            remove_pending(store, work.key);
            remember_told_sessions(store, work);
            remember_pr();
            log_story_event(store.env, "pr_promotion", {{"notes", 1}});
            continue;
        }
        std::vector<std::string> sessions;
        for (const auto& [key, prompts] : work.session_prompts)
            sessions.push_back(key);
        std::vector<std::string> pr_keys{stories::derive_story_key(store.salt, note_id)};
        if (pr_key)
            pr_keys.push_back(*pr_key);
        auto carried = carry_pr_skip(store, work_key, pr.merged_at, pr_keys, sessions, now);
        if (!carried)
            return std::unexpected(carried.error());
        // When the skip carries over, the pull request gets no note. Its sessions count as told
        // and note_id as seen, so it is not raised again.
        if (carried->carried) {
            remove_pending(store, work.key);
            remember_told_sessions(store, work);
            remember_seen_key(store, note_id);
            continue;
        }
        // Keys taken from notes this one replaces are put on the new note below, so lookups by
        // those keys lead to it.
        auto superseded = std::move(carried->removed_keys);
        if (kind == SubjectClass::substantive) {
            auto room = make_room_for_note(store, now);
            if (!room)
                return std::unexpected(room.error());
            if (!*room) {
                wait(work.key);
                continue;
            }
        }
        remove_pending(store, work.key);
        remember_told_sessions(store, work);
        remember_pr();
        auto card = processing::render_card_text(processing::pr_narrative(pr, work.asks));
        NoteExtras extras;
        if (work.branch_key)
            extras.keys.push_back(*work.branch_key);
        if (pr_key)
            extras.keys.push_back(*pr_key);
        extras.keys.insert(extras.keys.end(), superseded.begin(), superseded.end());
        if (work_key)
            extras.work_keys.push_back(*work_key);
        extras.project = project;
        extras.source_label = "PR";
        extras.reference = reference;
        extras.merged = merged;
        extras.tool = work.tool;
        redact_note(store, note_id, NoteSource::desktop_note, card.title, card.text, terms,
                    std::optional<std::string_view>(work.cwd), now,
                    pr.merged_at.empty() ? base::format_utc_timestamp(now) : pr.merged_at, std::nullopt,
                    std::move(extras));
        // Authorship is judged from the pull request together with the session's commits.
        set_last_note_sections(store, processing::is_ai_attributed(pr, work.commits)
                                          ? WrittenBy::agent
                                          : WrittenBy::member);
        if (kind == SubjectClass::substantive) {
            added.push_back(note_id);
        } else if (auto ok = shelve_upkeep_note(store, note_id, now); !ok) {
            return std::unexpected(ok.error());
        }
    }
    // Making room for a later note can move one added earlier in this same run off the shelf, so
    // only ids still found in notes are returned.
    std::erase_if(added, [&](const std::string& id) {
        return std::none_of(store.file.notes.begin(), store.file.notes.end(),
                            [&](const WorkNote& note) { return note.id == id; });
    });
    return saved(store, std::move(added));
}

std::expected<std::vector<std::string>, std::string> apply_pr_checks(
    WorkNotesStore& store, std::vector<PrCheckResult> results, const RedactionContext* terms,
    std::int64_t now) {
    // Without `terms` the answers are discarded. The entries keep the check time set by
    // pick_pr_checks and come up again after that.
    if (!terms)
        return std::vector<std::string>{};
    return promote_prs(store, std::move(results), *terms, now);
}

std::expected<std::vector<std::string>, std::string> import_seed_queue(
    WorkNotesStore& store, const RedactionContext* terms, std::int64_t now,
    const std::optional<Path>& seed_queue) {
    std::vector<std::string> added;
    if (!terms || !seed_queue)
        return added;
    for (const auto& queued : stories::list_seed_queue(*seed_queue)) {
        const auto& seed = queued.seed;
        // Either field naming a member is enough to leave a seed out.
        if (seed.agent == stories::SeedAgent::Member ||
            seed.written_by == stories::SeedWrittenBy::Member)
            continue;
        auto note = note_from_seed(store, queued.id, seed, *terms, now);
        if (!note)
            return std::unexpected(note.error());
        // An empty result without an error means the seed gave no note; the loop goes on with the
        // next one.
        if (*note)
            added.push_back(**note);
    }
    return added;
}

// `prompted` holds one entry per prompt shown, each being the day itself, so once other days are
// erased its size is today's count. True means this prompt has been counted and saved.
std::expected<bool, std::string> allow_prompt_today(WorkNotesStore& store,
                                                    const std::string& today) {
    auto& prompted = store.file.prompted;
    std::erase_if(prompted, [&](const std::string& day) { return day != today; });
    if (prompted.size() >= kPromptsPerDay)
        return false;
    prompted.push_back(today);
    if (auto ok = save_store(store); !ok) {
        // A prompt whose record could not be saved is taken back, so it does not use up the day's
        // allowance.
        prompted.pop_back();
        return std::unexpected(ok.error());
    }
    return true;
}

std::string format_local_date(std::int64_t now) {
    std::time_t t = static_cast<std::time_t>(now);
    std::tm parts{};
    if (!::localtime_r(&t, &parts))
        return {};  // outside what the calendar can hold
    // tm_year counts from 1900 and tm_mon from 0, so 124, 0 and 5 give "2024-01-05". The day is
    // that of the machine's time zone, not UTC.
    return fmt::format("{:04}-{:02}-{:02}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
}

}  // namespace kivo::work_notes
