// The reminder tick on a virtual clock: firing once in the window, the fired file across restarts,
// the title it sets, staleness, and a failing tick.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "desktop/tray/testing/tray_fixture.h"

namespace kivo::tray {
namespace {

using nlohmann::json;
using testing::kStartMs;

constexpr std::int64_t kTick = 20'000;

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kivo-tray-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // writable buffer.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

class ReminderTicks : public testing::TrayFixture {
  protected:
    // Goes through the command, as the front end does, and renews the push time that staleness is
    // measured from.
    void push(json reminders) {
        ASSERT_EQ(call("set_meeting_reminders", {{"reminders", std::move(reminders)}}),
                  json(nullptr));
    }
    static json reminder(std::string id, std::int64_t starts_at, std::string title = "Standup") {
        return {{"id", std::move(id)},
                {"title", std::move(title)},
                {"body", "Starting now"},
                {"starts_at_ms", starts_at}};
    }
    // One tick, then what it handed to the main thread.
    void tick() {
        // The title is set by a task queued for the main thread, so it changes only when those
        // tasks run.
        service->reminder_tick();
        host.run_main_tasks();
    }
    std::size_t fired_count() const { return notifications.shown().size(); }
    bool emitted_stale() {
        auto calls = host.take_calls();
        return std::find(calls.begin(), calls.end(), "emit tray-stale null") != calls.end();
    }

