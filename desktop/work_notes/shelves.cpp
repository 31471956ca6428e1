/*
 * Moves notes through their life in the store: room in the inbox, preview, reading, confirming,
 * skipping, unskipping and upload. The preview time and the hash of the text last read link the
 * steps: reading records the hash, confirming demands that it still matches before ticking, and
 * building the upload checks it again. Changes that take a note out of the inbox or off the shelf
 * write their journal line before touching the lists, and most then save the whole store. The seen
 * list and skipped_keys outlive the notes and keep handled work from being filed again.
 */
#include "desktop/work_notes/shelves.h"

#include <algorithm>
#include <set>

#include "base/unicode_text.h"
#include "desktop/work_notes/journal.h"
#include "desktop/work_notes/note_record_text.h"

namespace kivo::work_notes {

namespace {

// The pointer goes into the vector, so it is good only until a note is added to or erased from
// that list.
WorkNote* find_note(std::vector<WorkNote>& notes, std::string_view id) {
    auto it = std::find_if(notes.begin(), notes.end(),
                           [&](const WorkNote& note) { return note.id == id; });
    return it == notes.end() ? nullptr : &*it;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Rejects keys that are empty or hold a space, a comma or a newline, so "a,b" is refused and "a-b"
// passes.
bool usable_journal_key(std::string_view key) {
    return !key.empty() && key.find_first_of(" ,\n") == std::string_view::npos;
}

// Looks at title and text, while the stored `eye` spans are computed from the text alone. A mark
// in the title therefore blocks a note without adding a span.
bool needs_eye(const WorkNote& note) {
    return has_client_mark(note.text) || has_client_mark(note.title);
}

// The seed files of the inbox notes among `wanted`, in store order.
std::vector<std::string> seed_files_of(const std::vector<WorkNote>& notes,
                                       const std::set<std::string_view>& wanted) {
    std::vector<std::string> files;
    for (const WorkNote& note : notes)
        if (note.seed_file && wanted.contains(note.id))
            files.push_back(*note.seed_file);
    return files;
}

// Tick and tick time go together; clearing one without the other would leave a time on an unticked
// note.
void untick(WorkNote& note) {
    note.ticked = false;
    note.ticked_at.reset();
}

}  // namespace

// --- Source keys and the seen list -------------------------------------------------------------

bool is_known_key(const WorkNotesStore& store, std::string_view key) {
    // Checks the key as given, then the story key derived from it, because the seen list holds
    // both forms while note_keys puts the derived form into skipped_keys.
    if (contains(store.file.seen, key))
        return true;
    const std::string story_key = stories::derive_story_key(store.salt, key);
    return contains(store.file.seen, story_key) || store.file.skipped_keys.contains(story_key);
}

void remember_seen_key(WorkNotesStore& store, std::string_view key) {
    auto& seen = store.file.seen;
    // A key already present keeps its old place in the list, so seeing it again does not delay its
    // removal.
    if (contains(seen, key))
        return;
    seen.emplace_back(key);
    // The oldest keys sit at the front and go first. One key over the limit drops exactly one, and
    // a dropped key no longer counts as seen.
    if (seen.size() > kSeenLimit)
        seen.erase(seen.begin(),
                   seen.begin() + static_cast<std::ptrdiff_t>(seen.size() - kSeenLimit));
}

// The story key of the note id comes first and is always there, so callers may take keys.front()
// without a check. The other keys are added only if the journal can hold them, and duplicates are
// not removed.
std::vector<std::string> note_keys(const WorkNotesStore& store, const WorkNote& note) {
    std::vector<std::string> keys{stories::derive_story_key(store.salt, note.id)};
    for (const auto* list : {&note.keys, &note.work_keys})
        for (const std::string& key : *list)
            if (usable_journal_key(key))
                keys.push_back(key);
    return keys;
}

// Returns true when a place is free, giving up at most one note to get it, and false when no note
// may go. The removal is not saved here.
std::expected<bool, std::string> make_room_for_note(WorkNotesStore& store, std::int64_t now) {
    auto& notes = store.file.notes;
    if (notes.size() < kInboxCapacity)
        return true;
    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const WorkNote& note = notes[i];
        // Seeds, ticked notes and imported notes are never given up.
        if (note.source == NoteSource::mcp_seed || note.ticked || note.imported)
            continue;
        // The strict comparison keeps the earlier entry on a tie: with created_at 50, 20, 20 the
        // second note goes.
        if (!victim || note.created_at < notes[*victim].created_at)
            victim = i;
    }
    if (!victim)
        return false;
    // The journal line comes before the erase, so a failed write leaves the inbox as it was.
    if (auto journaled =
            append_journal(store, JournalVerb::gone, now, note_keys(store, notes[*victim]));
        !journaled)
        return std::unexpected(journaled.error());
    notes.erase(notes.begin() + static_cast<std::ptrdiff_t>(*victim));
    return true;
}

// --- Review -----------------------------------------------------------------------------------

std::size_t text_limit(NoteSource source) {
    return source == NoteSource::mcp_seed ? kSeedTextLimit : kDesktopTextLimit;
}

std::expected<void, std::string> edit_note(WorkNotesStore& store, std::string_view id,
                                           std::string_view title, std::string_view text) {
    WorkNote* note = find_note(store.file.notes, id);
    if (!note)
        return std::unexpected(std::string(kNoteGone));
    // Limits apply to the trimmed text and count characters, not bytes. A title of spaces alone
    // has length 0 and is refused before anything changes.
    const std::string_view new_title = base::trim_white_space(title);
    const std::string_view new_text = base::trim_white_space(text);
    const std::size_t limit = text_limit(note->source);
    const std::size_t title_chars = base::char_count(new_title);
    const std::size_t text_chars = base::char_count(new_text);
    if (title_chars == 0 || title_chars > kTitleLimit || text_chars == 0 || text_chars > limit)
        return std::unexpected("A note needs a title of up to " + std::to_string(kTitleLimit) +
                               " characters and text of up to " + std::to_string(limit) + ".");
    note->title = std::string(new_title);
    note->text = std::string(new_text);
    // An edit takes back the tick. The read hash is left alone, but it no longer matches a changed
    // title or text, so confirm_notes answers "unread" until the note is read again.
    untick(*note);
    note->eye = client_marker_spans(note->text);
    // The sections were cut from the old text and may no longer occur in the new one.
    note->sections.reset();
    note->written_by_agent.reset();
    return save_store(store);
}

// Redacts the stored note again and ticks it only if nothing is found, it fits the limits and it
// carries no client mark. In the other cases it stays or becomes unticked, possibly with changed
// text. The store is saved either way, so success does not mean ticked: callers must look at the
// outcome.
std::expected<TickOutcome, std::string> tick_note(WorkNotesStore& store, std::string_view id,
                                                  const RedactionContext& terms, std::int64_t now) {
    WorkNote* note = find_note(store.file.notes, id);
    if (!note)
        return std::unexpected(std::string(kNoteGone));
    const std::size_t limit = text_limit(note->source);
    RedactionResult title = redact_text(note->title, terms, std::nullopt, true);
    RedactionResult text = redact_text(note->text, terms, std::nullopt, true);
    TickOutcome outcome;
    outcome.hits = title.counts;
    add_hits(outcome.hits, text.counts);
    // A hit replaces title and text with their redacted form. What was read is then no longer what
    // is stored, so the tick is withheld.
    if (!outcome.hits.empty()) {
        std::vector<Span> no_spans;
        const bool title_cut = clip_text_with_spans(title.text, no_spans, kTitleLimit);
        // Clips text and spans together, so the spans kept in `eye` belong to the shortened text.
        const bool text_cut = clip_text_with_spans(text.text, text.spans, limit);
        note->title = std::move(title.text);
        note->text = std::move(text.text);
        note->eye = std::move(text.spans);
        add_hits(note->summary, outcome.hits);
        untick(*note);
        log_story_event(store.env, "tick_rescan_hit", outcome.hits);
        outcome.clipped = title_cut || text_cut;
    } else if (base::char_count(note->title) <= kTitleLimit &&
               base::char_count(note->text) <= limit) {
        // A client mark stops the tick even when redaction found nothing.
        if (!needs_eye(*note)) {
            note->ticked = true;
            note->ticked_at = base::format_utc_timestamp(now);
        } else {
            note->ticked = false;
            note->eye = client_marker_spans(note->text);
        }
    } else {
        // No hits, but too long: the note is cut to its limits and left unticked, since the
        // shortened version has not been read.
        std::vector<Span> no_spans;
        clip_text_with_spans(note->title, no_spans, kTitleLimit);
        clip_text_with_spans(note->text, no_spans, limit);
        note->eye = client_marker_spans(note->text);
        untick(*note);
        outcome.clipped = true;
    }
    // Taken after all changes, so it describes the text as now stored, not as it came in.
    outcome.needs_eye = needs_eye(*note);
    outcome.ticked = note->ticked;
    if (auto saved = save_store(store); !saved)
        return std::unexpected(saved.error());
    return outcome;
}

std::expected<void, std::string> untick_note(WorkNotesStore& store, std::string_view id) {
    WorkNote* note = find_note(store.file.notes, id);
    if (!note)
        return std::unexpected(std::string(kNoteGone));
    untick(*note);
    return save_store(store);
}

std::expected<std::size_t, std::string> mark_notes_seen(WorkNotesStore& store,
                                                        const std::vector<std::string>& ids,
                                                        std::int64_t now) {
    const std::string ts = base::format_utc_timestamp(now);
    const std::set<std::string_view> wanted(ids.begin(), ids.end());
    std::size_t count = 0;
    // Only the first preview sets the time. This alone does not allow confirming, because no hash
    // is recorded.
    for (WorkNote& note : store.file.notes)
        if (!note.previewed_at && wanted.contains(note.id)) {
            note.previewed_at = ts;
            ++count;
        }
    if (count > 0)
        if (auto saved = save_store(store); !saved)
            return std::unexpected(saved.error());
    return count;
}

std::expected<std::vector<std::string>, std::string> mark_notes_read(
    WorkNotesStore& store, const std::vector<ReadItem>& items, std::int64_t now) {
    const std::string ts = base::format_utc_timestamp(now);
    std::vector<std::string> read;
    for (const ReadItem& item : items) {
        WorkNote* note = find_note(store.file.notes, item.id);
        // The hash must fit the note as it is now. If the text changed after the caller loaded it,
        // the item is left out of the result without an error.
        if (!note || story_text_hash(note->title, note->text) != item.hash)
            continue;
        // Reading the same text twice keeps the first time, but the id is still reported as read.
        if (note->previewed_hash != item.hash) {
            note->previewed_hash = item.hash;
            note->previewed_at = ts;
        }
        read.push_back(item.id);
    }
    if (!read.empty())
        if (auto saved = save_store(store); !saved)
            return std::unexpected(saved.error());
    return read;
}

std::expected<ConfirmOutcome, std::string> confirm_notes(WorkNotesStore& store,
                                                         const std::vector<std::string>& ids,
                                                         const RedactionContext& terms,
                                                         std::int64_t now) {
    ConfirmOutcome outcome;
    for (const std::string& id : ids) {
        const WorkNote* note = find_note(store.file.notes, id);
        // The first reason that applies wins, so a note never previewed is "unseen" even if it
        // also has a client mark.
        std::optional<std::string> reason;
        if (!note)
            reason = "gone";
        else if (!note->previewed_at)
            reason = "unseen";
        else if (!note->previewed_hash ||
                 *note->previewed_hash != story_text_hash(note->title, note->text))
            reason = "unread";
        else if (needs_eye(*note))
            reason = "needs_eye";
        if (reason) {
            outcome.refused.push_back(Refusal{id, *reason, {}});
            continue;
        }
        // tick_note saves for each note. If a later one fails, the earlier ticks are already
        // stored although the caller gets only the error.
        auto tick = tick_note(store, id, terms, now);
        if (!tick)
            return std::unexpected(tick.error());
        // The rescan can still refuse a note that passed the checks above. A note both redacted
        // and cut reports "clipped"; "rescan" is left for hits alone, and the counts go along in
        // each case.
        if (tick->ticked)
            outcome.confirmed.push_back(id);
        else
            outcome.refused.push_back(Refusal{id,
                                              tick->clipped     ? "clipped"
                                              : tick->needs_eye ? "needs_eye"
                                                                : "rescan",
                                              tick->hits});
    }
    return outcome;
}

// --- Skipped shelf ----------------------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> skip_notes(
    WorkNotesStore& store, const std::vector<std::string>& ids, std::int64_t now,
    const std::optional<Path>& seed_queue) {
    const std::set<std::string_view> wanted(ids.begin(), ids.end());
    // Seed files go first: if deleting fails, no note has moved and nothing has been journaled.
    if (auto deleted = delete_seed_files(seed_queue, seed_files_of(store.file.notes, wanted));
        !deleted)
        return std::unexpected("Couldn't delete the seed on this Mac: " + deleted.error().message);
    std::vector<std::string> moved;
    auto& notes = store.file.notes;
    for (const std::string& id : ids) {
        auto it = std::find_if(notes.begin(), notes.end(),
                               [&](const WorkNote& note) { return note.id == id; });
        // An id that is not in the inbox is passed over, which also covers a repeated id, whose
        // note has already moved.
        if (it == notes.end())
            continue;
        const std::vector<std::string> keys = note_keys(store, *it);
        if (auto journaled = append_journal(store, JournalVerb::skip, now, keys); !journaled)
            return std::unexpected(journaled.error());
        // The note is moved out before the erase, which would destroy it and invalidate `it`.
        WorkNote note = std::move(*it);
        notes.erase(it);
        note.skipped_at = now;
        untick(note);
        // The seed file was deleted above, so the shelved note must not point to it.
        note.seed_file.reset();
        // All of the note's keys are blocked, not just its id, so file_session_note also turns
        // away other sessions that share a branch key.
        for (const std::string& key : keys)
            store.file.skipped_keys[key] = now;
        store.file.skipped.push_back(std::move(note));
        moved.push_back(id);
    }
    if (!moved.empty()) {
        log_story_event(store.env, "skip", {{"notes", static_cast<std::uint32_t>(moved.size())}});
        if (auto saved = save_store(store); !saved)
            return std::unexpected(saved.error());
    }
    return moved;
}

