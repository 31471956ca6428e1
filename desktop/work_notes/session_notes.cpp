/*
 * Decides what becomes of a scanned coding session and what a merged pull request does to the
 * notes already stored. A session passes a row of checks on its key, length, commits and branch,
 * then either ends as a remembered key or is redacted into an inbox note, with upkeep work moved
 * on to the Skipped shelf. A merged pull request either inherits an earlier skip or removes the
 * notes it stands for. Both paths share the seen list and the skipped-key map, and the pull
 * request path changes them in memory without calling save_store.
 */
#include "desktop/work_notes/session_notes.h"

#include <algorithm>

#include "desktop/processing/card_texts.h"
#include "desktop/processing/narrative.h"
#include "base/unicode_text.h"
#include "desktop/stories/story_keys.h"
#include "desktop/work_notes/journal.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/shelves.h"

namespace kivo::work_notes {

namespace {

// A skip still counts for a pull request when it is at most 2,592,000 seconds older than the
// merge.
constexpr std::int64_t kSkipCarrySecs = 30 * 86'400;

bool holds(const std::vector<std::string>& list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// The empty optional inside a successful result means "dealt with, no note", which callers must
// keep apart from an error.
std::expected<std::optional<std::string>, std::string> remember_only(WorkNotesStore& store,
                                                                     std::string_view key) {
    remember_seen_key(store, key);
    if (auto saved = save_store(store); !saved)
        return std::unexpected(saved.error());
    return std::optional<std::string>{};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> file_session_note(
    WorkNotesStore& store, const ingestion::ScannedSession& session, const RedactionContext& terms,
    std::int64_t now, bool imported, bool save) {
    const ingestion::SessionScan& scan = session.scan;
    if (is_known_key(store, scan.key))
        return std::optional<std::string>{};
    // Ends a session without a note but keeps its key, so the next scan stops at the is_known_key
    // check. With `save` off the key is only in memory until the caller saves.
    auto remember = [&]() -> std::expected<std::optional<std::string>, std::string> {
        if (save)
            return remember_only(store, scan.key);
        remember_seen_key(store, scan.key);
        return std::optional<std::string>{};
    };
    const processing::SubjectClass summary = processing::count_substantive_commits(session.commits);
    if (scan.prompts < kSessionNotePrompts || summary == processing::SubjectClass::merge_or_promotion)
        return remember();

    const processing::SessionBranchKeys branch = processing::session_branch_keys(store.salt, scan);
    // One skipped branch key is enough to keep further sessions of that branch out of the inbox.
    for (const std::string& key : branch.branch_keys)
        if (store.file.skipped_keys.contains(key))
            return remember();
    // carry_pr_skip adds a pull request's work keys to the seen list, so a later session on the
    // same work stops here.
    for (const std::string& key : branch.work_keys)
        if (holds(store.file.seen, key))
            return remember();

    // Only substantive work needs a free place first; an upkeep note leaves the inbox again below.
    if (summary == processing::SubjectClass::substantive) {
        if (imported) {
            // An import never pushes out an existing note. The key is not remembered here, so the
            // same session can be filed once there is room.
            if (store.file.notes.size() >= kInboxCapacity)
                return std::optional<std::string>{};
        } else {
            auto room = make_room_for_note(store, now);
            if (!room)
                return std::unexpected(room.error());
            // No note could be given up. The session again stays unremembered and can be tried
            // later.
            if (!*room)
                return std::optional<std::string>{};
        }
    }
    remember_seen_key(store, scan.key);
    const stories::CardText card = processing::session_card(scan, session.commits);
    NoteExtras extras;
    extras.keys = branch.branch_keys;
    extras.work_keys = branch.work_keys;
    if (scan.repo) {
        // Keeps what follows the last slash: "group/team/app" gives "app", and a name without a
        // slash is used whole.
        const std::size_t slash = scan.repo->rfind('/');
        extras.project = slash == std::string::npos ? *scan.repo : scan.repo->substr(slash + 1);
    }
    extras.source_label = scan.tool;
    extras.tool = scan.tool;
    extras.imported = imported;
    const std::string occurred_at = scan.last_ts ? *scan.last_ts : base::format_utc_timestamp(now);
    std::optional<std::string_view> cwd;
    if (scan.cwd)
        cwd = *scan.cwd;
    redact_note(store, scan.key, NoteSource::desktop_note, card.title, card.text, terms, cwd, now,
                occurred_at, std::nullopt, std::move(extras));
    // Relies on redact_note having appended the new note at the end of the inbox.
    WorkNote& note = store.file.notes.back();
    // Sections are cut from the redacted note text, not from the card, because
    // build_upload_payload sends a section only if it occurs word for word in the note's text.
    note.sections = processing::parse_card_sections(note.text);
    note.written_by = scan.last_reply ? WrittenBy::agent : WrittenBy::member;

    // The note has to be in the inbox before this point, since shelving works by moving it from
    // there. No id is returned because nothing stays in the inbox.
    if (summary == processing::SubjectClass::upkeep) {
        if (auto shelved = shelve_upkeep_note(store, scan.key, now); !shelved)
            return std::unexpected(shelved.error());
        return std::optional<std::string>{};
    }
    if (save)
        if (auto saved = save_store(store); !saved)
            return std::unexpected(saved.error());
    return std::optional<std::string>{scan.key};
}

std::expected<std::optional<std::string>, std::string> add_session_note(
    WorkNotesStore& store, const ingestion::ScannedSession& session, const RedactionContext& terms,
    std::int64_t now, bool imported) {
    return file_session_note(store, session, terms, now, imported, true);
}

std::expected<void, std::string> shelve_upkeep_note(WorkNotesStore& store, std::string_view id,
                                                    std::int64_t now) {
    // skip_notes journals, moves and saves the note, but knows no reason. The reason is set on the
    // shelved copy afterwards, which is why a second save follows.
    auto moved = skip_notes(store, {std::string(id)}, now, std::nullopt);
    if (!moved)
        return std::unexpected(moved.error());
    for (WorkNote& note : store.file.skipped)
        if (note.id == id) {
            note.skip_reason = "upkeep";
            break;
        }
    log_story_event(store.env, "upkeep_shelved", {{"notes", 1}});
    return save_store(store);
}

std::expected<CarriedSkip, std::string> carry_pr_skip(
    WorkNotesStore& store, const std::optional<std::string>& branch_work_key,
    std::string_view merged_at, const std::vector<std::string>& work_keys,
    const std::vector<std::string>& session_keys, std::int64_t now) {
    // Without a branch key or sessions there is nothing to match a note against.
    if (!branch_work_key && session_keys.empty())
        return CarriedSkip{};
    const std::int64_t merged = base::parse_rfc3339(base::trim_white_space(merged_at)).value_or(now);
    // A note stands for the pull request's sessions when it names sessions, all of them its.
    auto covered = [&](const WorkNote& note) {
        return !note.session_keys.empty() &&
               std::all_of(note.session_keys.begin(), note.session_keys.end(),
                           [&](const std::string& key) { return holds(session_keys, key); });
    };
    bool carried = false;
    if (branch_work_key) {
        auto skipped = store.file.skipped_keys.find(*branch_work_key);
        // Only the lower bound is checked. With a merge at 10,000,000, a skip at 7,408,000 or
        // later carries, including one made after the merge.
        carried = skipped != store.file.skipped_keys.end() &&
                  skipped->second >= saturating_sub(merged, kSkipCarrySecs);
    }
    carried = carried || std::any_of(store.file.skipped.begin(), store.file.skipped.end(), covered);
    if (carried) {
        if (auto journaled = append_journal(store, JournalVerb::skip, now, work_keys); !journaled)
            return std::unexpected(journaled.error());
        for (const std::string& key : work_keys)
            store.file.skipped_keys[key] = now;
        // Starts at 1: the first key, the story key of the pull request's note id, goes only into
        // skipped_keys, which is_known_key also consults.
        for (std::size_t i = 1; i < work_keys.size(); ++i)
            remember_seen_key(store, work_keys[i]);
        log_story_event(store.env, "pr_skip_carried", {{"notes", 1}});
        return CarriedSkip{true, {}};
    }
    CarriedSkip outcome;
    auto& notes = store.file.notes;
    // Runs backwards so that an erase shifts only notes already visited and the remaining indexes
    // stay valid.
    for (std::size_t i = notes.size(); i-- > 0;) {
        const WorkNote& note = notes[i];
        // Ticked notes and notes with a non-empty reference stay; an empty reference counts as
        // none.
        const bool replaced = note.reference.value_or("").empty() && !note.ticked &&
                              ((branch_work_key && holds(note.work_keys, *branch_work_key)) ||
                               covered(note));
        if (!replaced)
            continue;
        // Copied before the erase, because `note` refers into the vector. The journal gets only
        // the first key, the caller gets them all.
        const std::vector<std::string> keys = note_keys(store, note);
        if (auto journaled = append_journal(store, JournalVerb::gone, now, {keys.front()});
            !journaled)
            return std::unexpected(journaled.error());
        outcome.removed_keys.insert(outcome.removed_keys.end(), keys.begin(), keys.end());
        notes.erase(notes.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return outcome;
}

}  // namespace kivo::work_notes
