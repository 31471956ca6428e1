// The contract with the real coding agents: our exact argument lists, run against the programs of
// the npm packages @anthropic-ai/claude-code and @openai/codex without a sign-in, must fail on the
// missing sign-in and never on how we called them. Skipped when the packages are not installed
// (they are not part of the project's own dependencies).

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "desktop/ingestion/codex_scratch.h"
#include "desktop/processing/agent_run.h"

namespace kivo::processing {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

std::optional<fs::path> npm_program(const char* name) {
    const char* root = std::getenv("KIVO_SOURCE_DIR");
    const fs::path program = fs::path(root ? root : ".") / "node_modules" / ".bin" / name;
    std::error_code ec;
    if (!fs::exists(program, ec))
        return std::nullopt;
    return program;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// What a command-line parser says when it refuses the arguments themselves.
void expect_no_usage_error(const platform::ProcessResult& result) {
    const std::string said = lower(result.stdout_data + "\n" + result.stderr_data);
    for (const char* marker : {"unknown option", "unexpected argument", "unrecognized",
                               "invalid value", "usage:", "error: option"})
        EXPECT_EQ(said.find(marker), std::string::npos) << marker << " in:\n" << said;
    EXPECT_FALSE(result.succeeded()) << said;
}

TEST(AgentContract, ClaudeRefusesOnSignInNotOnUsage) {
    auto claude = npm_program("claude");
    if (!claude)
        GTEST_SKIP() << "@anthropic-ai/claude-code is not installed";
    TempDir home;
    platform::ProcessRequest request;
    request.program = claude->string();
    request.args = claude_print_args(kWriteUpSchemas.claude);
    request.cwd = home.path();
    request.set_env = {{"HOME", home.path().string()}, {"ANTHROPIC_API_KEY", ""}};
    request.unset_env = {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"};
    request.stdin_data = "Say hello.";
    request.timeout = std::chrono::seconds(90);
    platform::PosixProcessRunner runner;
    auto result = runner.run(request);
    ASSERT_TRUE(result) << result.error();
    expect_no_usage_error(*result);
    const std::string said = lower(result->stdout_data + result->stderr_data);
    EXPECT_TRUE(said.find("login") != std::string::npos ||
                said.find("api key") != std::string::npos || said.find("auth") != std::string::npos)
        << said;
}

TEST(AgentContract, CodexRefusesOnSignInNotOnUsage) {
    auto codex = npm_program("codex");
    if (!codex)
        GTEST_SKIP() << "@openai/codex is not installed";
    TempDir parent;
    auto scratch = ingestion::make_codex_scratch(parent.path().string());
    ASSERT_TRUE(scratch);
    base::testing::write_file(fs::path(*scratch) / "schema.json", kWriteUpSchemas.codex);
    platform::ProcessRequest request;
    request.program = codex->string();
    request.args = ingestion::codex_exec_args(*scratch);
    request.cwd = fs::path(*scratch) / "work";
    request.clear_env = true;
    request.set_env = ingestion::codex_child_env(*scratch, std::nullopt, std::nullopt,
                                                 ingestion::inherited_path(), environ);
    request.stdin_data = "Say hello.";
    request.timeout = std::chrono::seconds(90);
    platform::PosixProcessRunner runner;
    auto result = runner.run(request);
    ASSERT_TRUE(result) << result.error();
    expect_no_usage_error(*result);
}

}  // namespace
}  // namespace kivo::processing
