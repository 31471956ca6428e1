#pragma once
// Codex: the read-only scan of config.toml for the commands of its MCP servers (registering the
// companion there is the member's own step), and the marked block in AGENTS.md that asks Codex to
// save a story seed after it opens a pull request.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/files.h"

namespace kivo::stories {

inline constexpr std::string_view kAgentsBlockStart = "<!-- kivo-stories:start -->";
inline constexpr std::string_view kAgentsBlockEnd = "<!-- kivo-stories:end -->";
inline constexpr std::string_view kUnpairedMarkers =
    "Your Codex instructions have a kivo note whose start and end markers don't pair up, so Kivo "
    "left the "
    "file as it is. Fix or remove that note by hand, then try again.";

// The block, 12 lines joined by line feeds, with no line feed after the last.
extern const std::string_view CODEX_INSTRUCTIONS_BLOCK;

// The `command` values of config.toml's MCP server tables, in file order. A line scan, not a full
// TOML reader: one-line forms only, as Codex's own documentation writes them.
std::vector<std::string> codex_server_commands(std::string_view config_text);

// One TOML basic or literal string (what follows it is ignored); none for anything else.
std::optional<std::string> toml_string_value(std::string_view value);

struct ByteRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const ByteRange&) const = default;
};
// None when neither marker occurs, the block's range when exactly one pair stands in order, else
// the unpaired-markers sentence.
using AgentsBlock = std::variant<std::monostate, ByteRange, std::string>;
AgentsBlock find_agents_block(std::string_view text);

// Edit steps for rewrite_agent_file: put the current block in (replacing an older one), take it
// out again. Inserting then removing gives back the text as it was.
std::expected<std::string, std::string> insert_agents_block(const std::string& text);
std::expected<std::string, std::string> remove_agents_block(const std::string& text);

// The "codex_instructions" feature of story_sidecar_set.
std::expected<void, std::string> set_codex_instructions(const base::Path& home, bool on);

}  // namespace kivo::stories
