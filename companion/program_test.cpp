// Drives the built kivo-desktop-mcp as an agent would: command line, raw protocol lines, the Stop
// hook with real git and a fake gh, and two processes saving at once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "companion/testing/companion_fixture.h"
#include "companion/testing/programs.h"
#include "companion/testing/run_program.h"
#include "desktop/stories/seed_queue.h"

namespace kivo::companion {
namespace {

using nlohmann::json;
using base::testing::read_file;
using base::testing::write_file;
using testing::companion_program;
using testing::program_options;
using testing::ProgramOptions;
using testing::run_program;
using testing::SignedInAccount;

const std::string kUsage =
    "kivo-desktop-mcp: the Kivo Stories MCP server (stdio). It is started by Claude Code, Codex or "
    "the Claude app, "
    "not by hand \u2014 see Kivo \u2192 Story sources for the one-line setup.\n";

// An unset PATH makes getenv return null, and building a std::string from null is undefined
// behaviour, hence the test before the conversion.
std::string system_path() { return std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"; }

TEST(Program, PrintsItsVersionOrUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The version is printed only when its flag stands alone. `--agent` needs an exact, lower-case
    // value as a separate last argument, so the `=` form and a trailing `x` both get the usage
    // text. None of these runs counts as a failure.
    const std::vector<Case> cases = {
        {{"--version"}, "kivo-desktop-mcp 1.1.0\n"},
        {{"-V"}, "kivo-desktop-mcp 1.1.0\n"},
        {{"-V", "x"}, kUsage},
        {{"--agent", "codex"}, kUsage},
        {{"--agent", "Claude-Desktop"}, kUsage},
        {{"--agent=claude-desktop"}, kUsage},
        {{"--agent", "claude-desktop", "x"}, kUsage},
        {{"hook", "start"}, kUsage},
        {{"help"}, kUsage},
    };
    for (const Case& c : cases) {
        const auto run = run_program(companion_program(), program_options(c.args, {{"HOME", "/nonexistent"}}));
        EXPECT_EQ(run.out, c.out) << c.args[0];
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.err, "");
    }
}

TEST(Program, ServesRawLines) {
    // Six input lines, six replies. The first is 1,048,577 bytes, one more than 1 MiB, and the
    // last has no newline, so the end of input has to finish a line as well.
    const std::string input = std::string(1'048'577, 'x') + "\n" +                       // over-long
                              "{\"method\":\"ping\",\"id\":\"\xC3\x28\"}\n" +                // invalid UTF-8
                              R"([{"method":"ping","id":1}])" "\n" +                       // a batch
                              R"({"method":"ping","id":null})" "\n" +                      // null id
                              R"({"jsonrpc":"2.0","method":"ping","id":5})" "\r\n" +       // CRLF
                              R"({"method":"initialize","id":6,"params":{"clientInfo":{"name":"x"}}})";
    const auto run = run_program(companion_program(), program_options({}, {{"HOME", "/nonexistent"}}, input));
    EXPECT_EQ(run.code, 0);
    std::vector<json> replies;
    std::size_t start = 0;
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1)
        replies.push_back(json::parse(run.out.substr(start, end - start)));
    ASSERT_EQ(replies.size(), 6u) << run.out;
    EXPECT_EQ(replies[0]["error"]["code"], -32700);
    // Byte C3 opens a two-byte sequence, but 28 is a plain `(` and cannot continue it. C3 alone
    // becomes U+FFFD, written EF BF BD, and the `(` survives, so the request is answered instead
    // of refused.
    EXPECT_EQ(replies[1]["id"], "\xEF\xBF\xBD(");
    EXPECT_EQ(replies[2]["error"]["code"], -32600);
    EXPECT_TRUE(replies[3]["id"].is_null());
    EXPECT_EQ(replies[3]["error"]["code"], -32600);
    EXPECT_EQ(replies[4], json::parse(R"({"id":5,"jsonrpc":"2.0","result":{}})"));
    EXPECT_EQ(replies[5]["result"]["serverInfo"]["name"], "kivo-desktop-mcp");
    // The over-long line, the batch and the null id leave one log line each. The answered pings,
    // the repaired one included, leave none.
    EXPECT_EQ(run.err,
              "kivo-desktop-mcp: ready\nkivo-desktop-mcp: line_too_long\nkivo-desktop-mcp: invalid_request\n"
              "kivo-desktop-mcp: invalid_request\nkivo-desktop-mcp: initialize agent=unknown\nkivo-desktop-mcp: closed\n");
}

TEST(Program, EchoesLargeIdsAndRefusesNulBytes) {
    using namespace std::string_literals;
    // The id is far above the largest 64-bit integer, and a parser that kept it as a double would
    // lose digits, so the output is compared as raw text. The `s` suffix keeps the bytes after
    // `\0`. A complete ping stands before that byte, so a reader that stopped there would answer
    // id 1 instead of sending a parse error.
    const std::string input = R"({"jsonrpc":"2.0","method":"ping","id":123456789012345678901234567890})" "\n"s +
                              "{\"method\":\"ping\",\"id\":1}\0GARBAGE\n"s;
    const auto run = run_program(companion_program(), program_options({}, {{"HOME", "/nonexistent"}}, input));
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out,
              R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})" "\n"
              R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})" "\n");
}

