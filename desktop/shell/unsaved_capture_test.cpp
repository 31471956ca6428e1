#include "desktop/shell/unsaved_capture.h"

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/shell/app_fixture.h"
#include "base/test_support.h"
#include "desktop/shell/capture_log.h"
#include "desktop/shell/earlier_run.h"
#include "platform/fake/recording_questions.h"

namespace kivo::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AppFixture;

constexpr std::string_view kKeptLine = "[capture] kept the recording the page could not save";

// A transcript line as the engine writes it (whole seconds without a fraction).
std::string line(std::string_view text, double at) {
    json when = at == static_cast<int>(at) ? json(static_cast<int>(at)) : json(at);
    return R"({"speaker":"me","text":")" + std::string(text) + R"(","at":)" + when.dump() + "}";
}

// A capture's first message: a note with typed notes, finished takes `takes` lasting `kept_seconds`,
// and a take running from `kept_seconds` on when `running`.
json draft(std::string uuid, bool running, std::vector<std::string> takes = {},
           int kept_seconds = 0) {
    return {{"uuid", uuid},
            {"head",
             {{"client_capture_uuid", uuid},
              {"kind", "note"},
              {"title", ""},
              {"speakers", takes.empty() ? json::array() : json{"me"}},
              {"duration_seconds", kept_seconds},
              {"owner_user_id", "u-ada"}}},
            {"notes", "typed before the end"},
            {"notes_at", "notes"},
            {"takes_from", 0},
            {"takes", takes},
            {"take_running", running},
            {"take_offset_seconds", kept_seconds}};
}

json take(std::string text, double at, int seconds) {
    return {{"transcript_jsonl", line(text, at)}, {"duration_seconds", seconds}, {"speakers", {"me"}}};
}

// A whole App whose engine, its take, the capture store and the second place are played by the
// test.
struct Rescue {
    void set_up() {
        ASSERT_TRUE(f.start().has_value());
        f.app->unsaved_capture().set_hooks(hooks());
        MainWindowHooks window_hooks;
        window_hooks.end_at_once = [this](int code) { ended_at_once.push_back(code); };
        window_hooks.questions = &questions;
        f.app->main_window().set_hooks(std::move(window_hooks));
    }
    UnsavedCaptureHooks hooks() {
        return {
            .peek_take = [this]() -> std::optional<json> {
                // A journal's writer peeks from its own thread.
                std::lock_guard lock(engine_mutex);
                if (!f.engine->recording)
                    return std::nullopt;
                return heard_so_far;
            },
            // No mark: the journal's poll peeks every time, whatever the test changed.
            .take_mark = {},
            .stop_take = [this]() -> std::optional<json> {
                ++stops;
                if (while_stopping)
                    while_stopping();
                if (!f.engine->recording)
                    return std::nullopt;
                f.engine->recording = false;
                return engine_take;
            },
            .store = [this](std::string_view uuid, std::string_view payload)
                -> std::expected<void, transcription::StoreFault> {
                if (while_storing)
                    while_storing();
                if (store_throws)
                    throw std::runtime_error("disk I/O error");
                if (!store_works)
                    return std::unexpected(store_fault);
                stored[std::string(uuid)] = json::parse(payload);
                ++stores;
                return {};
            },
            .stored = [this](std::string_view uuid) -> std::optional<std::string> {
                auto it = stored.find(std::string(uuid));
                if (it == stored.end())
                    return std::nullopt;
                return it->second.dump();
            },
            .keep_aside = [this](std::string_view uuid, std::string_view payload)
                -> std::expected<transcription::KeptPlace, std::string> {
                if (!aside_works)
                    return std::unexpected(std::string("no folder took it"));
                aside[std::string(uuid)] = json::parse(payload);
                return transcription::KeptPlace{aside_lasts ? "/kept-captures" : "/run/kept",
                                                aside_lasts};
            },
            .forget_aside = [this](std::string_view uuid) { aside.erase(std::string(uuid)); },
            .mark_aside_delivered =
                [this](std::string_view uuid) {
                    aside[std::string(uuid)] = json{{"delivered", true}};
                    return true;
                },
            .settle_delivered =
                [this](std::string_view uuid) {
                    if (!store_works)
                        return false;
                    stored.erase(std::string(uuid));
                    return true;
                },
            .reserve = [this](std::uint64_t bytes) { reserved.push_back(bytes); },
            .can_seal = [this] { return has_key; },
            .now_utc = [] { return std::string("2026-12-16T07:30:00Z"); },
            .now_ms = [] { return std::int64_t{1'797'000'000'000}; },
            .log_line = [](std::string_view line) { log_line(line); },
        };
    }
    void keep(json value) {
        auto kept = f.call("keep_capture_draft", {{"draft", value}});
        ASSERT_TRUE(kept) << kept.error();
    }
    void gone(std::string uuid) { keep({{"uuid", uuid}, {"gone", true}}); }
    void delivered(std::string uuid) { keep({{"uuid", uuid}, {"gone", true}, {"delivered", true}}); }
    // The page's process ends; the store runs off the main thread, then its answer on it.
    void page_ends() {
        f.shell.window_event("main", platform::WindowEventKind::page_gone);
        f.delays.advance(0ms);
        f.shell.run_posted();
    }
    // Runs delayed work falling due within `by`, and what it posted to the main thread.
    void wait(std::chrono::milliseconds by) {
        f.delays.advance(by);
        f.shell.run_posted();
    }
    int reloads() { return f.shell.window("main")->reloads; }
    std::size_t log_count(std::string_view text) {
        std::string log = f.capture_log();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
    std::string transcript(const std::map<std::string, json>& place, const std::string& uuid) {
        auto it = place.find(uuid);
        return it == place.end() ? std::string("<none>") : it->second.value("transcript_jsonl", "");
    }

    // What the engine has heard so far, peeked at from a journal's writer thread: change it (and
    // the engine's recording) under engine_mutex while a journal is set.
    std::mutex engine_mutex;
    std::optional<json> heard_so_far;
    std::optional<json> engine_take;
    std::function<void()> while_stopping;
    std::function<void()> while_storing;
    bool store_works = true;
    bool store_throws = false;
    transcription::StoreFault store_fault = transcription::StoreFault::locked;
    bool aside_works = true;
    bool aside_lasts = true;
    bool has_key = true;
    int stores = 0;
    int stops = 0;
    std::map<std::string, json> stored;
    std::map<std::string, json> aside;
    std::vector<std::uint64_t> reserved;
    std::vector<int> ended_at_once;
    platform::RecordingQuestions questions;
    // Last, so that it goes first: the App's journal writer thread peeks at the members above and
    // calls the hooks until the App is gone.
    AppFixture f;
};

class UnsavedCaptureTest : public ::testing::Test, public Rescue {
  protected:
    void SetUp() override { set_up(); }
};

TEST_F(UnsavedCaptureTest, APageThatEndsWhileRecordingLeavesItsCaptureStoredAndLoadsAgain) {
    f.engine->recording = true;
    f.flags.capture_unsaved = true;
    keep(draft("c-1", true, {line("first take", 1)}, 20));
    engine_take = take("said before the end", 3, 8);

    page_ends();
    ASSERT_TRUE(stored.contains("c-1"));
    EXPECT_EQ(stored["c-1"]["transcript_jsonl"],
              line("first take", 1) + "\n" + line("said before the end", 23));
    EXPECT_EQ(stored["c-1"]["notes"], "typed before the end");
    EXPECT_EQ(stored["c-1"]["duration_seconds"], 28);
    EXPECT_FALSE(f.engine->recording);
    EXPECT_FALSE(f.flags.capture_unsaved.load());
    EXPECT_EQ(reloads(), 0);
    wait(1s);
    EXPECT_EQ(reloads(), 1);
    EXPECT_TRUE(f.shell.exit_requests().empty());
    EXPECT_FALSE(f.app->unsaved_capture().holds_draft());
    EXPECT_EQ(log_count(kKeptLine), 1u);

    // The page that loads next says what happened, once.
    auto notice = f.call("capture_rescue_notice");
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, json({{"stopped_at", "2026-12-16T07:30:00Z"}, {"stored", true}}));
    EXPECT_EQ(*f.call("capture_rescue_notice"), json(nullptr));
}

