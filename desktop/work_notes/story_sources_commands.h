#pragma once
// The bodies of the Story-sources commands that sign a member in and out, hand over the word
// list, list the notes, review, skip and send them, and save the member's own seeds. Each checks
// the account (owner ids are checked before they name a folder), takes the Story-sources lock for
// its store work, and answers the snapshot (alone or in a small reply object) or one sentence.

#include "desktop/commands/command.h"
#include "desktop/work_notes/story_sources_state.h"
#include "platform/clock.h"

namespace kivo::work_notes {

// The account a command names (`tenantId`, `memberId`), read in that order; an account that is
// not a pair of plain ids is refused with the Story-sources account refusal.
std::expected<OwnerIds, std::string> read_owner_args(const commands::CommandArgs& args);

void register_story_sources_commands(commands::CommandTable& table, StorySourcesState& state,
                                     StorySourcesHost& host, const platform::Clock& clock);

}  // namespace kivo::work_notes