// Returns the ids that were no longer on the shelf, not those restored. Each restored note is
// saved on its own, so a later failure does not undo it.
std::expected<std::vector<std::string>, std::string> unskip_notes(
    WorkNotesStore& store, const std::vector<std::string>& ids, std::int64_t now) {
    std::vector<std::string> cleared;
    auto& shelf = store.file.skipped;
    for (const std::string& id : ids) {
        auto it = std::find_if(shelf.begin(), shelf.end(),
                               [&](const WorkNote& note) { return note.id == id; });
        if (it == shelf.end()) {
            cleared.push_back(id);
            continue;
        }
        const std::vector<std::string> keys = note_keys(store, *it);
        if (auto journaled = append_journal(store, JournalVerb::unskip, now, keys); !journaled)
            return std::unexpected(journaled.error());
        WorkNote note = std::move(*it);
        shelf.erase(it);
        note.skipped_at.reset();
        note.skip_reason.reset();
        // A fresh creation time puts the note behind older ones when make_room_for_note looks for
        // the oldest.
        note.created_at = now;
        // Only the skip is lifted. The seen list is untouched, so a seen session is not filed a
        // second time beside the restored note.
        for (const std::string& key : keys)
            store.file.skipped_keys.erase(key);
        store.file.notes.push_back(std::move(note));
        if (auto saved = save_store(store); !saved)
            return std::unexpected(saved.error());
    }
    return cleared;
}

