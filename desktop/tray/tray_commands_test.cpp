// The tray's commands through their registered bodies: what reaches the state and the menu, and
// that a refused call changes nothing.

#include <gtest/gtest.h>

#include "desktop/tray/testing/tray_fixture.h"

namespace kivo::tray {
namespace {

using nlohmann::json;
using testing::kStartMs;

// `setup()` builds the first menu, so `menu_sets()` already stands at 1 when a test body starts.
class TrayCommands : public testing::TrayFixture {
  protected:
    void SetUp() override { ASSERT_TRUE(service->setup()); }
};

// Compares the exact set, so a command added or dropped in `register_tray_commands` must be
// changed here too.
TEST_F(TrayCommands, RegistersItsCommands) {
    EXPECT_EQ(
        commands.names(),
        (std::set<std::string>{"set_tray_agenda", "set_tray_recording", "set_tray_stories",
                               "set_tray_story_sources", "set_meeting_reminders", "set_tray_title",
                               "set_tray_title_shown", "list_call_apps", "open_call_link",
                               "set_call_detection", "ask_about_call_in_progress",
                               "close_call_banner", "call_banner_remind", "call_banner_menu"}));
}

TEST_F(TrayCommands, FirstMenuIsCatchingUp) {
    EXPECT_EQ(host.tray.menu_sets(), 1);
    // Nothing has been pushed yet, so the menu shows the catching-up row, disabled because there
    // is nothing to choose.
    ASSERT_NE(menu_entry("agenda_stale"), std::nullopt);
    EXPECT_FALSE(menu_entry("agenda_stale")->enabled);
}

TEST_F(TrayCommands, AgendaKeepsTwentyClampedRowsAndRebuildsEveryTime) {
    json items = json::array();
    // Five rows more than the limit, with spaces around the titles so that the trim shows.
    for (int i = 0; i < 25; ++i)
        items.push_back(
            {{"id", "m" + std::to_string(i)}, {"title", "  Meeting " + std::to_string(i) + "  "}});
    ASSERT_EQ(call("set_tray_agenda", {{"items", items}, {"more", 3}}), json(nullptr));
    TrayState state = service->tray_state();
    ASSERT_EQ(state.agenda.size(), 20u);
    EXPECT_EQ(state.agenda[0].title, "Meeting 0");
    EXPECT_EQ(state.agenda[19].id, "m19");
    // The five rows cut off are not added to `more`, which stays as sent.
    EXPECT_EQ(state.more, 3u);
    EXPECT_EQ(state.pushed_at, kStartMs);
    EXPECT_FALSE(state.signed_in.has_value());
    EXPECT_NE(menu_entry("meeting:m0"), std::nullopt);
    EXPECT_NE(menu_entry("agenda_more"), std::nullopt);

    // The same rows again, this time without `more`: it falls back to 0 and does not keep the
    // earlier 3.
    ASSERT_EQ(call("set_tray_agenda", {{"items", items}}), json(nullptr));
    EXPECT_EQ(service->tray_state().more, 0u);
    // One menu from `setup()` and one for each push, although the second push brought the same
    // rows.
    EXPECT_EQ(host.tray.menu_sets(), 3);
}

TEST_F(TrayCommands, AgendaSignedOutKeepsRowsButShowsSignIn) {
    ASSERT_EQ(
        call("set_tray_agenda", {{"items", json::array({{{"id", "a"}}})}, {"signedIn", false}}),
        json(nullptr));
    // The row stays in the state while the menu offers sign-in.
    EXPECT_EQ(service->tray_state().agenda.size(), 1u);
    EXPECT_EQ(service->tray_state().signed_in, false);
    EXPECT_EQ(menu_ids().front(), "sign_in");
    // A later push without signedIn keeps it.
    ASSERT_EQ(call("set_tray_agenda", {{"items", json::array()}}), json(nullptr));
    EXPECT_EQ(service->tray_state().signed_in, false);
}

TEST_F(TrayCommands, AgendaBeforeTheEpochIsNeverTheStaleMenu) {
    // The clock stands 100 seconds before 1970. A push made at that moment must still count as
    // fresh and show the empty agenda.
    clock.set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{-100}});
    ASSERT_EQ(call("set_tray_agenda", {{"items", json::array()}}), json(nullptr));
    EXPECT_NE(menu_entry("agenda_empty"), std::nullopt);
}

