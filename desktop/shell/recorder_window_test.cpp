/*
 * Checks the recorder window's rules without a display or real time. The pure helpers for ask
 * texts, the page script, preset sizes, hang and hover are called directly with literal values.
 * The rest runs a started app on a recording shell, with virtual delays and a replaceable capture
 * engine. Most of those tests act through commands or shell state, let virtual time pass with
 * run_for, then read back the window, the emitted events and the generation counters. Time moves
 * only when a test advances it, so each wait is chosen against a delay constant of the header.
 */
#include "desktop/shell/recorder_window.h"

#include <gtest/gtest.h>

#include "desktop/shell/app_fixture.h"

namespace kivo::shell {
namespace {

using namespace std::chrono_literals;
using platform::LogicalPosition;
using platform::LogicalSize;
using platform::Monitor;
using testing::AppFixture;

// The order matters: cutting before trimming would let the two leading spaces use up part of the
// limit and leave 158 q's instead of 160. The limit counts characters, not bytes: 45 "é" are 90
// bytes, and the 40 kept are 80 bytes. A cut at 40 bytes would leave only 20 of them.
TEST(RecordAsk, TextsAreTrimmedThenCutInCharacters) {
    std::string long_question(200, 'q');
    std::string e_acutes;  // "é" is two bytes but one character
    for (int i = 0; i < 45; ++i)
        e_acutes += "\xC3\xA9";
    // U+3000 (ideographic space) is white space.
    RecordAsk ask =
        make_record_ask("  " + long_question + "\t", "\xE3\x80\x80 Standup \n", e_acutes, " k ");
    EXPECT_EQ(ask.question, std::string(160, 'q'));
    EXPECT_EQ(ask.sub, "Standup");
    std::string forty;
    for (int i = 0; i < 40; ++i)
        forty += "\xC3\xA9";
    EXPECT_EQ(ask.take, forty);
    EXPECT_EQ(ask.key, "k");
}

// The ask is embedded as a JSON object literal, so quotes in a question must arrive escaped or
// they would end the string in the script. The exact comparison also fixes the key order question,
// sub, take, key.
TEST(RecordAsk, TheInitialisationScriptPutsThePageInPromptMode) {
    EXPECT_EQ(recorder_init_script(std::nullopt), "");
    RecordAsk ask{"Record \"Standup\"?", "Starts now", "Take notes", "m1"};
    EXPECT_EQ(recorder_init_script(ask),
              "window.__KIVO_RECORDER_MODE = 'prompt'; window.__KIVO_RECORD_ASK = "
              "{\"question\":\"Record \\\"Standup\\\"?\",\"sub\":\"Starts now\","
              "\"take\":\"Take notes\",\"key\":\"m1\"};");
    // Line and paragraph separators end a script line in older engines: they stay escaped.
    ask.question = "a\xE2\x80\xA8z";
    // The text searched for is a backslash followed by u2028, that is the escape sequence itself
    // and not the three UTF-8 bytes put into the question.
    EXPECT_NE(recorder_init_script(ask).find("a\\u2028z"), std::string::npos);
}

TEST(RecorderGeometry, PresetSizes) {
    struct Case {
        std::string_view name;
        double w, h;
    };
    // Names match exactly, case included: "Transcript" with a capital and the empty name both fall
    // back to the pill's 84 x 106.
    for (const Case& c :
         {Case{"pill", 84, 106}, Case{"prompt", 426, 264}, Case{"transcript", 506, 424},
          Case{"Transcript", 84, 106}, Case{"", 84, 106}}) {
        auto size = recorder_preset_size(c.name);
        EXPECT_EQ(size.width, c.w) << c.name;
        EXPECT_EQ(size.height, c.h) << c.name;
    }
}

TEST(RecorderGeometry, HangsUnlessAMonitorAdjoinsTheRightEdge) {
    Rect m{0, 0, 1920, 1080};
    struct Case {
        const char* what;
        std::optional<std::vector<Rect>> others;
        double hang;
    };
    // The right edge of m is x = 1920. A neighbour starting at 1935 is 15 px beyond and still
    // adjoins, while 1936 is 16 px beyond and does not. Vertically, a monitor from -1080 with
    // height 1080 ends at 0 and merely touches m, so the hang stays. From -1079 it ends at 1,
    // shares one row, and the hang is dropped.
    const Case cases[] = {
        {"monitors unknown", std::nullopt, 0},
        {"alone", std::vector<Rect>{}, 16},
        {"directly right", std::vector<Rect>{{1920, 0, 1920, 1080}}, 0},
        {"within a pixel left of the edge", std::vector<Rect>{{1919.5, 0, 1920, 1080}}, 0},
        {"15 px beyond", std::vector<Rect>{{1935, 0, 1920, 1080}}, 0},
        {"16 px beyond", std::vector<Rect>{{1936, 0, 1920, 1080}}, 16},
        {"right but above", std::vector<Rect>{{1920, -1080, 1920, 1080}}, 16},
        {"right, overlapping one row", std::vector<Rect>{{1920, -1079, 1920, 1080}}, 0},
        {"left of it", std::vector<Rect>{{-1920, 0, 1920, 1080}}, 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recorder_hang(m, c.others), c.hang) << c.what;
}

// The state starts as not inside, so a first reading of outside has nothing to report, whereas
// entering is reported at the first inside reading.
TEST(RecorderHover, CrossingOutAndBackWithinTheLeaveDelayIsNotReported) {
    HoverState state;
    std::chrono::steady_clock::time_point t{};
    EXPECT_EQ(hover_step(state, PointerReading::outside, t), std::nullopt);
    EXPECT_EQ(hover_step(state, PointerReading::inside, t), true);
    EXPECT_EQ(hover_step(state, PointerReading::inside, t + 80ms), std::nullopt);
    EXPECT_EQ(hover_step(state, PointerReading::outside, t + 160ms), std::nullopt);
    EXPECT_EQ(hover_step(state, PointerReading::unknown, t + 240ms), std::nullopt);
    // Coming back inside must forget the earlier exit. If the time from t + 160 ms were kept, the
    // outside reading at t + 640 ms would already be 480 ms old and would be reported.
    EXPECT_EQ(hover_step(state, PointerReading::inside, t + 320ms), std::nullopt);
    EXPECT_EQ(hover_step(state, PointerReading::outside, t + 400ms), std::nullopt);
    EXPECT_EQ(hover_step(state, PointerReading::outside, t + 640ms), std::nullopt);
    // The new exit began at t + 400 ms, so t + 640 ms is 240 ms out and stays silent, while t +
    // 650 ms is exactly 250 ms and counts: the limit is inclusive. After that the state is outside
    // again, and staying out sends nothing more.
    EXPECT_EQ(hover_step(state, PointerReading::outside, t + 650ms), false);
    EXPECT_EQ(hover_step(state, PointerReading::outside, t + 2s), std::nullopt);
}

class RecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetupSteps steps;
        // The recorder is built inside this callback because registering its commands and setting
        // the main window's hook both need the App, which is handed over only here.
        steps.before_setup = [this](App& app) {
            recorder.emplace(RecorderServices{
                f.shell, f.flags, *f.engine, f.delays, f.clock,
                platform::CommandAllowList::only(
                    {"set_recorder_size", "set_recorder_indicator", "recorder_prompt_answered"})});
            register_recorder_commands(app.commands(), *recorder);
            MainWindowHooks hooks;
            hooks.show_recorder_window = [this] { (void)recorder->show(std::nullopt); };
            app.main_window().set_hooks(std::move(hooks));
        };
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a failed start does not
        // go on to tests that dereference the recorder.
        ASSERT_TRUE(f.start(std::move(steps)).has_value());
    }

