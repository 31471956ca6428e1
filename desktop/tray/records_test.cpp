/*
 * Exercises the record readers and the clamps on JSON values built in place. Accepted input is
 * mostly compared as whole records, so a field that loses its default fails the test too; refused
 * input is compared by its exact error text. The list readers must pass on the error of a bad
 * element, and the clamps must trim before they clip and leave the other texts alone.
 */
#include "desktop/tray/records.h"

#include <gtest/gtest.h>

namespace kivo::tray {
namespace {

using nlohmann::json;

TEST(Records, AgendaItemFromObjectWithDefaults) {
    // The reader does not know starts_at and skips it; the comparison below covers every field, so
    // all but id must hold their defaults.
    auto item = read_agenda_item(json{{"id", "m1"}, {"starts_at", 5}});
    ASSERT_TRUE(item) << item.error();
    EXPECT_EQ(*item, AgendaItem{.id = "m1"});
}

TEST(Records, AgendaItemAllFieldsAndArrayForm) {
    auto object = read_agenda_item(json{{"id", "m"},
                                        {"title", "T"},
                                        {"time", "9:00"},
                                        {"group", "Today"},
                                        {"app", "zoom"},
                                        {"join_url", " https://z "},
                                        {"now", true},
                                        {"next", true},
                                        {"soon", true},
                                        {"notetaker", true}});
    ASSERT_TRUE(object) << object.error();
    // The ten values stand in field order, so a reordered struct or reader shows up as a
    // difference from the object form.
    auto array = read_agenda_item(
        json::array({"m", "T", "9:00", "Today", "zoom", " https://z ", true, true, true, true}));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*object, *array);
    EXPECT_EQ(array->join_url, " https://z ");
    // Two values are enough because id is the only field without a default; the other fields stay
    // as declared.
    auto short_array = read_agenda_item(json::array({"m", "T"}));
    ASSERT_TRUE(short_array);
    EXPECT_EQ(short_array->title, "T");
    EXPECT_FALSE(short_array->now);
}

TEST(Records, RefusalsUseTheBridgeWording) {
    struct Case {
        const char* what;
        std::expected<bool, std::string> (*read)(const json&);
        json value;
        std::string error;
    };
    // The readers return different record types, so these wrappers reduce each result to true or
    // its error; capturing nothing, they convert to the plain function pointer in Case.
    auto agenda = [](const json& v) -> std::expected<bool, std::string> {
        auto r = read_agenda_item(v);
        if (!r)
            return std::unexpected(r.error());
        return true;
    };
    auto recording = [](const json& v) -> std::expected<bool, std::string> {
        auto r = read_tray_recording(v);
        if (!r)
            return std::unexpected(r.error());
        return true;
    };
    auto reminder = [](const json& v) -> std::expected<bool, std::string> {
        auto r = read_meeting_reminder(v);
        if (!r)
            return std::unexpected(r.error());
        return true;
    };
    const json base_reminder = {{"id", "r"}, {"title", "t"}, {"body", "b"}, {"starts_at_ms", 1}};
    json reminder_fraction = base_reminder;
    // 1.7e12 is a whole number, but the JSON value holds a double, so it is refused for its type
    // and not for a fraction.
    reminder_fraction["starts_at_ms"] = 1.7e12;
    json reminder_big = base_reminder;
    // This is 2^63, one more than a signed 64-bit integer can hold; the JSON value keeps it as
    // unsigned, so the reader meets it unchanged.
    reminder_big["ends_at_ms"] = std::uint64_t{9'223'372'036'854'775'808ULL};
    json reminder_no_body = base_reminder;
    reminder_no_body.erase("body");

    // Arrays that are too short name the full field count, those that are too long do not. Three
    // reminder values fail because starts_at_ms, the fourth field, is required.
    const Case cases[] = {
        {"no id", agenda, json{{"title", "x"}}, "missing field `id`"},
        {"null title", agenda, json{{"id", "a"}, {"title", nullptr}},
         "invalid type: null, expected a string"},
        {"string flag", agenda, json{{"id", "a"}, {"now", "yes"}},
         "invalid type: string \"yes\", expected a boolean"},
        {"number id", agenda, json{{"id", 7}}, "invalid type: integer `7`, expected a string"},
        {"empty array", agenda, json::array(),
         "invalid length 0, expected struct AgendaItem with 10 elements"},
        {"long array", agenda,
         json::array({"a", "", "", "", "", "", false, false, false, false, false}),
         "invalid length 11, expected fewer elements in array"},
        {"a string", agenda, json("m1"), "invalid type: string \"m1\", expected struct AgendaItem"},
        {"no since", recording, json{{"title", "x"}}, "missing field `since`"},
        {"one-string array", recording, json::array({"x"}),
         "invalid length 1, expected struct TrayRecording with 3 elements"},
        {"no body", reminder, reminder_no_body, "missing field `body`"},
        {"exponent start", reminder, reminder_fraction,
         "invalid type: floating point `1700000000000.0`, expected i64"},
        {"beyond i64", reminder, reminder_big,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"three values", reminder, json::array({"r", "t", "b"}),
         "invalid length 3, expected struct MeetingReminder with 7 elements"},
        {"eight values", reminder, json::array({"r", "t", "b", 1, 2, "", false, 0}),
         "invalid length 8, expected fewer elements in array"},
    };
    for (const Case& c : cases) {
        auto read = c.read(c.value);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error(), c.error) << c.what;
    }
}

