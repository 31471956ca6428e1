#pragma once
// Running the member's coding agent for a Story-sources job: looking the chosen agent up (and, for
// Codex, its sign-in), running it once with the job's prompt on standard input and the job's
// answer schema, and reading its answer. Claude Code runs in print mode from the temporary folder
// with the member's environment; Codex runs in its private scratch folder (codex_scratch.h). Each
// run blocks its thread for up to 180 seconds; nothing here holds a lock or touches the store.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/ingestion/agent_tools.h"
#include "desktop/processing/agent_jobs.h"
#include "platform/process.h"

namespace kivo::processing {

inline constexpr std::uint64_t kAgentJobTimeoutSecs = 180;

// The agent's program from the probe cache (looking once when nothing is cached), or the
// member-facing reason it cannot run: not installed, or Codex without its sign-in.
std::expected<ingestion::AgentCli, std::string> resolve_writer_agent(
    WriterAgent agent, ingestion::AgentCaches& caches, const ingestion::AgentSearch& search);

// Claude Code's print-mode arguments; the prompt goes on standard input.
std::vector<std::string> claude_print_args(std::string_view schema);

// One run of the agent; its answer object, or none for every kind of failure.
std::optional<nlohmann::json> run_agent_json(platform::ProcessRunner& runner, WriterAgent agent,
                                             const ingestion::AgentCli& cli,
                                             std::string_view prompt, const AgentSchemas& schemas,
                                             std::uint64_t timeout_secs = kAgentJobTimeoutSecs);

// The three jobs: a run and the reading of its answer, with the job's failure text for the agent.
std::expected<WriteUpReply, std::string> write_up_with_agent(
    platform::ProcessRunner& runner, WriterAgent agent, const ingestion::AgentCli& cli,
    std::string_view prompt, std::uint64_t timeout_secs = kAgentJobTimeoutSecs);
std::expected<std::vector<Theme>, std::string> group_themes_with_agent(
    platform::ProcessRunner& runner, WriterAgent agent, const ingestion::AgentCli& cli,
    std::string_view prompt, const std::vector<std::string>& known_ids,
    std::uint64_t timeout_secs = kAgentJobTimeoutSecs);
std::expected<DraftedStory, std::string> draft_story_with_agent(
    platform::ProcessRunner& runner, WriterAgent agent, const ingestion::AgentCli& cli,
    std::string_view prompt, const RedactionContext& context,
    std::uint64_t timeout_secs = kAgentJobTimeoutSecs);

}  // namespace kivo::processing
