#pragma once
// The /story-seed slash command for Claude Code and Codex (/prompts:story-seed): a Markdown file
// that asks the agent to save the session as a story seed. A marker line tells the program's file
// from the member's; a file of the member's own is never opened for writing, and nothing here
// removes these files.

#include <expected>
#include <string>
#include <string_view>

#include "base/files.h"

namespace kivo::stories {

inline constexpr std::string_view kCommandMarker = "<!-- kivo: story-seed -->";
inline constexpr std::string_view kUnknownAgent = "Unknown coding agent.";
inline constexpr std::string_view kTheirCommand =
    "You already have a /story-seed command of your own, so it was left as it is.";
inline constexpr std::string_view kNoCommandFolder = "No folder for the command.";

enum class CommandFileState { Added, Theirs, Missing };
std::string_view command_file_state_text(CommandFileState state);

enum class CodingAgent { ClaudeCode, Codex };

// ~/.claude/commands/story-seed.md, or <Codex folder>/prompts/story-seed.md.
base::Path story_seed_command_path(CodingAgent agent, const base::Path& home, const base::Path& codex_dir);

// "added": a readable file with the marker; "theirs": anything else standing there; "missing".
CommandFileState command_file_state(const base::Path& path);

// Front matter, the marker, the story-seed request and the line that asks for `via` "ask".
std::string story_seed_command_body();

// Adds the file, or refreshes a file of the program's with the current body. `agent` is "claude"
// or "codex".
std::expected<void, std::string> add_story_seed_command(std::string_view agent);

// Rewrites a file of the program's with the current body; the member's own file is refused.
std::expected<void, std::string> refresh_story_seed_command(const base::Path& path);

}  // namespace kivo::stories
