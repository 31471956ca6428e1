/*
 * Finds a working command-line program for a coding agent and remembers the outcome. A lookup
 * turns an AgentSearch into ordered candidate paths, passes over those that aren't regular files,
 * picks a node folder for scripts and runs the rest until one answers. AgentCliCache keeps the
 * last lookup behind a mutex that is held only to read or replace the slot, so readers don't wait
 * while programs are being run.
 */
#include "desktop/ingestion/agent_tools.h"

#include <cstdio>
#include <filesystem>

#include <unistd.h>

#include "desktop/ingestion/codex_scratch.h"
#include "base/files.h"
#include "base/unicode_text.h"

extern char** environ;

namespace kivo::ingestion {

namespace fs = std::filesystem;

namespace {

// Applies to each candidate separately: three that hang can hold one lookup for about 60 seconds.
constexpr std::uint64_t kProbeTimeoutSecs = 20;

// Follows symbolic links, and the error code turns an unreadable path into false instead of an
// exception. Execute permission isn't looked at; the probe decides whether the file runs.
bool is_existing_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(path), ec);
}

bool holds_node(const fs::path& dir) {
    std::error_code ec;
    return fs::is_regular_file(dir / "node", ec);
}

}  // namespace

std::string_view agent_program_name(AgentTool tool) {
    return tool == AgentTool::claude_code ? "claude" : "codex";
}

std::string_view agent_label(AgentTool tool) {
    return tool == AgentTool::claude_code ? "Claude Code" : "Codex";
}

AgentSearch process_agent_search() {
    AgentSearch search;
    if (auto home = base::home_dir())
        search.home = home->string();
    search.path = inherited_path();
    search.temp_dir = codex_scratch_parent();
    return search;
}

// For Claude with home /home/u and /usr/bin as the only absolute PATH folder, the order is
// /opt/homebrew/bin/claude, /usr/local/bin/claude, /home/u/.local/bin/claude,
// /home/u/.claude/local/claude, /usr/bin/claude. Order matters, because the first usable program
// wins.
std::vector<std::string> agent_cli_candidates(AgentTool tool, const AgentSearch& search) {
    std::string name(agent_program_name(tool));
    std::vector<std::string> out;
    for (const auto& dir : search.fixed_dirs)
        out.push_back((fs::path(dir) / name).string());
    if (search.home) {
        fs::path home(*search.home);
        if (tool == AgentTool::claude_code) {
            out.push_back((home / ".local/bin/claude").string());
            out.push_back((home / ".claude/local/claude").string());
        } else {
            out.push_back((home / ".local/bin/codex").string());
        }
    }
    // Relative and empty PATH entries would name files in whatever folder the program runs in.
    if (search.path)
        for (const auto& dir : absolute_path_entries(*search.path))
            out.push_back((fs::path(dir) / name).string());
    return out;
}

bool starts_with_shebang(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    char head[2] = {};
    auto got = std::fread(head, 1, 2, file);
    std::fclose(file);
    return got == 2 && head[0] == '#' && head[1] == '!';
}

// For candidate /usr/local/bin/codex resolved to /opt/n/lib/node_modules/p/bin/codex.js, the
// folders tried are /usr/local/bin, /opt/n/lib/node_modules/p/bin and /opt/n/bin.
std::optional<std::string> node_dir_for_script(const std::string& candidate,
                                               const std::string& resolved) {
    std::vector<fs::path> dirs;
    fs::path cand(candidate), res(resolved);
    if (cand.has_parent_path())
        dirs.push_back(cand.parent_path());
    if (res.has_parent_path()) {
        dirs.push_back(res.parent_path());
        // The parent of the root is the root itself, so the root check is what ends the walk for
        // absolute paths; the empty check ends it for relative ones.
        for (fs::path at = res.parent_path(); !at.empty() && at != at.root_path();
             at = at.parent_path()) {
            if (at.filename() == "node_modules") {
                auto lib = at.parent_path();
                if (lib.filename() == "lib" && lib.has_parent_path() &&
                    lib.parent_path() != lib)
                    dirs.push_back(lib.parent_path() / "bin");
                break;
            }
        }
    }
    for (const auto& dir : dirs)
        if (holds_node(dir))
            return dir.string();
    return std::nullopt;
}