    // Returns a snapshot, or nothing when no recorder window exists. A value stored earlier does
    // not follow later changes, so call it again after each action.
    std::optional<platform::RecordingShell::WindowState> window() {
        return f.shell.window("recorder");
    }
    // Moves the virtual clock, running the main-thread tasks the timers post on the way.
    void run_for(std::chrono::milliseconds span, std::chrono::milliseconds step = 10ms) {
        // Advancing and running posted tasks alternate because the timers only post their checks
        // to the main thread; one big advance would run those checks at the end of the span
        // instead of near their time. The step is also the resolution: a span that is not a
        // multiple of it is overshot, for example 15 ms in steps of 10 ms passes 20 ms.
        for (auto passed = 0ms; passed < span; passed += step) {
            f.delays.advance(step);
            f.shell.run_posted();
        }
    }
    std::size_t prompts() { return f.shell.emitted_named("recorder-prompt").size(); }
    std::vector<bool> hover_events() {
        std::vector<bool> out;
        // Keeps the order of emission. A payload without a boolean "inside" throws and so fails
        // the test.
        for (const auto& e : f.shell.emitted_named("recorder-hover"))
            out.push_back(e.payload.at("inside").get<bool>());
        return out;
    }
    nlohmann::json ask_args(std::string question, std::optional<std::uint64_t> ttl = {}) {
        nlohmann::json args{{"question", std::move(question)},
                            {"sub", "Starts now"},
                            {"take", "Take notes"},
                            {"key", "m1"}};
        // Without a ttl the key is left out altogether, which is how a test reaches the command's
        // default lifetime.
        if (ttl)
            args["ttlSecs"] = *ttl;
        return args;
    }

