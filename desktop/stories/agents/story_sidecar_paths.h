#pragma once
// Where the coding agents keep the files that the desktop program reads and edits, and where the
// companion program kivo-desktop-mcp is found (beside the running program).
//
// The agents' Windows locations map to their Linux ones:
//   Claude Code   %USERPROFILE%\.claude\            -> $HOME/.claude/
//                 %USERPROFILE%\.claude.json        -> $HOME/.claude.json
//   Codex         %CODEX_HOME% or %USERPROFILE%\.codex -> $CODEX_HOME (absolute) or $HOME/.codex
//   Claude app    %APPDATA%\Claude\                 -> $XDG_CONFIG_HOME/Claude (absolute), else
//                                                      $HOME/.config/Claude
//   Install record  team.kivo.desktop in the roaming data folder ->
//   app_data_root($HOME)/team.kivo.desktop

#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"

namespace kivo::stories {

// The companion's file name as it ships beside kivo-desktop, and the MCP server name the agents
// know it by.
inline constexpr std::string_view kCompanionFileName = "kivo-desktop-mcp";
inline constexpr std::string_view kServerName = "kivo-stories";

inline constexpr std::string_view kMissingHelperText =
    "This build of Kivo doesn't include the story-seed helper.";
inline constexpr std::string_view kNoHomeFolder = "Couldn't find your home folder.";

// The companion beside the running program, looked up afresh on every call: a regular file
// (links followed), else none.
std::optional<base::Path> companion_exe_path();

// A path as text for the agents' files and the front end; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const base::Path& path);

// $CODEX_HOME when it is an absolute path, else `home`/.codex.
base::Path codex_config_dir(const base::Path& home);

// The Claude app's folder and its configuration file.
base::Path claude_app_dir(const base::Path& home);
base::Path claude_app_config_path(const base::Path& home);

// Claude Code's user settings and its main state file.
base::Path claude_settings_path(const base::Path& home);
base::Path claude_state_path(const base::Path& home);

// The install record an earlier installation of the Stop hook may have left.
base::Path hook_install_path(const base::Path& home);

}  // namespace kivo::stories
