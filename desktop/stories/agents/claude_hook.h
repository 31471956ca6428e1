#pragma once
// The desktop program's side of the companion's Claude Code Stop hook: telling our hook entries
// from the member's own, removing ours (and the tool permission an earlier installation added)
// from ~/.claude/settings.json without touching anything else, and the read-only views the
// integration status uses. Turning the hook on is not offered on this platform.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace kivo::stories {

inline constexpr std::string_view kKivoPermission = "mcp__kivo-stories__save_story_seed";
inline constexpr std::string_view kStopHookUnavailable =
    "The Claude Code stop hook isn\u2019t available on Windows yet. Your /story-seed command and "
    "the "
    "kivo-stories tools work as usual.";

// The "hook" feature of story_sidecar_set: off removes our entries; on is refused with a fixed
// sentence (or the missing-helper one when no companion is given) and touches no file.
std::expected<void, std::string> set_stop_hook(const base::Path& home, bool on,
                                               const std::optional<base::Path>& companion);

// The Stop-hook entry this program would install; never possible here, so always the sentence.
std::expected<nlohmann::json, std::string> stop_hook_entry();

// A hook entry whose "command" runs the companion's "hook stop", the program path quoted or not.
bool is_our_hook(const nlohmann::json& entry);

// Every entry of ours under /hooks/Stop, in document order.
std::vector<nlohmann::json> our_stop_hooks(const nlohmann::json& settings);

// The settings text without any entry of ours, or a member-facing sentence.
std::expected<std::string, std::string> strip_stop_hooks(std::string_view text);

// The install record's permission_added; false when it is missing or not a valid record.
bool read_hook_install(const base::Path& path);

std::expected<void, std::string> remove_stop_hook_at(const base::Path& settings, const base::Path& record);

// remove_stop_hook_at for the member's settings.json and install record; called when the
// workspace switches the hook off and when the member withdraws from Story sources.
std::expected<void, std::string> remove_stop_hook(const base::Path& home);

// The "command" texts of every MCP server a document registers: top-level "mcpServers" first,
// then each project's (projects in name order); servers in name order.
std::vector<std::string> claude_json_commands(const nlohmann::json& document);
std::vector<std::string> collect_server_commands(const nlohmann::json& servers);

}  // namespace kivo::stories
