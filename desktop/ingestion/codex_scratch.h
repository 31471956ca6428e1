#pragma once
// Codex never runs against the member's own Codex home: every run and every `--version` probe of
// a Codex program happens in a fresh scratch folder "kivo-codex-<pid>-<ns>-<n>" in the temporary
// folder, which serves as its home, its Codex home ("codex-home", with a copy of the member's
// auth.json) and its working folder ("work"). The child starts from a cleared environment with
// only a short list of variables added back.

#include <cstddef>
#include <optional>
#include <string>

#include "desktop/ingestion/program_runner.h"

namespace kivo::ingestion {

inline constexpr std::string_view kCodexScratchPrefix = "kivo-codex-";

// $CODEX_HOME when set and not empty, else <home>/.codex, else none.
std::optional<std::string> codex_home();
// <codex home>/auth.json when it is an existing file (links followed); the Codex sign-in test.
std::optional<std::string> codex_auth_file();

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

// Removes scratch folders (not links) whose last write lies 3601 s or more in the past. The
// number removed.
std::size_t sweep_codex_scratch(const std::string& temp_dir, std::int64_t now_secs);

}  // namespace kivo::ingestion
