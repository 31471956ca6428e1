/*
 * Drives the main window through a whole App on a fake shell, engine, shortcuts and delays, so
 * quits, focus changes and sudden ends play out without a desktop. Time moves when a test calls
 * delays.advance, and work posted to the main thread waits for run_posted; a test then reads the
 * exit requests and events the shell has recorded. QuitFlowTest serves the quit and window tests.
 * SuddenEnds serves the rest, with hooks that record what would otherwise end the process or reach
 * the member.
 */
#include "desktop/shell/main_window.h"

#include <future>

#include <gtest/gtest.h>

#include "desktop/shell/app_fixture.h"
#include "desktop/shell/capture_log.h"
#include "platform/fake/recording_questions.h"

namespace kivo::shell {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;

class QuitFlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetupSteps steps;
        steps.before_setup = [this](App& app) {
            // set_hooks replaces the whole set, so the recorder hook is the one filled here; a
            // quit in these tests shows up as an exit request to the shell.
            MainWindowHooks hooks;
            hooks.show_recorder_window = [this] { ++recorder_shown; };
            app.main_window().set_hooks(std::move(hooks));
        };
        ASSERT_TRUE(f.start(std::move(steps)).has_value());
    }
    std::size_t quit_requests() const { return f.shell.emitted_named("quit-requested").size(); }

    AppFixture f;
    // Counts calls of the hook, so a repeated opening shows even where the window would look the
    // same.
    int recorder_shown = 0;
};

// With nothing recording and no unsaved flag set there is no work to lose: the page is not asked,
// and the empty delay queue shows that no watchdog was armed.
TEST_F(QuitFlowTest, AnIdleQuitExitsAtOnce) {
    f.app->main_window().request_quit();
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
    EXPECT_EQ(quit_requests(), 0u);
    EXPECT_EQ(f.delays.waiting(), 0u);
}

// A recording alone makes the quit wait. The two advances add up to exactly kQuitSaveDeadline
// (11,999 ms + 1 ms), so the watchdog may fire neither early nor late, and a forced exit still
// carries code 0.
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

// A sleeping watchdog is not removed by a cancel; it carries the generation it was armed for and
// does nothing when the current one differs. Here the first is due at 12 s; the quit is cancelled
// at 5 s and asked for again at 8 s as generation 2, so the exit is due at 20 s.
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
    // Brings the clock to 19,999 ms, the last moment before the second watchdog is due.
    f.delays.advance(7'999ms);
    EXPECT_TRUE(f.shell.exit_requests().empty());
    f.delays.advance(1ms);  // 12 s after the second request
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
}

// A second request while one is pending tells the page again but keeps generation 1 and its
// watchdog. The deadline therefore counts from the first request: 1 s + 11 s = 12 s, and asking
// repeatedly cannot put off the exit.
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
    // An exit without a code counts as raised by the shell, so the handler prevents it and turns
    // it into an ordinary quit request to the page.
    f.app->main_window().on_run_event(asked);
    EXPECT_TRUE(asked.prevent_exit);
    EXPECT_EQ(quit_requests(), 1u);
    f.call("quit_app");
    EXPECT_TRUE(f.flags.quit_forced.load());
    // The engine still records at this point; quit_forced overrides it. Without that, the exit
    // that quit_app itself requests would be held back again.
    EXPECT_FALSE(f.app->notes_busy());
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
    platform::RunEvent again{platform::RunEventKind::exit_requested, std::nullopt};
    f.app->main_window().on_run_event(again);
    EXPECT_FALSE(again.prevent_exit);
}

// Closing must leave the window in existence, since the tray and a second launch show the same one
// again. The recorder window opens on a close only while the engine records.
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

// A lost focus is judged twice: at once, when the window is minimized or hidden, and again
// kFocusLossRecheck later, when it still lacks the focus. The delay's own thread may not touch
// windows, so it posts the second look to the main thread and run_posted has to play it.
TEST_F(QuitFlowTest, LosingFocusWhileRecordingOpensTheRecorderAfterTheRecheck) {
    f.engine->recording = true;
    f.shell.window_event("main", platform::WindowEventKind::focus_lost);
    EXPECT_EQ(recorder_shown, 0) << "visible and not minimized: nothing at once";
    f.delays.advance(179ms);
    // At 179 ms nothing has been posted; the next millisecond completes the 180 ms.
    EXPECT_EQ(f.shell.run_posted(), 0u);
    f.delays.advance(1ms);
    EXPECT_EQ(f.shell.run_posted(), 1u);
    EXPECT_EQ(recorder_shown, 1);

    // Minimized: at once, and once more after the re-check.
    f.shell.set_minimized("main", true);
    f.shell.window_event("main", platform::WindowEventKind::focus_lost);
    EXPECT_EQ(recorder_shown, 2);
    // The re-check does not know that the recorder was already opened at once, so the count goes
    // from 2 to 3; the hook must bear being called for a window that is already there.
    f.delays.advance(180ms);
    f.shell.run_posted();
    EXPECT_EQ(recorder_shown, 3);

    // Not recording: nothing.
    f.engine->recording = false;
    f.shell.window_event("main", platform::WindowEventKind::focus_lost);
    f.delays.advance(1s);
    // The engine is asked again when the delay ends, and without a recording nothing is posted at
    // all.
    EXPECT_EQ(f.shell.run_posted(), 0u);
    EXPECT_EQ(recorder_shown, 3);
}

