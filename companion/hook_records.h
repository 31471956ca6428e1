#pragma once
// What the Stop hook remembers between runs, in the account's work-notes folder: "asked.json" (which
// branches and pull requests were asked about or checked, and short-lived tickets that let the save
// tool attach the right story key), "asked.lock", and the hook's own log in the data folder. The
// records hold story keys only: no folder, branch or address in plain text.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/io_error.h"

namespace kivo::companion {

struct AskedEntry {
    std::optional<std::int64_t> asked_at;
    std::optional<std::int64_t> last_pr_check_at;
    bool operator==(const AskedEntry&) const = default;
};

struct Ticket {
    std::string cwd;        // story key of the folder's cwd_key_text
    std::string work;       // story key of "branchwork:<repo>|<branch>"
    std::string story_key;  // story key of "pr:<repo>#<number>"
    std::uint64_t pr_number = 0;
    std::int64_t asked_at = 0;
    bool operator==(const Ticket&) const = default;
};

struct Asked {
    std::map<std::string, AskedEntry> keys;  // ascending byte order
    std::vector<Ticket> tickets;             // oldest first
    bool operator==(const Asked&) const = default;
};

inline constexpr std::size_t kAskedFileCap = 4'194'304;
inline constexpr std::size_t kHookLogCap = 65'536;

// "cwd:" and the folder with every trailing "/" removed.
std::string cwd_key_text(std::string_view folder);

// The compact file form, and its lenient reader (none for an unreadable text).
std::string asked_json_text(const Asked& asked);
std::optional<Asked> parse_asked(std::string_view text);

// Missing, linked, oversized or damaged files read as empty records.
Asked load_asked(const base::Path& work_notes_folder);
std::expected<void, base::IoError> save_asked(const base::Path& work_notes_folder, const Asked& asked);

// The exclusive lock on "asked.lock", taken without waiting (the hook) or waiting (the save tool).
std::expected<base::FileLock, base::IoError> lock_asked(const base::Path& work_notes_folder);
std::expected<base::FileLock, base::IoError> lock_asked_waiting(const base::Path& work_notes_folder);

// Drops stale entries and tickets and caps both, in place.
void prune_asked(Asked& asked, std::int64_t now);

// Appends "<timestamp> <message>\n" to "stories-hook.log", restarting a log grown past 64 KiB.
// Every failure is ignored.
void append_hook_log(const base::Path& data_folder, std::string_view timestamp, std::string_view message);

}  // namespace kivo::companion
