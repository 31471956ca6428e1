/*
 * Runs the member's chosen agent once for a job and turns what it prints into that job's result or
 * a member-facing failure sentence. A caller first resolves the agent to a program, then passes
 * that program with a finished prompt to one of the three job functions. Each of those goes
 * through the same single run, which picks the Codex or the Claude Code path, and then applies its
 * own strict reader to the JSON. No state is kept here between calls; the probe cache belongs to
 * the caller.
 */
#include "desktop/processing/agent_run.h"

#include "desktop/ingestion/codex_scratch.h"
#include "desktop/ingestion/program_runner.h"

namespace kivo::processing {

namespace {

ingestion::AgentTool tool_of(WriterAgent agent) {
    return agent == WriterAgent::codex ? ingestion::AgentTool::codex
                                       : ingestion::AgentTool::claude_code;
}

}  // namespace

std::expected<ingestion::AgentCli, std::string> resolve_writer_agent(
    WriterAgent agent, ingestion::AgentCaches& caches, const ingestion::AgentSearch& search) {
    // The installed check comes before the sign-in check, so a member without Codex is told to
    // install it rather than to sign in. The sign-in is looked up on each call that finds the
    // program.
    const ingestion::AgentTool tool = tool_of(agent);
    auto cli = caches.of(tool).probe(tool, search);
    if (!cli)
        return std::unexpected(agent_error_text(agent, kClaudeNotInstalled));
    if (agent == WriterAgent::codex && !ingestion::codex_auth_file())
        return std::unexpected(std::string(kCodexNotSignedIn));
    return *cli;
}

// Each value is an entry of its own straight after its option, so a new argument must not go
// between such a pair. The "json" output format is what `read_claude_output` parses, and changing
// it would make the runs fail to read.
std::vector<std::string> claude_print_args(std::string_view schema) {
    return {"-p",
            "--output-format",
            "json",
            "--json-schema",
            std::string(schema),
            "--tools",
            "",
            "--strict-mcp-config",
            "--setting-sources",
            "",
            "--no-session-persistence",
            "--disable-slash-commands"};
}

std::optional<nlohmann::json> run_agent_json(platform::ProcessRunner& runner, WriterAgent agent,
                                             const ingestion::AgentCli& cli,
                                             std::string_view prompt, const AgentSchemas& schemas,
                                             std::uint64_t timeout_secs) {
    // Codex has a separate runner that hands back the agent's last message, so its reply goes to
    // `read_codex_reply` and not through the wrapper object that Claude Code prints.
    if (agent == WriterAgent::codex) {
        auto reply = ingestion::run_codex_exec(runner, cli.program, cli.node_dir, prompt,
                                               schemas.codex, timeout_secs);
        if (!reply)
            return std::nullopt;
        return read_codex_reply(*reply);
    }
    ingestion::RunRequest request;
    request.program = cli.program;
    request.args = claude_print_args(schemas.claude);
    request.cwd = ingestion::temp_folder();
    request.timeout_secs = timeout_secs;
    // PATH is the one variable set here, built from the agent's node folder and the inherited
    // path.
    request.env = {
        {"PATH", ingestion::child_process_path(cli.node_dir, ingestion::inherited_path())}};
    request.input = std::string(prompt);
    const ingestion::RunOutcome outcome = ingestion::run_with_timeout(runner, request);
    // Any status but `output` ends here without looking at the text. A run that did give output
    // can still fail in the reader, for instance when it carries `is_error`.
    if (outcome.status != ingestion::RunStatus::output)
        return std::nullopt;
    return read_claude_output(outcome.output);
}

std::expected<WriteUpReply, std::string> write_up_with_agent(platform::ProcessRunner& runner,
                                                             WriterAgent agent,
                                                             const ingestion::AgentCli& cli,
                                                             std::string_view prompt,
                                                             std::uint64_t timeout_secs) {
    // A failed run and an answer without the needed fields both fall through to the same failure
    // text, so the caller cannot tell them apart.
    if (auto answer = run_agent_json(runner, agent, cli, prompt, kWriteUpSchemas, timeout_secs))
        if (auto reply = seed_reply_fields(*answer, agent == WriterAgent::codex))
            return std::move(*reply);
    return std::unexpected(agent_error_text(agent, kWriteUpFailed));
}

std::expected<std::vector<Theme>, std::string> group_themes_with_agent(
    platform::ProcessRunner& runner, WriterAgent agent, const ingestion::AgentCli& cli,
    std::string_view prompt, const std::vector<std::string>& known_ids,
    std::uint64_t timeout_secs) {
    // `known_ids` must be the ids that were put in the prompt, because ids outside the list are
    // discarded. An empty list of themes is a success here, not a failure.
    if (auto answer = run_agent_json(runner, agent, cli, prompt, kThemesSchemas, timeout_secs))
        if (auto themes = parse_themes(*answer, known_ids))
            return std::move(*themes);
    return std::unexpected(agent_error_text(agent, kGroupFailed));
}

std::expected<DraftedStory, std::string> draft_story_with_agent(
    platform::ProcessRunner& runner, WriterAgent agent, const ingestion::AgentCli& cli,
    std::string_view prompt, const RedactionContext& context, std::uint64_t timeout_secs) {
    // The answer is redacted with `context` after the run, so the referenced context has to stay
    // alive for the whole blocking call.
    if (auto answer = run_agent_json(runner, agent, cli, prompt, kStorySchemas, timeout_secs))
        if (auto story = parse_story_reply(*answer, context))
            return std::move(*story);
    return std::unexpected(std::string(story_failed_text(agent)));
}

}  // namespace kivo::processing
