#pragma once
// Codex never runs against the member's own Codex home: every run and every `--version` probe of
// a Codex program happens in a fresh, private (0700) scratch folder "kivo-codex-<pid>-<ns>-<n>" in
// the member's runtime folder (the temporary folder without one), which serves as its home, its
// Codex home ("codex-home", with a 0600 copy of the member's auth.json) and its working folder
// ("work"). The child starts from a cleared environment with only a short list of variables added
// back. A sign-in that Codex refreshed during a run is carried back to the member's auth.json, but
// only while that file is unchanged.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>
#include <optional>
#include <string>

#include "desktop/ingestion/program_runner.h"

namespace kivo::ingestion {

inline constexpr std::string_view kCodexScratchPrefix = "kivo-codex-";

// $CODEX_HOME when set and not empty, else <home>/.codex, else none.
std::optional<std::string> codex_home();
// <codex home>/auth.json when it is an existing file (links followed); the Codex sign-in test.
std::optional<std::string> codex_auth_file();

// Where scratch roots go: $XDG_RUNTIME_DIR when it is an absolute path to a folder of ours that no
// one else may enter, else the temporary folder.
std::string codex_scratch_parent();

// A new scratch root with its "work", "codex-home" and "home" folders, or none.
std::optional<std::string> make_codex_scratch(const std::string& temp_dir);

// The environment of a Codex child started with a cleared environment: PATH (the interpreter
// folder first), CODEX_HOME, HOME and the other home variables inside the scratch root, then the
// whitelisted variables of `parent_env` ("NAME=value" entries) unchanged. Copies the member's
// auth.json into the scratch Codex home first.
EnvPairs codex_child_env(const std::string& scratch_root,
                         const std::optional<std::string>& node_dir,
                         const std::optional<std::string>& codex_home_dir,
                         const std::optional<std::string>& parent_path, char** parent_env);

// Removes our own scratch folders (owned by this user, never links, nothing followed inside) whose
// last write lies 3601 s or more in the past. The number removed.
std::size_t sweep_codex_scratch(const std::string& temp_dir, std::int64_t now_secs);

// Writes all of `bytes` to `fd`, flushes them to the disk and closes `fd` (always). True when
// every step worked.
bool write_all_synced(int fd, std::string_view bytes);

// Runs Codex once in a fresh scratch folder: the prompt on standard input, the output schema in
// "schema.json", Codex's last message read back from "reply.json". The text of that message when
// Codex exited 0 within the deadline, else none. The scratch folder is gone when this returns.
std::optional<std::string> run_codex_exec(platform::ProcessRunner& runner,
                                          const std::string& program,
                                          const std::optional<std::string>& node_dir,
                                          std::string_view prompt, std::string_view schema,
                                          std::uint64_t timeout_secs);

// The 71 arguments of a run; the prompt is not among them ("-" reads it from standard input).
std::vector<std::string> codex_exec_args(const std::string& scratch_root);

}  // namespace kivo::ingestion
