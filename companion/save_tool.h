#pragma once
// The save_story_seed tool: turns an agent's arguments into a seed, saves it into the signed-in
// member's queue, and answers with one sentence for the agent and one log line. A seed that answers
// the Stop hook's question gets the hook's story key and pull-request number from its ticket.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "companion/context.h"

namespace kivo::companion {

// The tools/call answer, or the text of a JSON-RPC -32602 error.
std::expected<nlohmann::json, std::string> call_save_story_seed(ServerContext& context, const nlohmann::json& params,
                                                                LogSink& log);

// "hook", "ask" or "manual", exactly.
std::optional<stories::SeedVia> parse_via(std::string_view text);

// The newest matching ticket of the last two hours for this folder and branch: its story key and
// pull-request number.
std::optional<std::pair<std::string, std::uint64_t>> resolve_ticket(const Path& data_folder, const OwnerIds& ids,
                                                                    const Path& working_folder, RepoProbe& probe,
                                                                    std::int64_t now);

// Removes the tickets carrying `story_key` from asked.json, under asked.lock (waiting).
std::expected<void, base::IoError> forget_ticket(const Path& data_folder, const OwnerIds& ids,
                                                    std::string_view story_key);

}  // namespace kivo::companion
