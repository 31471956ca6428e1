#pragma once
// The Claude app: its one "mcpServers" entry, "kivo-stories", that starts the companion with
// "--agent claude-desktop". Set and removed by splicing the member's configuration file.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace kivo::stories {

inline constexpr std::string_view kClaudeAppMissing =
    "The Claude app isn't on this Mac yet. Install it, then add Kivo.";

// {"args": ["--agent", "claude-desktop"], "command": <the companion's path>}.
nlohmann::json claude_app_entry(const base::Path& companion);

// Edit steps for rewrite_agent_file.
std::expected<std::string, std::string> set_claude_app_entry(const std::string& text,
                                                             const nlohmann::json& entry);
std::expected<std::string, std::string> remove_claude_app_entry(const std::string& text);

// The "claude_app" feature of story_sidecar_set. On needs the Claude app's folder and the
// companion; off needs neither.
std::expected<void, std::string> set_claude_app(const base::Path& home, bool on,
                                                const std::optional<base::Path>& companion);

}  // namespace kivo::stories
