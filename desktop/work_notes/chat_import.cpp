/*
 * Turns the chats that an export scan kept into redacted notes in the inbox. run_chat_import walks
 * the candidates in scan order, passes over those the store knows, builds a card for each new one
 * until a limit stops it, and hands the card to redact_note, which works on the caller's store in
 * memory. One save after the loop writes the whole run to disk; only then are the scan's counts
 * put into the outcome and the log.
 */
#include "desktop/work_notes/chat_import.h"

#include <algorithm>

#include "desktop/processing/card_texts.h"
#include "base/unicode_text.h"
#include "desktop/work_notes/note_record_text.h"

namespace kivo::work_notes {

namespace {

using work_notes::kInboxCapacity;

// An empty first ask is not copied, so the card input keeps its own default for that field.
stories::CardText card_of(const ingestion::ChatCandidate& c) {
    processing::ChatCardInput input;
    input.title = c.title;
    if (!c.first_ask.empty())
        input.first_ask = c.first_ask;
    input.asks = c.asks;
    input.last_reply = c.last_reply;
    input.prompt_count = c.prompt_count;
    input.vendor = std::string(ingestion::vendor_name(c.vendor));
    return processing::chat_card(input);
}

// A linear search by id; it can find imported chats because a note made here takes the candidate's
// key as its id.
bool holds_note(const std::vector<work_notes::WorkNote>& shelf, std::string_view id) {
    return std::any_of(shelf.begin(), shelf.end(),
                       [&](const work_notes::WorkNote& note) { return note.id == id; });
}

}  // namespace

nlohmann::ordered_json chat_import_outcome_json(const ChatImportOutcome& o) {
    return nlohmann::ordered_json{{"vendor", ingestion::vendor_json(o.vendor)},
                                  {"added", o.added},
                                  {"full", o.full},
                                  {"more", o.more},
                                  {"conversations", o.conversations},
                                  {"short", o.short_chats},
                                  {"unreadable", o.unreadable},
                                  {"room", o.room}};
}

ChatImportOutcome full_inbox_outcome() {
    ChatImportOutcome outcome;
    outcome.full = true;
    outcome.more = true;
    return outcome;
}

// The comparison comes before the subtraction because the sizes are unsigned: a store holding more
// than the capacity would otherwise wrap round to a huge room.
std::uint64_t inbox_room(const work_notes::WorkNotesStore& store) {
    const std::size_t held = store.file.notes.size();
    return held >= kInboxCapacity ? 0 : kInboxCapacity - held;
}

std::expected<ChatImportOutcome, std::string> run_chat_import(
    work_notes::WorkNotesStore& store, const ingestion::ExportScan& scan,
    const work_notes::RedactionContext& terms, std::int64_t now) {
    std::uint64_t added = 0;
    bool stopped_short = false, stopped_full = false;
    for (const ingestion::ChatCandidate& candidate : scan.candidates) {
        // Known chats are passed over before either limit is tested, so a run that ends on nothing
        // but known chats does not report that it stopped early.
        if (work_notes::is_known_key(store, candidate.key) ||
            holds_note(store.file.notes, candidate.key) ||
            holds_note(store.file.skipped, candidate.key))
            continue;
        if (added >= kImportCap) {
            stopped_short = true;
            break;
        }
        if (store.file.notes.size() >= kInboxCapacity) {
            stopped_full = true;
            break;
        }
        const stories::CardText card = card_of(candidate);
        work_notes::NoteExtras extras;
        if (candidate.project_name) {
            auto redacted = work_notes::redact_text(*candidate.project_name, terms, std::nullopt,
                                                    false);
            // A project name that is blank after redaction is left unset instead of being stored
            // as white space.
            if (!base::trim_white_space(redacted.text).empty())
                extras.project = std::move(redacted.text);
        }
        extras.source_label = std::string(ingestion::vendor_name(candidate.vendor));
        extras.imported = true;
        work_notes::redact_note(store, candidate.key, work_notes::NoteSource::desktop_note,
                                card.title, card.text, terms, std::nullopt, now,
                                base::format_utc_timestamp(candidate.started_at),
                                std::nullopt, std::move(extras));
        // The key is remembered along with the note, so a repeat of the same chat is passed over.
        work_notes::remember_seen_key(store, candidate.key);
        ++added;
    }
    if (auto saved = work_notes::save_store(store); !saved)
        return std::unexpected(saved.error());

    ChatImportOutcome outcome;
    outcome.vendor = scan.vendor;
    outcome.added = added;
    outcome.room = inbox_room(store);
    // The second test covers a run that hits its own cap just as the inbox fills: 50 held and 151
    // new chats stop at 150 added, stopped_full stays false, yet the inbox is at 200.
    outcome.full = stopped_full || (added < scan.counts.fresh &&
                                    store.file.notes.size() >= kInboxCapacity);
    // The last test catches a scan that counted more fresh chats than it kept, such as 40 counted
    // and 30 kept.
    outcome.more = stopped_short || outcome.full || scan.candidates.size() < scan.counts.fresh;
    outcome.conversations = scan.counts.seen;
    outcome.short_chats = scan.counts.short_chats;
    outcome.unreadable = scan.counts.unreadable;
    // The log takes 32-bit counts, so a larger value is logged as the 32-bit maximum instead of
    // wrapping.
    auto clamp = [](std::uint64_t v) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
    };
    work_notes::log_story_event(store.env, "chat_import",
                                {{"added", clamp(added)},
                                 {"short", clamp(scan.counts.short_chats)},
                                 {"unreadable", clamp(scan.counts.unreadable)}});
    return outcome;
}

}  // namespace kivo::work_notes
