#pragma once
// What every run of kivo-desktop-mcp shares: the data folder it shares with the desktop program,
// the working folder, the contexts handed to the save tool and to the Stop-hook decision, the
// Story-sources gate, the clock and the diagnostic lines on standard error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "companion/repo_probe.h"
#include "base/files.h"
#include "base/owner_ids.h"
#include "desktop/stories/story_seeds.h"
#include "platform/clock.h"

namespace kivo::companion {

using base::OwnerIds;
using base::Path;

inline constexpr std::string_view kProgramName = "kivo-desktop-mcp";
inline constexpr std::string_view kVersion = "1.1.0";

// Where diagnostic lines go: standard error in the program, a recorder in tests.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void log_line(std::string_view message) = 0;
};

// Writes "kivo-desktop-mcp: <message>\n" to standard error; a failed write is ignored.
class StderrLog final : public LogSink {
public:
    void log_line(std::string_view message) override;
};

struct ServerContext {
    std::optional<Path> data_folder;
    std::optional<Path> working_folder;
    RepoProbe& probe;
    stories::SeedAgent agent = stories::SeedAgent::Unknown;
    bool agent_fixed = false;  // --agent claude-desktop: initialize leaves the agent alone
    const platform::Clock& clock = platform::system_clock();
};

struct HookContext {
    std::optional<Path> data_folder;
    std::optional<std::string> entrypoint;   // CLAUDE_CODE_ENTRYPOINT
    std::optional<std::string> project_dir;  // CLAUDE_PROJECT_DIR
    RepoProbe& probe;
    std::int64_t now = 0;  // Unix seconds
};

// The shared data folder, never created here; none without a home folder.
std::optional<Path> companion_data_folder();

// The current directory, or none when it cannot be read.
std::optional<Path> current_working_folder();

// The account pair that "stories-sources.enabled" names, or none.
std::optional<OwnerIds> read_sources_gate(const Path& data_folder);

Path work_notes_folder(const Path& data_folder, const OwnerIds& ids);
Path seed_queue_dir(const Path& data_folder, const OwnerIds& ids);

// "YYYY-MM-DDTHH:MM:SSZ" for whole Unix seconds (before 1970 counts as 0).
std::string utc_timestamp_of(std::int64_t unix_seconds);
std::string utc_timestamp(const platform::Clock& clock = platform::system_clock());

// Whole Unix seconds; 0 before 1970.
std::uint64_t now_unix_secs(const platform::Clock& clock = platform::system_clock());

}  // namespace kivo::companion
