#pragma once
// The companion's MCP server: JSON-RPC 2.0, one message per line on standard input, one reply line
// per request on standard output, one client per process. One tool (save_story_seed) and one
// prompt (story-seed); no state between messages but the agent the client's name gives.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "companion/context.h"

namespace kivo::companion {

inline constexpr std::size_t kMaxLineBytes = 1'048'576;
inline constexpr std::size_t kMaxJsonDepth = 128;

// The agent a client's name stands for.
stories::SeedAgent agent_from_client_name(std::string_view name);

nlohmann::json tools_list();
nlohmann::json prompts_list();

class McpServer {
public:
    McpServer(ServerContext& context, LogSink& log) : context_(context), log_(log) {}

    // Handles one framed line (without its "\n"); returns the reply line (without "\n"), if any.
    std::optional<std::string> handle_line(std::string_view line);
    // The reply for a line that went over the length limit.
    std::string line_too_long();

    // Reads lines from `in_fd` and answers on `out_fd` until end of input (0), or until input
    // cannot be read or a reply cannot be written (1).
    int run(int in_fd, int out_fd);

private:
    nlohmann::json dispatch(const std::string& method, const nlohmann::json& params, const nlohmann::json& id);
    nlohmann::json initialize(const nlohmann::json& params);

    ServerContext& context_;
    LogSink& log_;
};

}  // namespace kivo::companion