TEST(Program, FixesTheAgentForTheClaudeApp) {
    // The client calls itself codex here, yet the choice on the command line has to win.
    const auto run = run_program(companion_program(),
                                 program_options({"--agent", "claude-desktop"}, {{"HOME", "/nonexistent"}},
                                                 R"({"method":"initialize","id":1,"params":{"clientInfo":{"name":"codex"}}})"
                                                 "\n"));
    EXPECT_NE(run.err.find("initialize agent=claude-desktop"), std::string::npos);
}

TEST(Program, EndsWithOneWhenNobodyReadsItsReplies) {
    auto options = program_options({}, {{"HOME", "/nonexistent"}}, "{\"method\":\"ping\",\"id\":1}\n");
    options.no_reader = true;
    const auto run = run_program(companion_program(), options);
    EXPECT_EQ(run.code, 1);
    // The log stops after `ready`: the process ends with 1 before the `closed` line that a normal
    // end of input writes.
    EXPECT_EQ(run.err, "kivo-desktop-mcp: ready\n");
}

// Gives each hook test a fresh account, a real git repository on a feature branch and a transcript
// with three user messages. Every call to hook() starts a new process, so whatever one run
// remembers for the next has to be on disk.
class ProgramHook : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::make_repository(repo(), "feature/faster-import", "https://github.com/Owner/Repo.git"));
        std::string lines;
        for (int i = 0; i < 3; ++i) lines += R"({"type":"user","message":{"role":"user","content":"next step please"}})" "\n";
        write_file(account_.root() / "session.jsonl", lines);
        // Its URL says owner/repo while the origin says Owner/Repo, so the block expected below
        // also shows that the difference in case does no harm.
        testing::write_script(account_.root() / "bin" / "gh",
                              R"(echo '[{"number":12,"state":"OPEN","url":"https://github.com/owner/repo/pull/12"}]')");
    }
    base::Path repo() const { return account_.root() / "repo"; }
    testing::ProgramRun hook(std::string input, std::map<std::string, std::string> extra = {}) {
        // The fake gh comes first in PATH and hides a real one, while git is still found further
        // along.
        std::map<std::string, std::string> env{{"HOME", account_.home().string()},
                                               {"PATH", (account_.root() / "bin").string() + ":" + system_path()}};
        // std::map::merge leaves existing keys alone, so extra can add variables but not replace
        // HOME or PATH.
        env.merge(extra);
        return run_program(companion_program(),
                           program_options({"hook", "stop"}, env, std::move(input), account_.root()));
    }
    std::string input() const {
        return json{{"session_id", "s"}, {"transcript_path", (account_.root() / "session.jsonl").string()},
                    {"cwd", repo().string()}, {"hook_event_name", "Stop"}, {"stop_hook_active", false}}
            .dump();
    }
    std::string log() const { return read_file(account_.data() / "stories-hook.log"); }
    SignedInAccount account_;
};

TEST_F(ProgramHook, AsksOnceThenStaysSilent) {
    const auto first = hook(input());
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.err, "");
    ASSERT_FALSE(first.out.empty());
    ASSERT_EQ(first.out.back(), '\n');
    const json decision = json::parse(first.out);
    EXPECT_EQ(decision["decision"], "block");
    EXPECT_TRUE(decision["reason"].get<std::string>().starts_with(
        "Kivo: this branch has pull request #12,"));
    EXPECT_TRUE(first.out.starts_with(R"({"decision":"block","reason":")"));

    const auto second = hook(input());
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.code, 0);
    const auto headless = hook(input(), {{"CLAUDE_CODE_ENTRYPOINT", "sdk-cli"}});
    EXPECT_EQ(headless.out, "");
    // The other fields are absent, so the flag has to be honoured before they are required.
    const auto active = hook(R"({"stop_hook_active":true})");
    EXPECT_EQ(active.out, "");

    // The later runs all print nothing, and the headless one would be silent anyway because the
    // question was already asked. Only the logged reasons show which check decided.
    const std::string lines = log();
    EXPECT_NE(lines.find("Z [stories] hook decision=block\n"), std::string::npos);
    EXPECT_NE(lines.find("Z [stories] hook decision=silent reason=asked\n"), std::string::npos);
    EXPECT_NE(lines.find("Z [stories] hook decision=silent reason=headless\n"), std::string::npos);
    EXPECT_NE(lines.find("Z [stories] hook decision=silent reason=stop_hook_active\n"), std::string::npos);
}

