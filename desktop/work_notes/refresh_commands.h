#pragma once
// The body of `story_sources_refresh`: finds the member's recent coding sessions, files them and
// the waiting seeds into the store, checks waiting branch work against its pull request through
// gh, and prompts the member (at most three times a day) to save the new work as a story seed.
// The slow work runs between three short holds of the Story-sources lock, so the pane's other
// commands keep answering while a refresh runs.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "desktop/commands/command.h"
#include "desktop/ingestion/job_deadline.h"
#include "desktop/work_notes/story_sources_state.h"
#include "platform/clock.h"

namespace kivo::work_notes {

// Where a refresh lets go of the Story-sources lock for slow work: after reading the session files,
// and after the pull-request lookups.
enum class RefreshPause { sessions_read, prs_looked_up };

struct RefreshServices {
    // The member's home folder (where the agents keep their transcripts), or none.
    std::function<std::optional<std::string>()> home;
    // The gh program when it can look pull requests up (found and signed in: ingestion::ready_gh),
    // or none; without it branch work becomes notes at once instead of waiting for a pull request.
    // Any question it puts to gh runs inside the refresh's deadline, which it is given.
    std::function<std::optional<std::string>(const ingestion::JobDeadline&)> find_gh;
    // Shows a desktop notification; called without the lock.
    std::function<void(const std::string& title, const std::string& body)> notify;
    // The deadline of a whole refresh, on the command's clock: the sessions and lookups left when
    // it passes wait for the next refresh, and the answer says so ("cut_short": true).
    std::chrono::milliseconds job_limit = ingestion::kRefreshJobLimit;
    // Called without the lock at each pause, before the lock is taken again; the program sets
    // none. Another member may sign in at any such moment, which the tests reproduce here.
    std::function<void(RefreshPause)> paused = {};
};

// The gh lookups of a refresh use the real gh through the program runner; the services decide
// where gh and the home folder are.
void register_refresh_command(commands::CommandTable& table, StorySourcesState& state,
                              StorySourcesHost& host, const platform::Clock& clock,
                              RefreshServices services);

// The notification for `added` new notes: title and body, or none when nothing names a note.
struct RefreshPrompt {
    std::string title;
    std::string body;
};
std::optional<RefreshPrompt> refresh_prompt(const WorkNotesStore& store,
                                            const std::vector<std::string>& seed_ids,
                                            const std::vector<std::string>& work_ids);

}  // namespace kivo::work_notes
