/*
 * Drives the notice commands through an application fixture whose clock, delays, shell and
 * notifications are fakes, so hours of waiting pass without real time. A test sends commands as
 * the front end would, moves time with run_for and then looks at the notifications recorded and
 * the registrations still pending. Time, main-thread work and the runner are advanced separately,
 * which lets a test hold back one of them, such as the answer to the focus probe. The last two
 * tests use CaptureProblems alone and pass it their own times.
 */
#include "desktop/shell/capture_notices.h"

#include <gtest/gtest.h>

#include "desktop/shell/app_fixture.h"
#include "platform/fake/recording_notifications.h"

namespace kivo::shell {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using Shown = platform::RecordingNotifications::Shown;

class NoticeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetupSteps steps;
        // The notices are built in this hook because they need the fixture's engine and their
        // commands must be in the application's table before the tests call them.
        steps.before_setup = [this](App& app) {
            notices.emplace(
                NoticeServices{f.shell, notifications, f.runtime, *f.engine, f.delays, f.clock});
            register_notice_commands(app.commands(), *notices);
        };
        ASSERT_TRUE(f.start(std::move(steps)).has_value());
        // The starting point is the one in which a problem may be shown: a recording runs and the
        // main window is not in front. Tests change just the condition they are about.
        f.engine->recording = true;
        (void)f.shell.hide("main");
    }

    // Moves the virtual clock, answering the main-thread probes and showing notices on the way.
    void run_for(std::chrono::milliseconds span, std::chrono::milliseconds step = 100ms) {
        // The order matters: a delay that ends posts the focus probe, the probe's answer may queue
        // a notification, and draining shows it, so a notice with nothing to wait for gets through
        // in a single step. With steps of 2 s or more the time-out for the answer passes inside
        // advance, before run_posted can let the probe answer.
        for (auto passed = 0ms; passed < span; passed += step) {
            f.delays.advance(step);
            f.shell.run_posted();
            f.runtime.drain();
        }
    }
    std::vector<std::string> shown_titles() {
        std::vector<std::string> out;
        for (const auto& s : notifications.shown())
            out.push_back(s.title);
        return out;
    }
    std::expected<nlohmann::json, std::string> problem(std::string key, std::string title,
                                                       std::optional<std::uint32_t> delay = {}) {
        // Without a delay the argument is left out altogether, which is a different case from
        // sending null.
        nlohmann::json args{{"key", std::move(key)}, {"title", std::move(title)}, {"body", ""}};
        if (delay)
            args["delaySecs"] = *delay;
        return f.call("notify_capture_problem", args);
    }

    // Members are destroyed in reverse order, so the notices go before the notifications and the
    // fixture they refer to.
    AppFixture f;
    platform::RecordingNotifications notifications;
    std::optional<CaptureNotices> notices;
};

TEST_F(NoticeTest, FixedNoticesSayExactlyTheirWords) {
    std::string long_title(300, 't');
    struct Case {
        std::string_view command;
        nlohmann::json args;
        std::string title;
        std::string body;
    };
    // The cases cover both wordings of each choice and the fallbacks for blank titles. The
    // three-byte title is a single Unicode white-space character, so it must be trimmed away like
    // a plain blank, and the title of 300 characters must arrive cut to 120.
    const Case cases[] = {
        {"notify_call_ended",
         {{"seconds", 30}},
         "Call ended",
         "Kivo will finish your notes in 30 seconds."},
        {"notify_call_ended",
         {{"seconds", 60}, {"countdown", 7}, {"absent", true}},
         "Still recording?",
         "Nothing has been said for 15 minutes. Kivo will finish your notes in 60 seconds."},
        {"notify_call_ended",
         {{"seconds", 5}, {"absent", nullptr}},
         "Call ended",
         "Kivo will finish your notes in 5 seconds."},
        {"notify_call_switching",
         {{"seconds", 10}, {"title", " Standup "}},
         "Moved to your next meeting?",
         "Kivo will save these notes and start on Standup in 10 seconds."},
        {"notify_call_switching",
         {{"seconds", 10}, {"title", "\xE3\x80\x80"}},
         "Moved to your next meeting?",
         "Kivo will save these notes and start on the next meeting in 10 seconds."},
        {"notify_call_switching",
         {{"seconds", 3}, {"title", long_title}},
         "Moved to your next meeting?",
         "Kivo will save these notes and start on " + std::string(120, 't') + " in 3 seconds."},
        {"notify_record_failed",
         {{"meetingId", "m"}, {"title", " Standup"}},
         "Couldn't start recording",
         "Standup: open Kivo to try again."},
        {"notify_record_failed",
         {{"meetingId", "m"}, {"title", ""}},
         "Couldn't start recording",
         "Open Kivo to try again."},
        {"notify_switch_failed",
         {{"savedTitle", "Retro"}},
         "Couldn't save your notes",
         "Retro is still open in Kivo, so nothing new started."},
        {"notify_switch_failed",
         {{"savedTitle", " "}},
         "Couldn't save your notes",
         "Your notes are still open in Kivo, so nothing new started."},
        {"notify_recording_switched",
         {{"meetingId", "m"}, {"savedTitle", "   "}, {"title", "Standup"}, {"queued", true}},
         "Notes saved",
         "Your notes: writing them up. Now taking notes on Standup."},
        {"notify_recording_switched",
         {{"meetingId", "m"}, {"savedTitle", "Retro"}, {"title", ""}, {"queued", false}},
         "Notes kept on this Mac",
         "Retro is safe on this Mac and syncs when you reopen Kivo online."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(f.call(c.command, c.args), nlohmann::json(nullptr)) << c.command;
        auto shown = notifications.shown();
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back().title, c.title) << c.command << " " << c.args.dump();
        EXPECT_EQ(shown.back().body, c.body) << c.command << " " << c.args.dump();
    }
    // One notification for each command, so none was shown twice.
    EXPECT_EQ(notifications.shown().size(), std::size(cases));
}

