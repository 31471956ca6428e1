#pragma once
// The text beside the tray icon: the next meeting and a countdown to it ("Standup · in 41m",
// "Standup · now"), derived from the reminder list so it keeps counting while the window is hidden.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tray/records.h"

namespace kivo::tray {

// A meeting without a usable end stays live this long after its start.
inline constexpr std::int64_t kNoEndGraceMs = 120'000;
// The longest a meeting stays live after its start, and the furthest ahead one may start to show.
inline constexpr std::int64_t kTrayMaxLiveMs = 43'200'000;
inline constexpr std::int64_t kTitleHorizonMs = 43'200'000;
// At or below this many ms to the start, the countdown reads "now".
inline constexpr std::int64_t kNowThresholdMs = 30'000;
inline constexpr std::size_t kTitleNameChars = 22;

// The title for the earliest-starting meeting that is on or still to come, or none when the list is
// stale or empty, the member switched the title off, or that meeting starts more than 12 h ahead.
std::optional<std::string> tray_title_for(const std::vector<MeetingReminder>& reminders, bool stale,
                                          bool shown, std::int64_t now_ms);

}  // namespace kivo::tray