TEST_F(TrayCommands, BadArgumentsAreRefusedAndChangeNothing) {
    // The setup gives the fields values other than their defaults, so a refused call that reset
    // one of them would be noticed.
    ASSERT_EQ(call("set_tray_agenda",
                   {{"items", json::array({{{"id", "keep"}}})}, {"more", 1}, {"signedIn", true}}),
              json(nullptr));
    ASSERT_EQ(call("set_tray_stories", {{"enabled", true}}), json(nullptr));
    ASSERT_EQ(call("set_tray_recording", {{"recording", {{"title", "R"}, {"since", "9:00"}}}}),
              json(nullptr));
    // This rebuild waits in the main queue, so `menus_before` does not include it.
    call("set_tray_story_sources", {{"label", "2 notes"}});
    const TrayState before = service->tray_state();
    const int menus_before = host.tray.menu_sets();
    // With the clock moved on, a refused push that still stamped its time would differ from
    // `before.pushed_at`.
    advance_ms(1000);

    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // Where a later argument is the bad one, `items` is a valid empty list: storing it too early
    // would wipe the "keep" row. The case with a good row before a bad one shows that a list is
    // never taken in part.
    const Case cases[] = {
        {"set_tray_agenda", json::object(),
         "invalid args `items` for command `set_tray_agenda`: command set_tray_agenda missing "
         "required key items"},
        {"set_tray_agenda",
         {{"items", json::array({{{"id", "a"}}, {{"id", "b"}, {"title", nullptr}}})}},
         "invalid args `items` for command `set_tray_agenda`: invalid type: null, expected a "
         "string"},
        {"set_tray_agenda",
         {{"items", json::array({{{"id", "a"}, {"now", "yes"}}})}},
         "invalid args `items` for command `set_tray_agenda`: invalid type: string \"yes\", "
         "expected a boolean"},
        {"set_tray_agenda",
         {{"items", json::array({{{"title", "no id"}}})}},
         "invalid args `items` for command `set_tray_agenda`: missing field `id`"},
        {"set_tray_agenda",
         {{"items", json::array()}, {"more", -1}},
         "invalid args `more` for command `set_tray_agenda`: invalid value: integer `-1`, expected "
         "u64"},
        {"set_tray_agenda",
         {{"items", json::array()}, {"more", 1.5}},
         "invalid args `more` for command `set_tray_agenda`: invalid type: floating point `1.5`, "
         "expected u64"},
        {"set_tray_agenda",
         {{"items", json::array()}, {"signedIn", "no"}},
         "invalid args `signedIn` for command `set_tray_agenda`: invalid type: string \"no\", "
         "expected a boolean"},
        {"set_tray_stories", json::object(),
         "invalid args `enabled` for command `set_tray_stories`: command set_tray_stories missing "
         "required key "
         "enabled"},
        {"set_tray_stories",
         {{"enabled", 1}},
         "invalid args `enabled` for command `set_tray_stories`: invalid type: integer `1`, "
         "expected a boolean"},
        {"set_tray_recording",
         {{"recording", {{"title", "R"}}}},
         "invalid args `recording` for command `set_tray_recording`: missing field `since`"},
        {"set_tray_recording",
         {{"recording", json::array({"R"})}},
         "invalid args `recording` for command `set_tray_recording`: invalid length 1, expected "
         "struct "
         "TrayRecording with 3 elements"},
        {"set_tray_story_sources",
         {{"label", 5}},
         "invalid args `label` for command `set_tray_story_sources`: invalid type: integer `5`, "
         "expected a string"},
    };
    for (const Case& c : cases) {
        auto result = call(c.command, c.args);
        ASSERT_FALSE(result) << c.command << " " << c.args.dump();
        // The error text is compared in full, since the front end receives it as it stands.
        EXPECT_EQ(result.error(), c.error);
    }
    const TrayState after = service->tray_state();
    EXPECT_EQ(after.agenda, before.agenda);
    EXPECT_EQ(after.more, before.more);
    EXPECT_EQ(after.signed_in, before.signed_in);
    EXPECT_EQ(after.pushed_at, before.pushed_at);
    EXPECT_EQ(after.stories, before.stories);
    EXPECT_EQ(after.recording, before.recording);
    EXPECT_EQ(after.story_sources_label, before.story_sources_label);
    EXPECT_EQ(host.tray.menu_sets(), menus_before);
    EXPECT_EQ(host.run_main_tasks(), 1) << "only the earlier story-sources rebuild was queued";
}