TEST_F(NoticeTest, BadArgumentsAreRefusedBeforeAnythingIsShown) {
    struct Case {
        std::string_view command;
        nlohmann::json args;
        std::string_view key;
    };
    // The delays cover a negative number, a fraction and 4294967296, which is one more than 32
    // unsigned bits can hold. None may be rounded or wrapped into a valid delay.
    const Case cases[] = {
        {"notify_call_ended", nlohmann::json::object(), "seconds"},
        {"notify_call_ended", {{"seconds", -1}}, "seconds"},
        {"notify_call_ended", {{"seconds", 5}, {"absent", "yes"}}, "absent"},
        {"notify_recording_switched",
         {{"meetingId", "m"}, {"savedTitle", "s"}, {"title", "t"}},
         "queued"},
        {"notify_capture_problem",
         {{"key", "k"}, {"title", "T"}, {"body", ""}, {"delaySecs", -1}},
         "delaySecs"},
        {"notify_capture_problem",
         {{"key", "k"}, {"title", "T"}, {"body", ""}, {"delaySecs", 1.5}},
         "delaySecs"},
        {"notify_capture_problem",
         {{"key", "k"}, {"title", "T"}, {"body", ""}, {"delaySecs", 4294967296ULL}},
         "delaySecs"},
        {"clear_capture_problem", nlohmann::json::object(), "key"},
    };
    for (const Case& c : cases) {
        auto answer = f.call(c.command, c.args);
        ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
        EXPECT_TRUE(answer.error().starts_with("invalid args `" + std::string(c.key) +
                                               "` for command `" + std::string(c.command) + "`"))
            << answer.error();
    }
    EXPECT_TRUE(notifications.shown().empty());
    // A refused delaySecs must not leave its key registered. That is also why "k" can be used
    // again just below, where a missing delay and a null one are both accepted.
    EXPECT_EQ(notices->problems().pending_count(), 0u);
    EXPECT_EQ(problem("k", "T", std::nullopt), nlohmann::json(nullptr));
    EXPECT_EQ(f.call("notify_capture_problem",
                     {{"key", "k2"}, {"title", "T"}, {"body", ""}, {"delaySecs", nullptr}}),
              nlohmann::json(nullptr));
    EXPECT_EQ(notices->problems().pending_count(), 2u);
}

