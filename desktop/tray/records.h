#pragma once
// The records the front end pushes into the tray: agenda rows, the recording row and the meeting
// reminders, with their JSON readers.
//
// Reading rules, shared by all three: keys a record does not know are ignored; null or another JSON
// type than the field's is refused (null never stands for the default); integers refuse fractions,
// exponents and values outside the signed 64-bit range. A record may also come as an array of its
// field values in field order; a shorter array leaves trailing fields at their defaults when every
// field without a default is there. Refusals use the bridge's wording ("missing field `id`",
// "invalid type: null, expected a string", "invalid length 1, expected struct TrayRecording with 3
// elements") and become the reason of the command's argument refusal.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo::tray {

struct AgendaItem {
    std::string id{};
    std::string title{};
    std::string time{};   // display text made by the front end
    std::string group{};  // heading of the rows it belongs to
    std::string app{};    // meeting-app key ("zoom", "meet", ...) or empty
    std::string join_url{};
    bool now = false;
    bool next = false;
    bool soon = false;
    bool notetaker = false;

    bool operator==(const AgendaItem&) const = default;
};

struct TrayRecording {
    std::string title{};
    std::string since{};  // clock time the recording started, as display text
    std::string meeting_id{};

    bool operator==(const TrayRecording&) const = default;
};

struct MeetingReminder {
    std::string id{};
    std::string title{};
    std::string body{};
    std::int64_t starts_at_ms = 0;
    std::int64_t ends_at_ms = 0;  // 0, or not after the start: no usable end
    std::string join_url{};
    bool notetaker = false;

    bool operator==(const MeetingReminder&) const = default;
};

// Text limits, in characters.
inline constexpr std::size_t kAgendaTitleChars = 120;
inline constexpr std::size_t kAgendaTimeChars = 40;
inline constexpr std::size_t kAgendaGroupChars = 40;
inline constexpr std::size_t kAgendaAppChars = 16;
inline constexpr std::size_t kRecordingTitleChars = 120;
inline constexpr std::size_t kRecordingSinceChars = 16;
inline constexpr std::size_t kRecordingMeetingIdChars = 64;
inline constexpr std::size_t kStorySourcesLabelChars = 60;

std::expected<AgendaItem, std::string> read_agenda_item(const nlohmann::json& value);
std::expected<TrayRecording, std::string> read_tray_recording(const nlohmann::json& value);
std::expected<MeetingReminder, std::string> read_meeting_reminder(const nlohmann::json& value);
// A JSON array of records; the first refused element refuses the whole list.
std::expected<std::vector<AgendaItem>, std::string> read_agenda_items(const nlohmann::json& value);
std::expected<std::vector<MeetingReminder>, std::string> read_meeting_reminders(
    const nlohmann::json& value);

// Trims and clips title, time, group and app; id, join_url and the flags pass unchanged.
AgendaItem clamp_agenda_item(AgendaItem item);
// Trims and clips title, since and meeting_id.
TrayRecording clamp_recording(TrayRecording recording);

}  // namespace kivo::tray
