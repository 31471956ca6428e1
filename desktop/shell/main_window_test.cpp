#include "desktop/shell/main_window.h"

#include <gtest/gtest.h>

#include "desktop/shell/app_fixture.h"

namespace kivo::shell {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;

class QuitFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetupSteps steps;
        steps.before_setup = [this](App& app) {
            MainWindowHooks hooks;
            hooks.show_recorder_window = [this] { ++recorder_shown; };
            app.main_window().set_hooks(std::move(hooks));
        };
        ASSERT_TRUE(f.start(std::move(steps)).has_value());
    }
    std::size_t quit_requests() const { return f.shell.emitted_named("quit-requested").size(); }

    AppFixture f;
    int recorder_shown = 0;
};

TEST_F(QuitFlowTest, AnIdleQuitExitsAtOnce) {
    f.app->main_window().request_quit();
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
    EXPECT_EQ(quit_requests(), 0u);
    EXPECT_EQ(f.delays.waiting(), 0u);
}

TEST_F(QuitFlowTest, TheWatchdogEndsAQuitThePageNeverFinishes) {
    f.engine->recording = true;
    (void)f.shell.hide("main");
    f.app->main_window().request_quit();
    EXPECT_TRUE(f.shell.window("main")->visible);
    EXPECT_EQ(quit_requests(), 1u);
    f.delays.advance(11'999ms);
    EXPECT_TRUE(f.shell.exit_requests().empty());
    f.delays.advance(1ms);
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
    EXPECT_TRUE(f.flags.quit_forced.load());
    EXPECT_NE(
        f.capture_log().find("] [quit] frontend didn't finish saving in time — quitting anyway\n"),
        std::string::npos);
}

TEST_F(QuitFlowTest, ACancelledQuitIsNotForcedByItsOldWatchdog) {
    f.flags.capture_unsaved = true;
    f.app->main_window().request_quit();
    f.delays.advance(5s);
    EXPECT_EQ(f.call("cancel_quit"), nlohmann::json(nullptr));
    f.delays.advance(3s);
    f.app->main_window().request_quit();  // at 8 s
    EXPECT_EQ(f.flags.quit_generation.load(), 2u);
    f.delays.advance(4s);  // the first watchdog wakes at 12 s and does nothing
    EXPECT_TRUE(f.shell.exit_requests().empty());
    f.delays.advance(7'999ms);
    EXPECT_TRUE(f.shell.exit_requests().empty());
    f.delays.advance(1ms);  // 12 s after the second request
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
}

TEST_F(QuitFlowTest, RepeatedRequestsShareOneWatchdog) {
    f.flags.capture_active = true;
    f.app->main_window().request_quit();
    f.delays.advance(1s);
    f.app->main_window().request_quit();
    EXPECT_EQ(quit_requests(), 2u);
    EXPECT_EQ(f.flags.quit_generation.load(), 1u);
    EXPECT_EQ(f.delays.waiting(), 1u);
    f.delays.advance(11s);
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
}

TEST_F(QuitFlowTest, QuitAppForcesEveryLaterExit) {
    f.flags.capture_unsaved = true;
    f.engine->recording = true;
    EXPECT_TRUE(f.app->notes_busy());
    // The shell itself asks to exit (no code): prevented while notes are busy, and a quit starts.
    platform::RunEvent asked{platform::RunEventKind::exit_requested, std::nullopt};
    f.app->main_window().on_run_event(asked);
    EXPECT_TRUE(asked.prevent_exit);
    EXPECT_EQ(quit_requests(), 1u);
    f.call("quit_app");
    EXPECT_TRUE(f.flags.quit_forced.load());
    EXPECT_FALSE(f.app->notes_busy());
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
    platform::RunEvent again{platform::RunEventKind::exit_requested, std::nullopt};
    f.app->main_window().on_run_event(again);
    EXPECT_FALSE(again.prevent_exit);
}

TEST_F(QuitFlowTest, ClosingTheMainWindowHidesItAndKeepsRecording) {
    auto event = f.shell.window_event("main", platform::WindowEventKind::close_requested);
    EXPECT_TRUE(event.prevent_close);
    ASSERT_TRUE(f.shell.window("main").has_value());
    EXPECT_FALSE(f.shell.window("main")->visible);
    EXPECT_EQ(recorder_shown, 0);
    (void)f.shell.show("main");
    f.engine->recording = true;
    f.shell.window_event("main", platform::WindowEventKind::close_requested);
    EXPECT_EQ(recorder_shown, 1);
    // A second launch brings it back.
    (void)f.shell.hide("main");
    f.app->single_instance_callback({{"/usr/bin/kivo-desktop"}, "/"});
    EXPECT_TRUE(f.shell.window("main")->visible);
    EXPECT_TRUE(f.shell.window("main")->focused);
}

TEST_F(QuitFlowTest, LosingFocusWhileRecordingOpensTheRecorderAfterTheRecheck) {
    f.engine->recording = true;
    f.shell.window_event("main", platform::WindowEventKind::focus_lost);
    EXPECT_EQ(recorder_shown, 0) << "visible and not minimized: nothing at once";
    f.delays.advance(179ms);
    EXPECT_EQ(f.shell.run_posted(), 0u);
    f.delays.advance(1ms);
    EXPECT_EQ(f.shell.run_posted(), 1u);
    EXPECT_EQ(recorder_shown, 1);

    // Minimized: at once, and once more after the re-check.
    f.shell.set_minimized("main", true);
    f.shell.window_event("main", platform::WindowEventKind::focus_lost);
    EXPECT_EQ(recorder_shown, 2);
    f.delays.advance(180ms);
    f.shell.run_posted();
    EXPECT_EQ(recorder_shown, 3);

    // Not recording: nothing.
    f.engine->recording = false;
    f.shell.window_event("main", platform::WindowEventKind::focus_lost);
    f.delays.advance(1s);
    EXPECT_EQ(f.shell.run_posted(), 0u);
    EXPECT_EQ(recorder_shown, 3);
}

TEST_F(QuitFlowTest, FocusAndThemeCommandsAndTheShortcut) {
    (void)f.shell.hide("main");
    EXPECT_EQ(f.call("focus_main_window"), nlohmann::json(nullptr));
    EXPECT_TRUE(f.shell.window("main")->visible);
    EXPECT_TRUE(f.shell.emitted_named("tray-open-recording").empty());
    f.engine->recording = true;
    f.call("focus_main_window");
    EXPECT_EQ(f.shell.emitted_named("tray-open-recording").size(), 1u);

    for (auto [theme, expected] : {std::pair{"dark", platform::WindowTheme::dark},
                                   std::pair{"Dark", platform::WindowTheme::light},
                                   std::pair{"light", platform::WindowTheme::light}}) {
        f.call("set_window_theme", {{"theme", theme}});
        EXPECT_EQ(f.shell.window("main")->theme, expected) << theme;
    }

    f.shell.set_minimized("main", true);
    f.shortcuts.press(platform::new_note_shortcut(), platform::ShortcutState::released);
    EXPECT_TRUE(f.shell.emitted_named("hotkey-new-note").empty());
    f.shortcuts.press(platform::new_note_shortcut());
    EXPECT_EQ(f.shell.emitted_named("hotkey-new-note").size(), 1u);
    EXPECT_FALSE(f.shell.window("main")->minimized);
}

TEST_F(QuitFlowTest, WindowFailuresAreDropped) {
    f.shell.fail_window_operations(true);
    f.app->main_window().show_main_window();
    f.call("set_window_theme", {{"theme", "dark"}});
    EXPECT_TRUE(f.app->main_window().main_window_focused());
    f.shell.fail_window_operations(false);
}

}  // namespace
}  // namespace kivo::shell
