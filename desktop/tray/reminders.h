#pragma once
// Meeting reminders: the list the front end pushes, the map of reminders that already fired, and
// the fired file "meeting-reminders-fired.json" that carries that map across restarts.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tray/records.h"

namespace kivo::tray {

inline constexpr std::string_view kFiredFileName = "meeting-reminders-fired.json";
// A reminder is due from a minute before its start to a minute after it.
inline constexpr std::int64_t kDueWindowMs = 60'000;
// Fired entries are kept for a day.
inline constexpr std::int64_t kFiredKeepMs = 86'400'000;

using FiredMap =
    std::map<std::string, std::int64_t, std::less<>>;  // reminder id -> Unix ms it fired

struct ReminderStore {
    std::vector<MeetingReminder> reminders;           // the last list pushed, as sent
    std::optional<std::filesystem::path> fired_path;  // absent when the data folder is unknown
    FiredMap fired;
    std::int64_t pushed_at = 0;  // Unix ms of the last push; 0: never
};

// The fired map in `path`, less entries older than a day before `now_ms`. A file that is missing,
// unreadable or not a JSON object of integers gives an empty map.
FiredMap load_fired(const std::filesystem::path& path, std::int64_t now_ms);

// Writes the map as one compact JSON object through a temporary sibling and a rename, so that a
// crash mid-write never leaves a truncated file that would let every reminder fire again.
std::expected<void, std::string> write_fired(const std::filesystem::path& path,
                                             const FiredMap& fired);

// Drops entries that fired before `now_ms` less a day (an entry exactly a day old stays).
void prune_fired(FiredMap& fired, std::int64_t now_ms);

// True when `now_ms` lies within a minute either side of the reminder's start.
bool is_due(const MeetingReminder& reminder, std::int64_t now_ms);

}  // namespace kivo::tray
