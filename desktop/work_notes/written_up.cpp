/*
 * Turns an agent's write-up into a seed and stores that in the card it was written for. Both
 * refusals, for a missing card and for a changed one, come before the first change, so a refused
 * write-up leaves the store as it was. After that the text is rendered, clipped and redacted
 * before it replaces the card's own.
 */
#include "desktop/work_notes/written_up.h"

#include <algorithm>

#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/shelves.h"

namespace kivo::work_notes {

stories::Seed written_up_note(const processing::WriteUpReply& reply, std::int64_t now) {
    stories::Seed seed;
    seed.version = 2;
    seed.title = reply.title;
    seed.what_happened = reply.what_happened;
    seed.why_it_mattered = reply.why_it_mattered;
    seed.open_questions = reply.open_questions;
    seed.created_at = base::format_utc_timestamp(now);
    seed.agent = reply.by_codex ? stories::SeedAgent::Codex : stories::SeedAgent::ClaudeCode;
    seed.decision = reply.decision;
    seed.reuse = reply.reuse;
    seed.written_by = stories::SeedWrittenBy::Agent;
    return seed;
}

std::expected<void, std::string> apply_write_up(WorkNotesStore& store, std::string_view id,
                                                std::string_view fingerprint,
                                                const processing::WriteUpReply& reply,
                                                const RedactionContext& context, std::int64_t now) {
    auto card = std::find_if(store.file.notes.begin(), store.file.notes.end(),
                             [&](const WorkNote& note) { return note.id == id; });
    if (card == store.file.notes.end())
        return std::unexpected(std::string(kNoteGone));
    // Covers title and text together, so an edit to either one since the agent was shown the card
    // refuses the write-up.
    if (story_text_hash(card->title, card->text) != fingerprint)
        return std::unexpected(std::string(processing::kCardChanged));

    const stories::Seed seed = written_up_note(reply, now);
    const stories::CardText rendered = seed_card_text(seed);
    const std::size_t limit = text_limit(card->source);
    // Clipped before redaction, because note_sections below needs this same unredacted cut to see
    // which fields made it into the card.
    const std::string clipped = base::clip_chars(rendered.text, limit);
    RedactionResult title = redact_text(rendered.title, context, std::nullopt, false);
    RedactionResult text = redact_text(clipped, context, std::nullopt, false);
    // Redaction can lengthen the text, as when "acme" (4 characters) becomes "[client]" (8), so
    // the limit is applied again, to the spans too.
    clip_text_with_spans(text.text, text.spans, limit);
    Hits hits = title.counts;
    add_hits(hits, text.counts);
    log_story_event(store.env, "note_written_up", hits);

    // Adds to the counts the card already had, while the event above logs this write-up's alone.
    add_hits(card->summary, hits);
    card->title = base::clip_words(title.text, kTitleLimit);
    // A section stands when its field is in the card as written (before redaction, which changes
    // the field's words too); note_sections redacts each section itself.
    card->sections = note_sections(seed, clipped, context);
    card->text = std::move(text.text);
    card->eye = std::move(text.spans);
    // The tick and the previewed hash belonged to the old text, so the new text has to be looked
    // at again.
    card->ticked = false;
    card->ticked_at.reset();
    card->previewed_hash.reset();
    card->written_by = WrittenBy::agent;
    card->written_by_agent = reply.by_codex ? AgentKind::codex : AgentKind::claude_code;
    return save_store(store);
}

}  // namespace kivo::work_notes