TEST_F(NoticeTest, AProblemIsShownAfterItsDelayWithCleanedTexts) {
    // The title has control characters and runs of white space at its ends and in the middle; each
    // run inside becomes one space and the ends are removed. The body is cut from 300 to 240
    // characters.
    EXPECT_EQ(f.call("notify_capture_problem", {{"key", "mic-silent"},
                                                {"title", "\tMicrophone\n\n  silent "},
                                                {"body", std::string(300, 'b')},
                                                {"delaySecs", 20}}),
              nlohmann::json(nullptr));
    // Stops one step short of the 20 s delay, so the next 100 ms prove that the notice comes
    // neither early nor late.
    run_for(19'900ms);
    EXPECT_TRUE(notifications.shown().empty());
    run_for(100ms);
    ASSERT_EQ(notifications.shown().size(), 1u);
    EXPECT_EQ(notifications.shown()[0].title, "Microphone silent");
    EXPECT_EQ(notifications.shown()[0].body, std::string(240, 'b'));
    EXPECT_EQ(notices->problems().pending_count(), 0u);
}

TEST_F(NoticeTest, DelaysAreCappedAtFiveMinutes) {
    // 1000 s is cut to 300 s: nothing after 299 s, shown in the following second.
    problem("slow", "Slow", 1000);
    run_for(299s, 1000ms);
    EXPECT_TRUE(notifications.shown().empty());
    run_for(1s);
    EXPECT_EQ(shown_titles(), std::vector<std::string>{"Slow"});
}

TEST_F(NoticeTest, RegistrationRules) {
    // This title is not empty as sent, only after cleaning, so it tests that the check is made on
    // the cleaned text.
    problem("blank", " \t\x01\x7f ");
    problem("", "No key");
    EXPECT_EQ(notices->problems().pending_count(), 0u) << "a blank title or empty key does nothing";

    problem("k", "First", 10);
    // The second registration is ignored and does not replace the first, so the count stays at 1.
    problem("k", "Second", 10);
    EXPECT_EQ(notices->problems().pending_count(), 1u);
    f.call("clear_capture_problem", {{"key", "k"}});
    EXPECT_EQ(notices->problems().pending_count(), 0u);
    // The cleared key can be used at once, although the 10 s delay of "First" is still running;
    // that wake-up holds the old id and cannot show anything.
    problem("k", "Third", 0);
    run_for(100ms);
    EXPECT_EQ(shown_titles(), std::vector<std::string>{"Third"});
    problem("k", "Fourth", 0);
    EXPECT_EQ(notices->problems().pending_count(), 0u) << "a shown key is never shown again";
    // Clearing withdraws only what is pending and does not make a shown key new again.
    f.call("clear_capture_problem", {{"key", "k"}});
    problem("k", "Fifth", 0);
    EXPECT_EQ(notices->problems().pending_count(), 0u);

    // The long delay keeps them all pending, so the ninth meets a full registry.
    for (int i = 0; i < 9; ++i)
        problem("p" + std::to_string(i), "P", 100);
    EXPECT_EQ(notices->problems().pending_count(), 8u) << "a ninth pending notice is ignored";
}

TEST_F(NoticeTest, TwoProblemsAreShownThirtySecondsApart) {
    problem("a", "A", 0);
    run_for(5s);
    problem("b", "B", 0);
    // A is shown at 0.1 s, when the first step answers its probe. B is answered at 5.1 s, 5 s
    // after A, and so waits another 25 s until 30.1 s. The steps up to 29.9 s must not show it and
    // the two after that must.
    run_for(24'900ms);
    EXPECT_EQ(shown_titles(), std::vector<std::string>{"A"});
    run_for(200ms);
    EXPECT_EQ(shown_titles(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(NoticeTest, AFocusedMainWindowHoldsTheNoticeUntilItLosesTheFocus) {
    (void)f.shell.show("main");
    (void)f.shell.focus("main");
    problem("k", "K", 0);
    // Ten minutes behind a focused window neither show the notice nor drop it, since the limit is
    // two hours.
    run_for(600s, 500ms);
    EXPECT_TRUE(notifications.shown().empty());
    (void)f.shell.hide("main");
    // Checks behind a focused window are 5 s apart, so 5 s after hiding it at least one has seen
    // the change.
    run_for(5s, 500ms);
    EXPECT_EQ(shown_titles(), std::vector<std::string>{"K"});
}

TEST_F(NoticeTest, NoAnswerFromTheMainThreadCountsAsTheMainWindowInFront) {
    problem("k", "K", 0);
    // Only time moves here; the posted probe is left unanswered. 1 ms before the limit the
    // time-out is still waiting.
    f.delays.advance(1999ms);
    EXPECT_EQ(f.delays.waiting(), 1u);  // the answer's time-out
    f.delays.advance(1ms);
    // The window is hidden, so this answer would show the notice if it still counted. It finds the
    // flag already set by the time-out.
    f.shell.run_posted();  // the probe answers late and is ignored
    f.runtime.drain();
    EXPECT_TRUE(notifications.shown().empty());
    // The time-out led to a retry after 5 s, and this time the probe is answered in time and the
    // notice appears.
    f.delays.advance(5s);
    f.shell.run_posted();
    f.runtime.drain();
    EXPECT_EQ(shown_titles(), std::vector<std::string>{"K"});
}

TEST_F(NoticeTest, ANoticeWithoutARecordingIsDroppedAndItsKeyFreed) {
    problem("k", "K", 10);
    // The recording stops during the delay, so the first check drops the notice. It was not shown,
    // which is why the same key is accepted again further down.
    f.engine->recording = false;
    run_for(11s);
    EXPECT_TRUE(notifications.shown().empty());
    EXPECT_EQ(notices->problems().pending_count(), 0u);

    // Stopping while the notice waits behind a focused main window.
    f.engine->recording = true;
    (void)f.shell.show("main");
    (void)f.shell.focus("main");
    problem("k", "K", 0);
    run_for(20s);
    f.engine->recording = false;
    (void)f.shell.hide("main");
    // The next retry finds no recording and drops the notice, although the hidden window would now
    // allow it. No delay may be left waiting afterwards, which shows that the chain of checks has
    // ended.
    run_for(20s);
    EXPECT_TRUE(notifications.shown().empty());
    EXPECT_EQ(notices->problems().pending_count(), 0u);
    EXPECT_EQ(f.delays.waiting(), 0u);
}

TEST_F(NoticeTest, ANoticeIsGivenUpAfterTwoHours) {
    (void)f.shell.show("main");
    (void)f.shell.focus("main");
    problem("k", "K", 0);
    // With steps of 5 s each probe runs into its 2 s time-out, so the checks come 7 s apart. The
    // notice must still be pending here, because it is given up only when more than 7'200 s have
    // passed.
    run_for(7'200s, 5s);
    EXPECT_EQ(notices->problems().pending_count(), 1u);
    run_for(10s, 5s);
    EXPECT_EQ(notices->problems().pending_count(), 0u);
    (void)f.shell.hide("main");
    // Hiding the window now changes nothing, as the registration is gone.
    run_for(10s);
    EXPECT_TRUE(notifications.shown().empty());
}

TEST_F(NoticeTest, ANotificationTheDesktopRefusesIsLostQuietly) {
    notifications.fail(true);
    // The command has no way to report the failure, so it still answers null.
    EXPECT_EQ(f.call("notify_call_ended", {{"seconds", 1}}), nlohmann::json(nullptr));
    EXPECT_TRUE(notifications.shown().empty());
}

TEST(CaptureProblems, TheShownKeysAreARingOfTwoHundred) {
    CaptureProblems problems;
    std::chrono::steady_clock::time_point t{};
    // 201 keys are one more than the list remembers, so showing k200 drops k0. Moving 31 s each
    // time keeps clear of the 30 s spacing, so every decision is to show.
    for (int i = 0; i < 201; ++i) {
        auto id = problems.add("k" + std::to_string(i));
        ASSERT_TRUE(id);
        t += 31s;
        ASSERT_EQ(problems.decide("k" + std::to_string(i), *id, t).kind,
                  CaptureProblems::Decision::Kind::show);
    }
    EXPECT_TRUE(problems.add("k0")) << "the oldest key was dropped";
    EXPECT_FALSE(problems.add("k1"));
    EXPECT_FALSE(problems.add("k200"));
}

TEST(CaptureProblems, TheWaitIsTheRestOfTheSpacing) {
    CaptureProblems problems;
    std::chrono::steady_clock::time_point t{};
    auto a = problems.add("a");
    auto b = problems.add("b");
    ASSERT_EQ(problems.decide("a", *a, t).kind, CaptureProblems::Decision::Kind::show);
    // The wait is exact to the nanosecond: 30 s less 12'345'678 ns is 29.987654322 s. Rounding up
    // to milliseconds is left to CaptureNotices.
    auto d = problems.decide("b", *b, t + 12'345'678ns);
    EXPECT_EQ(d.kind, CaptureProblems::Decision::Kind::wait);
    EXPECT_EQ(d.wait, 30s - 12'345'678ns);
    // An id that was not given out is gone even though its key is pending, and asking leaves the
    // real registration untouched.
    EXPECT_EQ(problems.decide("b", *b + 1, t + 31s).kind, CaptureProblems::Decision::Kind::gone);
    // The spacing ends at exactly 30 s, and b is still pending because being told to wait did not
    // remove it.
    EXPECT_EQ(problems.decide("b", *b, t + 30s).kind, CaptureProblems::Decision::Kind::show);
}

}  // namespace
}  // namespace kivo::shell
