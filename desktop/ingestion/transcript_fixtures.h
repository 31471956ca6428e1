/*
 * Builds single JSON Lines records from a few arguments and fixed ids, for tests to join into a
 * transcript. The builders fill a nlohmann object and return its dump plus a line feed, so results
 * can simply be added together. That object keeps its keys sorted, so the written order differs
 * from the order in the code. The last function instead loads a stored rollout from disk and puts
 * the test's home folder into it.
 */
#pragma once
// Transcript lines in the layouts the coding agents write, for tests: Claude Code's project
// transcripts (one object per line with `type`, `message`, `cwd`, `gitBranch`, `timestamp`) and
// Codex's rollout files (`session_meta` first, then `response_item` messages under `payload`).

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace kivo::ingestion::testing_fixtures {

// A typed prompt, with `content` as a plain string. Sorted keys write `content` before `role`, so
// a text of more than about 2,000 bytes pushes the quoted role past the 2048 bytes that
// may_be_member_line looks at.
inline std::string claude_user(const std::string& cwd, const std::string& branch,
                               const std::string& ts, const std::string& text) {
    nlohmann::json line{{"parentUuid", nullptr}, {"isSidechain", false}, {"userType", "external"},
                        {"cwd", cwd}, {"sessionId", "0b6f"}, {"version", "2.0.14"},
                        {"gitBranch", branch}, {"type", "user"},
                        {"message", {{"role", "user"}, {"content", text}}},
                        {"uuid", "u1"}, {"timestamp", ts}};
    // dump throws on invalid UTF-8, so the arguments must be valid. It escapes line feeds in
    // `text`, which keeps the record on one line.
    return line.dump() + "\n";
}

inline std::string claude_assistant(const std::string& cwd, const std::string& branch,
                                    const std::string& ts, const std::string& text,
                                    const std::string& file_path) {
    nlohmann::json content = nlohmann::json::array();
    content.push_back({{"type", "text"}, {"text", text}});
    // The optional second block is the one first_tool_file_path takes its path from.
    if (!file_path.empty())
        content.push_back({{"type", "tool_use"}, {"id", "t1"}, {"name", "Edit"},
                           {"input", {{"file_path", file_path}}}});
    nlohmann::json line{{"parentUuid", "u1"}, {"isSidechain", false}, {"cwd", cwd},
                        {"gitBranch", branch}, {"type", "assistant"},
                        {"message", {{"role", "assistant"}, {"model", "claude"}, {"content", content}}},
                        {"uuid", "a1"}, {"timestamp", ts}};
    return line.dump() + "\n";
}

inline std::string claude_tool_result(const std::string& cwd, const std::string& branch,
                                      const std::string& ts) {
    // The extra pair of braces makes `content` an array holding one object; with one pair fewer it
    // would be the object itself.
    nlohmann::json line{{"cwd", cwd}, {"gitBranch", branch}, {"type", "user"},
                        {"message", {{"role", "user"},
                                     {"content", {{{"type", "tool_result"}, {"tool_use_id", "t1"},
                                                   {"content", "ok"}}}}}},
                        {"timestamp", ts}};
    return line.dump() + "\n";
}

// `source` "cli" for an interactive session, "exec" for `codex exec`.
inline std::string codex_meta(const std::string& cwd, const std::string& branch,
                              const std::string& source) {
    // is_headless_session is true for "exec" and false for "cli". The branch sits one level below
    // the folder, in `payload.git`.
    nlohmann::json line{{"timestamp", "2025-03-04T11:00:00.000Z"}, {"type", "session_meta"},
                        {"payload", {{"id", "019a"}, {"timestamp", "2025-03-04T11:00:00.000Z"},
                                     {"cwd", cwd}, {"originator", source == "exec" ? "codex_exec" : "codex_cli_rs"},
                                     {"cli_version", "0.50.0"}, {"source", source},
                                     {"git", {{"commit_hash", "abc"}, {"branch", branch}}}}}};
    return line.dump() + "\n";
}

inline std::string codex_message(const std::string& role, const std::string& ts,
                                 const std::string& text) {
    nlohmann::json line{{"timestamp", ts}, {"type", "response_item"},
                        {"payload", {{"type", "message"}, {"role", role},
                                     {"content", {{{"type", role == "user" ? "input_text" : "output_text"},
                                                   {"text", text}}}}}}};
    return line.dump() + "\n";
}

// Rollouts the real Codex wrote (tools/codex-rollout/make_rollout.mjs) in `home`/work/tool, on
// branch main with origin git@github.com:acme/tool.git, one turn for each of `codex_rollout_asks`:
// "codex_exec_rollout.jsonl" (`codex exec`, resumed) and "codex_cli_rollout.jsonl" (the
// interactive interface). Empty when the source folder is unknown.
inline const char* const codex_rollout_asks[] = {
    "please make the export step write csv files with a header row",
    "now add a test that reads the csv back and compares every column",
    "rename the export flag to --csv and keep the old name working",
    "the header should list the columns in the order the table shows them",
    "add the new flag to the readme with one example of its use",
    "run the whole test suite once more and tell me what failed",
};
// `home` goes into raw JSON text, so it must hold no character JSON would escape, such as a quote
// or a backslash. A file that cannot be opened gives an empty string too.
inline std::string real_codex_rollout(const std::string& name, const std::string& home) {
    const char* source = std::getenv("KIVO_SOURCE_DIR");
    if (source == nullptr)
        return {};
    std::ifstream in(std::string(source) + "/desktop/ingestion/testdata/" + name);
    std::stringstream text;
    text << in.rdbuf();
    std::string rollout = text.str();
    const std::string mark = "/HOME";
    // Searching on from the end of the inserted text keeps a `home` that contains "/HOME" from
    // being replaced again without end. With "/tmp/x", "/HOME/work/tool" becomes
    // "/tmp/x/work/tool".
    for (auto at = rollout.find(mark); at != std::string::npos; at = rollout.find(mark, at + home.size()))
        rollout.replace(at, mark.size(), home);
    return rollout;
}

}  // namespace kivo::ingestion::testing_fixtures
