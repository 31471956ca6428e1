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

// What one editor database may cost. The file is someone else's and may be anything: a view in
// place of the table, rows hundreds of MB long, a file of many GB. The file's size itself is no
// bound: SQLite reads only the pages a read needs, and editors' state databases of several GB
// holding an ItemTable of a few MB are common. What a read costs is bounded instead by:
//   - 8 MiB per key and per value, the same as the bytes read of one session file: a chat value
//     holds some prompts, and only the first 4,000 characters of one of them are kept. A larger
//     row is passed over without being read (its size comes from the row's header), the rows
//     after it are read, and the member is told how many were passed over.
//   - 10 s of reading per database, the schema's parsing included: a healthy state database
//     answers in well under a second even from a cold disk; past the deadline the rows read so
//     far are kept and the reason is told.
inline constexpr std::size_t kEditorValueLimit = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kEditorDbReadBudget{10'000};

struct EditorDbBounds {
    std::size_t max_value_bytes = kEditorValueLimit;
    std::chrono::milliseconds budget = kEditorDbReadBudget;
    // The system's when none. Read from a watchdog thread too, so it must be safe to share.
    const platform::Clock* clock = nullptr;
};

enum class EditorDbOutcome {
    read,           // read to its end (or to the row or record limit)
    not_read,       // missing, not a plain file, older than the period, or not an editor's database
    timed_out,      // the budget ran out: the rows read before it stay
    view,           // its ItemTable is a view: not read
    virtual_table,  // its ItemTable is a virtual table: not read
};

struct EditorDbRead {
    EditorDbOutcome outcome = EditorDbOutcome::not_read;
    std::size_t rows_too_large = 0;  // rows passed over for a key or value over max_value_bytes
    bool operator==(const EditorDbRead&) const = default;
};

// A source the scan left out, or read only in part, with the reason told to the member.
struct SkippedSource {
    std::string tool_name;
    std::string reason;
    bool operator==(const SkippedSource&) const = default;
};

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
    EditorDbBounds editor_db{};
};

// The environment of the running program, with the real process runner.
FluencyScanEnv fluency_scan_env(platform::ProcessRunner& runner);

// What a scan could not read. Once the scan's deadline has passed no further source or repository
// is read: what was read is kept and `cut_short` is set. `skipped` holds the sources left out or
// read only in part, in source order, each with the reason told to the member.
struct ScanReport {
    bool cut_short = false;
    std::vector<SkippedSource> skipped;
};

std::vector<FluencySignal> scan_ai_signals(std::int64_t days, const FluencyScanEnv& env,
                                           ScanReport* report = nullptr);

// One transcript source (every ".jsonl" under `root`): the 400 most recently written files that
// hold a session, that is a message of the member or an agent (inside the period or not). Files
// that hold none are read and passed over. Once `job` has passed no further file is read.
void scan_jsonl_sessions(std::string_view tool_name, const std::filesystem::path& root,
                         std::string_view since_date, bool newer_only, std::int64_t cutoff_time,
                         std::vector<FluencySignal>& out, const JobDeadline& job = {});

// One editor's chat state database, opened without following a link or waiting on it, then read
// through that descriptor, read-only and immutable (no lock taken, no file written, a -wal file
// beside it not read). Only a table named ItemTable that SQLite stores itself is read, never a
// view or a virtual table.
EditorDbRead scan_editor_state_db(std::string_view tool_name, const std::filesystem::path& database,
                                  std::string_view since_date, std::vector<FluencySignal>& out,
                                  const EditorDbBounds& bounds = {});

// The member-facing reasons for an editor database left out, cut short or read without some of
// its rows; none when it was read whole or is not there.
std::vector<std::string> editor_db_skip_reasons(std::string_view tool_name,
                                                const EditorDbRead& read,
                                                const EditorDbBounds& bounds);

// config_root/<app>/User/globalStorage/state.vscdb
std::filesystem::path editor_state_db_path(const std::filesystem::path& config_root,
                                           std::string_view app_name);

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