TEST_F(UnsavedCaptureTest, WhatWasHeardIsOnDiskBeforeTheEngineIsAskedToStop) {
    // The engine's stop never comes back (its sound server and speech service went with the
    // logout): the lines heard so far are stored all the same.
    f.engine->recording = true;
    keep(draft("c-1", true, {line("first take", 1)}, 20));
    heard_so_far = take("heard so far", 2, 5);
    bool stop_asked = false;
    while_stopping = [&] {
        stop_asked = true;
        // What a stop that hangs would find on disk by now.
        EXPECT_EQ(transcript(stored, "c-1"),
                  line("first take", 1) + "\n" + line("heard so far", 22));
        f.engine->recording = false;
    };
    EXPECT_EQ(f.app->unsaved_capture().store_now(), UnsavedCaptureOutcome::stored);
    EXPECT_TRUE(stop_asked);
    EXPECT_EQ(transcript(stored, "c-1"), line("first take", 1) + "\n" + line("heard so far", 22));
}

TEST_F(UnsavedCaptureTest, AStopThatHangsHoldsUpNoOtherStore) {
    // The page's process ended and its rescue is stopping the engine, which does not come back;
    // meanwhile a signal (or the lost display) stores a copy: it is not held up.
    f.engine->recording = true;
    keep(draft("c-1", true));
    heard_so_far = take("heard so far", 2, 5);
    while_stopping = [&] {
        auto other = std::async(std::launch::async,
                                [&] { return f.app->unsaved_capture().store_copy(); });
        // Bounded only so that the old fault fails the test instead of hanging it.
        ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(other.get(), UnsavedCaptureOutcome::stored);
    };
    (void)f.app->unsaved_capture().store_now();
    EXPECT_EQ(stops, 1);
}

TEST_F(UnsavedCaptureTest, AStoreMadeWhileTheEngineStopsKeepsTheLinesItHeardBefore) {
    f.engine->recording = true;
    keep(draft("c-1", true, {line("first take", 1)}, 20));
    heard_so_far = take("heard before the stop", 2, 5);
    EXPECT_EQ(f.app->unsaved_capture().store_copy(), UnsavedCaptureOutcome::stored);
    // The page's own stop has begun: the engine answers nothing while it ends the session. A copy
    // stored now (a lost display) still holds what was heard.
    f.engine->recording = false;
    EXPECT_EQ(f.app->unsaved_capture().store_copy(), UnsavedCaptureOutcome::stored);
    EXPECT_EQ(transcript(stored, "c-1"),
              line("first take", 1) + "\n" + line("heard before the stop", 22));
    // The stop's answer is the whole take.
    f.app->unsaved_capture().take_stopped(take("the whole take", 2, 6));
    EXPECT_EQ(f.app->unsaved_capture().store_copy(), UnsavedCaptureOutcome::stored);
    EXPECT_EQ(transcript(stored, "c-1"),
              line("first take", 1) + "\n" + line("the whole take", 22));
}

TEST_F(UnsavedCaptureTest, ACopyStoredWhenKivoIsToldToEndLeavesTheRecordingAndThePageAlone) {
    f.engine->recording = true;
    keep(draft("c-1", true, {line("first take", 1)}, 20));
    heard_so_far = take("heard so far", 2, 5);

    EXPECT_EQ(f.app->unsaved_capture().store_copy(), UnsavedCaptureOutcome::stored);
    EXPECT_EQ(stored["c-1"]["transcript_jsonl"],
              line("first take", 1) + "\n" + line("heard so far", 22));
    EXPECT_TRUE(f.engine->recording);
    EXPECT_TRUE(f.app->unsaved_capture().holds_draft());

    // The page saves it itself (the same id replaces the copy) and says so: nothing is stored
    // again, whatever happens next.
    gone("c-1");
    stored.clear();
    page_ends();
    EXPECT_TRUE(stored.empty());
}

TEST_F(UnsavedCaptureTest, AQuitWhoseSignalAlsoEndedThePageExitsOnceTheCaptureIsStored) {
    f.engine->recording = true;
    keep(draft("c-2", true));
    engine_take = take("heard", 1, 4);
    f.app->main_window().request_quit();
    EXPECT_TRUE(f.shell.exit_requests().empty());

    page_ends();
    EXPECT_TRUE(stored.contains("c-2"));
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
    EXPECT_TRUE(f.flags.quit_forced.load());
    EXPECT_EQ(reloads(), 0);
}

TEST_F(UnsavedCaptureTest, TheWatchdogStoresWhatThePageLeftBeforeItEndsTheProgram) {
    f.engine->recording = true;
    keep(draft("c-3", true));
    engine_take = take("heard", 1, 4);
    f.app->main_window().request_quit();
    f.delays.advance(12s);
    EXPECT_EQ(stored["c-3"]["transcript_jsonl"], line("heard", 1));
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
}

TEST_F(UnsavedCaptureTest, ACopyTheStoreRefusedIsHeldSealedOnDiskUntilALaterTryStoresIt) {
    store_works = false;
    f.engine->recording = true;
    f.flags.capture_unsaved = true;
    keep(draft("c-4", true));
    engine_take = take("heard", 1, 4);
    page_ends();
    EXPECT_TRUE(stored.empty());
    EXPECT_TRUE(f.app->unsaved_capture().holds_refused());
    EXPECT_EQ(transcript(aside, "c-4"), line("heard", 1));
    // Nobody asked to quit: nothing says Kivo stays open.
    EXPECT_EQ(log_count(kQuitKeptOpenMessage), 0u);
    wait(1s);
    EXPECT_EQ(reloads(), 1);

    // The reloaded page knows nothing of it: its drafts and its unsaved flag leave it alone.
    keep(draft("c-5", false));
    gone("c-5");
    ASSERT_TRUE(f.call("set_capture_unsaved", {{"unsaved", false}}));
    EXPECT_TRUE(f.app->unsaved_capture().holds_refused());
    // Sealed in a folder that outlasts a logout, no quit can lose it: nothing keeps Kivo open.
    EXPECT_FALSE(f.app->notes_busy());

    // The timer's next try finds the store working again; the kept file goes.
    store_works = true;
    wait(kHeldCaptureRetry);
    EXPECT_EQ(stored["c-4"]["transcript_jsonl"], line("heard", 1));
    EXPECT_FALSE(f.app->unsaved_capture().holds_refused());
    EXPECT_TRUE(aside.empty());
    EXPECT_EQ(log_count(kQuitKeptOpenMessage), 0u);
}

TEST_F(UnsavedCaptureTest, AHeldCopyOnlyInMemoryKeepsAQuitAskingUntilTheStoreTakesIt) {
    store_works = false;
    aside_works = false;
    f.engine->recording = true;
    keep(draft("c-4", true));
    engine_take = take("heard", 1, 4);
    page_ends();
    EXPECT_TRUE(f.app->notes_busy());

    // A quit asks the page, and the page's quit_app is refused while the store still refuses.
    f.app->main_window().request_quit();
    EXPECT_EQ(f.shell.emitted_named("quit-requested").size(), 1u);
    EXPECT_EQ(f.call("quit_app").error(), f.app->unsaved_capture().quit_question());
    EXPECT_TRUE(f.shell.exit_requests().empty());
    EXPECT_FALSE(f.flags.quit_pending.load());
    EXPECT_EQ(log_count(kQuitKeptOpenMessage), 1u);

    store_works = true;
    wait(kHeldCaptureRetry);
    EXPECT_EQ(stored["c-4"]["transcript_jsonl"], line("heard", 1));
    EXPECT_FALSE(f.app->notes_busy());
    ASSERT_TRUE(f.call("quit_app"));
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
}