    TempDir dir;
    std::filesystem::path fired_file = dir.path() / "meeting-reminders-fired.json";
};

TEST_F(ReminderTicks, FiresOnceAtTheFirstTickInsideTheWindow) {
    // Ticks fall every 20 s and the window opens 60 s before the start: 300 s - 60 s = 240 s, the
    // thirteenth tick. The loop runs on to 580 s, well past the end of the window at 360 s.
    push(json::array({reminder("m1", kStartMs + 300'000)}));
    std::int64_t first_fire = -1;
    for (int i = 0; i < 30; ++i) {
        tick();
        if (fired_count() == 1 && first_fire < 0)
            first_fire = now_ms();
        advance_ms(kTick);
        if (i % 10 == 9)
            push(json::array({reminder("m1", kStartMs + 300'000)}));  // the front end keeps pushing
    }
    EXPECT_EQ(fired_count(), 1u);
    EXPECT_EQ(first_fire, kStartMs + 240'000);
    EXPECT_EQ(notifications.shown()[0].title, "Standup");
    EXPECT_EQ(notifications.shown()[0].body, "Starting now");
}

TEST_F(ReminderTicks, DueWindowEdges) {
    struct Case {
        std::int64_t start_offset;
        bool fires;
    };
    // Both edges, 60,000 ms before and after the start, still fire; one millisecond beyond does
    // not.
    for (const Case& c : {Case{60'000, true}, Case{-60'000, true}, Case{60'001, false},
                          Case{-60'001, false}, Case{-59'000, true}}) {
        // A new service without a fired file forgets the id of the previous case; the notification
        // count runs on, hence the difference below.
        make_service(std::nullopt);
        const std::size_t before = fired_count();
        push(json::array({reminder("edge", now_ms() + c.start_offset)}));
        tick();
        EXPECT_EQ(fired_count() - before, c.fires ? 1u : 0u) << c.start_offset;
    }
}

TEST_F(ReminderTicks, SameIdTwiceFiresOnce) {
    // The first entry in list order records the id, so the title Other is not shown.
    push(json::array({reminder("dup", kStartMs), reminder("dup", kStartMs + 1000, "Other")}));
    tick();
    ASSERT_EQ(fired_count(), 1u);
    EXPECT_EQ(notifications.shown()[0].title, "Standup");
}

TEST_F(ReminderTicks, ARestartLoadingTheFiredFileDoesNotFireAgain) {
    make_service(fired_file);
    push(json::array({reminder("m1", kStartMs + 30'000)}));
    tick();
    ASSERT_EQ(fired_count(), 1u);
    ASSERT_TRUE(std::filesystem::exists(fired_file));

    advance_ms(kTick);
    // At 20 s the start is still 10 s away, so only the loaded entry can hold the notification
    // back.
    make_service(fired_file);  // a new start inside the window
    push(json::array({reminder("m1", kStartMs + 30'000)}));
    tick();
    EXPECT_EQ(fired_count(), 1u);
    // The entry still carries the first tick's time, so it came from the file and was not made
    // anew.
    EXPECT_EQ(service->reminder_store().fired.at("m1"), kStartMs);

    // Without a fired file nothing carries over.
    make_service(std::nullopt);
    push(json::array({reminder("m1", kStartMs + 30'000)}));
    tick();
    EXPECT_EQ(fired_count(), 2u);
}

TEST_F(ReminderTicks, FiredFileIsReplacedThroughARename) {
    make_service(fired_file);
    push(json::array({reminder("a", kStartMs)}));
    tick();
    struct stat first {};
    ASSERT_EQ(::stat(fired_file.c_str(), &first), 0);

    push(json::array({reminder("b", now_ms())}));
    tick();
    struct stat second {};
    ASSERT_EQ(::stat(fired_file.c_str(), &second), 0);
    // The old file still exists while its replacement is written, so the two cannot share an
    // inode; truncating in place would keep it.
    EXPECT_NE(first.st_ino, second.st_ino) << "rewritten in place";

    std::ifstream in(fired_file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), R"({"a":1700000000000,"b":1700000000000})");
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "meeting-reminders-fired.json") << "left behind";
}

TEST_F(ReminderTicks, UnwritableFiredFileStillFiresOnce) {
    // The folder does not exist, so the write fails; the second tick, 20 s later, is still inside
    // the window.
    make_service(dir.path() / "missing-folder" / "meeting-reminders-fired.json");
    push(json::array({reminder("m1", kStartMs)}));
    tick();
    advance_ms(kTick);
    tick();
    EXPECT_EQ(fired_count(), 1u);
}

TEST_F(ReminderTicks, LoadingTheFiredFile) {
    struct Case {
        std::string content;
        FiredMap expected;
    };
    const std::int64_t day = kFiredKeepMs;
    // The day limit is inclusive: an entry exactly a day old stays, one millisecond more drops it.
    // One unusable value empties the whole result, even beside a valid one; the long row of nines
    // is too big for 64 bits and parses as a floating-point value.
    const Case cases[] = {
        {R"({"a":1700000000000,"b":1})", {{"a", kStartMs}}},
        {"{\"old\":" + std::to_string(kStartMs - day) +
             ",\"older\":" + std::to_string(kStartMs - day - 1) + "}",
         {{"old", kStartMs - day}}},
        {R"({"a":1700000000000.5})", {}},
        {R"([1700000000000])", {}},
        {R"({"a":1700000000000,"b":"1700000000000"})", {}},
        {R"({"a":99999999999999999999})", {}},
        {"not json", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the load.
        std::ofstream(fired_file, std::ios::trunc) << c.content;
        EXPECT_EQ(load_fired(fired_file, kStartMs), c.expected) << c.content;
    }
    EXPECT_TRUE(load_fired(dir.path() / "none.json", kStartMs).empty());
    // Opening a FIFO for reading normally waits for a writer; a load that did so would hang here.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
    EXPECT_TRUE(load_fired(dir.path() / "fifo.json", kStartMs).empty());
}

TEST_F(ReminderTicks, TickPrunesEntriesOlderThanADay) {
    std::ofstream(fired_file) << "{\"keep\":" << kStartMs << ",\"drop\":" << kStartMs - 1 << "}";
    make_service(fired_file);
    // Both entries pass the load. A day later the limit equals kStartMs, so keep is exactly on it
    // and drop is 1 ms past.
    advance_ms(kFiredKeepMs);
    tick();
    FiredMap fired = service->reminder_store().fired;
    EXPECT_EQ(fired, (FiredMap{{"keep", kStartMs}}));
}

TEST_F(ReminderTicks, SetsTheCountdownTitleEveryTick) {
    push(json::array({reminder("m1", kStartMs + 41 * 60'000)}));
    tick();
    EXPECT_EQ(host.tray.title(), "Standup · in 41m");
    advance_ms(60'000);
    tick();
    EXPECT_EQ(host.tray.title(), "Standup · in 40m");
    EXPECT_EQ(host.tray.title_sets(), 2);

    push(json::array());
    tick();
    EXPECT_EQ(host.tray.title(), "");
}

TEST_F(ReminderTicks, ThePreferenceWinsOverATitleComputedBeforeIt) {
    push(json::array({reminder("m1", kStartMs + 600'000)}));
    service->reminder_tick();  // computed with the title shown; its task waits for the main thread
    // The queued task was computed with true and now finds false, so it returns without touching
    // the title.
    ASSERT_EQ(call("set_tray_title_shown", {{"shown", false}}), json(nullptr));
    host.run_main_tasks();
    EXPECT_EQ(host.tray.title(), "");
}

TEST_F(ReminderTicks, StaleLimitEmitsAndRebuildsOnce) {
    ASSERT_TRUE(service->setup());
    push(json::array({reminder("m1", kStartMs + 2'000'000)}));
    ASSERT_EQ(
        call("set_tray_agenda", {{"items", json::array({{{"id", "m1"}, {"title", "Standup"}}})}}),
        json(nullptr));
    const int menus = host.tray.menu_sets();

    // The limit itself is still fresh. 2,000,000 - 900,000 leaves 1,100,000 ms, 18 minutes and 20
    // seconds, shown as 18m.
    advance_ms(900'000);
    tick();
    EXPECT_FALSE(emitted_stale());
    EXPECT_EQ(host.tray.menu_sets(), menus);
    EXPECT_EQ(host.tray.title(), "Standup · in 18m");

    advance_ms(1);
    tick();
    EXPECT_TRUE(emitted_stale());
    EXPECT_EQ(host.tray.menu_sets(), menus + 1);
    EXPECT_NE(menu_entry("agenda_stale"), std::nullopt);
    EXPECT_EQ(host.tray.title(), "");

    advance_ms(kTick);
    tick();
    EXPECT_TRUE(emitted_stale()) << "every stale tick asks again";
    EXPECT_EQ(host.tray.menu_sets(), menus + 1);

    // Inside the window, a stale list fires nothing.
    advance_ms(1'000'000);
    tick();
    EXPECT_EQ(fired_count(), 0u);

    // A fresh agenda push clears the tray's flag; the next stale tick flips it back and rebuilds.
    ASSERT_EQ(call("set_tray_agenda", {{"items", json::array()}}), json(nullptr));
    tick();
    // Two more than before: one menu for the agenda push, one for the tick that finds the list
    // stale again.
    EXPECT_EQ(host.tray.menu_sets(), menus + 3);
}

TEST_F(ReminderTicks, FirstTicksAfterStartAreStale) {
    ASSERT_TRUE(service->setup());
    tick();
    EXPECT_TRUE(emitted_stale());
    // One menu from setup and one from the stale flag turning true.
    EXPECT_EQ(host.tray.menu_sets(), 2);
    EXPECT_EQ(host.tray.title(), "");
}

TEST_F(ReminderTicks, ExtremeStartsNeitherFireNorOverflow) {
    // Adding the 60,000 ms window to the largest start, or taking it from the smallest, would
    // leave the 64-bit range; with saturation the one stays far in the future and the other long
    // past.
    push(json::array({reminder("max", std::numeric_limits<std::int64_t>::max()),
                      reminder("min", std::numeric_limits<std::int64_t>::min())}));
    tick();
    EXPECT_EQ(fired_count(), 0u);
    EXPECT_EQ(host.tray.title(), "");
}

TEST_F(ReminderTicks, AFailingTickDoesNotStopTheNext) {
    host.throw_on_emit = true;  // the first (stale) tick throws while emitting
    int waits = 0;
    std::ostringstream errors;
    // The wait allows three ticks and then ends the loop. Nothing was pushed, so all three are
    // stale; the first throws, which leaves one error line and two recorded emits.
    run_reminder_ticks([&] { return ++waits <= 3; }, [&] { tick(); }, errors);
    EXPECT_EQ(errors.str(), "[tray] reminder tick panicked — continuing\n");
    auto calls = host.take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "emit tray-stale null"), 2);
    // Nothing stayed locked.
    push(json::array({reminder("m1", now_ms())}));
    tick();
    EXPECT_EQ(fired_count(), 1u);
}

TEST_F(ReminderTicks, TheTickThreadStopsWithTheService) {
    service->start_reminder_ticks();
    // The stop can arrive before the thread has run a tick.
    service.reset();  // must not wait out the 20-second period
    SUCCEED();
}

}  // namespace
}  // namespace kivo::tray
