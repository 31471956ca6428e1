#include "desktop/shell/unsaved_capture.h"

#include <gtest/gtest.h>

#include "desktop/shell/app_fixture.h"
#include "desktop/shell/capture_log.h"

namespace kivo::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AppFixture;

// The page's draft of a note with typed notes and a take running from `offset` seconds on.
json draft(std::string uuid, bool take_running, std::string kept = "", int kept_seconds = 0) {
    return {{"record",
             {{"client_capture_uuid", uuid},
              {"kind", "note"},
              {"title", ""},
              {"transcript_jsonl", kept},
              {"speakers", kept.empty() ? json::array() : json{"me"}},
              {"duration_seconds", kept_seconds},
              {"notes", "typed before the end"},
              {"owner_user_id", "u-ada"}}},
            {"take_running", take_running},
            {"take_offset_seconds", kept_seconds},
            {"has_notes", true}};
}

json take(std::string text, double at, int seconds) {
    // As the engine writes its lines: speaker, text, at.
    std::string line =
        R"({"speaker":"me","text":")" + text + R"(","at":)" + nlohmann::json(at).dump() + "}";
    return {{"transcript_jsonl", line}, {"duration_seconds", seconds}, {"speakers", {"me"}}};
}

// A whole App whose engine stop and capture store are played by the test.
class UnsavedCaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(f.start().has_value());
        f.app->unsaved_capture().set_hooks({
            .stop_take = [this]() -> std::optional<json> {
                if (!f.engine->recording)
                    return std::nullopt;
                f.engine->recording = false;
                return engine_take;
            },
            .store =
                [this](std::string_view uuid, std::string_view payload) {
                    if (!store_works)
                        return false;
                    stored[std::string(uuid)] = json::parse(payload);
                    return true;
                },
            .now_utc = [] { return std::string("2026-12-16T07:30:00Z"); },
            .log_line = [](std::string_view line) { log_line(line); },
        });
    }
    void keep(json value) { ASSERT_TRUE(f.call("keep_capture_draft", {{"draft", value}})); }
    // The page's process ends; the store runs off the main thread, then its answer on it.
    void page_ends() {
        f.shell.window_event("main", platform::WindowEventKind::page_gone);
        f.delays.advance(0ms);
        f.shell.run_posted();
    }

    AppFixture f;
    std::optional<json> engine_take;
    bool store_works = true;
    std::map<std::string, json> stored;
};

TEST_F(UnsavedCaptureTest, APageThatEndsWhileRecordingLeavesItsCaptureStoredAndLoadsAgain) {
    f.engine->recording = true;
    f.flags.capture_unsaved = true;
    keep(draft("c-1", true, R"({"speaker":"me","text":"first take","at":1})", 20));
    engine_take = take("said before the end", 3, 8);

    page_ends();
    ASSERT_TRUE(stored.contains("c-1"));
    EXPECT_EQ(stored["c-1"]["transcript_jsonl"],
              R"({"speaker":"me","text":"first take","at":1})"
              "\n"
              R"({"speaker":"me","text":"said before the end","at":23})");
    EXPECT_EQ(stored["c-1"]["notes"], "typed before the end");
    EXPECT_EQ(stored["c-1"]["duration_seconds"], 28);
    EXPECT_FALSE(f.engine->recording);
    EXPECT_FALSE(f.flags.capture_unsaved.load());
    EXPECT_EQ(f.shell.window("main")->reloads, 1);
    EXPECT_TRUE(f.shell.exit_requests().empty());
    EXPECT_FALSE(f.app->unsaved_capture().holds_draft());
    EXPECT_NE(f.capture_log().find("[capture] kept the recording the page could not save"),
              std::string::npos);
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
    EXPECT_EQ(f.shell.window("main")->reloads, 0);
}

TEST_F(UnsavedCaptureTest, TheWatchdogStoresWhatThePageLeftBeforeItEndsTheProgram) {
    f.engine->recording = true;
    keep(draft("c-3", true));
    engine_take = take("heard", 1, 4);
    f.app->main_window().request_quit();
    f.delays.advance(12s);
    EXPECT_EQ(stored["c-3"]["transcript_jsonl"], R"({"speaker":"me","text":"heard","at":1})");
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
}

TEST_F(UnsavedCaptureTest, NeitherTheWatchdogNorAnEndedPageEndsTheProgramOverACaptureOnlyInMemory) {
    store_works = false;
    f.engine->recording = true;
    keep(draft("c-4", true));
    engine_take = take("heard", 1, 4);
    f.app->main_window().request_quit();
    f.delays.advance(12s);
    EXPECT_TRUE(f.shell.exit_requests().empty());
    EXPECT_FALSE(f.flags.quit_pending.load());
    EXPECT_NE(f.capture_log().find(std::string(kQuitKeptOpenMessage)), std::string::npos);
    // The engine stopped with the take, which stays in memory for the next try.
    EXPECT_TRUE(f.app->unsaved_capture().holds_draft());

    f.app->main_window().request_quit();
    page_ends();
    EXPECT_TRUE(f.shell.exit_requests().empty());

    store_works = true;
    f.delays.advance(12s);
    EXPECT_EQ(stored["c-4"]["transcript_jsonl"], R"({"speaker":"me","text":"heard","at":1})");
    EXPECT_EQ(f.shell.exit_requests(), std::vector<int>{0});
}

TEST_F(UnsavedCaptureTest, ATakeThePagesStopReceivedIsKeptUntilThePagesNextDraftHoldsIt) {
    // The page's own stop answered, then the page ended before it sent the take back.
    keep(draft("c-5", true));
    f.app->unsaved_capture().take_stopped(take("answered to the page", 2, 6));
    EXPECT_EQ(f.app->unsaved_capture().store_now(), UnsavedCaptureOutcome::stored);
    EXPECT_EQ(stored["c-5"]["transcript_jsonl"],
              R"({"speaker":"me","text":"answered to the page","at":2})");

    // Once the page's draft holds the take, the stop's answer is not added a second time.
    keep(draft("c-6", true));
    f.app->unsaved_capture().take_stopped(take("answered to the page", 2, 6));
    keep(draft("c-6", false, R"({"speaker":"me","text":"answered to the page","at":2})", 6));
    EXPECT_EQ(f.app->unsaved_capture().store_now(), UnsavedCaptureOutcome::stored);
    EXPECT_EQ(stored["c-6"]["transcript_jsonl"],
              R"({"speaker":"me","text":"answered to the page","at":2})");

    // A take of something else (a dictation, no composer) is never stored, but the engine stops.
    f.engine->recording = true;
    engine_take = take("dictated", 1, 2);
    EXPECT_EQ(f.app->unsaved_capture().store_now(), UnsavedCaptureOutcome::nothing);
    EXPECT_FALSE(f.engine->recording);
    EXPECT_EQ(stored.size(), 2u);
}

TEST_F(UnsavedCaptureTest, ThePageClearsItsDraftAndRefusesOneThatNamesNoCapture) {
    keep(draft("c-7", false, R"({"speaker":"me","text":"kept","at":1})", 3));
    EXPECT_TRUE(f.app->unsaved_capture().holds_draft());
    keep(nullptr);
    EXPECT_FALSE(f.app->unsaved_capture().holds_draft());
    EXPECT_EQ(f.call("keep_capture_draft", {{"draft", {{"record", json::object()}}}}).error(),
              "invalid args `draft` for command `keep_capture_draft`: The capture draft could not "
              "be read.");
}

}  // namespace
}  // namespace kivo::shell