std::expected<void, std::string> delete_skipped_now(WorkNotesStore& store, std::string_view id,
                                                    std::int64_t now) {
    auto& shelf = store.file.skipped;
    auto it = std::find_if(shelf.begin(), shelf.end(),
                           [&](const WorkNote& note) { return note.id == id; });
    if (it == shelf.end())
        return std::unexpected(std::string(kAlreadyCleared));
    if (auto journaled = append_journal(store, JournalVerb::purge, now, note_keys(store, *it));
        !journaled)
        return journaled;
    // Copied because erasing the shelf entry destroys the note that holds the id.
    const std::string note_id = it->id;
    shelf.erase(it);
    // Removes only the plain id. The skipped_keys entries stay, so is_known_key still finds the
    // note's story key there and the session does not return.
    std::erase(store.file.seen, note_id);
    return save_store(store);
}

// --- Upload -----------------------------------------------------------------------------------

std::expected<UploadPayload, std::string> build_upload_payload(WorkNotesStore& store,
                                                               const std::vector<std::string>& ids,
                                                               const RedactionContext& terms) {
    UploadPayload payload;
    for (const std::string& id : ids) {
        WorkNote* note = find_note(store.file.notes, id);
        // Ids that are missing or unticked appear neither among the notes nor among the refused.
        if (!note || !note->ticked)
            continue;
        const RedactionResult title = redact_text(note->title, terms, std::nullopt, true);
        const RedactionResult text = redact_text(note->text, terms, std::nullopt, true);
        // Repeats every condition of confirming: preview, matching hash, no redaction hits, no
        // client mark, and both lengths. Past this test previewed_at is known to be set, which the
        // dereference below needs.
        const bool passes = note->previewed_at && note->previewed_hash &&
                            *note->previewed_hash == story_text_hash(note->title, note->text) &&
                            title.counts.empty() && text.counts.empty() && !needs_eye(*note) &&
                            base::char_count(note->title) <= kTitleLimit &&
                            base::char_count(note->text) <= text_limit(note->source);
        if (!passes) {
            // A refused note loses its tick and has to be confirmed again; the save at the end
            // makes that last.
            untick(*note);
            payload.refused.push_back(id);
            continue;
        }
        UploadNote upload{note->id,          note->source,  note->title,         note->text,
                          note->occurred_at, note->summary, *note->previewed_at, note->written_by,
                          std::nullopt};
        if (note->sections) {
            stories::NoteSections kept;
            // Each section is judged alone. It goes along only without a client mark, if found
            // word for word in the note's text, and if redaction finds nothing in it, so one left
            // over from before a redaction is dropped while the others still go.
            auto keep = [&](const std::optional<std::string>& section,
                            std::optional<std::string>& into) {
                if (section && !has_client_mark(*section) &&
                    note->text.find(*section) != std::string::npos &&
                    redact_text(*section, terms, std::nullopt, true).counts.empty())
                    into = *section;
            };
            keep(note->sections->what, kept.what);
            keep(note->sections->why, kept.why);
            keep(note->sections->decision, kept.decision);
            keep(note->sections->reuse, kept.reuse);
            // With no section left, the field stays empty instead of carrying an empty set.
            if (kept.any())
                upload.sections = std::move(kept);
        }
        payload.notes.push_back(std::move(upload));
    }
    if (!payload.refused.empty())
        if (auto saved = save_store(store); !saved)
            return std::unexpected(saved.error());
    return payload;
}

std::expected<void, std::string> mark_notes_uploaded(WorkNotesStore& store,
                                                     const std::vector<std::string>& ids,
                                                     const std::optional<Path>& seed_queue,
                                                     std::int64_t now) {
    const std::set<std::string_view> wanted(ids.begin(), ids.end());
    // A failed deletion stops here, with the notes still in the inbox.
    if (auto deleted = delete_seed_files(seed_queue, seed_files_of(store.file.notes, wanted));
        !deleted)
        return std::unexpected("Couldn't delete the sent seeds on this Mac: " +
                               deleted.error().message);
    // Every journal line is written before any note is erased. Only the story key of the note id
    // is logged, and no skip key is set, because sent notes are gone and not skipped.
    for (const WorkNote& note : store.file.notes)
        if (wanted.contains(note.id))
            if (auto journaled = append_journal(store, JournalVerb::gone, now,
                                                {stories::derive_story_key(store.salt, note.id)});
                !journaled)
                return journaled;
    std::erase_if(store.file.notes, [&](const WorkNote& note) { return wanted.contains(note.id); });
    return save_store(store);
}

}  // namespace kivo::work_notes