TEST_F(QuitFlowTest, FocusAndThemeCommandsAndTheShortcut) {
    (void)f.shell.hide("main");
    EXPECT_EQ(f.call("focus_main_window"), nlohmann::json(nullptr));
    EXPECT_TRUE(f.shell.window("main")->visible);
    EXPECT_TRUE(f.shell.emitted_named("tray-open-recording").empty());
    f.engine->recording = true;
    // While the engine records, the same command also sends the page to the recording.
    f.call("focus_main_window");
    EXPECT_EQ(f.shell.emitted_named("tray-open-recording").size(), 1u);

    // The order matters: "Dark" follows "dark", so the theme has to change back to light, which
    // shows that the comparison is exact and that an unknown text means light.
    for (auto [theme, expected] : {std::pair{"dark", platform::WindowTheme::dark},
                                   std::pair{"Dark", platform::WindowTheme::light},
                                   std::pair{"light", platform::WindowTheme::light}}) {
        f.call("set_window_theme", {{"theme", theme}});
        EXPECT_EQ(f.shell.window("main")->theme, expected) << theme;
    }

    f.shell.set_minimized("main", true);
    // The shortcut acts on the press; a release must do nothing, or one keystroke would make two
    // notes.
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
    // A window that cannot tell counts as focused, so a failed query does not open the recorder
    // over a window the member may be using.
    EXPECT_TRUE(f.app->main_window().main_window_focused());
    f.shell.fail_window_operations(false);
}

// A whole App for the program's sudden ends: notes the page left unsaved, which the store refuses
// and a kept file takes when `aside_works`; the quit-signal watch, the member's notifications and
// the end at once played by the test.
struct SuddenEnds {
    void set_up() {
        ASSERT_TRUE(f.start().has_value());
        UnsavedCaptureHooks unsaved;
        // Called while what is unsaved is being kept, which gives a test a way to act in the
        // middle of that step. No take is offered, so the notes are all there is to keep.
        unsaved.peek_take = [this]() -> std::optional<nlohmann::json> {
            if (while_keeping)
                while_keeping();
            return std::nullopt;
        };
        unsaved.keep_aside =
            [this](std::string_view,
                   std::string_view) -> std::expected<transcription::KeptPlace, std::string> {
            if (!aside_works)
                return std::unexpected(std::string("no folder took it"));
            return transcription::KeptPlace{"/kept-captures", true};
        };
        unsaved.log_line = [](std::string_view line) { log_line(line); };
        f.app->unsaved_capture().set_hooks(std::move(unsaved));
        MainWindowHooks hooks;
        // The real hook does not return. This one does, so the code after it still runs and the
        // test can read the codes.
        hooks.end_at_once = [this](int code) { ended_at_once.push_back(code); };
        hooks.questions = &questions;
        hooks.stop_quit_signals = [this] { return signal_before; };
        hooks.tell_member = [this](std::string_view text) { told.emplace_back(text); };
        f.app->main_window().set_hooks(std::move(hooks));
    }
    // Puts a draft into the backend's copy and then sets the flag that marks it as not yet saved.
    void unsaved_notes() {
        nlohmann::json draft = testing::typed_note_draft("c-1", "typed before the end");
        auto kept = f.call("keep_capture_draft", {{"draft", draft}});
        ASSERT_TRUE(kept) << kept.error();
        f.flags.capture_unsaved = true;
    }

    AppFixture f;
    bool aside_works = true;
    bool signal_before = false;
    // Runs on the thread that does the keeping, so it may block or change flags there.
    std::function<void()> while_keeping;
    std::vector<int> ended_at_once;
    std::vector<std::string> told;
    platform::RecordingQuestions questions;
};

// The last field says whether the platform allows a new start; the kind must also be the web
// engine's launch failure.
constexpr platform::SuddenEnd kLaunchFailure{"a fatal error in the program: Failed to read pid",
                                             platform::SuddenEndKind::web_engine_launch, true};