TEST_F(TrayCommands, StoriesRebuildOnlyOnChange) {
    const int start = host.tray.menu_sets();
    // Stories are off to begin with, so this is no change and builds nothing.
    ASSERT_EQ(call("set_tray_stories", {{"enabled", false}}), json(nullptr));
    EXPECT_EQ(host.tray.menu_sets(), start);
    ASSERT_EQ(call("set_tray_stories", {{"enabled", true}}), json(nullptr));
    EXPECT_EQ(host.tray.menu_sets(), start + 1);
    // Repeating the value just set builds nothing either, so the count stays at one above the
    // start.
    ASSERT_EQ(call("set_tray_stories", {{"enabled", true}}), json(nullptr));
    EXPECT_EQ(host.tray.menu_sets(), start + 1);
    EXPECT_NE(menu_entry("tell_story"), std::nullopt);
}

TEST_F(TrayCommands, RecordingComparesAfterTheTrim) {
    const int start = host.tray.menu_sets();
    // Null and a missing key both mean no recording, and there was none, so neither rebuilds the
    // menu.
    ASSERT_EQ(call("set_tray_recording", {{"recording", nullptr}}), json(nullptr));
    ASSERT_EQ(call("set_tray_recording", json::object()), json(nullptr));
    EXPECT_EQ(host.tray.menu_sets(), start);
    ASSERT_EQ(
        call("set_tray_recording", {{"recording", {{"title", "Standup"}, {"since", "09:02"}}}}),
        json(nullptr));
    EXPECT_EQ(host.tray.menu_sets(), start + 1);
    // Trimmed, both fields equal what is stored, so the menu is left alone. Comparing the raw text
    // would have built it a second time.
    ASSERT_EQ(call("set_tray_recording",
                   {{"recording", {{"title", "  Standup  "}, {"since", "09:02 "}}}}),
              json(nullptr));
    EXPECT_EQ(host.tray.menu_sets(), start + 1);
    ASSERT_NE(menu_entry("tray_recording"), std::nullopt);
    // The label carries the start time but not the title.
    EXPECT_EQ(menu_entry("tray_recording")->label, "Recording · since 09:02");
    ASSERT_EQ(call("set_tray_recording", {{"recording", nullptr}}), json(nullptr));
    // Two builds in all: one when the recording appeared and one when it was cleared.
    EXPECT_EQ(host.tray.menu_sets(), start + 2);
    EXPECT_EQ(menu_entry("tray_recording"), std::nullopt);
}

