#pragma once
// The bodies of the commands that hand cards to the member's own coding agent (write one up,
// group cards into themes, draft a story), the weekly Story-sources reminder, and the AI-fluency
// scan. The agent commands read what they need under the Story-sources lock, run the agent with
// the lock released (up to 180 seconds), and only the write-up takes the lock again to store its
// answer, after checking that the account and the card did not change meanwhile.

#include <functional>

#include "desktop/ingestion/agent_tools.h"
#include "desktop/ingestion/fluency_signals.h"
#include "desktop/commands/command.h"
#include "desktop/work_notes/story_sources_state.h"
#include "platform/clock.h"
#include "platform/notifications.h"
#include "platform/process.h"

namespace kivo::work_notes {

inline constexpr std::string_view kReminderNotShown = "That reminder can't be shown.";

struct AgentJobServices {
    ingestion::AgentCaches& caches;
    // Where the agents are looked up, read when a job needs a fresh lookup.
    std::function<ingestion::AgentSearch()> search;
    platform::ProcessRunner& runner;
    const platform::Clock& clock;
    platform::Notifications& notifications;
    std::uint64_t agent_timeout_secs = 180;
};

void register_agent_job_commands(commands::CommandTable& table, StorySourcesState& state,
                                 StorySourcesHost& host, AgentJobServices services);

// `ai_fluency_scan`: the scan over the environment `scan_env` gives at each call.
void register_fluency_commands(commands::CommandTable& table,
                               std::function<ingestion::FluencyScanEnv()> scan_env);

}  // namespace kivo::work_notes