// Kivo starts again in its place after the web engine's launch failure only while no quit was
// asked for; a quit asked for before the new start ends it, whichever way it was asked.
TEST(SuddenEnd, AQuitAskedForBeforeTheNewStartEndsKivoInstead) {
    // Each case asks for a quit in a different way before the answer is settled. The system's end
    // arrives during the keeping, so the check for a quit has to come after it; a check made only
    // beforehand would start Kivo again against that request.
    struct Case {
        const char* name;
        std::function<void(SuddenEnds&)> ask;
        bool starts_again;
    };
    for (const Case& c : {
             Case{"none", [](SuddenEnds&) {}, true},
             Case{"a signal the watcher has not passed on yet",
                  [](SuddenEnds& t) { t.signal_before = true; }, false},
             Case{"the system's end while what is unsaved is kept",
                  [](SuddenEnds& t) {
                      t.while_keeping = [&t] { t.f.flags.ended_by_system = true; };
                  },
                  false},
             Case{"a quit waiting for the page",
                  [](SuddenEnds& t) { t.f.flags.quit_pending = true; }, false},
             Case{"a quit waiting for the member's answer in the backend's question",
                  [](SuddenEnds& t) {
                      // With both the store and the second place refusing, the watchdog at 12 s
                      // cannot end without loss, so the backend opens its own question. The sudden
                      // end then arrives while that question is unanswered.
                      t.aside_works = false;
                      t.unsaved_notes();
                      t.f.app->main_window().request_quit();
                      t.f.delays.advance(kQuitSaveDeadline);
                      ASSERT_EQ(t.questions.asked().size(), 1u);
                  },
                  false},
         }) {
        SCOPED_TRACE(c.name);
        SuddenEnds t;
        t.set_up();
        c.ask(t);
        EXPECT_EQ(t.f.app->main_window().on_sudden_end(kLaunchFailure), c.starts_again);
        // A quit ends the process with code 0 through the hook; a new start leaves the ending to
        // nobody here and returns true.
        EXPECT_EQ(t.ended_at_once, c.starts_again ? std::vector<int>{} : std::vector<int>{0});
        const std::string log = t.f.capture_log();
        EXPECT_EQ(log.find("then starting Kivo again") != std::string::npos, c.starts_again);
        EXPECT_EQ(log.find("a quit was asked for — ending instead") != std::string::npos,
                  !c.starts_again);
    }
}

// The way to a new start never hangs: when keeping what is unsaved holds it up (a lock, a disk),
// Kivo ends by the time a system's end has.
TEST(SuddenEnd, TheWayToANewStartEndsWithinTheSystemsEndTime) {
    SuddenEnds t;
    t.set_up();
    std::promise<void> keeping;
    std::promise<void> release;
    auto released = release.get_future().share();
    t.while_keeping = [&] {
        keeping.set_value();
        released.wait();
    };
    // on_sudden_end blocks inside the keeping, so it needs its own thread. Waiting for `keeping`
    // makes sure that the deadline is armed and the block reached before the clock moves.
    auto answer = std::async(std::launch::async,
                             [&] { return t.f.app->main_window().on_sudden_end(kLaunchFailure); });
    keeping.get_future().wait();
    // At 13,999 ms the late message is already logged but the process has not ended; at 14,000 ms
    // it ends with code 1, as no quit was asked for.
    t.f.delays.advance(kSystemEndDeadline - 1ms);
    EXPECT_TRUE(t.ended_at_once.empty());
    EXPECT_NE(t.f.capture_log().find(kSuddenEndLateMessage), std::string::npos);
    t.f.delays.advance(1ms);
    EXPECT_EQ(t.ended_at_once, std::vector<int>{1});
    // The release must come before get(), which would otherwise wait forever; the thread also uses
    // locals of this test and has to finish before they go.
    release.set_value();
    answer.get();
}

// An end without a new start says what happened, in the log and to the member, and whether what
// was unsaved is kept.
TEST(SuddenEnd, AnEndWithoutANewStartSaysWhatHappened) {
    using platform::SuddenEndKind;
    struct Case {
        platform::SuddenEnd end;
        bool unsaved;
        bool aside_works;
        std::string log;
        std::vector<std::string> told;
    };
    const std::string kept =
        " What you had not saved is kept, and comes back when you open Kivo again.";
    // The cases cover nothing unsaved, a launch failure with no further start allowed, notes that
    // no place took, and a lost display, which is logged but not told to the member.
    for (const Case& c : {
             Case{{"a fatal error in Gtk: gave up", SuddenEndKind::fatal_error, false},
                  false,
                  true,
                  "then ending: Kivo starts again only when its web engine could not start the "
                  "page",
                  {"Kivo closed after an error it could not recover from."}},
             Case{{"a fatal error in the program: Failed to read pid",
                   SuddenEndKind::web_engine_launch, false},
                  true,
                  true,
                  "then ending: Kivo started again less than a minute ago",
                  {"Kivo closed because the page of its window stopped twice within a minute "
                   "while it was being started." +
                   kept}},
             Case{{"a fatal error in Gtk: gave up", SuddenEndKind::fatal_error, false},
                  true,
                  false,
                  "then ending",
                  {"Kivo closed after an error it could not recover from. What you had not "
                   "saved could not be kept."}},
             Case{{"the display went away", SuddenEndKind::display_lost, false},
                  true,
                  true,
                  "kept what is unsaved, then ending",
                  {}},
         }) {
        SCOPED_TRACE(c.end.why);
        SuddenEnds t;
        t.set_up();
        t.aside_works = c.aside_works;
        if (c.unsaved)
            t.unsaved_notes();
        EXPECT_FALSE(t.f.app->main_window().on_sudden_end(c.end));
        // Without a quit or a missed deadline the hook is not used: the answer false leaves the
        // ending to the caller.
        EXPECT_TRUE(t.ended_at_once.empty());
        EXPECT_NE(t.f.capture_log().find(c.log), std::string::npos);
        EXPECT_EQ(t.told, c.told);
    }
}

}  // namespace
}  // namespace kivo::shell
