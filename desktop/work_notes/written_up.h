#pragma once
// Storing an agent's write-up in its card: the seed the write-up becomes, and the store operation
// that renders it into the card only when the card is still in the inbox and still holds the text
// the agent was shown. Runs under the Story-sources lock, like every store operation.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "desktop/processing/agent_jobs.h"
#include "desktop/stories/story_seeds.h"
#include "desktop/work_notes/store_file.h"

namespace kivo::work_notes {

// A version-2 seed "written by" the agent, created now.
stories::Seed written_up_note(const processing::WriteUpReply& reply, std::int64_t now);

// Finds the card ("That note is gone." when it has left the inbox), refuses a card whose
// story_text_hash is no longer `fingerprint` (the changed-while-writing text, worded for Claude
// Code), then writes the redacted seed card into it, marks it as the agent's and unticked, logs
// "note_written_up" and saves the store.
std::expected<void, std::string> apply_write_up(WorkNotesStore& store, std::string_view id,
                                                std::string_view fingerprint,
                                                const processing::WriteUpReply& reply,
                                                const RedactionContext& context, std::int64_t now);

}  // namespace kivo::work_notes
