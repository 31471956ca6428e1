#pragma once
// The Story-sources snapshot: everything the Story sources pane draws, built fresh for a reply
// from the signed-in session (copies, so writing it needs no lock).

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/work_notes/note_record.h"
#include "desktop/work_notes/store_file.h"

namespace kivo::work_notes {

struct NoteView {
    WorkNote note;
    bool needs_eye = false;
    std::string text_hash;
};

struct StorySourcesSnapshot {
    bool signed_in = false;
    bool terms_loaded = false;
    std::uint64_t badge = 0;
    std::vector<NoteView> notes;    // newest occurred_at first, then newest created_at
    std::vector<NoteView> skipped;  // most recently skipped first, never-skipped last
    std::uint64_t room = 0;
    std::uint64_t capacity = 200;
    bool restored = false;
    bool claude_available = false;
    bool codex_available = false;
};

// The agents' availability as the probe caches know it; never starts a probe.
struct AgentAvailability {
    bool claude = false;
    bool codex = false;
};

// Signed out when `store` is null.
StorySourcesSnapshot build_snapshot(const WorkNotesStore* store, bool terms_loaded,
                                    AgentAvailability agents);

NoteView note_view(const WorkNote& note);
std::string note_view_json(const NoteView& view);
std::string snapshot_json(const StorySourcesSnapshot& snapshot);

}  // namespace kivo::work_notes
