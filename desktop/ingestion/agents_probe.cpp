/*
 * Runs one probe pass over the two agent caches and reads those caches back as the flags the
 * snapshot shows.
 */
#include "desktop/ingestion/agents_probe.h"

#include "desktop/ingestion/codex_scratch.h"

namespace kivo::ingestion {

void agents_probe_thread(AgentCaches& caches, const AgentSearch& search, std::int64_t now_secs,
                         const std::function<void()>& emit_agents_event) {
    (void)sweep_codex_scratch(search.temp_dir, now_secs);
    // Both results are stored before they are combined; calling the probes inside the `||` would
    // skip Codex whenever Claude was probed.
    bool claude = caches.claude.probe_for_event(AgentTool::claude_code, search);
    bool codex = caches.codex.probe_for_event(AgentTool::codex, search);
    if ((claude || codex) && emit_agents_event)
        emit_agents_event();
}

AgentsAvailable agents_available(const AgentCaches& caches) {
    return {caches.claude.cached().has_value(),
            caches.codex.cached().has_value() && codex_auth_file().has_value()};
}

}  // namespace kivo::ingestion
