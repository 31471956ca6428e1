#pragma once
// The bodies of the Story-sources commands that sign a member in and out, hand over the word
// list, list the notes, review, skip and send them, and save the member's own seeds. Each checks
// the account (owner ids are checked before they name a folder), takes the Story-sources lock for
// its store work, and answers the snapshot (alone or in a small reply object) or one sentence.

#include "desktop/commands/command.h"
#include "desktop/work_notes/story_sources_state.h"
#include "platform/clock.h"

namespace kivo::work_notes {

void register_story_sources_commands(commands::CommandTable& table, StorySourcesState& state,
                                     StorySourcesHost& host, const platform::Clock& clock);

}  // namespace kivo::work_notes
