#pragma once
// The agents probe: once at start-up and once after each Story-sources sign-in, on a thread of its
// own, it sweeps stale Codex scratch folders, probes Claude Code and then Codex (each only while
// its cache still needs it) and tells the front end "story-sources-agents" when it learned
// something, so the pane reads the snapshot again.

#include <cstdint>
#include <functional>

#include "desktop/ingestion/agent_tools.h"

namespace kivo::ingestion {

inline constexpr std::string_view kAgentsEvent = "story-sources-agents";

// The body of the probe thread. `emit_agents_event` is called at most once, without arguments,
// when at least one agent was probed by this call.
void agents_probe_thread(AgentCaches& caches, const AgentSearch& search, std::int64_t now_secs,
                         const std::function<void()>& emit_agents_event);

// What the snapshot shows: Claude Code when found; Codex when found and signed in.
struct AgentsAvailable {
    bool claude = false;
    bool codex = false;
};
AgentsAvailable agents_available(const AgentCaches& caches);

}  // namespace kivo::ingestion