    // The recorder holds references into the fixture, so f must stay declared before it: members
    // are destroyed in reverse order, and the recorder goes first.
    AppFixture f;
    std::optional<RecorderWindow> recorder;
};

TEST_F(RecorderTest, TheIndicatorOpensThePillAtTheRightEdge) {
    EXPECT_EQ(f.call("set_recorder_indicator", {{"visible", true}}), nlohmann::json(nullptr));
    auto w = window();
    ASSERT_TRUE(w);
    const auto& o = w->options;
    EXPECT_EQ(o.page, "recorder.html");
    EXPECT_EQ(o.title, "Recording");
    EXPECT_EQ(o.size.width, 84);
    EXPECT_EQ(o.size.height, 106);
    EXPECT_EQ(o.initialization_script, "");
    EXPECT_TRUE(o.visible && o.transparent && o.always_on_top && o.skip_taskbar &&
                o.all_workspaces);
    EXPECT_FALSE(o.focused || o.resizable || o.decorations);
    EXPECT_TRUE(o.commands.allows("set_recorder_size"));
    EXPECT_FALSE(o.commands.allows("load_auth_token"));
    // 16 px past the edge of a lone 1920 x 1080 monitor, vertically centred.
    EXPECT_EQ(w->position.x, 1920 - 84 + 16);
    EXPECT_EQ(w->position.y, (1080 - 106) / 2.0);
    // The counter moves when a window is created, not when one is shown again. It is still 1 after
    // the second show below, which is how the test knows that no second watch began.
    EXPECT_EQ(f.flags.hover_generation.load(), 1u);

    // Dragged away, it comes back on the next show; no second window, no second hover watch.
    (void)f.shell.set_position("recorder", {100, 100});
    (void)f.shell.hide("recorder");
    EXPECT_EQ(f.call("set_recorder_indicator", {{"visible", true}}), nlohmann::json(nullptr));
    EXPECT_EQ(window()->position.x, 1852);
    EXPECT_TRUE(window()->visible);
    EXPECT_EQ(f.flags.hover_generation.load(), 1u);

    EXPECT_EQ(f.call("set_recorder_indicator", {{"visible", false}}), nlohmann::json(nullptr));
    EXPECT_FALSE(window());
    // Closing when no window exists is a success, not an error.
    EXPECT_EQ(f.call("set_recorder_indicator", {{"visible", false}}), nlohmann::json(nullptr));
}

// No recorder command is called here: the pill opens from the main window's focus handling through
// the hook that SetUp installs. The main window is minimized before the focus event, so that its
// state already holds when the event is handled.
TEST_F(RecorderTest, LosingFocusWhileRecordingOpensThePillAndFocusClosesIt) {
    f.engine->recording = true;
    f.shell.set_minimized("main", true);
    f.shell.window_event("main", platform::WindowEventKind::focus_lost);
    auto w = window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size.width, 84);
    EXPECT_EQ(w->size.height, 106);
    EXPECT_EQ(w->position.x, 1852);
    EXPECT_EQ(w->position.y, 487);
    f.shell.set_minimized("main", false);
    f.shell.window_event("main", platform::WindowEventKind::focus_gained);
    EXPECT_FALSE(window());
}

TEST_F(RecorderTest, NoHangWhenAMonitorAdjoinsTheRightEdgeAndPrimaryServesWhenNoneIsCurrent) {
    f.shell.set_monitors(
        {Monitor{"left", {0, 0}, {1920, 1080}, 1}, Monitor{"right", {1920, 0}, {2560, 1440}, 2}});
    ASSERT_TRUE(recorder->show(std::nullopt));
    // With the hang at 0 the pill ends exactly at the edge, at x = 1836, instead of 1852 as on a
    // lone monitor.
    EXPECT_EQ(window()->position.x, 1920 - 84);
}

