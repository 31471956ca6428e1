/*
 * Reads the tray's records from JSON, with an error text in place of an exception when the input
 * does not fit. Each record type has a list of fields, and one shared reader walks that list for
 * both the object form and the array form. Lists of records are read element by element and fail
 * as a whole. Clamping is a separate step: the readers accept text of any length, and a caller has
 * to apply the clamp functions itself.
 */
#include "desktop/tray/records.h"

#include <functional>
#include <limits>
#include <string_view>

#include "desktop/commands/command.h"
#include "desktop/tray/text_limits.h"

namespace kivo::tray {
namespace {

using nlohmann::json;

std::string invalid_type(const json& value, std::string_view expected) {
    return commands::invalid_type_reason(value, expected);
}

// The overloads check the type before writing, so a refused value leaves out unchanged.
std::expected<void, std::string> read_into(std::string& out, const json& value) {
    if (!value.is_string())
        return std::unexpected(invalid_type(value, "a string"));
    out = value.get<std::string>();
    return {};
}

std::expected<void, std::string> read_into(bool& out, const json& value) {
    if (!value.is_boolean())
        return std::unexpected(invalid_type(value, "a boolean"));
    out = value.get<bool>();
    return {};
}

std::expected<void, std::string> read_into(std::int64_t& out, const json& value) {
    // Unsigned values come first because the library counts them as integers too, and reading a
    // large one as signed would wrap it.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        // 9223372036854775807 still fits; 9223372036854775808 is refused here.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected("invalid value: " + commands::describe_json_value(value) + ", expected i64");
        out = static_cast<std::int64_t>(n);
        return {};
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return {};
    }
    // Floating-point numbers end up here as well, so 1.0 is not accepted as an integer.
    return std::unexpected(invalid_type(value, "i64"));
}

// One entry of a record's field list: the key for the object form, whether it may be absent, and
// how to store its value. Its place in the list is its index in the array form.
template <typename T>
struct Field {
    std::string_view key;
    bool required;
    std::function<std::expected<void, std::string>(T&, const json&)> read;
};

// The member's type picks the read_into overload, so a record with a member of a new type needs
// another overload first.
template <typename T, typename V>
Field<T> field(std::string_view key, bool required, V T::*member) {
    return {key, required,
            [member](T& record, const json& value) { return read_into(record.*member, value); }};
}

template <typename T>
std::expected<T, std::string> read_record(const json& value, std::string_view name,
                                          const std::vector<Field<T>>& fields) {
    // Value-initialised, so an optional field that is absent keeps its default.
    T record{};
    if (value.is_object()) {
        for (const Field<T>& f : fields) {
            auto it = value.find(f.key);
            // Only listed keys are looked up, so unknown ones are ignored. A key that is present
            // with null is not missing: it goes to the reader, which refuses it.
            if (it == value.end()) {
                if (f.required)
                    return std::unexpected("missing field `" + std::string(f.key) + "`");
                continue;
            }
            if (auto read = f.read(record, *it); !read)
                return std::unexpected(read.error());
        }
        return record;
    }
    // Elements are matched by position. For a recording, ["Standup", "10:00"] sets title and since
    // and leaves meeting_id at its default, so reordering a field list changes what arrays mean.
    if (value.is_array()) {
        const std::size_t given = value.size();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i >= given) {
                // ["Standup"] alone fails at the second field with "invalid length 1, expected
                // struct TrayRecording with 3 elements".
                if (fields[i].required)
                    return std::unexpected("invalid length " + std::to_string(given) +
                                           ", expected " + std::string(name) + " with " +
                                           std::to_string(fields.size()) + " elements");
                continue;
            }
            if (auto read = fields[i].read(record, value[i]); !read)
                return std::unexpected(read.error());
        }
        // Checked after the fields, so a wrong type in an earlier element is reported ahead of the
        // surplus.
        if (given > fields.size())
            return std::unexpected("invalid length " + std::to_string(given) +
                                   ", expected fewer elements in array");
        return record;
    }
    return std::unexpected(invalid_type(value, name));
}

template <typename T>
std::expected<std::vector<T>, std::string> read_list(
    const json& value, const std::function<std::expected<T, std::string>(const json&)>& read_one) {
    if (!value.is_array())
        return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    // The first bad element ends the reading and its error is returned; the records read before it
    // are dropped.
    for (const json& element : value) {
        auto one = read_one(element);
        if (!one)
            return std::unexpected(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

}  // namespace

std::expected<AgendaItem, std::string> read_agenda_item(const json& value) {
    // Built on the first call and reused. Only the id is required, and the order here is also the
    // order of the array form.
    static const std::vector<Field<AgendaItem>> fields{
        field("id", true, &AgendaItem::id),      field("title", false, &AgendaItem::title),
        field("time", false, &AgendaItem::time), field("group", false, &AgendaItem::group),
        field("app", false, &AgendaItem::app),   field("join_url", false, &AgendaItem::join_url),
        field("now", false, &AgendaItem::now),   field("next", false, &AgendaItem::next),
        field("soon", false, &AgendaItem::soon), field("notetaker", false, &AgendaItem::notetaker),
    };
    return read_record(value, "struct AgendaItem", fields);
}

std::expected<TrayRecording, std::string> read_tray_recording(const json& value) {
    static const std::vector<Field<TrayRecording>> fields{
        field("title", true, &TrayRecording::title),
        field("since", true, &TrayRecording::since),
        field("meeting_id", false, &TrayRecording::meeting_id),
    };
    return read_record(value, "struct TrayRecording", fields);
}

std::expected<MeetingReminder, std::string> read_meeting_reminder(const json& value) {
    // The first four fields are required and stand before the optional ones, so an array may stop
    // after starts_at_ms.
    static const std::vector<Field<MeetingReminder>> fields{
        field("id", true, &MeetingReminder::id),
        field("title", true, &MeetingReminder::title),
        field("body", true, &MeetingReminder::body),
        field("starts_at_ms", true, &MeetingReminder::starts_at_ms),
        field("ends_at_ms", false, &MeetingReminder::ends_at_ms),
        field("join_url", false, &MeetingReminder::join_url),
        field("notetaker", false, &MeetingReminder::notetaker),
    };
    return read_record(value, "struct MeetingReminder", fields);
}

std::expected<std::vector<AgendaItem>, std::string> read_agenda_items(const json& value) {
    return read_list<AgendaItem>(value, read_agenda_item);
}

std::expected<std::vector<MeetingReminder>, std::string> read_meeting_reminders(const json& value) {
    return read_list<MeetingReminder>(value, read_meeting_reminder);
}

// The id and join_url are left alone: join_agenda_meeting compares the id exactly and opens the
// link as it stands.
AgendaItem clamp_agenda_item(AgendaItem item) {
    item.title = trim_and_clip(item.title, kAgendaTitleChars);
    item.time = trim_and_clip(item.time, kAgendaTimeChars);
    item.group = trim_and_clip(item.group, kAgendaGroupChars);
    item.app = trim_and_clip(item.app, kAgendaAppChars);
    return item;
}

TrayRecording clamp_recording(TrayRecording recording) {
    recording.title = trim_and_clip(recording.title, kRecordingTitleChars);
    recording.since = trim_and_clip(recording.since, kRecordingSinceChars);
    // Here the meeting id is trimmed and clipped too, unlike the id of an agenda item.
    recording.meeting_id = trim_and_clip(recording.meeting_id, kRecordingMeetingIdChars);
    return recording;
}

}  // namespace kivo::tray
