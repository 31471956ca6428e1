#include "desktop/shell/unsaved_capture.h"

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
              {"notes", "typed before the end"},
              {"owner_user_id", "u-ada"}}},
            {"takes_from", 0},
            {"takes", takes},
            {"take_running", running},
            {"take_offset_seconds", kept_seconds},
            {"has_notes", true}};
}

json take(std::string text, double at, int seconds) {
    return {{"transcript_jsonl", line(text, at)}, {"duration_seconds", seconds}, {"speakers", {"me"}}};
}

// A whole App whose engine, its take and the capture store are played by the test.
struct Rescue {
    void set_up() {
        ASSERT_TRUE(f.start().has_value());
        f.app->unsaved_capture().set_hooks({
            .peek_take = [this]() -> std::optional<json> {
                if (!f.engine->recording)
                    return std::nullopt;
                return heard_so_far;
            },
            .stop_take = [this]() -> std::optional<json> {
                if (!f.engine->recording)
                    return std::nullopt;
                f.engine->recording = false;
                return engine_take;
            },
            .store =
                [this](std::string_view uuid, std::string_view payload) {
                    if (store_throws)
                        throw std::runtime_error("disk I/O error");
                    if (!store_works)
                        return false;
                    stored[std::string(uuid)] = json::parse(payload);
                    ++stores;
                    return true;
                },
            .now_utc = [] { return std::string("2026-12-16T07:30:00Z"); },
            .log_line = [](std::string_view line) { log_line(line); },
        });
    }
    void keep(json value) {
        auto kept = f.call("keep_capture_draft", {{"draft", value}});
        ASSERT_TRUE(kept) << kept.error();
    }
    void gone(std::string uuid) { keep({{"uuid", uuid}, {"gone", true}}); }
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

    AppFixture f;
    std::optional<json> heard_so_far;
    std::optional<json> engine_take;
    bool store_works = true;
    bool store_throws = false;
    int stores = 0;
    std::map<std::string, json> stored;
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
    f.app->unsaved_capture().set_hooks({
        .peek_take = [this]() -> std::optional<json> { return heard_so_far; },
        .stop_take = [this]() -> std::optional<json> {
            // What a stop that hangs would find on disk by now.
            EXPECT_EQ(stored["c-1"]["transcript_jsonl"],
                      line("first take", 1) + "\n" + line("heard so far", 22));
            return std::nullopt;
        },
        .store =
            [this](std::string_view uuid, std::string_view payload) {
                stored[std::string(uuid)] = json::parse(payload);
                return true;
            },
        .now_utc = [] { return std::string("2026-12-16T07:30:00Z"); },
        .log_line = [](std::string_view line) { log_line(line); },
    });
    EXPECT_EQ(f.app->unsaved_capture().store_now(), UnsavedCaptureOutcome::stored);
    EXPECT_TRUE(stored.contains("c-1"));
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
    EXPECT_EQ(f.call("quit_app").error(), kHeldCaptureQuitRefused);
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

    // Once the page has stored it, the copy goes.
    stored.clear();
    keep(draft("ada", false, {line("earlier take", 1)}, 10));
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
    EXPECT_EQ(f.call("keep_capture_draft", {{"draft", {{"uuid", "c-1"}, {"has_notes", true}}}})
                  .error(),
              "invalid args `draft` for command `keep_capture_draft`: The capture draft could not "
              "be read: its first part has no record.");
    EXPECT_FALSE(f.app->unsaved_capture().holds_draft());
}

}  // namespace
}  // namespace kivo::shell
