/*
 * Turns the open store into a StorySourcesSnapshot and writes that as JSON. build_snapshot copies
 * both shelves through note_view, sorts the copies and adds the counts and flags; the store itself
 * keeps its order. snapshot_json and note_view_json then work from the copies alone.
 */
#include "desktop/work_notes/snapshot.h"

#include <algorithm>

#include "desktop/work_notes/note_record_text.h"

namespace kivo::work_notes {

// The eye flag and hash are worked out from the present title and text, so they follow an edit.
// The hash is the same one mark_notes_read compares.
NoteView note_view(const WorkNote& note) {
    return NoteView{note, has_client_mark(note.text) || has_client_mark(note.title),
                    story_text_hash(note.title, note.text)};
}

StorySourcesSnapshot build_snapshot(const WorkNotesStore* store, bool terms_loaded,
                                    AgentAvailability agents) {
    StorySourcesSnapshot snapshot;
    if (store == nullptr)
        return snapshot;
    const StoreFile& file = store->file;
    snapshot.notes.reserve(file.notes.size());
    for (const WorkNote& note : file.notes)
        snapshot.notes.push_back(note_view(note));
    // Notes equal in both times keep their order from the store, so repeated snapshots do not
    // shuffle them.
    std::stable_sort(snapshot.notes.begin(), snapshot.notes.end(),
                     [](const NoteView& a, const NoteView& b) {
                         if (a.note.occurred_at != b.note.occurred_at)
                             return a.note.occurred_at > b.note.occurred_at;
                         return a.note.created_at > b.note.created_at;
                     });
    snapshot.skipped.reserve(file.skipped.size());
    for (const WorkNote& note : file.skipped)
        snapshot.skipped.push_back(note_view(note));
    std::stable_sort(snapshot.skipped.begin(), snapshot.skipped.end(),
                     [](const NoteView& a, const NoteView& b) {
                         if (a.note.skipped_at && b.note.skipped_at)
                             return *a.note.skipped_at > *b.note.skipped_at;
                         // Reached when at least one time is missing. Two notes without a time
                         // compare as equal, as a sort comparator requires, and keep their shelf
                         // order.
                         return a.note.skipped_at.has_value() && !b.note.skipped_at.has_value();
                     });
    snapshot.signed_in = true;
    snapshot.terms_loaded = terms_loaded;
    snapshot.badge = file.notes.size();
    // The counts are unsigned: without the check, a shelf one over capacity would wrap to a huge
    // number instead of giving 0.
    snapshot.room = snapshot.badge <= kInboxCapacity ? kInboxCapacity - snapshot.badge : 0;
    snapshot.restored = store->restored;
    snapshot.claude_available = agents.claude;
    snapshot.codex_available = agents.codex;
    return snapshot;
}

std::string note_view_json(const NoteView& view) {
    std::string out = "{";
    // The fields added below start with a comma, so append_note_fields has to end without one.
    append_note_fields(out, view.note);
    out += view.needs_eye ? ",\"needs_eye\":true" : ",\"needs_eye\":false";
    out += ",\"text_hash\":";
    append_json_string(out, view.text_hash);
    out.push_back('}');
    return out;
}

std::string snapshot_json(const StorySourcesSnapshot& s) {
    auto flag = [](bool value) { return value ? "true" : "false"; };
    auto views = [](std::string& out, const std::vector<NoteView>& list) {
        out.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            // The comma goes before each view but the first, so an empty list becomes "[]".
            if (i)
                out.push_back(',');
            out += note_view_json(list[i]);
        }
        out.push_back(']');
    };
    std::string out = "{\"signed_in\":";
    out += flag(s.signed_in);
    out += ",\"terms_loaded\":";
    out += flag(s.terms_loaded);
    out += ",\"badge\":" + std::to_string(s.badge) + ",\"notes\":";
    views(out, s.notes);
    out += ",\"skipped\":";
    views(out, s.skipped);
    out += ",\"room\":" + std::to_string(s.room) + ",\"capacity\":" + std::to_string(s.capacity);
    out += ",\"restored\":";
    out += flag(s.restored);
    out += ",\"claude_available\":";
    out += flag(s.claude_available);
    out += ",\"codex_available\":";
    out += flag(s.codex_available);
    out.push_back('}');
    return out;
}

}  // namespace kivo::work_notes
