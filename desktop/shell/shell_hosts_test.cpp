/*
 * Tests the two adapters that let the updater and the tray reach the application, run against a
 * fixture whose shell, flags, engine and task pools can be inspected. Each test starts the
 * application first, then acts through the host and checks the effect on the fixture's side.
 * Queued work runs only when the test drains a pool or runs the posted tasks, which makes the
 * moment and place of execution checkable.
 */
#include <gtest/gtest.h>

#include "desktop/shell/app_fixture.h"
#include "desktop/shell/shell_tray_host.h"
#include "desktop/shell/shell_updater_host.h"

namespace kivo::shell {
namespace {

using nlohmann::json;
using testing::AppFixture;

TEST(ShellUpdaterHost, AnswersFromTheApplication) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    ShellUpdaterHost host(*f.app);
    f.flags.capture_unsaved = true;
    f.engine->recording = true;
    EXPECT_TRUE(host.capture_unsaved());
    EXPECT_TRUE(host.is_recording());
    EXPECT_FALSE(host.quit_forced());
    host.force_quit();
    // Read from the fixture's flag and not through the host, which shows that the host changes the
    // shared state.
    EXPECT_TRUE(f.flags.quit_forced.load());
    EXPECT_FALSE(f.app->notes_busy());

    nlohmann::ordered_json payload = {{"state", "ready"}, {"version", "1.47.0"}};
    host.emit("update-status", payload);
    auto events = f.shell.emitted_named("update-status");
    ASSERT_EQ(events.size(), 1u);
    // The payload went in as ordered JSON and is compared as plain JSON, so the order of its
    // members does not matter.
    EXPECT_EQ(events[0].payload, json({{"state", "ready"}, {"version", "1.47.0"}}));

    bool ran = false;
    host.run_task([&] { ran = true; });
    EXPECT_FALSE(ran);
    // Draining the shared runtime first is what gives the next check its meaning: a job queued
    // there would have run by now.
    f.runtime.drain();
    EXPECT_FALSE(ran) << "an update job waits on the network: never on the shared runtime";
    f.blocking.drain();
    EXPECT_TRUE(ran);

    (void)f.shell.hide("main");
    host.show_main_window();
    // The host only posts the request, so the hidden window comes back once the posted tasks have
    // run.
    f.shell.run_posted();
    EXPECT_TRUE(f.shell.window("main")->visible);

    EXPECT_FALSE(host.restart_requested());
    host.request_restart();
    EXPECT_TRUE(host.restart_requested());
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
}

TEST(ShellUpdaterHost, ACaptureHeldOnlyInMemoryIsUnsavedWorkToTheUpdater) {
    // "Restart to update" would otherwise force a quit over a recording the store refused.
    for (auto flag : {&ProcessFlags::capture_unsaved, &ProcessFlags::capture_held}) {
        // A fresh fixture for each flag proves that either one is enough without the other.
        AppFixture f;
        ASSERT_TRUE(f.start().has_value());
        ShellUpdaterHost host(*f.app);
        EXPECT_FALSE(host.capture_unsaved());
        (f.flags.*flag).store(true);
        EXPECT_TRUE(host.capture_unsaved());
    }
}

TEST(ShellTrayHost, QuitFromTheTrayWaitsForUnsavedNotes) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    ShellTrayHost host(f.shell, f.app->main_window());
    // No icon and no updater hooks were set, so the host answers null and a default menu item.
    EXPECT_EQ(host.tray_icon(), nullptr);
    EXPECT_EQ(host.app_version(), "1.46.0");
    EXPECT_EQ(host.update_menu_item().id, "check_updates");

    f.flags.capture_unsaved = true;
    host.request_quit();
    EXPECT_TRUE(f.shell.exit_requests().empty());
    EXPECT_EQ(f.shell.emitted_named("quit-requested").size(), 1u);
    f.flags.capture_unsaved = false;
    f.call("cancel_quit");
    host.request_quit();
    // A single exit with code 0 in the list also shows that the earlier, held-back request added
    // none.
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
}

TEST(ShellTrayHost, WindowsByLabelAndMonitors) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    ShellTrayHost host(f.shell, f.app->main_window());
    platform::WindowOptions banner;
    banner.label = "call-banner";
    banner.page = "call-banner.html";
    ASSERT_TRUE(f.shell.create_window(banner).has_value());
    host.set_window_size("call-banner", 360, 72);
    host.set_window_position("call-banner", {10, 20});
    EXPECT_EQ(f.shell.window("call-banner")->size.width, 360);
    EXPECT_EQ(f.shell.window("call-banner")->position.y, 20);
    EXPECT_TRUE(host.window_scale_factor("call-banner").has_value());
    EXPECT_FALSE(host.window_scale_factor("nothing").has_value());
    host.close_window("call-banner");
    EXPECT_FALSE(host.has_window("call-banner"));

    // The second monitor starts at x 1920, where the first ends, and its work area keeps the full
    // width of 2560.
    f.shell.set_monitors({{"A", {0, 0}, {1920, 1080}, 1}, {"B", {1920, 0}, {2560, 1440}, 2}});
    auto monitors = host.monitors();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[1].bounds.x, 1920);
    EXPECT_EQ(monitors[1].work_area.width, 2560);
    EXPECT_TRUE(host.fallback_monitor("main").has_value());
}

}  // namespace
}  // namespace kivo::shell