TEST_F(RecorderTest, AFailedCreationIsTheIndicatorsErrorAndStartsNoWatch) {
    f.shell.fail_window_operations(true);
    EXPECT_EQ(f.call("set_recorder_indicator", {{"visible", true}}),
              std::unexpected(std::string("the window could not be created")));
    // The watch may start only once the window exists; a failed creation leaves both the counter
    // and the delayed work untouched.
    EXPECT_EQ(f.flags.hover_generation.load(), 0u);
    EXPECT_EQ(f.delays.waiting(), 0u);
}

TEST_F(RecorderTest, ResizingKeepsTheRightEdgeAndCentreAndStaysOnTheMonitor) {
    EXPECT_EQ(f.call("set_recorder_size", {{"size", "transcript"}}), nlohmann::json(nullptr))
        << "no window: nothing to do";
    ASSERT_TRUE(recorder->show(std::nullopt));
    // From the pill at (1852, 487): right edge 1936 and centre 540 stay.
    EXPECT_EQ(f.call("set_recorder_size", {{"size", "transcript"}}), nlohmann::json(nullptr));
    EXPECT_EQ(window()->size.width, 506);
    EXPECT_EQ(window()->size.height, 424);
    EXPECT_EQ(window()->position.x, 1936 - 506);
    EXPECT_EQ(window()->position.y, 540 - 212);

    // Within half a pixel: unchanged, even where it would be clamped.
    (void)f.shell.set_position("recorder", {5, -300});
    (void)f.shell.set_size("recorder", {506.4, 423.6});
    // The size differs from the preset by only 0.4 px each way, so the call returns before any
    // placing. Otherwise y = -300 would be clamped to 0.
    EXPECT_EQ(f.call("set_recorder_size", {{"size", "transcript"}}), nlohmann::json(nullptr));
    EXPECT_EQ(window()->position.y, -300);

    // Near the top: shrinking to an unknown preset (the pill) is clamped into the monitor.
    (void)f.shell.set_position("recorder", {1800, 0});
    (void)f.shell.set_size("recorder", {426, 10});
    EXPECT_EQ(f.call("set_recorder_size", {{"size", "mini"}}), nlohmann::json(nullptr));
    EXPECT_EQ(window()->size.width, 84);
    // The old centre is at y = 0 + 10 / 2 = 5, which would put the 106 px high pill at 5 - 53 =
    // -48; the clamp brings it to the top of the monitor.
    EXPECT_EQ(window()->position.y, 0);
    // x = 1800 + 426 - 84 = 2142 exceeds the last allowed 1920 - 84 + 16.
    EXPECT_EQ(window()->position.x, 1852);

    // With a monitor adjoining on the right the window may not hang past the edge.
    f.shell.set_monitors(
        {Monitor{"left", {0, 0}, {1920, 1080}, 1}, Monitor{"right", {1920, 0}, {1920, 1080}, 1}});
    (void)f.shell.set_position("recorder", {1850, 500});
    EXPECT_EQ(f.call("set_recorder_size", {{"size", "prompt"}}), nlohmann::json(nullptr));
    EXPECT_EQ(window()->position.x, 1920 - 426) << "1850 + 84 - 426 would hang 14 px over";
}

TEST_F(RecorderTest, AResizeTheShellCannotReadFailsWithItsText) {
    ASSERT_TRUE(recorder->show(std::nullopt));
    // Failures are switched on only after show, since creating the window would fail too and there
    // would be nothing to resize.
    f.shell.fail_window_operations(true);
    EXPECT_EQ(f.call("set_recorder_size", {{"size", "prompt"}}),
              std::unexpected(std::string("the window operation failed")));
}

TEST_F(RecorderTest, TheHoverWatchReportsEnteringAtOnceAndLeavingAfterTheDelay) {
    ASSERT_TRUE(recorder->show(std::nullopt));  // at (1852, 487), 84 x 106
    f.shell.set_cursor({10, 10});
    run_for(400ms);
    EXPECT_TRUE(hover_events().empty());
    f.shell.set_cursor({1900, 500});
    // The pill covers x from 1852 to 1936 and y from 487 to 593, so (1900, 500) is inside. One
    // poll period of 80 ms is enough for a tick to see it.
    run_for(80ms);
    EXPECT_EQ(hover_events(), std::vector<bool>{true});
    // Out and back in within 250 ms: nothing.
    f.shell.set_cursor({10, 10});
    run_for(160ms);
    f.shell.set_cursor({1900, 500});
    run_for(400ms);
    EXPECT_EQ(hover_events(), std::vector<bool>{true});
    // Hidden counts as outside; it is reported once, after 250 ms.
    (void)f.shell.hide("recorder");
    // Ticks come every 80 ms, so the first one after hiding starts the leave at 80 ms and the one
    // at 240 ms sees only 160 ms of absence. The tick at 400 ms is the first with at least 250 ms
    // behind it, and it falls in the longer run that follows.
    run_for(240ms);
    EXPECT_EQ(hover_events(), std::vector<bool>{true});
    run_for(1000ms);
    EXPECT_EQ(hover_events(), (std::vector<bool>{true, false}));
}