TEST_F(TrayCommands, MenuBuildFailureIsTheAnswerAndTheStateStays) {
    host.tray.fail_menu(true);
    auto result = call("set_tray_stories", {{"enabled", true}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the menu could not be built");
    // The flag is stored before the menu is built, so it survives the failed build.
    EXPECT_TRUE(service->tray_state().stories);
    host.tray.fail_menu(false);
    // Sending `set_tray_stories` with the same value would be no change and build nothing. An
    // agenda push always rebuilds, and that menu picks up the stored flag.
    ASSERT_EQ(call("set_tray_agenda", {{"items", json::array()}}), json(nullptr));
    EXPECT_NE(menu_entry("tell_story"), std::nullopt);
}

TEST_F(TrayCommands, NoIconBuildsNothingAndSucceeds) {
    // `tray_icon()` now answers null, which the commands treat as nothing to do and not as an
    // error.
    host.has_icon = false;
    EXPECT_EQ(call("set_tray_agenda", {{"items", json::array()}}), json(nullptr));
    EXPECT_EQ(call("set_tray_title", {{"title", "x"}}), json(nullptr));
    EXPECT_EQ(call("set_tray_title_shown", {{"shown", true}}), json(nullptr));
    // The one build is that of `setup()`, from before the icon went away.
    EXPECT_EQ(host.tray.menu_sets(), 1);
}

TEST_F(TrayCommands, StorySourcesLabelRebuildsOnTheMainThread) {
    // A blank label trims to nothing and counts as absent. It was absent already, so no rebuild is
    // posted.
    ASSERT_EQ(call("set_tray_story_sources", {{"label", "   "}}), json(nullptr));
    EXPECT_FALSE(service->tray_state().story_sources_label);
    EXPECT_EQ(host.run_main_tasks(), 0);

    // 70 characters go in and 60 are kept.
    ASSERT_EQ(call("set_tray_story_sources", {{"label", std::string(70, 'x')}}), json(nullptr));
    EXPECT_EQ(service->tray_state().story_sources_label, std::string(60, 'x'));
    EXPECT_EQ(menu_entry("story_sources"), std::nullopt)
        << "not before the main thread ran the rebuild";
    EXPECT_EQ(host.run_main_tasks(), 1);
    EXPECT_NE(menu_entry("story_sources"), std::nullopt);

    host.tray.fail_menu(true);
    // The build fails later, inside the posted task, where no caller waits for it, so the command
    // still succeeds.
    EXPECT_EQ(call("set_tray_story_sources", {{"label", "other"}}), json(nullptr));
    host.run_main_tasks();
    host.refuse_posts = true;
    // The post is refused here, yet the label is cleared and the answer is null: the state does
    // not depend on the rebuild being queued.
    EXPECT_EQ(call("set_tray_story_sources", json::object()), json(nullptr));
    EXPECT_FALSE(service->tray_state().story_sources_label);
}

TEST_F(TrayCommands, StorySeedAndRefreshFromOtherThreads) {
    // The seed row is hidden at the start, so hiding it again posts nothing.
    service->set_tray_story_seed(false);
    EXPECT_EQ(host.run_main_tasks(), 0);
    service->set_tray_story_seed(true);
    EXPECT_EQ(host.run_main_tasks(), 1);
    EXPECT_NE(menu_entry("save_story_seed"), std::nullopt);
    service->refresh_tray_menu();
    service->refresh_tray_menu();
    // Two refreshes give two rebuilds, as waiting ones are not merged.
    EXPECT_EQ(host.run_main_tasks(), 2);
}

TEST_F(TrayCommands, RebuildsOtherThanTheAgendaApplyTheStalenessRule) {
    ASSERT_EQ(call("set_tray_agenda", {{"items", json::array({{{"id", "a"}}})}}), json(nullptr));
    // Exactly 15 minutes after the push the agenda still counts as fresh. One millisecond more, at
    // 900'001, turns it into the catching-up menu.
    advance_ms(900'000);
    service->refresh_tray_menu();
    host.run_main_tasks();
    EXPECT_NE(menu_entry("meeting:a"), std::nullopt);
    advance_ms(1);
    service->refresh_tray_menu();
    host.run_main_tasks();
    EXPECT_NE(menu_entry("agenda_stale"), std::nullopt);
}

TEST_F(TrayCommands, TitleCommands) {
    ASSERT_EQ(call("set_tray_title", {{"title", "  Standup · in 5m  "}}), json(nullptr));
    EXPECT_EQ(host.tray.title(), "Standup · in 5m");
    ASSERT_EQ(call("set_tray_title", {{"title", nullptr}}), json(nullptr));
    EXPECT_EQ(host.tray.title(), "");

    // The reminder starts 300'000 ms after the clock's time, which is 5 minutes and gives "in 5m"
    // further down.
    call("set_meeting_reminders",
         {{"reminders", json::array({{{"id", "r"},
                                      {"title", "Standup"},
                                      {"body", "b"},
                                      {"starts_at_ms", kStartMs + 300'000}}})}});
    ASSERT_EQ(call("set_tray_title_shown", {{"shown", false}}), json(nullptr));
    EXPECT_FALSE(service->title_shown());
    EXPECT_EQ(host.tray.title(), "");
    // A title pushed while titles are hidden is accepted without an error but not shown.
    ASSERT_EQ(call("set_tray_title", {{"title", "hidden"}}), json(nullptr));
    EXPECT_EQ(host.tray.title(), "");
    ASSERT_EQ(call("set_tray_title_shown", {{"shown", true}}), json(nullptr));
    // The title comes from the reminder list, not from the "hidden" text pushed in the meantime.
    EXPECT_EQ(host.tray.title(), "Standup · in 5m");

    host.tray.fail_title(true);
    auto failed = call("set_tray_title_shown", {{"shown", false}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "the title could not be set");
    // The setting is stored before the icon is asked, so it stays off even though clearing the
    // title failed.
    EXPECT_FALSE(service->title_shown());

    auto refused = call("set_tray_title_shown", json::object());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "invalid args `shown` for command `set_tray_title_shown`: command "
              "set_tray_title_shown missing "
              "required key shown");
}

TEST_F(TrayCommands, MeetingRemindersReplaceWholeOrNotAtAll) {
    json one = {{"id", "r"}, {"title", "t"}, {"body", "b"}, {"starts_at_ms", kStartMs}};
    // The same reminder twice: entries with equal ids are both kept.
    ASSERT_EQ(call("set_meeting_reminders", {{"reminders", json::array({one, one})}}),
              json(nullptr));
    ReminderStore store = service->reminder_store();
    EXPECT_EQ(store.reminders.size(), 2u);
    EXPECT_EQ(store.pushed_at, kStartMs);

    // Moves the clock so that a refused push that stamped `pushed_at` would be seen.
    advance_ms(5000);
    json no_body = one;
    no_body.erase("body");
    json exponent = one;
    // A whole number in value, but a floating-point one in JSON, and a start time must be an
    // integer.
    exponent["starts_at_ms"] = 1.7e12;
    for (const json& bad : {no_body, exponent}) {
        // The good entry comes first, so a list taken in part would leave one reminder where two
        // were stored.
        auto result = call("set_meeting_reminders", {{"reminders", json::array({one, bad})}});
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(
            "invalid args `reminders` for command `set_meeting_reminders`: "))
            << result.error();
    }
    store = service->reminder_store();
    EXPECT_EQ(store.reminders.size(), 2u);
    EXPECT_EQ(store.pushed_at, kStartMs);

    // An empty list is a push like any other: it clears the reminders and takes the new time, 5000
    // ms after the first.
    ASSERT_EQ(call("set_meeting_reminders", {{"reminders", json::array()}}), json(nullptr));
    EXPECT_TRUE(service->reminder_store().reminders.empty());
    EXPECT_EQ(service->reminder_store().pushed_at, kStartMs + 5000);
}

TEST_F(TrayCommands, CallLinksAndApps) {
    auto apps = call("list_call_apps");
    ASSERT_TRUE(apps);
    // The size of the built-in list, to be changed together with it.
    EXPECT_EQ(apps->size(), 49u);
    EXPECT_EQ(call("open_call_link", {{"url", "https://zoom.us/j/1"}}), json(nullptr));
    auto refused = call("open_call_link", {{"url", "file:///etc/passwd"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not a call link");
    // Only the accepted link reached the opener, so the refusal came before anything was opened.
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://zoom.us/j/1"});
    EXPECT_FALSE(call("open_call_link", json::object()));
}

}  // namespace
}  // namespace kivo::tray