TEST_F(UnsavedCaptureTest, EveryLaterChanceStoresAHeldCopy) {
    struct Case {
        const char* name;
        std::function<void(Rescue&)> chance;
    };
    const Case cases[] = {
        {"a quit", [](Rescue& t) { t.f.app->main_window().request_quit(); }},
        {"the page's quit_app", [](Rescue& t) { (void)t.f.call("quit_app"); }},
        {"the next page loss", [](Rescue& t) { t.page_ends(); }},
        {"the timer", [](Rescue& t) { t.wait(kHeldCaptureRetry); }},
    };
    for (const Case& c : cases) {
        Rescue t;
        t.set_up();
        t.store_works = false;
        t.aside_works = false;
        t.f.engine->recording = true;
        t.keep(draft("c-6", true));
        t.engine_take = take("heard", 1, 4);
        t.page_ends();
        ASSERT_TRUE(t.f.app->unsaved_capture().holds_refused()) << c.name;
        ASSERT_TRUE(t.f.flags.capture_held.load()) << c.name;
        t.store_works = true;
        c.chance(t);
        EXPECT_TRUE(t.stored.contains("c-6")) << c.name;
        EXPECT_FALSE(t.f.flags.capture_held.load()) << c.name;
    }
}

TEST_F(UnsavedCaptureTest, AStoreThatThrowsCountsAsFailedAndALaterQuitArmsTheWatchdogAgain) {
    store_throws = true;
    aside_works = false;
    f.engine->recording = true;
    keep(draft("c-7", true));
    engine_take = take("heard", 1, 4);
    f.app->main_window().request_quit();
    f.delays.advance(12s);
    EXPECT_TRUE(f.shell.exit_requests().empty());
    EXPECT_FALSE(f.flags.quit_pending.load());
    EXPECT_TRUE(f.app->unsaved_capture().holds_refused());
    EXPECT_NE(f.capture_log().find("[capture] the capture store failed: disk I/O error"),
              std::string::npos);
    ASSERT_TRUE(questions.answer(false));  // Stay open

    store_throws = false;
    store_works = false;
    f.app->main_window().request_quit();
    EXPECT_TRUE(f.flags.quit_pending.load());
    store_works = true;
    f.delays.advance(12s);
    EXPECT_TRUE(stored.contains("c-7"));
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
}

TEST_F(UnsavedCaptureTest, ACaptureThePageCallsSafeIsNeverStoredByTheRescue) {
    // Saved (in the store before its upload) or thrown away: the page says so at once.
    for (const char* uuid : {"saved", "thrown-away"}) {
        keep(draft(uuid, false, {line("kept", 1)}, 3));
        gone(uuid);
    }
    EXPECT_FALSE(f.app->unsaved_capture().holds_draft());
    f.engine->recording = true;
    engine_take = take("a dictation's words", 1, 2);
    page_ends();
    EXPECT_TRUE(stored.empty());
    EXPECT_FALSE(f.engine->recording);
}

TEST_F(UnsavedCaptureTest, APutAwayTakeStaysInTheCopyUntilThePageHasStoredIt) {
    // Ada records; Grace signs in: the page puts Ada's take away, stops it, and starts over.
    f.engine->recording = true;
    keep(draft("ada", true, {line("earlier take", 1)}, 10));
    f.engine->recording = false;
    f.app->unsaved_capture().take_stopped(take("ada's last words", 2, 4));
    keep(draft("grace", false));
    // The page ends before the put-away capture reached the store.
    page_ends();
    ASSERT_TRUE(stored.contains("ada"));
    EXPECT_EQ(stored["ada"]["transcript_jsonl"],
              line("earlier take", 1) + "\n" + line("ada's last words", 12));
    EXPECT_EQ(stored["ada"]["owner_user_id"], "u-ada");
    EXPECT_TRUE(stored.contains("grace"));  // its typed notes

    // Once the page has stored it (with the lines the engine answered at the stop), the copy goes.
    stored.clear();
    keep(draft("ada", false, {line("earlier take", 1), line("ada's last words", 12)}, 14));
    gone("ada");
    page_ends();
    EXPECT_FALSE(stored.contains("ada"));
}

TEST_F(UnsavedCaptureTest, ATakeIsNeverAddedTwiceToARescuedRecord) {
    struct Case {
        const char* name;
        json last_draft;  // what the page mirrored after its stop answered
    };
    const Case cases[] = {
        {"the page still says the take runs, but holds it",
         {{"uuid", "c-8"}, {"takes_from", 1}, {"takes", {line("answered to the page", 12)}}}},
        {"the page holds the take and says it stopped",
         {{"uuid", "c-8"},
          {"takes_from", 1},
          {"takes", {line("answered to the page", 12)}},
          {"take_running", false}}},
    };
    for (const Case& c : cases) {
        stored.clear();
        keep(draft("c-8", true, {line("first", 1)}, 10));
        f.app->unsaved_capture().take_stopped(take("answered to the page", 2, 6));
        keep(c.last_draft);
        EXPECT_EQ(f.app->unsaved_capture().store_now(), UnsavedCaptureOutcome::stored) << c.name;
        EXPECT_EQ(stored["c-8"]["transcript_jsonl"],
                  line("first", 1) + "\n" + line("answered to the page", 12))
            << c.name;
    }
    // The page's stop answered and the page ended before it mirrored the take: it is added once.
    stored.clear();
    keep(draft("c-9", true, {line("first", 1)}, 10));
    f.app->unsaved_capture().take_stopped(take("answered to the page", 2, 6));
    EXPECT_EQ(f.app->unsaved_capture().store_now(), UnsavedCaptureOutcome::stored);
    EXPECT_EQ(stored["c-9"]["transcript_jsonl"],
              line("first", 1) + "\n" + line("answered to the page", 12));
}

TEST_F(UnsavedCaptureTest, APageThatEndsAgainSoonAfterItsLoadWaitsLongerEachTime) {
    int expected = 0;
    // A page that had settled loads again after a second; one that ends before it settled waits
    // twice as long as the last time, up to a minute.
    for (int seconds : {1, 1, 2, 4, 8, 16, 32, 60, 60}) {
        page_ends();
        EXPECT_EQ(reloads(), expected) << seconds;
        wait(std::chrono::seconds(seconds) - 1ms);
        EXPECT_EQ(reloads(), expected) << seconds;
        wait(1ms);
        EXPECT_EQ(reloads(), ++expected) << seconds;
        wait(200ms);
    }
    EXPECT_EQ(log_count("[kivo] loading the page again in 1 s"), 2u);
    EXPECT_EQ(log_count("[kivo] loading the page again in 60 s"), 2u);
    // Once a load has lived long enough, the next loss waits a second again.
    wait(kPageSettleTime);
    page_ends();
    wait(1s);
    EXPECT_EQ(reloads(), expected + 1);
}

TEST_F(UnsavedCaptureTest, ABadDraftIsRefusedWithItsReason) {
    EXPECT_EQ(f.call("keep_capture_draft", {{"draft", {{"uuid", "c-1"}, {"head", {{"title", 3}}}}}})
                  .error(),
              "invalid args `draft` for command `keep_capture_draft`: The capture draft could not "
              "be read: \"title\" is not text.");
    EXPECT_EQ(f.call("keep_capture_draft", {{"draft", {{"uuid", "c-1"}, {"notes", "x"}}}})
                  .error(),
              "invalid args `draft` for command `keep_capture_draft`: The capture draft could not "
              "be read: its first part has no record.");
    EXPECT_FALSE(f.app->unsaved_capture().holds_draft());
}