TEST_F(RecorderTest, AClosedOrReplacedWindowEndsItsHoverWatch) {
    ASSERT_TRUE(recorder->show(std::nullopt));
    run_for(200ms);
    EXPECT_EQ(f.delays.waiting(), 1u);
    ASSERT_TRUE(recorder->set_indicator(false));
    ASSERT_TRUE(recorder->show(std::nullopt));
    EXPECT_EQ(f.flags.hover_generation.load(), 2u);
    // Delayed work is not cancelled, so the closed window's last tick still waits beside the new
    // watch. On waking it finds the generation moved from 1 to 2 and does not schedule another.
    EXPECT_EQ(f.delays.waiting(), 2u);
    run_for(200ms);
    EXPECT_EQ(f.delays.waiting(), 1u) << "only the new window's watch goes on";
    // Closing does not move the generation, so this time the watch has to end because its window
    // is gone.
    ASSERT_TRUE(recorder->set_indicator(false));
    run_for(200ms);
    EXPECT_EQ(f.delays.waiting(), 0u);
}

TEST_F(RecorderTest, AnAskShowsThePromptWhenTheMainWindowIsAway) {
    (void)f.shell.hide("main");
    EXPECT_EQ(f.call("ask_record_meeting", ask_args("Record Standup too?")),
              nlohmann::json(nullptr));
    EXPECT_EQ(f.flags.ask_generation.load(), 1u);
    // Stops one 10 ms step short of the 1500 ms show delay, so that the next step is the one that
    // opens the window.
    run_for(1490ms);
    EXPECT_FALSE(window());
    run_for(10ms);
    ASSERT_TRUE(window());
    EXPECT_EQ(window()->options.initialization_script,
              "window.__KIVO_RECORDER_MODE = 'prompt'; window.__KIVO_RECORD_ASK = "
              "{\"question\":\"Record Standup too?\",\"sub\":\"Starts now\",\"take\":\"Take "
              "notes\",\"key\":\"m1\"};");
    EXPECT_EQ(f.flags.prompt_generation.load(), 1u);

    // Unanswered, the prompt closes after 60 s.
    run_for(59'900ms, 100ms);
    EXPECT_TRUE(window());
    run_for(100ms);
    EXPECT_FALSE(window());
}

TEST_F(RecorderTest, AnAnsweredPromptIsNotClosedByItsTimer) {
    (void)f.shell.hide("main");
    f.call("ask_record_meeting", ask_args("Record?"));
    run_for(1500ms);
    ASSERT_TRUE(window());
    // The third argument names the calling window: the answer comes from the recorder page, whose
    // allow list includes this command. The prompt's timer still fires at 60 s, within the 61 s
    // below, and must find that it is outdated.
    EXPECT_EQ(f.call("recorder_prompt_answered", nlohmann::json::object(), "recorder"),
              nlohmann::json(nullptr));
    run_for(61s, 500ms);
    EXPECT_TRUE(window());
}

TEST_F(RecorderTest, TheMainWindowInFrontShowsTheAskItself) {
    f.call("ask_record_meeting", ask_args("Record?"));
    run_for(2s);
    EXPECT_FALSE(window());
    // A pill already standing receives the question as an event instead.
    ASSERT_TRUE(recorder->show(std::nullopt));
    // The page is already loaded, so an initialisation script could no longer reach it. The single
    // event counted below belongs to this ask; the first one, made with no recorder window,
    // emitted none.
    f.call("ask_record_meeting", ask_args("Record this one?"));
    run_for(2s);
    ASSERT_EQ(prompts(), 1u);
    EXPECT_EQ(f.shell.emitted_named("recorder-prompt")[0].payload,
              (nlohmann::json{{"question", "Record this one?"},
                              {"sub", "Starts now"},
                              {"take", "Take notes"},
                              {"key", "m1"}}));
}

TEST_F(RecorderTest, AnAskWithoutQuestionOrTakeDoesNothing) {
    auto args = ask_args(" \t\xE3\x80\x80");
    EXPECT_EQ(f.call("ask_record_meeting", args), nlohmann::json(nullptr));
    args = ask_args("Record?");
    args["take"] = "   ";
    EXPECT_EQ(f.call("ask_record_meeting", args), nlohmann::json(nullptr));
    // Unchanged counters and no waiting work show that a rejected ask is dropped before it is
    // stored, so it could not replace one that already stands.
    EXPECT_EQ(f.flags.ask_generation.load(), 0u);
    EXPECT_EQ(f.delays.waiting(), 0u);
    EXPECT_FALSE(recorder->pending_record_ask());
}

TEST_F(RecorderTest, TimeToLiveIsCappedAndZeroExpiresAtOnce) {
    // An omitted lifetime, one above the cap and the cap itself all give 900 s: the ask stands at
    // 899 s and is gone at exactly 900 s.
    for (std::optional<std::uint64_t> ttl : {std::optional<std::uint64_t>{}, {5000}, {900}}) {
        f.call("ask_record_meeting", ask_args("Record?", ttl));
        run_for(899'000ms, 1000ms);
        EXPECT_TRUE(recorder->pending_record_ask());
        run_for(1000ms);
        EXPECT_FALSE(recorder->pending_record_ask());
    }
    (void)f.shell.hide("main");
    ASSERT_TRUE(recorder->show(std::nullopt));
    f.call("ask_record_meeting", ask_args("Record?", 0));
    // With a lifetime of 0 the deadline is already reached when the ask is read back. The window
    // goes only in the next step, because closing is left to a check posted to the main thread.
    EXPECT_FALSE(recorder->pending_record_ask());
    run_for(10ms);
    EXPECT_FALSE(window()) << "the expiry closes the window at once";
    run_for(2s);
    EXPECT_FALSE(window());
    EXPECT_EQ(prompts(), 0u);
}

// Counted from the first call, the first ask would expire at 1000 ms. The second is made at 500
// ms, so its show delay ends at 2000 ms, exactly where the last run stops. A prompt_generation of
// 1 confirms that one prompt was opened in all.
TEST_F(RecorderTest, OfTwoAsksInARowOnlyTheSecondAppears) {
    (void)f.shell.hide("main");
    f.call("ask_record_meeting", ask_args("First?", 1));
    run_for(500ms);
    f.call("ask_record_meeting", ask_args("Second?", 60));
    run_for(800ms);  // past the first ask's expiry and its show delay
    EXPECT_FALSE(window());
    run_for(700ms);
    ASSERT_TRUE(window());
    EXPECT_NE(window()->options.initialization_script.find("Second?"), std::string::npos);
    EXPECT_EQ(f.flags.prompt_generation.load(), 1u);
}

TEST_F(RecorderTest, AClearedAskOrARecordingShowsNothingAndKeepsTheWindow) {
    (void)f.shell.hide("main");
    f.call("ask_record_meeting", ask_args("Record?", 5));
    EXPECT_EQ(f.call("clear_record_ask"), nlohmann::json(nullptr));
    // Asking moved the counter to 1 and clearing moved it to 2, which outdates the timers that the
    // ask had already started.
    EXPECT_EQ(f.flags.ask_generation.load(), 2u);
    run_for(2s);
    EXPECT_FALSE(window());

    f.engine->recording = true;
    f.call("ask_record_meeting", ask_args("Record?", 5));
    ASSERT_TRUE(recorder->show(std::nullopt));
    // Six seconds cover both the show delay of 1.5 s and the expiry at 5 s, so neither check may
    // touch the pill while a recording runs.
    run_for(6s);
    EXPECT_TRUE(window()) << "a recording keeps its pill when the ask expires";
    EXPECT_EQ(prompts(), 0u);
    EXPECT_EQ(f.call("clear_record_ask"), nlohmann::json(nullptr));
    EXPECT_TRUE(window());
}

TEST_F(RecorderTest, TheRecorderPageMayCallOnlyItsOwnCommands) {
    ASSERT_TRUE(recorder->show(std::nullopt));
    // The command is registered and works for the main window; the refusal comes from the allow
    // list given to the recorder window in SetUp.
    auto refused = f.call("ask_record_meeting", ask_args("Record?"), "recorder");
    EXPECT_EQ(refused, std::unexpected(std::string(
                           "Command ask_record_meeting is not allowed in the recorder window.")));
}

}  // namespace
}  // namespace kivo::shell
