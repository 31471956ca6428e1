#pragma once
// The operations on a member's open store: what the store already knows (source keys, the seen
// list, skipped keys), the review of inbox notes (edit, tick, seen, read, confirm), the Skipped
// shelf, what may leave the machine and what left it, member seeds, new notes, the expiry upkeep
// and the orders over pending work.
//
// Every operation runs while its caller holds the Story-sources lock. Operations that skip,
// unskip, send, replace, evict, expire or delete notes write their journal line first, then
// change the store in memory, then save; a failed save leaves the change in memory and the
// journal replays it at the next opening. Errors are the member-facing sentences, or the system's
// error text for a file failure.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/stories/story_seeds.h"
#include "desktop/work_notes/note_record.h"
#include "desktop/processing/redact.h"
#include "desktop/work_notes/store_file.h"

namespace kivo::work_notes {

inline constexpr std::size_t kSeenLimit = 8000;
inline constexpr std::string_view kNoteGone = "That note is gone.";
inline constexpr std::string_view kAlreadyCleared = "This one was already cleared.";

// --- Source keys and the seen list -------------------------------------------------------------

bool is_known_key(const WorkNotesStore& store, std::string_view key);
void remember_seen_key(WorkNotesStore& store, std::string_view key);
// The story key of the note's id, then its keys and work keys (those usable in a journal line).
std::vector<std::string> note_keys(const WorkNotesStore& store, const WorkNote& note);
// True when a note may be added; evicts the oldest unprotected note when the inbox is full.
std::expected<bool, std::string> make_room_for_note(WorkNotesStore& store, std::int64_t now);

// --- Review -----------------------------------------------------------------------------------

std::size_t text_limit(NoteSource source);
std::expected<void, std::string> edit_note(WorkNotesStore& store, std::string_view id,
                                           std::string_view title, std::string_view text);
std::expected<TickOutcome, std::string> tick_note(WorkNotesStore& store, std::string_view id,
                                                  const RedactionContext& terms, std::int64_t now);
std::expected<void, std::string> untick_note(WorkNotesStore& store, std::string_view id);
std::expected<std::size_t, std::string> mark_notes_seen(WorkNotesStore& store,
                                                        const std::vector<std::string>& ids,
                                                        std::int64_t now);
struct ReadItem {
    std::string id;
    std::string hash;
};
std::expected<std::vector<std::string>, std::string> mark_notes_read(
    WorkNotesStore& store, const std::vector<ReadItem>& items, std::int64_t now);
std::expected<ConfirmOutcome, std::string> confirm_notes(WorkNotesStore& store,
                                                         const std::vector<std::string>& ids,
                                                         const RedactionContext& terms,
                                                         std::int64_t now);

// --- Skipped shelf ----------------------------------------------------------------------------

std::expected<std::vector<std::string>, std::string> skip_notes(
    WorkNotesStore& store, const std::vector<std::string>& ids, std::int64_t now,
    const std::optional<Path>& seed_queue);
std::expected<std::vector<std::string>, std::string> unskip_notes(
    WorkNotesStore& store, const std::vector<std::string>& ids, std::int64_t now);
std::expected<void, std::string> delete_skipped_now(WorkNotesStore& store, std::string_view id,
                                                    std::int64_t now);

// --- Upload -----------------------------------------------------------------------------------

std::expected<UploadPayload, std::string> build_upload_payload(WorkNotesStore& store,
                                                               const std::vector<std::string>& ids,
                                                               const RedactionContext& terms);
std::expected<void, std::string> mark_notes_uploaded(WorkNotesStore& store,
                                                     const std::vector<std::string>& ids,
                                                     const std::optional<Path>& seed_queue,
                                                     std::int64_t now);

// --- New notes and member seeds ---------------------------------------------------------------

struct NoteExtras {
    std::vector<std::string> keys;
    std::vector<std::string> work_keys;
    std::vector<std::string> session_keys;
    std::optional<std::string> project;
    std::optional<std::string> source_label;
    std::optional<std::string> reference;
    std::optional<Merged> merged;
    std::optional<std::string> tool;
    bool imported = false;
    bool other_repo = false;
};

// Redacts and clips the title and text and appends the new note to the inbox. Does not save.
void redact_note(WorkNotesStore& store, std::string id, NoteSource source, std::string_view title,
                 std::string_view text, const RedactionContext& terms,
                 std::optional<std::string_view> cwd, std::int64_t now, std::string occurred_at,
                 std::optional<std::string> seed_file, NoteExtras extras);

// The card of a seed: "What happened: ...", the decision, why it mattered, what others can reuse
// and the open questions; the text cut to 4200 characters and the title to 160.
stories::CardText seed_card_text(const stories::Seed& seed);
// The seed's own four texts that the card still holds word for word, each redacted and clipped.
std::optional<stories::NoteSections> note_sections(const stories::Seed& seed, std::string_view card_text,
                                          const RedactionContext& terms);

// The note id of the new note, none when the seed was known already (or dropped), or an error.
std::expected<std::optional<std::string>, std::string> note_from_seed(WorkNotesStore& store,
                                                                      std::string_view seed_id,
                                                                      const stories::Seed& seed,
                                                                      const RedactionContext& terms,
                                                                      std::int64_t now);

// --- Upkeep and pending order -------------------------------------------------------------------

// Ages out unticked notes (14 days), skipped notes (30 days), skipped keys (365 days), old seed
// files (14 days by the wall clock) and journal lines (365 days). The notes dropped from the inbox.
std::expected<std::size_t, std::string> expire_and_compact(WorkNotesStore& store, std::int64_t now,
                                                           const std::optional<Path>& seed_queue);

// Stable-sort comparisons over indices into `pending`.
bool recent_first_order(const std::vector<stories::PendingWork>& pending, std::size_t a, std::size_t b);
bool next_check_order(const std::vector<stories::PendingWork>& pending, std::size_t a, std::size_t b);
std::optional<std::string> most_common_tool(std::vector<std::string> tools);

}  // namespace kivo::work_notes