TEST_F(UnsavedCaptureTest, NotesTypedAsEditsAreStoredWholeAndARefusedEditWaitsForTheWholeCopy) {
    keep(draft("c-1", false, {line("first take", 1)}, 20));
    auto edit = [this](std::size_t from, std::size_t to, std::string text) {
        return f.call("keep_capture_draft",
                      {{"draft",
                        {{"uuid", "c-1"},
                         {"notes_edit", {{"from", from}, {"to", to}, {"text", text}}}}}});
    };
    // "typed before the end" -> "typed 😀 before the end, and after"
    ASSERT_TRUE(edit(20, 20, ", and after"));
    ASSERT_TRUE(edit(5, 5, " 😀"));
    EXPECT_EQ(edit(7, 7, "x").error(),
              "invalid args `draft` for command `keep_capture_draft`: The capture draft could not "
              "be read: its notes edit falls outside the notes.");
    // Sent before the page heard of the refusal: it may build on the refused edit.
    EXPECT_EQ(edit(0, 0, "x").error(),
              "invalid args `draft` for command `keep_capture_draft`: The capture draft could not "
              "be read: its notes edit follows a part that was refused.");
    keep({{"uuid", "c-1"}, {"notes", "typed 😀x before the end, and after "}});
    ASSERT_TRUE(edit(0, 1, "T"));

    page_ends();
    ASSERT_TRUE(stored.contains("c-1"));
    EXPECT_EQ(stored["c-1"]["notes"], "Typed 😀x before the end, and after");
    EXPECT_EQ(stored["c-1"]["transcript_jsonl"], line("first take", 1));
}

// A page ended while the store refused its recording: the copy is held.
void hold_one(Rescue& t, std::string uuid = "c-1") {
    t.store_works = false;
    t.f.engine->recording = true;
    t.keep(draft(uuid, true, {line("before the checkpoint", 1)}, 20));
    t.engine_take = take("after the checkpoint", 2, 25);
    t.page_ends();
    ASSERT_TRUE(t.f.app->unsaved_capture().holds_refused());
}

TEST_F(UnsavedCaptureTest, OnlyTheDeliveryOfAHeldCopyItselfClearsIt) {
    hold_one(*this);
    ASSERT_EQ(f.app->unsaved_capture().held_copies().size(), 1u);
    EXPECT_EQ(f.app->unsaved_capture().held_copies()[0].uuid, "c-1");

    // The reloaded page sent the store's older checkpoint of the same capture (it was queued
    // before the copy was held): the newer copy stays.
    delivered("c-1");
    EXPECT_TRUE(f.app->unsaved_capture().holds_refused());

    // Once the held copy itself is handed over to be sent, its delivery clears it and its file.
    auto handed = f.app->unsaved_capture().hand_over_held("c-1");
    ASSERT_TRUE(handed);
    EXPECT_EQ(json::parse(handed->payload)["transcript_jsonl"],
              line("before the checkpoint", 1) + "\n" + line("after the checkpoint", 22));
    EXPECT_FALSE(f.app->unsaved_capture().hand_over_held("c-2"));
    stored["c-1"] = json{{"transcript_jsonl", line("the older checkpoint", 1)}};
    delivered("c-1");
    // The store still refuses: its older row stays, but it is neither listed nor sent again, also
    // after a restart: the kept file now says the copy was delivered.
    EXPECT_EQ(aside["c-1"], json({{"delivered", true}}));
    auto held = f.app->unsaved_capture().held_copies();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(held[0].delivered);
    EXPECT_TRUE(f.app->unsaved_capture().hand_over_held("c-1")->delivered);
    EXPECT_FALSE(f.flags.capture_held.load());
    // Once the store works again, the row goes, and with it the last trace of the copy.
    store_works = true;
    wait(kHeldCaptureRetry);
    EXPECT_FALSE(stored.contains("c-1"));
    EXPECT_TRUE(aside.empty());
    EXPECT_FALSE(f.app->unsaved_capture().holds_refused());

    // A marker found at start-up is held as delivered, and settled the same way.
    stored["c-2"] = json::object();
    aside["c-2"] = json{{"delivered", true}};
    f.app->unsaved_capture().adopt({{"c-2", "", {"/kept-captures", true}, 42, true}});
    EXPECT_TRUE(f.app->unsaved_capture().held_copies()[0].delivered);
    EXPECT_EQ(f.app->unsaved_capture().store_held(), UnsavedCaptureOutcome::nothing);
    EXPECT_FALSE(stored.contains("c-2"));
    EXPECT_TRUE(aside.empty());
    EXPECT_FALSE(f.app->unsaved_capture().holds_refused());
}

TEST_F(UnsavedCaptureTest, ATakeThatHeardNothingInAnUntitledNoteIsNotKept) {
    f.engine->recording = true;
    keep({{"uuid", "c-1"},
          {"head", {{"client_capture_uuid", "c-1"}, {"kind", "note"}, {"title", ""}}},
          {"notes", " \n"},
          {"take_running", true}});
    engine_take = json{{"transcript_jsonl", ""}, {"duration_seconds", 4}, {"diagnostics", json::object()}};
    page_ends();
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(*f.call("capture_rescue_notice"), json(nullptr));
    // The watchdog's store follows the same rule.
    f.engine->recording = true;
    keep({{"uuid", "c-2"},
          {"head", {{"client_capture_uuid", "c-2"}, {"kind", "note"}, {"title", " "}}},
          {"notes", ""},
          {"take_running", true}});
    f.app->main_window().request_quit();
    f.delays.advance(12s);
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
}

TEST_F(UnsavedCaptureTest, APageLostWhileItsOwnStopRanStillLeavesANotice) {
    // The page's stop has taken the session from the engine; then the page's process ends.
    keep(draft("c-1", true, {line("first", 1)}, 10));
    f.engine->recording = false;
    page_ends();
    EXPECT_TRUE(stored.contains("c-1"));
    auto notice = f.call("capture_rescue_notice");
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, json({{"stopped_at", "2026-12-16T07:30:00Z"}, {"stored", true}}));
}

TEST_F(UnsavedCaptureTest, AQuitTheMemberAsksForSaysWhyWhereTheCopyIsAndWhatEachAnswerDoes) {
    using transcription::StoreFault;
    struct Case {
        StoreFault fault;
        const char* cause;
        bool lasts_until_logout;  // else only in memory
        bool no_key;
    };
    for (const Case& c :
         {Case{StoreFault::full, "the disk is full", true, false},
          Case{StoreFault::locked, "another program is holding", false, false},
          Case{StoreFault::damaged, "Kivo’s capture store is damaged", false, false},
          Case{StoreFault::unavailable, "Kivo’s capture store isn’t available", false, true},
          Case{StoreFault::failed, "writing to the disk failed", true, false}}) {
        Rescue t;
        t.set_up();
        t.store_fault = c.fault;
        t.aside_works = c.lasts_until_logout;
        t.aside_lasts = false;
        t.has_key = !c.no_key;
        hold_one(t);
        t.f.app->main_window().request_quit();
        auto refused = t.f.call("quit_app");
        ASSERT_FALSE(refused) << c.cause;
        const std::string& words = refused.error();
        EXPECT_EQ(words, held_capture_quit_refusal(c.fault, c.lasts_until_logout, c.no_key));
        EXPECT_NE(words.find(std::string("because ") + c.cause), std::string::npos) << words;
        EXPECT_EQ(words.find("free up some disk space") != std::string::npos,
                  c.fault == StoreFault::full)
            << words;
        EXPECT_EQ(words.find("close that program") != std::string::npos,
                  c.fault == StoreFault::locked)
            << words;
        // What each button does, and never a second place that the copy is not in.
        EXPECT_NE(words.find("Stay open: Kivo keeps it and tries again every 30 seconds"),
                  std::string::npos)
            << words;
        EXPECT_NE(words.find(c.lasts_until_logout ? "Quit anyway: it stays in that folder until "
                                                    "you log out or restart"
                                                  : "Quit anyway: the recording is lost."),
                  std::string::npos)
            << words;
        EXPECT_EQ(words.find("no key to seal it") != std::string::npos, c.no_key) << words;
        EXPECT_TRUE(t.f.shell.exit_requests().empty());
        // The member chose to quit all the same.
        ASSERT_TRUE(t.f.call("quit_app", {{"anyway", true}}));
        EXPECT_EQ(t.f.shell.exit_requests(), std::vector<int>{0});
    }
}

