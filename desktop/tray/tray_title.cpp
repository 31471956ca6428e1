/*
 * Picks one meeting from the reminder list and renders it as a short name and a countdown.
 * Meetings whose live window has closed are skipped, the earliest start wins among the rest, and
 * the horizon is then tested on that one alone. Sums and differences of times saturate, since a
 * start or end may lie anywhere in the 64-bit range.
 */
#include "desktop/tray/tray_title.h"

#include <cmath>

#include "desktop/tray/text_limits.h"

namespace kivo::tray {
namespace {

// The first moment the meeting no longer counts. An end at or before the start, such as the value
// 0, is treated as missing: a 10:00 start with a 9:55 end lasts until 10:02.
std::int64_t live_until(const MeetingReminder& reminder) {
    std::int64_t end = reminder.ends_at_ms > reminder.starts_at_ms
                           ? reminder.ends_at_ms
                           : saturating_add(reminder.starts_at_ms, kNoEndGraceMs);
    return std::min(end, saturating_add(reminder.starts_at_ms, kTrayMaxLiveMs));
}

std::string short_name(std::string_view title) {
    std::string_view name = trim_white_space(title);
    if (char_count(name) <= kTitleNameChars)
        return std::string(name);
    // Keeps 21 characters so that the ellipsis makes 22, and drops a space left at the cut.
    return std::string(trim_white_space_end(first_chars(name, kTitleNameChars - 1))) + "…";
}

std::string countdown(std::int64_t until_ms) {
    if (until_ms <= kNowThresholdMs)
        return "now";
    // Whole minutes, halves away from zero: 30,001 ms reads as 1 minute, 59.5 minutes as 1 hour.
    const long long minutes = std::llround(static_cast<double>(until_ms) / 60'000.0);
    // Tested after rounding, so 59.5 minutes becomes 60 and reads "in 1h", not "in 60m".
    if (minutes < 60)
        return "in " + std::to_string(minutes) + "m";
    const long long hours = minutes / 60;
    const long long rest = minutes % 60;
    if (rest == 0)
        return "in " + std::to_string(hours) + "h";
    return "in " + std::to_string(hours) + "h " + std::to_string(rest) + "m";
}

}  // namespace

std::optional<std::string> tray_title_for(const std::vector<MeetingReminder>& reminders, bool stale,
                                          bool shown, std::int64_t now_ms) {
    if (stale || !shown || reminders.empty())
        return std::nullopt;
    const MeetingReminder* next = nullptr;
    for (const MeetingReminder& reminder : reminders) {
        if (live_until(reminder) <= now_ms)
            continue;
        // The strict comparison keeps the first listed meeting when starts are equal.
        if (next == nullptr || reminder.starts_at_ms < next->starts_at_ms)
            next = &reminder;
    }
    if (next == nullptr)
        return std::nullopt;
    const std::int64_t until = saturating_sub(next->starts_at_ms, now_ms);
    if (until > kTitleHorizonMs)
        return std::nullopt;
    return short_name(next->title) + " · " + countdown(until);
}

}  // namespace kivo::tray