VersionProbe probe_agent_version(const std::string& program, const EnvPairs& env, bool clear_env,
                                 const std::string& temp_dir) {
    auto outcome = run_with_timeout(
        RunRequest{program, {"--version"}, temp_dir, kProbeTimeoutSecs, env, clear_env, {}});
    if (outcome.status == RunStatus::timed_out)
        return VersionProbe::timed_out;
    // Output of nothing but white space counts as failed. A time-out is reported separately
    // because only that outcome makes a later request look again.
    if (outcome.status == RunStatus::output &&
        !base::trim_white_space(outcome.output).empty())
        return VersionProbe::usable;
    return VersionProbe::failed;
}

AgentLookup find_agent_cli(AgentTool tool, const AgentSearch& search) {
    std::vector<AgentCli> probed;
    bool timed_out = false;
    for (const auto& candidate : agent_cli_candidates(tool, search)) {
        if (!is_existing_file(candidate))
            continue;
        AgentCli cli{candidate, std::nullopt};
        if (starts_with_shebang(candidate)) {
            std::error_code ec;
            auto resolved = fs::canonical(candidate, ec);
            // If the links can't be resolved, the candidate stands in for its own target.
            // cli.program keeps the unresolved path either way.
            cli.node_dir = node_dir_for_script(candidate, ec ? candidate : resolved.string());
        }
        // A folder may be both fixed and on PATH, so the same file can come up twice. Comparing as
        // paths also treats /usr//bin and /usr/bin as equal. The list holds only candidates that
        // weren't usable, since a usable one returns at once.
        bool seen = false;
        for (const auto& earlier : probed)
            seen = seen || (fs::path(earlier.program) == fs::path(cli.program) &&
                            earlier.node_dir.has_value() == cli.node_dir.has_value() &&
                            (!cli.node_dir ||
                             fs::path(*earlier.node_dir) == fs::path(*cli.node_dir)));
        if (seen)
            continue;
        VersionProbe probe = VersionProbe::failed;
        if (tool == AgentTool::claude_code) {
            // Claude inherits this process's environment with only PATH replaced.
            probe = probe_agent_version(
                cli.program, {{"PATH", child_process_path(cli.node_dir, search.path)}}, false,
                search.temp_dir);
        } else {
            // Each Codex candidate gets its own scratch folder, removed only after the probe has
            // finished with it. If none can be made, the candidate counts as failed.
            auto scratch = make_codex_scratch(search.temp_dir);
            if (scratch) {
                auto env = codex_child_env(*scratch, cli.node_dir, codex_home(), search.path,
                                           environ);
                probe = probe_agent_version(cli.program, env, true, search.temp_dir);
                (void)base::remove_dir_quiet(*scratch);
            }
        }
        // Reports no time-out even if an earlier candidate had one, because a found program
        // settles the lookup.
        if (probe == VersionProbe::usable)
            return {cli, false};
        timed_out = timed_out || probe == VersionProbe::timed_out;
        probed.push_back(std::move(cli));
    }
    return {std::nullopt, timed_out};
}

std::optional<AgentCli> AgentCliCache::cached() const {
    std::lock_guard lock(mutex_);
    return slot_ ? slot_->found : std::nullopt;
}

// A completed lookup that found nothing and had no time-out is final: it isn't repeated unless
// something else is stored.
bool AgentCliCache::needs_probe() const {
    std::lock_guard lock(mutex_);
    return !slot_ || (!slot_->found && slot_->timed_out);
}

void AgentCliCache::store(AgentLookup lookup) {
    std::lock_guard lock(mutex_);
    slot_ = std::move(lookup);
}

// The helpers each take the mutex themselves and it isn't recursive, so this method must not hold
// it. The result is copied out before the lookup is moved into the slot.
std::optional<AgentCli> AgentCliCache::probe(AgentTool tool, const AgentSearch& search) {
    if (!needs_probe())
        return cached();
    auto lookup = find_agent_cli(tool, search);
    auto found = lookup.found;
    store(std::move(lookup));
    return found;
}

bool AgentCliCache::probe_for_event(AgentTool tool, const AgentSearch& search) {
    if (!needs_probe())
        return false;
    // The exchange returns the previous value, so of several simultaneous callers only one sees
    // false and goes on.
    if (probing_.exchange(true))
        return false;
    // Stored before the flag is cleared, so a call that starts after the clearing sees the
    // finished lookup.
    store(find_agent_cli(tool, search));
    probing_.store(false);
    return true;
}

}  // namespace kivo::ingestion
