// Each menu id through the handler attached to the icon: which window calls and events it makes, in
// which order.

#include <gtest/gtest.h>

#include "desktop/tray/testing/tray_fixture.h"

namespace kivo::tray {
namespace {

using nlohmann::json;

// Setup has to succeed before ids can be reported, because it attaches the handler to the icon.
// The helpers empty the host's record of calls, so each test compares only what its own choice
// caused.
class TrayMenuEvents : public testing::TrayFixture {
  protected:
    void SetUp() override {
        ASSERT_TRUE(service->setup());
        // Drops the calls made by setup itself.
        host.take_calls();
    }
    // Reports the id straight to the handler, so ids the menu does not contain can be tried as
    // well.
    std::vector<std::string> choose(const std::string& id) {
        host.tray.report(id);
        return host.take_calls();
    }
    // Replaces the agenda through the command, as the app would, and discards the host calls this
    // caused.
    void push_agenda(json items) {
        ASSERT_EQ(call("set_tray_agenda", {{"items", std::move(items)}}), json(nullptr));
        host.take_calls();
    }
};

TEST_F(TrayMenuEvents, ExactIds) {
    using Calls = std::vector<std::string>;
    struct Case {
        std::string id;
        Calls calls;
    };
    // Covers the fixed ids, the prefixes and the ids that must do nothing. Matching is
    // case-sensitive, so "Quit" is ignored, and a repeated prefix is stripped down to "7". The
    // number after update_job tells the two update ids apart: 1 for the check, 2 for the install.
    const Case cases[] = {
        {"quit", {"request_quit"}},
        {"show", {"show_main_window"}},
        {"sign_in", {"show_main_window"}},
        {"settings", {"emit tray-open-settings null"}},
        {"new_note", {"show_main_window", "emit tray-new-note null"}},
        {"tell_story", {"show_main_window", "emit tray-tell-story null"}},
        {"save_story_seed", {"show_main_window", "emit tray-save-story-seed null"}},
        {"story_sources", {"show_main_window", "emit story-sources-open null"}},
        {"action_items", {"show_main_window", "emit tray-open \"actions\""}},
        {"agenda_more", {"show_main_window", "emit tray-open \"home\""}},
        {"desktop_preferences", {"show_main_window", "emit tray-open-desktop-preferences null"}},
        {"tray_recording", {"show_main_window", "emit tray-open-recording null"}},
        {"check_updates", {"show_main_window", "update_job 1"}},
        {"install_update", {"show_main_window", "update_job 2"}},
        {"restart_to_update", {"restart_to_update"}},
        {"meeting:abc", {"show_main_window", "emit tray-open-meeting \"abc\""}},
        {"meeting:meeting:7", {"show_main_window", "emit tray-open-meeting \"7\""}},
        {"meeting:", {"show_main_window", "emit tray-open-meeting \"\""}},
        {"now:abc", {"show_main_window", "emit tray-now-meeting \"abc\""}},
        {"joinrec:abc", {"emit tray-join-meeting \"abc\""}},
        {"join:abc", {}},
        {"agenda_group:0", {}},
        {"app_version", {}},
        {"Quit", {}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(choose(c.id), c.calls) << c.id;
    // No agenda was pushed, so the two join ids found no row and opened nothing, although
    // "joinrec:abc" still emitted its event.
    EXPECT_TRUE(opener.opened().empty());
}

// The two "abc" rows differ only in their link and the next mark, which shows which one was used.
// The other rows carry links that are refused: a different scheme and a link with a space in it.
TEST_F(TrayMenuEvents, JoinItemsOpenTheFirstMatchingRowsLink) {
    push_agenda(json::array({
        {{"id", "abc"}, {"app", "zoom"}, {"join_url", "https://zoom.us/j/1"}, {"next", true}},
        {{"id", "abc"}, {"app", "zoom"}, {"join_url", "https://zoom.us/j/2"}},
        {{"id", "bad"}, {"app", "zoom"}, {"join_url", "zoommtg://zoom.us/join?confno=1"}},
        {{"id", "gap"}, {"app", "zoom"}, {"join_url", "https://zoom.us/j/3 x"}},
    }));
    // Joining records no host call, because the link goes to the opener and the main window stays
    // as it is.
    EXPECT_EQ(choose("join:abc"), std::vector<std::string>{});
    EXPECT_EQ(choose("joinrec:abc"), std::vector<std::string>{"emit tray-join-meeting \"abc\""});
    // The first row's link appears twice, once for each join item; the second row's never does.
    EXPECT_EQ(opener.opened(),
              (std::vector<std::string>{"https://zoom.us/j/1", "https://zoom.us/j/1"}));

    EXPECT_EQ(choose("join:bad"), std::vector<std::string>{});
    EXPECT_EQ(choose("joinrec:gap"), std::vector<std::string>{"emit tray-join-meeting \"gap\""});
    // An id without any row still emits the event, since the lookup's outcome does not hold it
    // back.
    EXPECT_EQ(choose("joinrec:none"), std::vector<std::string>{"emit tray-join-meeting \"none\""});
    // Still the two from before: neither the refused links nor the unknown id reached the opener.
    EXPECT_EQ(opener.opened().size(), 2u);
}

TEST_F(TrayMenuEvents, MenuItemsChosenFromTheBuiltMenu) {
    push_agenda(json::array({{{"id", "z"},
                              {"title", "Zoom call"},
                              {"app", "zoom"},
                              {"join_url", "https://zoom.us/j/9"},
                              {"now", true}}}));
    // Unlike choose(), which accepts any id, this one goes through the menu that was built, so it
    // also proves that the row offers the item.
    ASSERT_TRUE(host.tray.choose("joinrec:z"));
    EXPECT_EQ(host.take_calls(), std::vector<std::string>{"emit tray-join-meeting \"z\""});
    ASSERT_TRUE(host.tray.choose("now:z"));
    EXPECT_EQ(host.take_calls(),
              (std::vector<std::string>{"show_main_window", "emit tray-now-meeting \"z\""}));
    // Only the join item opened the link; choosing the "now" row merely showed the window and
    // emitted its event.
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://zoom.us/j/9"});
}

// X11 cannot keep a window out of a screen capture: the menu never offers the toggle, and an id
// that still arrives only flips the flag the host ignores.
TEST_F(TrayMenuEvents, HideFromScreenShareIsNotOffered) {
    // The handler does not check whether the item was offered, so the flag flips and the host is
    // told.
    EXPECT_EQ(choose("hide_screenshare"), std::vector<std::string>{"capture_excluded on"});
    EXPECT_TRUE(service->tray_state().hide_from_screen_share);
    EXPECT_EQ(menu_entry("hide_screenshare"), std::nullopt);
    // Nothing pushed yet: the rebuilt menu is the catching-up one.
    EXPECT_NE(menu_entry("agenda_stale"), std::nullopt);

    EXPECT_EQ(choose("hide_screenshare"), std::vector<std::string>{"capture_excluded off"});
    EXPECT_EQ(menu_entry("hide_screenshare"), std::nullopt);
    // The two toggles above account for two of these three, as each one sets a new menu.
    EXPECT_EQ(host.tray.menu_sets(), 3);

    // With the menu refusing to be set, the flag still flips and the host still hears of it,
    // because the toggle ignores the result of the rebuild.
    host.tray.fail_menu(true);
    EXPECT_EQ(choose("hide_screenshare"), std::vector<std::string>{"capture_excluded on"});
    EXPECT_TRUE(service->tray_state().hide_from_screen_share);
}

}  // namespace
}  // namespace kivo::tray
