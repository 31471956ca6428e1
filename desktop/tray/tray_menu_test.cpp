/*
 * Checks the menu builder by rendering each menu as plain text lines and comparing them with
 * expected lists. A table of cases varies the model while the update item and version stay fixed,
 * so the cases spell out just the upper part and share one common tail. Separate tests cover label
 * text, the update entries near the bottom and the staleness limit. The small builders supply rows
 * and models whose defaults keep unrelated menu rules out of a case.
 */
#include "desktop/tray/tray_menu.h"

#include <gtest/gtest.h>

namespace kivo::tray {
namespace {

using platform::MenuEntry;

// One line per entry: "-" for a separator, else "id|label" with " [off]" when disabled, " [x]"/" [
// ]" for a check item and " <accel>" for an accelerator.
std::vector<std::string> lines(const platform::MenuModel& menu) {
    std::vector<std::string> out;
    for (const MenuEntry& e : menu) {
        // A separator is reduced to a dash before its other fields are looked at.
        if (e.kind == MenuEntry::Kind::separator) {
            out.push_back("-");
            continue;
        }
        std::string line = e.id + "|" + e.label;
        if (!e.enabled)
            line += " [off]";
        if (e.kind == MenuEntry::Kind::check)
            line += e.checked ? " [x]" : " [ ]";
        // The suffix order is fixed, so a disabled entry with a shortcut reads "new_note|New
        // meeting [off] <Alt+Space>".
        if (!e.accelerator.empty())
            line += " <" + e.accelerator + ">";
        out.push_back(line);
    }
    return out;
}

// Holds for a default UpdateMenuItem and version "1.46.0". It starts with the separator that
// closes the upper part, so no case lists that one.
const std::vector<std::string> kTail = {
    "-",
    "show|Open Kivo",
    "desktop_preferences|Preferences… <CmdOrCtrl+,>",
    "settings|Account settings…",
    "app_version|Kivo v1.46.0 [off]",
    "check_updates|Check for updates",
    "-",
    "quit|Quit Kivo <CmdOrCtrl+Q>",
};

// Takes the list by value, so the tail is added to a copy and the case keeps its own lines.
std::vector<std::string> with_tail(std::vector<std::string> head) {
    head.insert(head.end(), kTail.begin(), kTail.end());
    return head;
}

// Sets neither app nor link, so these rows give a single entry without a join item.
AgendaItem row(std::string id, std::string title, std::string group = "") {
    return AgendaItem{.id = std::move(id), .title = std::move(title), .group = std::move(group)};
}

// Meets both conditions for a join item, a known app key and an accepted link; a case then breaks
// one of them or sets the timing flags.
AgendaItem zoom_row(std::string id, std::string title) {
    AgendaItem item = row(std::move(id), std::move(title));
    item.app = "zoom";
    item.join_url = "https://zoom.us/j/123";
    return item;
}

// A default model is stale, which would hide the agenda. Cases about rows or the empty agenda
// start from here instead.
TrayMenuModel fresh() {
    TrayMenuModel model;
    model.stale = false;
    return model;
}

struct Case {
    const char* name;
    TrayMenuModel model;
    std::vector<std::string> expected;  // without the common tail
};

// Each push_back copies the model into its case, so a block can go on changing m for the next case
// without touching those already stored.
std::vector<Case> cases() {
    std::vector<Case> out;

    // With nothing pushed yet the default stale flag gives the catching-up row, and the absent
    // sign-in state leaves "New meeting" enabled.
    out.push_back({"first menu at start",
                   TrayMenuModel{},
                   {"agenda_stale|Catching up with your calendar… [off]", "-",
                    "new_note|New meeting <Alt+Space>", "action_items|Action items"}});

    {
        // Everything that could add an entry is set and the model is fresh, so the sign-in check
        // alone has to hide it all.
        TrayMenuModel m = fresh();
        m.signed_in = false;
        m.recording = TrayRecording{"Rec", "9:00", ""};
        m.agenda = {row("a", "A")};
        m.stories = true;
        m.story_seed = true;
        m.story_sources_label = "3 notes";
        out.push_back(
            {"signed out hides everything of the member",
             m,
             {"sign_in|Sign in to Kivo…", "-", "new_note|New meeting [off] <Alt+Space>"}});
    }
    {
        TrayMenuModel m;  // stale
        // Ten rows and a count of 3 are present, yet neither may show while the model is stale.
        m.agenda = std::vector<AgendaItem>(10, row("a", "A"));
        m.more = 3;
        out.push_back({"stale agenda shows only the catching-up row",
                       m,
                       {"agenda_stale|Catching up with your calendar… [off]", "-",
                        "new_note|New meeting <Alt+Space>", "action_items|Action items"}});
    }
    {
        TrayMenuModel m = fresh();
        // The "more" line is written after agenda rows only, so a count of 5 without any rows is
        // dropped.
        m.more = 5;
        out.push_back({"empty agenda ignores more",
                       m,
                       {"agenda_empty|No meetings coming up [off]", "-",
                        "new_note|New meeting <Alt+Space>", "action_items|Action items"}});
    }
    {
        TrayMenuModel m = fresh();
        // " Today " trims to the group already open, so it adds no second header. "Tomorrow"
        // differs and gets a separator and header number 1.
        m.agenda = {row("a", "Standup", "Today"), row("b", "Review", " Today "),
                    row("c", "Retro", "Tomorrow")};
        m.more = 2;
        out.push_back(
            {"groups get headers and more shows",
             m,
             {"agenda_group:0|Today [off]", "meeting:a|Standup", "meeting:b|Review", "-",
              "agenda_group:1|Tomorrow [off]", "meeting:c|Retro", "agenda_more|2 more coming up…",
              "-", "new_note|New meeting <Alt+Space>", "action_items|Action items"}});
    }
    {
        TrayMenuModel m = fresh();
        // The blank group of row b leaves "Today" as the last header, so row c does not repeat it.
        // The three spaces of row d also trim to nothing.
        m.agenda = {row("a", "A", "Today"), row("b", "  ", ""), row("c", "C", "Today"),
                    row("d", "D", "   ")};
        out.push_back({"blank groups add no header; blank titles read Untitled meeting",
                       m,
                       {"agenda_group:0|Today [off]", "meeting:a|A", "meeting:b|Untitled meeting",
                        "meeting:c|C", "meeting:d|D", "-", "new_note|New meeting <Alt+Space>",
                        "action_items|Action items"}});
    }
    {
        // Join comes first and both entries carry the title. The missing notetaker would add " &
        // take notes", but the title replaces that label.
        TrayMenuModel m = fresh();
        AgendaItem now = zoom_row("z", "Zoom call");
        now.now = true;
        m.agenda = {now};
        out.push_back({"zoom row on now, nothing recorded",
                       m,
                       {"joinrec:z|Zoom call", "now:z|Zoom call", "-",
                        "new_note|New meeting <Alt+Space>", "action_items|Action items"}});
        // The expected lines match the previous case: the notetaker affects only the suffix, which
        // a row that is on now never shows.
        m.agenda[0].notetaker = true;
        out.push_back({"zoom row on now with the notetaker joining",
                       m,
                       {"joinrec:z|Zoom call", "now:z|Zoom call", "-",
                        "new_note|New meeting <Alt+Space>", "action_items|Action items"}});
        m.agenda[0].notetaker = false;
        // The recording's id equals the row's, so "joinrec:" becomes "join:". The "now:" id stays
        // because the row's own flag sets it.
        m.recording = TrayRecording{"Zoom call", "9:00", "z"};
        out.push_back(
            {"zoom row on now while it is recorded",
             m,
             {"tray_recording|Recording · since 9:00", "-", "join:z|Zoom call", "now:z|Zoom call",
              "-", "new_note|New meeting <Alt+Space>", "action_items|Action items"}});
    }
    {
        // Being soon puts the join item first under the title but does not earn the "now:" id, so
        // the second entry stays "meeting:s".
        TrayMenuModel m = fresh();
        AgendaItem soon = zoom_row("s", "Soon");
        soon.soon = true;
        m.agenda = {soon};
        out.push_back({"zoom row soon",
                       m,
                       {"joinrec:s|Soon", "meeting:s|Soon", "-",
                        "new_note|New meeting <Alt+Space>",
                        "action_items|Action items"}});
    }
    {
        // A row that is next but neither on nor soon keeps its own entry first, and the join item
        // names the app.
        AgendaItem next = zoom_row("n", "Later");
        next.next = true;
        TrayMenuModel m = fresh();
        m.agenda = {next};
        out.push_back({"next zoom row, no notetaker",
                       m,
                       {"meeting:n|Later", "joinrec:n|Join on Zoom & take notes", "-",
                        "new_note|New meeting <Alt+Space>", "action_items|Action items"}});
        // The notetaker drops the suffix while the id stays "joinrec:", so label and action are
        // decided separately.
        m.agenda[0].notetaker = true;
        out.push_back({"next zoom row with the notetaker",
                       m,
                       {"meeting:n|Later", "joinrec:n|Join on Zoom", "-",
                        "new_note|New meeting <Alt+Space>", "action_items|Action items"}});
        // Without the next flag the id falls back to "join:". The notetaker flag is still true
        // here and has no effect.
        m.agenda[0].next = false;
        out.push_back({"zoom row that is not next",
                       m,
                       {"meeting:n|Later", "join:n|Join on Zoom", "-",
                        "new_note|New meeting <Alt+Space>", "action_items|Action items"}});
        // The notetaker is still joining, but a recording of another meeting brings the suffix
        // back and turns "meeting:n" into "now:n".
        m.agenda[0].next = true;
        m.recording = TrayRecording{"Other", "8:30", "other"};
        out.push_back({"next row while another meeting records",
                       m,
                       {"tray_recording|Recording · since 8:30", "-", "now:n|Later",
                        "joinrec:n|Join on Zoom & take notes", "-",
                        "new_note|New meeting <Alt+Space>", "action_items|Action items"}});
        // Once the row is the recorded meeting it loses both "now:" and "joinrec:", although it is
        // still next.
        m.recording = TrayRecording{"Later", "8:30", "n"};
        out.push_back({"next row that is the recorded meeting",
                       m,
                       {"tray_recording|Recording · since 8:30", "-", "meeting:n|Later",
                        "join:n|Join on Zoom", "-", "new_note|New meeting <Alt+Space>",
                        "action_items|Action items"}});
        // Both ids are empty and would compare equal. The row must still be treated as not
        // recorded, hence "now:" and "joinrec:" with nothing after the colon.
        m.recording = TrayRecording{"Untied", "8:30", ""};
        m.agenda[0].id = "";
        out.push_back({"a recording without meeting id records no row",
                       m,
                       {"tray_recording|Recording · since 8:30", "-", "now:|Later",
                        "joinrec:|Join on Zoom & take notes", "-",
                        "new_note|New meeting <Alt+Space>", "action_items|Action items"}});
    }
    {
        // The first three rows each fail one condition: key case, empty key, link scheme. The last
        // keeps its zoom.us link under the "meet" key and still gets a join item, since app and
        // link are checked independently.
        TrayMenuModel m = fresh();
        AgendaItem capital = zoom_row("c", "Capital");
        capital.app = "Zoom";
        AgendaItem empty_app = zoom_row("e", "Empty");
        empty_app.app = "";
        AgendaItem bad_link = zoom_row("b", "Bad link");
        bad_link.join_url = "zoommtg://zoom.us/join";
        AgendaItem meet = zoom_row("m", "Meet");
        meet.app = "meet";
        m.agenda = {capital, empty_app, bad_link, meet};
        out.push_back({"unknown apps and refused links give no join item",
                       m,
                       {"meeting:c|Capital", "meeting:e|Empty", "meeting:b|Bad link",
                        "meeting:m|Meet", "join:m|Join on Google Meet", "-",
                        "new_note|New meeting <Alt+Space>", "action_items|Action items"}});
    }
    {
        TrayMenuModel m = fresh();
        m.stories = true;
        m.story_seed = true;
        // The padding goes first and then 61 letters are cut to 60; cutting first would leave two
        // blanks and 58 letters.
        m.story_sources_label = "  " + std::string(61, 'L') + " ";
        out.push_back(
            {"story items, long Story-sources label",
             m,
             {"agenda_empty|No meetings coming up [off]", "-", "new_note|New meeting <Alt+Space>",
              "tell_story|Tell a story…", "save_story_seed|Save as story seed…",
              "story_sources|" + std::string(60, 'L'), "action_items|Action items"}});
        // A label that is present but blank trims to nothing and adds no entry, while the other
        // story items stay.
        m.story_sources_label = "   ";
        out.push_back({"blank Story-sources label shows no item",
                       m,
                       {"agenda_empty|No meetings coming up [off]", "-",
                        "new_note|New meeting <Alt+Space>", "tell_story|Tell a story…",
                        "save_story_seed|Save as story seed…", "action_items|Action items"}});
    }
    return out;
}

// The case name is printed on a mismatch, and EXPECT_EQ lets the remaining cases run.
TEST(TrayMenu, EntriesForEachState) {
    for (const Case& c : cases())
        EXPECT_EQ(lines(tray_menu_entries(c.model, UpdateMenuItem{}, "1.46.0")),
                  with_tail(c.expected))
            << c.name;
}

// Some menu toolkits read "&" or "_" as a shortcut-letter marker. The entries must hold the plain
// title, without escaping; the rows have no group, so they sit at indexes 0 and 1.
TEST(TrayMenu, LabelsReachTheTrayAsWritten) {
    TrayMenuModel m = fresh();
    m.agenda = {row("a", "R&D sync"), row("b", "snake_case review")};
    auto menu = lines(tray_menu_entries(m, UpdateMenuItem{}, "1.46.0"));
    EXPECT_EQ(menu[0], "meeting:a|R&D sync");
    EXPECT_EQ(menu[1], "meeting:b|snake_case review");
}

TEST(TrayMenu, UpdateItems) {
    TrayMenuModel m;
    auto tail_of = [&](const UpdateMenuItem& update) {
        auto menu = lines(tray_menu_entries(m, update, "1.46.0"));
        // The last two lines are the separator and Quit, so this slice is the update item and the
        // line before it: "Up to date" when that flag is set, else the version.
        return std::vector<std::string>(menu.end() - 4, menu.end() - 2);
    };
    EXPECT_EQ(tail_of({"Check for updates", "check_updates", true, true}),
              (std::vector<std::string>{"update_status|Up to date [off]",
                                        "check_updates|Check for updates"}));
    EXPECT_EQ(tail_of({"Restart to update to 1.47.0", "restart_to_update", true, false}),
              (std::vector<std::string>{"app_version|Kivo v1.46.0 [off]",
                                        "restart_to_update|Restart to update to 1.47.0"}));
    EXPECT_EQ(tail_of({"Checking for updates…", "check_updates", false, false}),
              (std::vector<std::string>{"app_version|Kivo v1.46.0 [off]",
                                        "check_updates|Checking for updates… [off]"}));
}

// Covers never pushed, exactly 900000 ms, one millisecond more, and a clock 5000000 ms behind the
// push, where the negative difference counts as fresh.
TEST(TrayMenu, StalenessRule) {
    constexpr std::int64_t kPushed = 1'700'000'000'000;
    EXPECT_TRUE(is_stale(0, kPushed));
    EXPECT_FALSE(is_stale(kPushed, kPushed + 900'000));
    EXPECT_TRUE(is_stale(kPushed, kPushed + 900'001));
    EXPECT_FALSE(is_stale(kPushed, kPushed - 5'000'000));
}

}  // namespace
}  // namespace kivo::tray