TEST_F(ProgramHook, TakesInputUpToOneMebibyte) {
    std::string exact = input();
    // Spaces are legal after a JSON value, so the padding brings the input to exactly 1,048,576
    // bytes without changing its meaning.
    exact += std::string(1'048'576 - exact.size(), ' ');
    EXPECT_EQ(json::parse(hook(exact).out)["decision"], "block");
    // One space more makes 1,048,577 bytes. Had this input been read, the reason would be `asked`,
    // since the run before it already asked.
    hook(exact + " ");
    EXPECT_TRUE(log().ends_with(" [stories] hook decision=silent reason=malformed\n"));
}

TEST_F(ProgramHook, CreatesNothingWithoutADataFolder) {
    base::testing::TempDir empty_home;
    // The input is the fixture's valid one and names a real repository, yet the run must leave
    // nothing in this home, not even its log file.
    const auto run = run_program(companion_program(),
                                 program_options({"hook", "stop"},
                                                 {{"HOME", empty_home.path().string()}, {"PATH", system_path()}}, input()));
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(empty_home.path()));
}

TEST(ProgramQueue, TwoProcessesStopAtExactlyFifty) {
    SignedInAccount account;
    std::string calls;
    // Forty calls per process make 80 for 50 places, and neither process can fill the queue alone,
    // so a refusal proves that they share it. `via` is `ask`, which keeps the ticket lookup in
    // call_save_story_seed out of this test.
    for (int i = 0; i < 40; ++i)
        calls += json{{"jsonrpc", "2.0"},
                      {"id", i},
                      {"method", "tools/call"},
                      {"params", {{"name", "save_story_seed"}, {"arguments", {{"title", "Seed " + std::to_string(i)}, {"what_happened", "w"}, {"via", "ask"}}}}}}
                     .dump() +
                 "\n";
    testing::ProgramRun runs[2];
    const ProgramOptions options =
        program_options({}, {{"HOME", account.home().string()}, {"PATH", system_path()}}, calls, account.root());
    // Each thread writes its own element of runs and only reads options, so the joins are all the
    // synchronisation needed.
    std::thread a([&] { runs[0] = run_program(companion_program(), options); });
    std::thread b([&] { runs[1] = run_program(companion_program(), options); });
    a.join();
    b.join();

    int saved = 0, full = 0;
    for (const auto& run : runs) {
        EXPECT_EQ(run.code, 0);
        bool seen_full = false;
        std::size_t start = 0;
        for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
            const json reply = json::parse(run.out.substr(start, end - start));
            const std::string text = reply["result"]["content"][0]["text"];
            if (text.starts_with("Saved on this computer")) {
                // Nothing is taken out of the queue during the test, so once a process is told it
                // is full, none of its later calls can succeed.
                EXPECT_FALSE(seen_full) << "a save after the queue was full";
                ++saved;
            } else {
                EXPECT_EQ(
                    text,
                    "Your story-seed queue is full; review some in Kivo \u2192 Story sources");
                seen_full = true;
                ++full;
            }
        }
    }
    // These totals hold however the two processes interleave. If checking the count and writing
    // the seed were not one step, both could see 49 and save a 51st.
    EXPECT_EQ(saved, 50);
    EXPECT_EQ(full, 30);
    const auto seeds = stories::list_seed_queue(account.queue());
    ASSERT_EQ(seeds.size(), 50u);
    for (std::size_t i = 1; i < seeds.size(); ++i) {
        // Strictly less also rules out two processes having picked the same id.
        EXPECT_LT(seeds[i - 1].id, seeds[i].id);
        EXPECT_LE(seeds[i - 1].id.substr(0, 10), seeds[i].id.substr(0, 10));  // oldest first by time
    }
}

}  // namespace
}  // namespace kivo::companion
