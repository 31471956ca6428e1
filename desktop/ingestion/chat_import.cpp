/*
 * Files the chats of a finished scan as notes in the inbox and reports what happened. Each
 * candidate is checked against the store, turned into a card of title and text, redacted and
 * remembered by its key. The loop stops at the import cap or at a full inbox, and the store is
 * saved once after it. The outcome combines what the loop did with the counts of the scan, because
 * the scan may have found more chats than it kept.
 */
#include "desktop/ingestion/chat_import.h"

#include <algorithm>

#include "desktop/stories/unicode_text.h"
#include "desktop/work_notes/note_record_text.h"

namespace kivo::ingestion {

namespace {

using work_notes::clip_chars;
using work_notes::clip_words;
using work_notes::kInboxCapacity;

// Without a line feed `find` gives npos, and `substr` then returns the whole text.
std::string first_line(std::string_view text) {
    return std::string(text.substr(0, text.find('\n')));
}

bool holds_note(const std::vector<work_notes::WorkNote>& shelf, std::string_view id) {
    return std::any_of(shelf.begin(), shelf.end(),
                       [&](const work_notes::WorkNote& note) { return note.id == id; });
}

}  // namespace

nlohmann::json chat_import_outcome_json(const ChatImportOutcome& o) {
    return nlohmann::json{{"vendor", vendor_json(o.vendor)},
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

// The comparison comes before the subtraction because both numbers are unsigned: a store holding
// more than the capacity would otherwise wrap round to a huge room.
std::uint64_t inbox_room(const work_notes::WorkNotesStore& store) {
    const std::size_t held = store.file.notes.size();
    return held >= kInboxCapacity ? 0 : kInboxCapacity - held;
}

// Builds the note in the member's own voice. The title is the first line of the first ask, else of
// the chat's title, else a general phrase naming the app.
work_notes::CardText chat_card(const ChatCandidate& c) {
    const std::string app(vendor_name(c.vendor));
    std::string title;
    if (!c.first_ask.empty())
        title = clip_words(first_line(c.first_ask), 80);
    else if (c.title)
        title = clip_words(first_line(*c.title), 80);
    if (title.empty())
        title = "A chat in " + app;

    std::vector<std::string> lines;
    if (!c.first_ask.empty())
        lines.push_back("What I set out to do: " + clip_words(c.first_ask, 600));
    if (!c.asks.empty()) {
        std::string asks;
        for (std::size_t i = 0; i < c.asks.size(); ++i)
            asks += (i ? "; " : "") + clip_words(c.asks[i], 300);
        lines.push_back("What I asked for along the way: " + asks);
    }
    if (c.last_reply)
        lines.push_back("How it ended: " + clip_words(*c.last_reply, 900));
    lines.push_back(std::to_string(c.prompt_count) + " messages from me in " + app + ".");
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i ? "\n" : "") + lines[i];
    // The pieces can add up to more than the card holds: 600 for the first ask, six further asks
    // of 300 and 900 for the reply make 3300 characters before any labels.
    return {title, clip_chars(text, 2000)};
}

std::expected<ChatImportOutcome, std::string> run_chat_import(
    work_notes::WorkNotesStore& store, const ExportScan& scan,
    const work_notes::RedactionContext& terms, std::int64_t now) {
    std::uint64_t added = 0;
    bool stopped_short = false, stopped_full = false;
    for (const ChatCandidate& candidate : scan.candidates) {
        // Chats held already are passed over before either limit is tested, so a run whose
        // remaining candidates are all known does not claim that it stopped short.
        if (work_notes::is_known_key(store, candidate.key) ||
            holds_note(store.file.notes, candidate.key) ||
            holds_note(store.file.skipped, candidate.key))
            continue;
        if (added >= kImportCap) {
            stopped_short = true;
            break;
        }
        // Tested afresh for each candidate, as the inbox fills while the loop runs.
        if (store.file.notes.size() >= kInboxCapacity) {
            stopped_full = true;
            break;
        }
        const work_notes::CardText card = chat_card(candidate);
        work_notes::NoteExtras extras;
        if (candidate.project_name) {
            auto redacted = work_notes::redact_text(*candidate.project_name, terms, std::nullopt,
                                                    false);
            // A project name with nothing left after redaction is left out, so the note carries no
            // blank project.
            if (!stories::trim_white_space(redacted.text).empty())
                extras.project = std::move(redacted.text);
        }
        extras.source_label = std::string(vendor_name(candidate.vendor));
        extras.imported = true;
        work_notes::redact_note(store, candidate.key, work_notes::NoteSource::desktop_note,
                                card.title, card.text, terms, std::nullopt, now,
                                work_notes::format_utc_timestamp(candidate.started_at),
                                std::nullopt, std::move(extras));
        // Remembering the key lets a later import of the same export pass this chat over.
        work_notes::remember_seen_key(store, candidate.key);
        ++added;
    }
    // One save covers the whole batch. When it fails the caller gets the error in place of an
    // outcome, and no event is logged.
    if (auto saved = work_notes::save_store(store); !saved)
        return std::unexpected(saved.error());

    ChatImportOutcome outcome;
    outcome.vendor = scan.vendor;
    outcome.added = added;
    outcome.room = inbox_room(store);
    // The inbox can also fill exactly on the last candidate, with no further one to trip the check
    // in the loop. With room for 3, 3 candidates and 10 fresh chats, `stopped_full` stays false
    // but the import is still full.
    outcome.full = stopped_full || (added < scan.counts.fresh &&
                                    store.file.notes.size() >= kInboxCapacity);
    // Also true when the scan kept fewer than it found: 200 fresh chats with 150 candidates leave
    // 50 for another run.
    outcome.more = stopped_short || outcome.full || scan.candidates.size() < scan.counts.fresh;
    outcome.conversations = scan.counts.seen;
    outcome.short_chats = scan.counts.short_chats;
    outcome.unreadable = scan.counts.unreadable;
    // The event takes 32-bit numbers; a larger count is held at the maximum instead of wrapping.
    auto clamp = [](std::uint64_t v) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX));
    };
    // The event carries three counts and none of the chat's text.
    work_notes::log_story_event(store.env, "chat_import",
                                {{"added", clamp(added)},
                                 {"short", clamp(scan.counts.short_chats)},
                                 {"unreadable", clamp(scan.counts.unreadable)}});
    return outcome;
}

}  // namespace kivo::ingestion