TEST_F(UnsavedCaptureTest, ATrayQuitThePageCannotAnswerAsksInAWindowOfItsOwn) {
    struct Case {
        const char* name;
        std::optional<bool> answer;  // Quit anyway, Stay open, or nobody answers
        bool ends;
    };
    for (const Case& c : {Case{"Quit anyway", true, true}, Case{"Stay open", false, false},
                          Case{"no answer", std::nullopt, true}}) {
        Rescue t;
        t.set_up();
        t.store_works = false;
        t.aside_works = false;
        t.f.engine->recording = true;
        t.keep(draft("c-1", true));
        t.engine_take = take("heard", 1, 4);
        // The page hangs: the quit it was asked for never comes.
        t.f.app->main_window().request_quit();
        t.f.delays.advance(12s);
        auto asked = t.questions.asked();
        ASSERT_EQ(asked.size(), 1u) << c.name;
        EXPECT_EQ(asked[0].title, "Quit without storing a recording?");
        EXPECT_EQ(asked[0].text, t.f.app->unsaved_capture().quit_question());
        EXPECT_EQ(asked[0].stay, "Stay open");
        EXPECT_EQ(asked[0].go, "Quit anyway");
        EXPECT_TRUE(t.f.shell.exit_requests().empty()) << c.name;
        if (c.answer)
            ASSERT_TRUE(t.questions.answer(*c.answer));
        else
            t.wait(kQuitQuestionWait);
        EXPECT_EQ(t.f.shell.exit_requests().size(), c.ends ? 1u : 0u) << c.name;
        EXPECT_EQ(t.log_count(kQuitKeptOpenMessage), c.ends ? 0u : 1u) << c.name;
        // A late answer changes nothing.
        t.wait(kQuitQuestionWait);
        EXPECT_EQ(t.f.shell.exit_requests().size(), c.ends ? 1u : 0u) << c.name;
    }
    // Sealed where it outlasts a logout, nothing is lost: no question, the quit goes through.
    Rescue t;
    t.set_up();
    t.store_works = false;
    t.f.engine->recording = true;
    t.keep(draft("c-1", true));
    t.engine_take = take("heard", 1, 4);
    t.f.app->main_window().request_quit();
    t.f.delays.advance(12s);
    EXPECT_TRUE(t.questions.asked().empty());
    EXPECT_EQ(t.f.shell.exit_requests(), std::vector<int>{0});
    EXPECT_EQ(t.transcript(t.aside, "c-1"), line("heard", 1));
}

TEST_F(UnsavedCaptureTest, WhenTheSystemEndsKivoACopyTheStoreRefusesIsKeptAsideAndKivoEnds) {
    store_works = false;
    f.engine->recording = true;
    keep(draft("c-1", true, {line("first", 1)}, 10));
    heard_so_far = take("heard so far", 2, 5);
    engine_take = take("the whole take", 2, 6);
    f.app->main_window().end_requested_by_system();
    // At once, before anything else: sealed into the second place.
    EXPECT_EQ(transcript(aside, "c-1"), line("first", 1) + "\n" + line("heard so far", 12));
    f.shell.run_posted();
    EXPECT_EQ(f.shell.emitted_named("quit-requested").size(), 1u);
    // The page cannot save (the store refuses it too) and would stay open: not when the system ends
    // the program.
    ASSERT_TRUE(f.call("cancel_quit"));
    EXPECT_TRUE(f.flags.quit_pending.load());
    f.delays.advance(12s - 1ms);
    EXPECT_TRUE(f.shell.exit_requests().empty());
    f.delays.advance(1ms);
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
    EXPECT_EQ(transcript(aside, "c-1"), line("first", 1) + "\n" + line("the whole take", 12));
    EXPECT_TRUE(stored.empty());
    EXPECT_GE(log_count("[capture] recording c-1 was sealed into /kept-captures until the next "
                        "start"),
              1u);
}

TEST_F(UnsavedCaptureTest, TheSystemsEndWaitsForAStopOnlySoLong) {
    f.engine->recording = true;
    keep(draft("c-1", true, {line("first", 1)}, 10));
    heard_so_far = take("heard so far", 2, 5);
    f.app->main_window().end_requested_by_system();
    f.shell.run_posted();
    // The page never answers; the engine's stop hangs past the wait.
    while_stopping = [&] {
        f.delays.advance(kSystemEndStopWait);
        EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
    };
    f.delays.advance(12s + kSystemEndStopWait);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
    EXPECT_EQ(transcript(stored, "c-1"), line("first", 1) + "\n" + line("heard so far", 12));
}

TEST_F(UnsavedCaptureTest, TheSystemsEndEndsKivoEvenWhenItsMainThreadHangs) {
    store_works = false;
    aside_works = false;
    f.engine->recording = true;
    keep(draft("c-1", true));
    f.app->main_window().end_requested_by_system();
    // Nothing posted to the main thread runs: it hangs.
    f.delays.advance(kSystemEndDeadline - 1ms);
    EXPECT_TRUE(ended_at_once.empty());
    f.delays.advance(1ms);
    EXPECT_EQ(ended_at_once, std::vector<int>{0});
    EXPECT_GE(log_count("could not be kept anywhere"), 1u);
    EXPECT_EQ(log_count(kSystemEndLateMessage), 1u);
}

TEST_F(UnsavedCaptureTest, ANewerVersionInTheStoreRemovesWhatWasKeptAside) {
    store_works = false;
    keep(draft("c-1", false, {line("first", 1)}, 10));
    EXPECT_EQ(f.app->unsaved_capture().keep_before_end(kEndStoreWait),
              UnsavedCaptureOutcome::kept_aside);
    EXPECT_TRUE(aside.contains("c-1"));
    // The store works again and takes a newer version: the older one must never come back.
    store_works = true;
    keep({{"uuid", "c-1"}, {"takes_from", 1}, {"takes", {line("second", 11)}}});
    EXPECT_EQ(f.app->unsaved_capture().store_copy(), UnsavedCaptureOutcome::stored);
    EXPECT_FALSE(aside.contains("c-1"));
}

TEST_F(UnsavedCaptureTest, APageThatStoredItsOwnCopyClearsAKeptCopyOnlyWhenItHoldsAsMuch) {
    // Each copy kept for the page (held after a page loss, or sealed while Kivo ended), then the
    // page says the capture is safe after storing it with `stored_lines` lines (or not at all).
    struct Case {
        const char* name;
        bool held;
        std::optional<int> stored_lines;
        bool cleared;
    };
    for (const Case& c :
         {Case{"held; the page stored more", true, 3, true},
          Case{"held; the page stored as much", true, 2, true},
          Case{"held; the page stored less", true, 1, false},
          Case{"held; the store has nothing", true, std::nullopt, false},
          Case{"sealed at the end; the page stored as much", false, 2, true},
          Case{"sealed at the end; the store has nothing", false, std::nullopt, false}}) {
        Rescue t;
        t.set_up();
        if (c.held) {
            hold_one(t);
        } else {
            t.store_works = false;
            t.keep(draft("c-1", false, {line("one", 1), line("two", 2)}, 25));
            ASSERT_EQ(t.f.app->unsaved_capture().keep_before_end(kEndStoreWait),
                      UnsavedCaptureOutcome::kept_aside);
        }
        ASSERT_TRUE(t.aside.contains("c-1")) << c.name;
        if (c.stored_lines) {
            std::string lines;
            for (int i = 0; i < *c.stored_lines; ++i)
                lines += (lines.empty() ? "" : "\n") + line("stored", i + 1);
            t.stored["c-1"] = {{"transcript_jsonl", lines}, {"duration_seconds", 60}};
        }
        t.gone("c-1");
        EXPECT_EQ(t.aside.contains("c-1"), !c.cleared) << c.name;
        EXPECT_EQ(t.f.app->unsaved_capture().holds_refused(), !c.cleared) << c.name;
    }
}

