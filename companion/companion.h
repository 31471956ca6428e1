#pragma once
// The entry of kivo-desktop-mcp: reads the command line and runs exactly one job: the MCP server,
// the Stop-hook driver, the version line or the usage text.

#include <string>
#include <string_view>
#include <vector>

#include "companion/context.h"

namespace kivo::companion {

inline constexpr std::string_view kUsageText =
    "kivo-desktop-mcp: the Kivo Stories MCP server (stdio). It is started by Claude Code, Codex or "
    "the Claude app, "
    "not by hand \u2014 see Kivo \u2192 Story sources for the one-line setup.";

inline constexpr std::size_t kHookInputLimit = 1'048'576;

// `args` are the arguments after the program name. Returns the exit code.
int companion_main(const std::vector<std::string>& args);

// One Stop-hook run: reads the hook input from `in_fd`, decides, logs and prints the block decision
// on `out_fd`. Always 0.
int run_stop_hook(int in_fd, int out_fd, const std::optional<Path>& data_folder, RepoProbe& probe,
                  const platform::Clock& clock = platform::system_clock());

}  // namespace kivo::companion
