// The contract with the real coding agents: our exact argument lists, given without a sign-in to the
// programs of the npm packages @anthropic-ai/claude-code and @openai/codex, are accepted: neither
// refuses how we called it. Claude Code then refuses on the missing sign-in; Codex starts the turn
// with our settings and goes looking for its service.
//
// The two programs are not dependencies of the project (hundreds of megabytes, and nothing here
// may depend on reaching their services), so their answers are recorded: each file in
// testdata/agent_contract/ holds the version that answered, the argument list it was given, how it
// ended and what it wrote. The check reads the recordings. When our argument lists change, it fails
// until the programs have answered the new ones: record again with the versions pinned in
// tools/agent-contract/package.json, as tools/agent-contract/README.md describes.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/test_support.h"
#include "desktop/ingestion/codex_scratch.h"
#include "desktop/processing/agent_run.h"

namespace kivo::processing {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using nlohmann::json;

// What a command-line parser says when it refuses the arguments themselves.
constexpr const char* kUsageMarkers[] = {"unknown option", "unexpected argument", "unrecognized",
                                         "invalid value",  "usage:",              "error: option"};

fs::path recording_path(std::string_view tool) {
    const char* root = std::getenv("KIVO_SOURCE_DIR");
    return fs::path(root ? root : ".") / "desktop" / "processing" / "testdata" / "agent_contract" /
           (std::string(tool) + ".json");
}

// The folder of the real programs when this run records them again, else none.
std::optional<fs::path> recording_bin() {
    const char* bin = std::getenv("KIVO_AGENT_CONTRACT_RECORD");
    if (!bin || !*bin)
        return std::nullopt;
    return fs::absolute(bin);
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Every occurrence of `from` in `text` becomes `to`: the run's temporary folders are not part of
// the contract.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty())
        return text;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::vector<std::string> replace_in_all(std::vector<std::string> texts, const std::string& from,
                                        const std::string& to) {
    for (std::string& text : texts)
        text = replace_all(std::move(text), from, to);
    return texts;
}

std::string first_line(std::string text) {
    return text.substr(0, text.find('\n'));
}

// Runs the real program once and writes what it did as the recording of `tool`.
void record(std::string_view tool, platform::ProcessRequest request,
            const std::vector<std::string>& recorded_args, const std::string& temp_folder,
            const std::string& temp_name) {
    platform::PosixProcessRunner runner;
    platform::ProcessRequest version = request;
    version.args = {"--version"};
    version.stdin_data.clear();
    auto said_version = runner.run(version);
    ASSERT_TRUE(said_version) << said_version.error();
    auto result = runner.run(request);
    ASSERT_TRUE(result) << result.error();
    json recording = {
        {"tool", tool},
        {"version", first_line(said_version->stdout_data)},
        {"args", recorded_args},
        {"exit_code", result->exit_code ? json(*result->exit_code) : json(nullptr)},
        {"term_signal", result->term_signal ? json(*result->term_signal) : json(nullptr)},
        {"timed_out", result->timed_out},
        {"stdout", replace_all(result->stdout_data, temp_folder, temp_name)},
        {"stderr", replace_all(result->stderr_data, temp_folder, temp_name)},
    };
    fs::create_directories(recording_path(tool).parent_path());
    std::ofstream(recording_path(tool)) << recording.dump(2) << "\n";
}

json read_recording(std::string_view tool) {
    std::ifstream in(recording_path(tool));
    if (!in)
        return json();
    return json::parse(in, nullptr, false);
}

// The recording answers our arguments of today, and the program did not refuse them.
json checked_recording(std::string_view tool, const std::vector<std::string>& args) {
    const json recording = read_recording(tool);
    if (!recording.is_object()) {
        ADD_FAILURE() << "no recording at " << recording_path(tool);
        return json::object();
    }
    EXPECT_EQ(recording.value("args", std::vector<std::string>{}), args)
        << "our arguments for " << tool << " changed since the recording of "
        << recording.value("version", std::string("?")) << ": record it again";
    EXPECT_FALSE(recording.value("version", std::string()).empty());
    EXPECT_NE(recording["exit_code"], json(0)) << "the program answered without a sign-in";
    const std::string said = lower(recording.value("stdout", std::string()) + "\n" +
                                   recording.value("stderr", std::string()));
    for (const char* marker : kUsageMarkers)
        EXPECT_EQ(said.find(marker), std::string::npos) << marker << " in:\n" << said;
    return recording;
}

TEST(AgentContract, ClaudeRefusesOnSignInNotOnUsage) {
    const std::vector<std::string> args = claude_print_args(kWriteUpSchemas.claude);
    if (auto bin = recording_bin()) {
        TempDir home;
        platform::ProcessRequest request;
        request.program = (*bin / "claude").string();
        request.args = args;
        request.cwd = home.path();
        request.set_env = {{"HOME", home.path().string()}};
        request.unset_env = {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"};
        request.stdin_data = "Say hello.";
        request.timeout = std::chrono::seconds(90);
        record("claude", request, args, home.path().string(), "<home>");
    }
    const json recording = checked_recording("claude", args);
    EXPECT_FALSE(recording.value("timed_out", true)) << "Claude Code did not answer in time";
    const std::string said = lower(recording.value("stdout", std::string()) +
                                   recording.value("stderr", std::string()));
    EXPECT_TRUE(said.find("login") != std::string::npos ||
                said.find("logged in") != std::string::npos ||
                said.find("api key") != std::string::npos)
        << "not a refusal of the sign-in:\n" << said;
}

TEST(AgentContract, CodexStartsTheTurnWithOurSettings) {
    TempDir parent;
    auto scratch = ingestion::make_codex_scratch(parent.path().string());
    ASSERT_TRUE(scratch);
    // The scratch folder is made afresh for every run; the contract is the rest of the list.
    const std::vector<std::string> args =
        replace_in_all(ingestion::codex_exec_args(*scratch), *scratch, "<scratch>");
    if (auto bin = recording_bin()) {
        base::testing::write_file(fs::path(*scratch) / "schema.json", kWriteUpSchemas.codex);
        platform::ProcessRequest request;
        request.program = (*bin / "codex").string();
        request.args = ingestion::codex_exec_args(*scratch);
        request.cwd = fs::path(*scratch) / "work";
        request.clear_env = true;
        request.set_env = ingestion::codex_child_env(*scratch, std::nullopt, std::nullopt,
                                                     ingestion::inherited_path(), environ);
        request.stdin_data = "Say hello.";
        // Without a sign-in Codex keeps trying to reach its service; what it printed by then is
        // the answer.
        request.timeout = std::chrono::seconds(20);
        record("codex", request, args, *scratch, "<scratch>");
    }
    const json recording = checked_recording("codex", args);
    // Codex read the list, took our settings and our prompt from standard input, and began.
    const std::string said = recording.value("stderr", std::string());
    for (const char* setting : {"workdir: <scratch>/work", "sandbox: read-only", "approval: never",
                                "\nuser\nSay hello.\n"})
        EXPECT_NE(said.find(setting), std::string::npos) << setting << " not in:\n" << said;
}

}  // namespace
}  // namespace kivo::processing