TEST_F(UnsavedCaptureTest, KeptCopiesFoundAtStartAreHeldListedAndStoredOnceTheStoreWorks) {
    store_works = false;
    aside["c-1"] = json{{"transcript_jsonl", line("part B", 30)}};
    f.app->unsaved_capture().adopt({{"c-1", aside["c-1"].dump(), {"/kept-captures", true}, 42}});
    auto held = f.app->unsaved_capture().held_copies();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].uuid, "c-1");
    EXPECT_EQ(held[0].since_ms, 42);
    EXPECT_FALSE(f.flags.capture_held.load());  // sealed for good: no quit has to ask
    f.app->main_window().try_held_later();
    wait(kHeldCaptureRetry);
    EXPECT_TRUE(f.app->unsaved_capture().holds_refused());
    store_works = true;
    wait(kHeldCaptureRetry);
    EXPECT_EQ(transcript(stored, "c-1"), line("part B", 30));
    EXPECT_FALSE(f.app->unsaved_capture().holds_refused());
    EXPECT_TRUE(aside.empty());
    // Thrown away instead, a held copy goes with its file.
    aside["c-2"] = json::object();
    f.app->unsaved_capture().adopt({{"c-2", "{}", {"/kept-captures", true}, 42}});
    f.app->unsaved_capture().discard("c-2");
    EXPECT_FALSE(f.app->unsaved_capture().holds_refused());
    EXPECT_TRUE(aside.empty());
}

TEST_F(UnsavedCaptureTest, RoomOnDiskIsAskedForAsTheCaptureGrowsAndGivenBackWhenItIsSafe) {
    keep(draft("c-1", true, {line("first", 1)}, 10));
    ASSERT_EQ(reserved.size(), 1u);
    EXPECT_GE(reserved[0], transcription::kept_file_size(line("first", 1).size()));
    // A few more words ask for nothing new; a long take does.
    keep({{"uuid", "c-1"}, {"notes", "a few more words"}});
    EXPECT_EQ(reserved.size(), 1u);
    std::string long_take(3 * 1024 * 1024, 'x');
    keep({{"uuid", "c-1"}, {"takes_from", 1}, {"takes", {long_take}}});
    ASSERT_EQ(reserved.size(), 2u);
    EXPECT_GE(reserved[1], transcription::kept_file_size(long_take.size()));
    gone("c-1");
    EXPECT_EQ(reserved.back(), 0u);
}

