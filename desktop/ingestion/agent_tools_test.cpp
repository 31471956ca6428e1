/*
 * Exercises the search for agent command line tools, the cache of its answers and the probe run on
 * top of both. The agents are small shell scripts in a temporary folder that write a line to a
 * shared log when started, so a test can count how many programs a lookup really ran. Most tests
 * build an AgentHome, place scripts in it, run a lookup against that folder alone and then check
 * both the answer and the log.
 */
#include "desktop/ingestion/agent_tools.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/ingestion/agents_probe.h"
#include "desktop/ingestion/codex_scratch.h"
#include "base/test_support.h"

namespace kivo::ingestion {
namespace {

namespace fs = std::filesystem;
using base::testing::read_file;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::write_file;

// A fake agent: records each start in `log` and answers `--version` with `answer`.
void write_agent(const fs::path& path, const fs::path& log, std::string_view answer,
                 int exit_code = 0) {
    // `answer` becomes the format string of the script's printf, so a caller's "\\n" reaches the
    // shell as a backslash and an n, and printf turns it into the line feed.
    write_file(path, "#!/bin/sh\necho \"$0 $*\" >> '" + log.string() + "'\nprintf '" +
                         std::string(answer) + "'\nexit " + std::to_string(exit_code) + "\n");
    // Without the execute permission the script could not be started as a program.
    fs::permissions(path, fs::perms::owner_all);
}

// A throwaway home, PATH folder, log and temp folder. `dir` has to stay the first member, because
// the paths after it are initialised from it in declaration order.
struct AgentHome {
    TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path bin = dir.path() / "bin";
    fs::path log = dir.path() / "starts.log";
    fs::path tmp = dir.path() / "tmp";
    AgentHome() {
        fs::create_directories(home);
        fs::create_directories(bin);
        fs::create_directories(tmp);
    }
    // The list of fixed folders is left empty, so the agents installed on the machine running the
    // test stay out of the result.
    AgentSearch search(std::optional<std::string> path) const {
        return AgentSearch{{}, home.string(), std::move(path), tmp.string()};
    }
    // Each start appends one line to the log, so the line feeds are the number of starts.
    int starts() const {
        auto text = read_file(log);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST(AgentCandidates, OnlyAbsolutePathEntriesAfterTheHomeInstalls) {
    // The PATH holds an empty entry, "./bin" and "rel" between two absolute folders; just /usr/bin
    // and /bin may come through, in their PATH order.
    AgentSearch search{{"/opt/homebrew/bin"}, "/home/m", "/usr/bin::./bin:rel:/bin", "/tmp"};
    EXPECT_EQ(agent_cli_candidates(AgentTool::claude_code, search),
              (std::vector<std::string>{"/opt/homebrew/bin/claude", "/home/m/.local/bin/claude",
                                        "/home/m/.claude/local/claude", "/usr/bin/claude",
                                        "/bin/claude"}));
    // With neither a home nor a PATH, the fixed folder is the one source left.
    search.home.reset();
    search.path.reset();
    EXPECT_EQ(agent_cli_candidates(AgentTool::codex, search),
              (std::vector<std::string>{"/opt/homebrew/bin/codex"}));
}

TEST(FindAgentCli, FirstUsableCandidateWinsAndEachIsProbedOnce) {
    AgentHome h;
    // The home install answers only white space, so the PATH one is next.
    write_agent(h.home / ".local/bin/claude", h.log, "  \\n");
    write_agent(h.bin / "claude", h.log, "2.1.0 (Claude Code)\\n");
    // The same folder stands in PATH twice, yet two starts are expected in all: one of the home
    // install and one of this agent.
    auto path = h.bin.string() + ":" + h.bin.string();
    auto lookup = find_agent_cli(AgentTool::claude_code, h.search(path));
    ASSERT_TRUE(lookup.found);
    EXPECT_EQ(lookup.found->program, (h.bin / "claude").string());
    EXPECT_FALSE(lookup.timed_out);
    EXPECT_EQ(h.starts(), 2);
    EXPECT_NE(read_file(h.log).find("--version"), std::string::npos);
}

TEST(FindAgentCli, RelativeAndFailingCandidatesAreNotUsable) {
    AgentHome h;
    // The answer looks like a version, but exit code 3 must still rule the agent out.
    write_agent(h.bin / "claude", h.log, "1.0\\n", 3);
    // A relative PATH entry that names a real agent is never looked at.
    auto lookup = find_agent_cli(AgentTool::claude_code, h.search("bin:" + h.bin.string()));
    EXPECT_FALSE(lookup.found);
    EXPECT_FALSE(lookup.timed_out);
    EXPECT_EQ(h.starts(), 1);

    auto nothing = find_agent_cli(AgentTool::claude_code, h.search(std::nullopt));
    EXPECT_FALSE(nothing.found);
    // The count stays at 1, since this lookup had no PATH and the home holds no install to start.
    EXPECT_EQ(h.starts(), 1);
}

TEST(FindAgentCli, CodexRunsInAScratchHomeThatIsRemovedAfterwards) {
    AgentHome h;
    // The fake reports the HOME and CODEX_HOME it was given.
    write_file(h.bin / "codex",
               "#!/bin/sh\necho \"$HOME|$CODEX_HOME|$NO_COLOR|$SECRET_TOKEN\" > '" +
                   h.log.string() + "'\necho codex-cli 0.50.0\n");
    fs::permissions(h.bin / "codex", fs::perms::owner_all);
    // Set in the test's own environment to show that it does not reach the agent: the line
    // expected below ends in an empty last field, "|1|" and a line feed.
    ScopedEnv secret("SECRET_TOKEN", std::string("s3cret"));
    ScopedEnv codex_home_env("CODEX_HOME", (h.home / ".codex").string());
    auto lookup = find_agent_cli(AgentTool::codex, h.search(h.bin.string()));
    ASSERT_TRUE(lookup.found);
    auto seen = read_file(h.log);
    EXPECT_NE(seen.find(h.tmp.string() + "/kivo-codex-"), std::string::npos) << seen;
    EXPECT_NE(seen.find("/home|"), std::string::npos);
    EXPECT_NE(seen.find("/codex-home|1|\n"), std::string::npos) << seen;
    // The scratch home was made under this temp folder, so an empty folder proves it was removed.
    EXPECT_TRUE(fs::is_empty(h.tmp));
}

TEST(NodeDirForScript, PrefersAFolderHoldingNode) {
    AgentHome h;
    // An npm global install: <prefix>/bin/claude -> ../lib/node_modules/pkg/cli.js
    auto prefix = h.dir.path() / "npm";
    auto script = prefix / "lib/node_modules/pkg/cli.js";
    write_file(script, "#!/usr/bin/env node\n");
    write_file(prefix / "bin/node", "");
    // The bin folder beside the command holds no node, so the answer has to come from walking the
    // script's own path up to the npm prefix.
    EXPECT_EQ(node_dir_for_script((h.bin / "claude").string(), script.string()),
              (prefix / "bin").string());
    EXPECT_EQ(node_dir_for_script("/nowhere/claude", "/nowhere/cli.js"), std::nullopt);
}

TEST(AgentCliCache, TimedOutLookupsAreTriedAgain) {
    AgentCliCache cache;
    EXPECT_TRUE(cache.needs_probe());
    // The second field is `timed_out`: a lookup that ran out of time settles nothing, whereas the
    // plain "not found" stored next is an answer and ends the probing.
    cache.store({std::nullopt, true});
    EXPECT_TRUE(cache.needs_probe());
    EXPECT_FALSE(cache.cached());
    cache.store({std::nullopt, false});
    EXPECT_FALSE(cache.needs_probe());
    cache.store({AgentCli{"/usr/bin/claude", std::nullopt}, false});
    EXPECT_FALSE(cache.needs_probe());
    EXPECT_EQ(cache.cached()->program, "/usr/bin/claude");
}

TEST(AgentsProbe, ProbesOnceEmitsOnceAndSweepsOldScratch) {
    AgentHome h;
    write_agent(h.bin / "claude", h.log, "2.0\\n");
    auto stale = h.tmp / "kivo-codex-1-2-3";
    fs::create_directories(stale / "work");
    ScopedEnv codex_home_env("CODEX_HOME", (h.home / ".codex").string());
    AgentCaches caches;
    int events = 0;
    // Two hours ahead of the clock, so the scratch folder created a moment ago already counts as
    // stale.
    auto now = static_cast<std::int64_t>(::time(nullptr)) + 7200;
    agents_probe_thread(caches, h.search(h.bin.string()), now, [&] { ++events; });
    EXPECT_EQ(events, 1);
    EXPECT_FALSE(fs::exists(stale));
    auto shown = agents_available(caches);
    EXPECT_TRUE(shown.claude);
    EXPECT_FALSE(shown.codex);
    // Both agents have an answer now: a second run (after a sign-in) probes and emits nothing.
    agents_probe_thread(caches, h.search(h.bin.string()), now, [&] { ++events; });
    EXPECT_EQ(events, 1);
    EXPECT_EQ(h.starts(), 1);
}

}  // namespace
}  // namespace kivo::ingestion