TEST(Records, RecordingArrayOfTwoAndReminderDefaults) {
    // Only meeting_id may be left out of the array, which is why two values pass here and one is
    // refused above.
    auto recording = read_tray_recording(json::array({"Standup", "9:02"}));
    ASSERT_TRUE(recording);
    EXPECT_EQ(*recording, (TrayRecording{"Standup", "9:02", ""}));

    auto reminder = read_meeting_reminder(
        json{{"id", "r"}, {"title", "t"}, {"body", "b"}, {"starts_at_ms", -5}});
    ASSERT_TRUE(reminder) << reminder.error();
    EXPECT_EQ(reminder->starts_at_ms, -5);
    EXPECT_EQ(reminder->ends_at_ms, 0);
    EXPECT_EQ(reminder->join_url, "");
    EXPECT_FALSE(reminder->notetaker);
}

TEST(Records, ListsRefuseWholeOnOneBadElement) {
    // The first element is valid on its own; the second has no id, and its error alone becomes the
    // result.
    auto list = read_agenda_items(json::array({json{{"id", "a"}}, json{{"title", "b"}}}));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "missing field `id`");
    // An empty object does not count as an empty list.
    auto not_list = read_meeting_reminders(json::object());
    ASSERT_FALSE(not_list);
    EXPECT_EQ(not_list.error(), "invalid type: map, expected a sequence");
}

TEST(Records, ClampTrimsAndClipsTextsOnly) {
    AgendaItem item{.id = " id ",
                    .title = "  " + std::string(130, 't') + "  ",
                    .time = std::string(50, '9'),
                    .group = "   ",
                    .app = " zoom-and-then-some-more ",
                    .join_url = " https://x "};
    AgendaItem clamped = clamp_agenda_item(item);
    EXPECT_EQ(clamped.id, " id ");
    // Trimming comes first: clipping the padded text to 120 would keep two spaces and leave only
    // 118 letters after the trim.
    EXPECT_EQ(clamped.title, std::string(120, 't'));
    EXPECT_EQ(clamped.time, std::string(40, '9'));
    EXPECT_EQ(clamped.group, "");
    EXPECT_EQ(clamped.app, "zoom-and-then-so");
    EXPECT_EQ(clamped.join_url, " https://x ");

    TrayRecording recording =
        clamp_recording({" Standup ", "09:02 since this", std::string(70, 'm')});
    EXPECT_EQ(recording.title, "Standup");
    // Exactly 16 characters, the limit, so nothing is cut.
    EXPECT_EQ(recording.since, "09:02 since this");
    EXPECT_EQ(recording.meeting_id, std::string(64, 'm'));
    EXPECT_EQ(clamp_recording({"t", std::string(20, 's'), ""}).since, std::string(16, 's'));
}

}  // namespace
}  // namespace kivo::tray
