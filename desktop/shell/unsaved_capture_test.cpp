#include "desktop/shell/unsaved_capture.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "desktop/shell/app_fixture.h"
#include "desktop/shell/capture_log.h"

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
        f.app->main_window().set_hooks(std::move(window_hooks));
    }
    UnsavedCaptureHooks hooks() {
        return {
            .peek_take = [this]() -> std::optional<json> {
                if (!f.engine->recording)
                    return std::nullopt;
                return heard_so_far;
            },
            .stop_take = [this]() -> std::optional<json> {
                ++stops;
                if (while_stopping)
                    while_stopping();
                if (!f.engine->recording)
                    return std::nullopt;
                f.engine->recording = false;
                return engine_take;
            },
            .store = [this](std::string_view uuid,
                            std::string_view payload) -> std::expected<void, transcription::StoreFault> {
                if (store_throws)
                    throw std::runtime_error("disk I/O error");
                if (!store_works)
                    return std::unexpected(store_fault);
                stored[std::string(uuid)] = json::parse(payload);
                ++stores;
                return {};
            },
            .keep_aside = [this](std::string_view uuid,
                                 std::string_view payload) -> std::expected<std::string, std::string> {
                if (!aside_works)
                    return std::unexpected(std::string("no folder took it"));
                aside[std::string(uuid)] = json::parse(payload);
                return std::string("/kept-captures");
            },
            .forget_aside = [this](std::string_view uuid) { aside.erase(std::string(uuid)); },
            .now_utc = [] { return std::string("2026-12-16T07:30:00Z"); },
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

    AppFixture f;
    std::optional<json> heard_so_far;
    std::optional<json> engine_take;
    std::function<void()> while_stopping;
    bool store_works = true;
    bool store_throws = false;
    transcription::StoreFault store_fault = transcription::StoreFault::locked;
    bool aside_works = true;
    int stores = 0;
    int stops = 0;
    std::map<std::string, json> stored;
    std::map<std::string, json> aside;
    std::vector<int> ended_at_once;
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

TEST_F(UnsavedCaptureTest, ACopyTheStoreRefusedIsHeldApartUntilALaterTryStoresIt) {
    store_works = false;
    f.engine->recording = true;
    f.flags.capture_unsaved = true;
    keep(draft("c-4", true));
    engine_take = take("heard", 1, 4);
    page_ends();
    EXPECT_TRUE(stored.empty());
    EXPECT_TRUE(f.app->unsaved_capture().holds_refused());
    EXPECT_NE(f.capture_log().find(std::string(kQuitKeptOpenMessage)), std::string::npos);
    wait(1s);
    EXPECT_EQ(reloads(), 1);

    // The reloaded page knows nothing of it: its drafts and its unsaved flag leave it alone.
    keep(draft("c-5", false));
    gone("c-5");
    ASSERT_TRUE(f.call("set_capture_unsaved", {{"unsaved", false}}));
    EXPECT_TRUE(f.app->unsaved_capture().holds_refused());
    EXPECT_TRUE(f.app->notes_busy());

    // A quit asks the page, and the page's quit_app is refused while the store still refuses.
    f.app->main_window().request_quit();
    EXPECT_EQ(f.shell.emitted_named("quit-requested").size(), 1u);
    EXPECT_EQ(f.call("quit_app").error(),
              held_capture_quit_refusal(transcription::StoreFault::locked));
    EXPECT_TRUE(f.shell.exit_requests().empty());
    EXPECT_FALSE(f.flags.quit_pending.load());

    // The timer's next try finds the store working again.
    store_works = true;
    wait(kHeldCaptureRetry);
    EXPECT_EQ(stored["c-4"]["transcript_jsonl"], line("heard", 1));
    EXPECT_FALSE(f.app->unsaved_capture().holds_refused());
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
        t.f.engine->recording = true;
        t.keep(draft("c-6", true));
        t.engine_take = take("heard", 1, 4);
        t.page_ends();
        ASSERT_TRUE(t.f.app->unsaved_capture().holds_refused()) << c.name;
        t.store_works = true;
        c.chance(t);
        EXPECT_TRUE(t.stored.contains("c-6")) << c.name;
        EXPECT_FALSE(t.f.flags.capture_held.load()) << c.name;
    }
}

TEST_F(UnsavedCaptureTest, AStoreThatThrowsCountsAsFailedAndALaterQuitArmsTheWatchdogAgain) {
    store_throws = true;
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
    EXPECT_TRUE(f.app->unsaved_capture().holds_copy_of("c-1"));
    EXPECT_FALSE(f.app->unsaved_capture().holds_copy_of("c-2"));

    // The reloaded page sent the store's older checkpoint of the same capture (it was queued
    // before the copy was held): the newer copy stays.
    delivered("c-1");
    EXPECT_TRUE(f.app->unsaved_capture().holds_refused());
    EXPECT_TRUE(f.flags.capture_held.load());

    // Once the held copy itself is handed over to be sent, its delivery clears it.
    auto handed = f.app->unsaved_capture().hand_over_held("c-1");
    ASSERT_TRUE(handed);
    EXPECT_EQ(json::parse(*handed)["transcript_jsonl"],
              line("before the checkpoint", 1) + "\n" + line("after the checkpoint", 22));
    EXPECT_FALSE(f.app->unsaved_capture().hand_over_held("c-2"));
    delivered("c-1");
    EXPECT_FALSE(f.app->unsaved_capture().holds_refused());
    EXPECT_FALSE(f.flags.capture_held.load());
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

TEST_F(UnsavedCaptureTest, AQuitTheMemberAsksForSaysWhyTheStoreRefusedAndMayQuitAnyway) {
    using transcription::StoreFault;
    struct Case {
        StoreFault fault;
        const char* words;
    };
    for (const Case& c : {Case{StoreFault::full, "the disk is full"},
                          Case{StoreFault::locked, "another program is holding"},
                          Case{StoreFault::damaged, "capture store is damaged"},
                          Case{StoreFault::unavailable, "secure store isn’t available"},
                          Case{StoreFault::failed, "writing to the disk failed"}}) {
        Rescue t;
        t.set_up();
        t.store_fault = c.fault;
        hold_one(t);
        t.f.app->main_window().request_quit();
        auto refused = t.f.call("quit_app");
        ASSERT_FALSE(refused) << c.words;
        EXPECT_NE(refused.error().find(c.words), std::string::npos) << refused.error();
        EXPECT_EQ(refused.error().find("disk space") != std::string::npos,
                  c.fault == StoreFault::full)
            << refused.error();
        EXPECT_TRUE(t.f.shell.exit_requests().empty());
        // The member chose to quit all the same: the copy goes sealed into the second place.
        ASSERT_TRUE(t.f.call("quit_app", {{"anyway", true}}));
        EXPECT_EQ(t.transcript(t.aside, "c-1"),
                  line("before the checkpoint", 1) + "\n" + line("after the checkpoint", 22));
        EXPECT_EQ(t.f.shell.exit_requests(), std::vector<int>{0});
    }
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
    EXPECT_GE(log_count("so it was sealed into /kept-captures until the next start"), 1u);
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
    EXPECT_GE(log_count("a recording could not be kept anywhere"), 1u);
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
    // And one the page calls safe goes too.
    store_works = false;
    keep(draft("c-2", false, {line("first", 1)}, 10));
    (void)f.app->unsaved_capture().keep_before_end(kEndStoreWait);
    ASSERT_TRUE(aside.contains("c-2"));
    gone("c-2");
    EXPECT_FALSE(aside.contains("c-2"));
}

}  // namespace
}  // namespace kivo::shell
