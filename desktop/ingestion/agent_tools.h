#pragma once
// Finding the member's coding agents, Claude Code (`claude`) and Codex (`codex`): every candidate
// file is started once with `--version` and the first that answers is kept, for the life of the
// program, in that agent's cache. A lookup is slow, so the Story-sources snapshot only reads the
// caches; the agents probe (agents_probe.h) and the write-up commands fill them.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ingestion/program_runner.h"

namespace kivo::ingestion {

enum class AgentTool { claude_code, codex };

// The program name ("claude", "codex") and the member-facing label ("Claude Code", "Codex").
std::string_view agent_program_name(AgentTool tool);
std::string_view agent_label(AgentTool tool);

// A coding-agent program that answered its probe. `program` is the path as it was found (never
// the resolved link); `node_dir` is put first on the child's PATH for a script-style install.
struct AgentCli {
    std::string program;
    std::optional<std::string> node_dir;
    bool operator==(const AgentCli&) const = default;
};

// The outcome of one lookup: the program found, or none, with `timed_out` when at least one
// candidate's probe ran out of time (then a later request probes again).
struct AgentLookup {
    std::optional<AgentCli> found;
    bool timed_out = false;
};

enum class VersionProbe { usable, failed, timed_out };

// Where a lookup searches: the home folder and the PATH value (each may be absent), and the
// temporary folder the probes run in.
struct AgentSearch {
    // Install folders searched before anything else.
    std::vector<std::string> fixed_dirs{"/opt/homebrew/bin", "/usr/local/bin"};
    std::optional<std::string> home;
    std::optional<std::string> path;
    std::string temp_dir;
};
// The process's own home, PATH and temporary folder.
AgentSearch process_agent_search();

// Candidate paths in search order: /opt/homebrew/bin, /usr/local/bin, the agent's own install
// folders in the home folder, then every absolute PATH folder. Duplicates stay.
std::vector<std::string> agent_cli_candidates(AgentTool tool, const AgentSearch& search);

bool starts_with_shebang(const std::string& path);
// The first of: the candidate's folder, the resolved file's folder, <prefix>/bin above the
// nearest "lib/node_modules"; that holds a file named "node". None otherwise.
std::optional<std::string> node_dir_for_script(const std::string& candidate,
                                               const std::string& resolved);

// Runs `program --version` (20 s) in the temporary folder.
VersionProbe probe_agent_version(const std::string& program, const EnvPairs& env, bool clear_env,
                                 const std::string& temp_dir);

// Probes the candidates in order (each program and interpreter folder once); Codex is probed in a
// scratch folder with a cleared environment.
AgentLookup find_agent_cli(AgentTool tool, const AgentSearch& search);

// One agent's cache: empty until the first lookup completes.
class AgentCliCache {
  public:
    // Found: the program. Never probes.
    std::optional<AgentCli> cached() const;
    // True when a probe request would look again: never probed, or the last lookup timed out.
    bool needs_probe() const;
    void store(AgentLookup lookup);
    // Looks up when needed (two callers may both look; the later store stands).
    std::optional<AgentCli> probe(AgentTool tool, const AgentSearch& search);
    // Looks up when needed and no other probe of this cache runs; true when this call looked.
    bool probe_for_event(AgentTool tool, const AgentSearch& search);

  private:
    mutable std::mutex mutex_;
    std::optional<AgentLookup> slot_;
    std::atomic<bool> probing_{false};
};

// The two caches of the program, alive until exit.
struct AgentCaches {
    AgentCliCache claude;
    AgentCliCache codex;
    AgentCliCache& of(AgentTool tool) { return tool == AgentTool::claude_code ? claude : codex; }
};

}  // namespace kivo::ingestion