TEST_F(UnsavedCaptureTest, AStoreWhoseWriteNeverReturnsHoldsUpNeitherTheSignalNorTheEnd) {
    // A held copy is being stored on another thread, and the store's write never comes back.
    hold_one(*this);
    keep(draft("c-2", true, {line("typed and said", 1)}, 5));
    store_works = true;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    std::atomic<bool> hang{true};
    while_storing = [&] {
        if (!hang.exchange(false))
            return;
        entered.set_value();
        released.wait();
    };
    std::thread hung([&] { (void)f.app->unsaved_capture().store_held(); });
    entered.get_future().wait();

    // SIGTERM: the signal thread seals what is unsaved without the store and goes on.
    auto signal =
        std::async(std::launch::async, [&] { f.app->main_window().end_requested_by_system(); });
    // Bounded only so that the old fault fails the test instead of hanging it.
    EXPECT_EQ(signal.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(aside.contains("c-2"));
    // The end comes at its deadline, whatever the store does.
    auto end = std::async(std::launch::async, [&] { f.delays.advance(kSystemEndDeadline); });
    EXPECT_EQ(end.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended_at_once, std::vector<int>{0});

    release.set_value();
    hung.join();
    signal.wait();
    end.wait();
}

// The tray's Quit while the capture store's write never returns: the page answers the quit, and
// the window's thread goes on serving it (the typed notes keep arriving) while the store hangs.
// Once the store has not answered in time, the quit ends as a refused store's would: the copy is
// sealed and Kivo ends, or, where no folder takes it, the page hears the quit's question.
TEST_F(UnsavedCaptureTest, AStoreThatNeverAnswersHoldsNeitherTheWindowNorATrayQuit) {
    struct Case {
        const char* name;
        bool a_folder_takes_it;
    };
    for (const Case& c :
         {Case{"sealed, so it ends", true}, Case{"kept nowhere, so it asks", false}}) {
        Rescue t;
        t.set_up();
        t.aside_works = c.a_folder_takes_it;
        t.f.flags.capture_unsaved = true;
        t.keep(draft("c-1", false, {line("said", 1)}, 5));
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> entered;
        std::atomic<bool> hang{true};
        t.while_storing = [&] {
            if (!hang.exchange(false))
                return;
            entered.set_value();
            // Bounded only so that the old fault fails the test instead of hanging it.
            (void)released.wait_for(10s);
        };

        t.f.app->main_window().request_quit();
        ASSERT_EQ(t.f.shell.emitted_named("quit-requested").size(), 1u) << c.name;
        std::optional<std::expected<json, std::string>> answer;
        t.f.shell.invoke_async("main", "quit_app", json::object(),
                               [&](std::expected<json, std::string> got) { answer = got; });
        EXPECT_FALSE(answer) << c.name << ": the window's thread waited for the store";
        // The store's lane, on a thread of its own, enters the write that never returns.
        std::thread lane([&] { t.f.capture_store.drain(); });
        EXPECT_EQ(entered.get_future().wait_for(10s), std::future_status::ready) << c.name;

        // Meanwhile the page keeps typing, and Kivo neither ends nor answers the quit.
        t.keep({{"uuid", "c-1"}, {"notes", "typed while quitting"}});
        t.wait(kQuitStoreWait - 1ms);
        EXPECT_FALSE(answer) << c.name;
        EXPECT_TRUE(t.f.shell.exit_requests().empty()) << c.name;

        t.wait(1ms);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(t.log_count(kQuitStoreLateMessage), 1u) << c.name;
        if (c.a_folder_takes_it) {
            EXPECT_TRUE(*answer) << c.name;
            EXPECT_EQ(t.f.shell.exit_requests(), std::vector<int>{0}) << c.name;
            ASSERT_TRUE(t.aside.contains("c-1")) << c.name;
            EXPECT_EQ(t.aside["c-1"]["notes"], "typed while quitting") << c.name;
        } else {
            ASSERT_FALSE(*answer) << c.name;
            EXPECT_EQ(answer->error(), t.f.app->unsaved_capture().quit_question()) << c.name;
            EXPECT_TRUE(t.f.shell.exit_requests().empty()) << c.name;
            EXPECT_FALSE(t.f.flags.quit_pending.load()) << c.name;
            EXPECT_EQ(t.log_count(kQuitKeptOpenMessage), 1u) << c.name;
        }

        // The write returns at last: the quit was settled already and is not answered again.
        release.set_value();
        lane.join();
        EXPECT_LE(t.f.shell.exit_requests().size(), 1u) << c.name;
    }
}

// The journals of a data folder as Kivo keeps them, under a test key, asking for the running take
// every millisecond so that a test need not wait for the real poll.
struct JournalFolder {
    base::testing::TempDir dir;
    transcription::KeptCopyFolders folders{{dir.path() / "kept-captures", true}};

    // The folder as a crash would leave it now, copied into `image` (a reading of the live folder
    // would tidy away what the writer is still writing).
    std::vector<transcription::FoundCopy> found_after_crash(JournalFolder& image) {
        std::filesystem::remove_all(image.folders[0].path);
        std::error_code ec;
        std::filesystem::copy(folders[0].path, image.folders[0].path, ec);
        if (ec)
            return {};
        return image.open()->recover();
    }
    std::shared_ptr<transcription::CaptureJournals> open() {
        return std::make_shared<transcription::CaptureJournals>(
            transcription::CaptureSeal(
                *transcription::parse_device_key(
                    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")),
            folders, [](std::string_view line) { log_line(line); },
            transcription::CaptureJournalOptions{0ms, 1ms, 64 * 1024});
    }
    std::size_t files() { return open()->files().size(); }
    // `t` set up with these journals and a finished note "c-1" mirrored into them.
    std::shared_ptr<transcription::CaptureJournals> with_a_note(Rescue& t) {
        t.set_up();
        auto journals = open();
        t.f.app->unsaved_capture().set_journal(journals);
        t.keep(draft("c-1", false, {line("said", 1)}, 5));
        return journals;
    }
};

// Kivo is killed outright while recording: nothing is stored or sealed on the way out. The next
// start finds the capture in its journal, typed notes and heard lines included, holds it, lists it
// and seals it into its kept file, after which the journal goes.
TEST(UnsavedCaptureJournal, ACaptureKilledWhileRecordingIsHeldAtTheNextStartWithWhatWasTypedAndHeard) {
    JournalFolder folder;
    {
        Rescue t;
        t.set_up();
        t.f.app->unsaved_capture().set_journal(folder.open());
        {
            std::lock_guard lock(t.engine_mutex);
            t.f.engine->recording = true;
        }
        t.keep(draft("c-1", true, {line("first take", 1)}, 20));
        t.keep({{"uuid", "c-1"}, {"notes_edit", {{"from", 0}, {"to", 5}, {"text", "Typed"}}}});
        {
            std::lock_guard lock(t.engine_mutex);
            t.heard_so_far = take("heard before the kill", 3, 8);
        }
        // Until the journal holds the heard line: the writer asks for it every millisecond.
        bool heard = false;
        for (int i = 0; i < 5000 && !heard; ++i) {
            JournalFolder image;
            auto found = folder.found_after_crash(image);
            heard = !found.empty() &&
                    found[0].payload.find("heard before the kill") != std::string::npos;
        }
        ASSERT_TRUE(heard);
        // The process dies here: the App and its journal writer go without storing anything.
        EXPECT_TRUE(t.stored.empty());
        EXPECT_TRUE(t.aside.empty());
    }
    Rescue next;
    next.set_up();
    auto journals = folder.open();
    auto found = journals->recover();
    next.f.app->unsaved_capture().adopt({});
    next.f.app->unsaved_capture().set_journal(journals);
    next.f.app->unsaved_capture().adopt_journals(std::move(found));
    auto held = next.f.app->unsaved_capture().held_copies();
    ASSERT_EQ(held.size(), 1u);
    auto record = json::parse(held[0].payload);
    EXPECT_EQ(record["notes"], "Typed before the end");
    EXPECT_EQ(record["transcript_jsonl"],
              line("first take", 1) + "\n" + line("heard before the kill", 23));
    ASSERT_TRUE(next.aside.contains("c-1"));
    EXPECT_EQ(next.aside["c-1"], record);
    EXPECT_TRUE(journals->flush(5s));
    EXPECT_EQ(folder.files(), 0u);
    // Once the store takes it, nothing of it is held any more.
    EXPECT_EQ(next.f.app->unsaved_capture().store_held(), UnsavedCaptureOutcome::stored);
    EXPECT_TRUE(next.stored.contains("c-1"));
    EXPECT_TRUE(next.f.app->unsaved_capture().held_copies().empty());
}

// The journal's poll copies the running take's lines only when the engine's mark says they may have
// changed: a long take is not copied and compared twice a second while nobody speaks.
TEST(UnsavedCaptureJournal, ThePollPeeksAtTheRunningTakeOnlyWhenItsMarkMoved) {
    JournalFolder folder;
    Rescue t;
    t.set_up();
    std::mutex engine;
    json lines_now = take("first line", 1, 2);
    std::atomic<std::uint64_t> mark{7};
    std::atomic<int> peeks{0};
    std::atomic<int> marks_read{0};
    UnsavedCaptureHooks hooks = t.hooks();
    hooks.peek_take = [&]() -> std::optional<json> {
        ++peeks;
        std::lock_guard lock(engine);
        return lines_now;
    };
    hooks.take_mark = [&]() -> std::optional<std::uint64_t> {
        ++marks_read;
        return mark.load();
    };
    t.f.app->unsaved_capture().set_hooks(std::move(hooks));
    t.f.app->unsaved_capture().set_journal(folder.open());
    t.keep(draft("c-1", true));
    // Bounded only so that a fault fails the test instead of hanging it; the writer polls every
    // millisecond.
    auto eventually = [](const std::function<bool()>& done) {
        for (auto until = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < until;)
            if (done())
                return true;
        return false;
    };
    auto journaled = [&](std::string_view text) {
        return eventually([&] {
            JournalFolder image;
            auto found = folder.found_after_crash(image);
            return !found.empty() && found[0].payload.find(text) != std::string::npos;
        });
    };
    auto polls_pass = [&](int polls) {
        const int from = marks_read.load();
        return eventually([&] { return marks_read.load() >= from + polls; });
    };

    ASSERT_TRUE(journaled("first line"));
    ASSERT_TRUE(polls_pass(20));
    EXPECT_EQ(peeks.load(), 1);
    {
        std::lock_guard lock(engine);
        lines_now = take("second line", 4, 5);
    }
    mark = 8;
    ASSERT_TRUE(journaled("second line"));
    ASSERT_TRUE(polls_pass(20));
    EXPECT_EQ(peeks.load(), 2);
}

// What the page says of a capture decides whether its journal may go: only a file (the store, a
// kept copy) or the service holding it lets it go. "Safe" alone may mean the page's local storage,
// which may not be on disk yet.
TEST(UnsavedCaptureJournal, AJournalGoesOnlyWhenAFileOrTheServiceHoldsTheCapture) {
    struct Case {
        const char* name;
        std::function<void(Rescue&)> then;
        std::size_t journals_left;
    };
    for (const Case& c : {
             Case{"the page says it is safe", [](Rescue& t) { t.gone("c-1"); }, 1},
             Case{"safe, then delivered",
                  [](Rescue& t) {
                      t.gone("c-1");
                      t.delivered("c-1");
                  },
                  0},
             Case{"safe, then thrown away",
                  [](Rescue& t) {
                      t.gone("c-1");
                      t.f.app->unsaved_capture().discard("c-1");
                  },
                  0},
             Case{"the page was lost and the store took it", [](Rescue& t) { t.page_ends(); }, 0},
             Case{"the page was lost and the store refused it",
                  [](Rescue& t) {
                      t.store_works = false;
                      t.aside_works = false;
                      t.page_ends();
                  },
                  1},
         }) {
        JournalFolder folder;
        Rescue t;
        auto journals = folder.with_a_note(t);
        ASSERT_TRUE(journals->flush(5s));
        ASSERT_EQ(folder.files(), 1u) << c.name;
        c.then(t);
        ASSERT_TRUE(journals->flush(5s));
        EXPECT_EQ(folder.files(), c.journals_left) << c.name;
    }
}

// The page saved the capture into the store and said so; Kivo ended before it heard of the
// delivery. At the next start the store no longer holds it (it was sent, or thrown away): the
// journal must not send it again. While the store still holds a version, the journal is held only
// when it holds more.
TEST(UnsavedCaptureJournal, AJournalOfACaptureTheStoreHeldIsSentOnlyWhenItHoldsMoreThanTheStore) {
    struct Case {
        const char* name;
        std::optional<int> store_lines_at_start;  // none: the store let go of it
        bool held;
    };
    for (const Case& c : {Case{"sent since", std::nullopt, false},
                          Case{"the store holds as much", 1, false},
                          Case{"the store holds less", 0, true}}) {
        JournalFolder folder;
        {
            Rescue t;
            auto journals = folder.with_a_note(t);
            // The page's save, then its word that the capture is safe.
            t.stored["c-1"] = {{"transcript_jsonl", line("said", 1)}, {"duration_seconds", 5}};
            t.gone("c-1");
            ASSERT_TRUE(journals->flush(5s));
        }
        Rescue next;
        next.set_up();
        if (c.store_lines_at_start)
            next.stored["c-1"] = {{"transcript_jsonl", *c.store_lines_at_start ? line("said", 1) : ""},
                                  {"duration_seconds", 5},
                                  {"notes", "typed before the end"}};
        auto journals = folder.open();
        auto found = journals->recover();
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_TRUE(found[0].was_stored) << c.name;
        next.f.app->unsaved_capture().set_journal(journals);
        next.f.app->unsaved_capture().adopt_journals(std::move(found));
        EXPECT_EQ(next.f.app->unsaved_capture().held_copies().size(), c.held ? 1u : 0u) << c.name;
        ASSERT_TRUE(journals->flush(5s));
        // Sealed as a kept copy, or not wanted: either way the journal is done.
        EXPECT_EQ(folder.files(), 0u) << c.name;
    }
}

// No lock of the way out is held across a call into the store: a store call that never returns
// while the page says a held copy is delivered, or safe, leaves SIGTERM's seal free to run.
TEST(UnsavedCaptureJournal, AStoreCallThatNeverReturnsLeavesTheWayOutFree) {
    for (bool delivered : {true, false}) {
        Rescue t;
        t.set_up();
        hold_one(t);
        ASSERT_TRUE(t.f.app->unsaved_capture().hand_over_held("c-1"));
        t.store_works = true;
        t.keep(draft("c-2", false, {line("unsaved", 1)}, 3));
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> entered;
        UnsavedCaptureHooks hooks = t.hooks();
        auto hang = [&] {
            entered.set_value();
            released.wait();
        };
        if (delivered)
            hooks.settle_delivered = [&](std::string_view) {
                hang();
                return true;
            };
        else
            hooks.stored = [&](std::string_view) -> std::optional<std::string> {
                hang();
                return std::nullopt;
            };
        t.f.app->unsaved_capture().set_hooks(hooks);
        std::thread page([&] {
            auto update = transcription::read_capture_draft(
                delivered ? json{{"uuid", "c-1"}, {"gone", true}, {"delivered", true}}
                          : json{{"uuid", "c-1"}, {"gone", true}});
            (void)t.f.app->unsaved_capture().keep(std::move(*update));
        });
        entered.get_future().wait();
        auto end = std::async(std::launch::async, [&] {
            return t.f.app->unsaved_capture().keep_before_end(kEndStoreWait);
        });
        EXPECT_EQ(end.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(end.get(), UnsavedCaptureOutcome::kept_aside) << delivered;
        EXPECT_TRUE(t.aside.contains("c-2")) << delivered;
        release.set_value();
        page.join();
    }
}

// Reading what an earlier run left may stall (a data folder that hangs, a huge journal). The
// window's start does not wait for it and the page's mirror goes on meanwhile (its drafts are
// journaled once the reading is done); the capture is held and sealed once the reading returns,
// before the page's listing on the store's lane sees the store, and offered once. A capture the
// page mirrors again meanwhile keeps the journal this run writes of it.
TEST(UnsavedCaptureJournal, AStalledRecoveryHoldsUpNeitherTheStartNorThePageAndLosesNothing) {
    for (const char* mirrored_uuid : {"c-2", "c-1"}) {
        JournalFolder folder;
        {
            Rescue t;
            auto journals = folder.with_a_note(t);
            ASSERT_TRUE(journals->flush(5s));
        }
        Rescue next;
        next.set_up();
        next.store_works = false;
        auto journals = folder.open();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> entered;
        int still_held = 0;
        adopt_earlier_run(
            next.f.capture_store, next.f.app->unsaved_capture(),
            {.recover_journals =
                 [&] {
                     entered.set_value();
                     // Bounded only so that a fault fails the test instead of hanging it.
                     (void)released.wait_for(10s);
                     return journals->recover();
                 },
             .find_kept_copies = [] { return std::vector<transcription::FoundCopy>{}; },
             .journals = journals,
             .still_held = [&] { ++still_held; }});
        // The page lists the store's captures as soon as it starts: behind the reading.
        std::optional<std::vector<transcription::HeldCapture>> listed;
        next.f.capture_store.post([&] { listed = next.f.app->unsaved_capture().held_copies(); });
        std::thread lane([&] { next.f.capture_store.drain(); });
        ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

        // Started, and the page mirrors a capture while the reading stalls.
        auto mirrored =
            next.f.shell.invoke("main", "keep_capture_draft",
                                {{"draft", draft(mirrored_uuid, false, {line("new", 1)}, 3)}});
        ASSERT_TRUE(mirrored) << mirrored_uuid;
        EXPECT_TRUE(*mirrored) << mirrored_uuid;
        EXPECT_FALSE(listed) << mirrored_uuid;
        EXPECT_TRUE(next.f.app->unsaved_capture().held_copies().empty()) << mirrored_uuid;

        release.set_value();
        lane.join();
        ASSERT_TRUE(listed) << mirrored_uuid;
        ASSERT_EQ(listed->size(), 1u) << mirrored_uuid;
        EXPECT_EQ((*listed)[0].uuid, "c-1");
        EXPECT_EQ(json::parse((*listed)[0].payload)["transcript_jsonl"], line("said", 1));
        EXPECT_TRUE(next.aside.contains("c-1")) << mirrored_uuid;
        EXPECT_EQ(next.stores, 0) << mirrored_uuid;
        EXPECT_EQ(still_held, 1) << mirrored_uuid;
        // The earlier journal went once sealed; the mirrored capture's journal is whole.
        ASSERT_TRUE(journals->flush(5s));
        EXPECT_EQ(folder.files(), 1u) << mirrored_uuid;
        JournalFolder image;
        auto found = folder.found_after_crash(image);
        ASSERT_EQ(found.size(), 1u) << mirrored_uuid;
        EXPECT_EQ(found[0].uuid, mirrored_uuid);
        EXPECT_EQ(json::parse(found[0].payload)["transcript_jsonl"], line("new", 1))
            << mirrored_uuid;
    }
}

// A draft whose journal holds all of it, synced without an error, has its journal as its copy when
// Kivo is told to end and when the store refuses the page's quit: no kept file is written, and the
// log says where the copy is. Where no journal could be written (here its folder refuses), the kept
// file is written as before.
TEST(UnsavedCaptureJournal, AWholeJournalIsTheCopyAtTheEndAndAtARefusal) {
    struct Case {
        const char* name;
        bool journal_written;
        bool at_end;  // else the store refuses the page's quit
    };
    for (const Case& c : {Case{"told to end", true, true}, Case{"a refusal", true, false},
                          Case{"told to end, no journal", false, true},
                          Case{"a refusal, no journal", false, false}}) {
        JournalFolder folder;
        if (!c.journal_written) {
            // A file where the folder should be: no journal can be made there.
            std::ofstream(folder.folders[0].path) << "not a folder";
        }
        Rescue t;
        auto journals = folder.with_a_note(t);
        t.store_works = false;
        auto outcome = c.at_end ? t.f.app->unsaved_capture().keep_before_end(kEndStoreWait)
                                : t.f.app->unsaved_capture().store_copy();
        EXPECT_EQ(outcome, UnsavedCaptureOutcome::kept_aside) << c.name;
        EXPECT_EQ(t.aside.contains("c-1"), !c.journal_written) << c.name;
        const auto journal = folder.folders[0].path / transcription::capture_journal_name("c-1");
        EXPECT_EQ(t.log_count("recording c-1 was sealed into " + journal.string()),
                  c.journal_written ? 1u : 0u)
            << c.name;
        if (!c.journal_written)
            continue;
        // The next start finds the capture in its journal.
        JournalFolder image;
        auto found = folder.found_after_crash(image);
        ASSERT_EQ(found.size(), 1u) << c.name;
        EXPECT_EQ(json::parse(found[0].payload)["transcript_jsonl"], line("said", 1)) << c.name;
        if (c.at_end)
            continue;
        // The page lets go of it while the store still holds none of it: held from now on, it
        // gets its kept file, as its journal is let go.
        t.gone("c-1");
        EXPECT_EQ(t.f.app->unsaved_capture().held_copies().size(), 1u);
        EXPECT_TRUE(t.aside.contains("c-1"));
    }
}

}  // namespace
}  // namespace kivo::shell
