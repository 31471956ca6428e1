#pragma once
// The raw material of the AI-fluency scan: a bounded, flat list of signals describing how the
// member worked with coding agents during the last N days, read only from this machine. Five
// sources, always in this order: Claude Code transcripts, Codex transcripts, the chat state of
// Cursor and of Windsurf (their "state.vscdb" SQLite files, opened read-only), and the member's own
// commits in git repositories found under the home folder.
//
// The collector reads and never writes, reports no error and logs nothing: a source that cannot be
// read contributes nothing. It blocks (files, SQLite, git), so callers run it off the main thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/ingestion/job_deadline.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace kivo::ingestion {

enum class SignalKind : std::uint8_t { prompt = 0, reply = 1, commit = 2 };

struct FluencySignal {
    std::string tool_name;  // "Claude Code", "Codex", "Cursor", "Windsurf" or "git"
    // Transcripts: the line's own time text; editor rows: the database's date "YYYY-MM-DD" (UTC);
    // commits: git's strict ISO 8601 committer date.
    std::optional<std::string> time_text;
    std::optional<std::string> session_label;
    std::optional<std::string> touched_path;    // transcripts only
    std::optional<std::string> commit_subject;  // commits only
    std::optional<std::string> excerpt;         // at most 4,000 characters; never for commits
    SignalKind signal_kind = SignalKind::prompt;
    bool operator==(const FluencySignal&) const = default;
};

inline constexpr std::size_t kSignalLimit = 20'000;
inline constexpr std::size_t kSignalsPerTranscriptSource = 10'000;
inline constexpr std::size_t kSessionFilesPerSource = 400;
inline constexpr std::size_t kSessionFileReadLimit = 8 * 1024 * 1024;
inline constexpr std::int64_t kEditorRowLimit = 200;
inline constexpr std::size_t kMemberTextsPerValue = 400;
inline constexpr std::size_t kRepositoryLimit = 25;
inline constexpr std::size_t kExcerptLimit = 4'000;

// The period of a scan, from the current UTC time and the number of days.
struct FluencyPeriod {
    std::string since_date;        // the first day, "YYYY-MM-DD" (UTC)
    std::int64_t cutoff_time = 0;  // 00:00 UTC of that day, Unix seconds (never before 1970)
};
FluencyPeriod fluency_period(std::int64_t days, std::int64_t now_unix);

// Where the scan looks and how it runs git.
struct FluencyScanEnv {
    std::optional<std::filesystem::path> home;
    // Where editors keep their per-user settings: $XDG_CONFIG_HOME, else the home's ".config".
    std::filesystem::path config_root;
    std::int64_t now_unix = 0;
    platform::ProcessRunner* runner = nullptr;  // git; no commits without one
    std::optional<std::string> path_list;       // the PATH git is looked up on
    // The deadline of the whole scan, on this clock (none: no deadline but each git run's own).
    const platform::Clock* clock = nullptr;
    std::chrono::milliseconds job_limit = kFluencyScanJobLimit;
};

// The environment of the running program, with the real process runner.
FluencyScanEnv fluency_scan_env(platform::ProcessRunner& runner);

// Once the scan's deadline has passed no further source or repository is read; what was read is
// kept and `cut_short` (when given) is set.
std::vector<FluencySignal> scan_ai_signals(std::int64_t days, const FluencyScanEnv& env,
                                           bool* cut_short = nullptr);

// One transcript source (every ".jsonl" under `root`).
void scan_jsonl_sessions(std::string_view tool_name, const std::filesystem::path& root,
                         std::string_view since_date, bool newer_only, std::int64_t cutoff_time,
                         std::vector<FluencySignal>& out);

// One editor's chat state database.
void scan_editor_state_db(std::string_view tool_name, const std::filesystem::path& database,
                          std::string_view since_date, std::vector<FluencySignal>& out);

// config_root/<app>/User/globalStorage/state.vscdb
std::filesystem::path editor_state_db_path(const std::filesystem::path& config_root,
                                           std::string_view app_name);

// "file:" and the path with every byte outside the URI's unreserved set (and "/") percent-encoded,
// so "?", "#" and "%" in a folder name stay part of the path. `query` is appended after "?".
std::string sqlite_file_uri(const std::filesystem::path& path, std::string_view query);

// The member's texts of an editor's stored chat value, depth first, object members in ascending
// byte order of their names; at most 400 texts and 64 levels deep.
void collect_member_texts(const nlohmann::json& value, std::vector<std::string>& out);

// The first 4,000 characters, no mark added.
std::string clip_excerpt(std::string_view text);

// The e-mail git is configured with for `folder`, trimmed; none when git fails or it is empty.
std::optional<std::string> git_user_email(const std::filesystem::path& folder,
                                          platform::ProcessRunner& runner,
                                          const std::optional<std::string>& path_list,
                                          const JobDeadline& job = {});

}  // namespace kivo::ingestion
