/*
 * Runs start-up on the platform fakes and checks what it leaves behind: the order of the steps,
 * which failures end it, where sign-in links go and which call-audio files are deleted. Apart from
 * the last test, which calls the sweep directly, each builds its own AppFixture, prepares the
 * fakes or folders it needs, then starts the App. Results of posted work are checked after a
 * drain, either direct or inside call().
 */
#include "desktop/shell/app.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "desktop/shell/app_fixture.h"
#include "desktop/shell/call_audio_sweep.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AppFixture;

TEST(SetupApp, RunsTheSubsystemStepsInOrder) {
    AppFixture f;
    std::vector<std::string> order;
    // The name is captured by value because the parameter is gone by the time the step runs; order
    // is shared by reference.
    auto step = [&](const char* name) { return [&order, name](App&) { order.push_back(name); }; };
    SetupSteps steps;
    steps.before_setup = step("before_setup");
    steps.purge_spool_dir = [&](const fs::path& dir) {
        order.push_back("spool");
        EXPECT_EQ(dir, f.root / "run" / "kivo-capture-spool");
        // lstat reads the entry itself, so a link standing in for the folder would show the link's
        // own mode.
        struct stat info {};
        ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    };
    steps.capture_store = step("capture_store");
    steps.story_sources = step("story_sources");
    steps.agent_probe = step("agent_probe");
    steps.reminders = step("reminders");
    steps.reminder_tick = step("reminder_tick");
    steps.tray = [&](App&) -> std::expected<void, std::string> {
        order.push_back("tray");
        return {};
    };
    steps.updater = step("updater");
    ASSERT_TRUE(f.start(steps).has_value());
    // No tls step is set, so it adds no entry; before_setup leads because install() calls it
    // before the shell starts.
    const std::vector<std::string> expected = {"before_setup",  "spool",       "capture_store",
                                               "story_sources", "agent_probe", "reminders",
                                               "reminder_tick", "tray",        "updater"};
    EXPECT_EQ(order, expected);
    // The link scheme is registered on the blocking pool, not on the window's thread.
    EXPECT_FALSE(f.deep_links.registered());
    f.drain();
    EXPECT_TRUE(f.deep_links.registered());
    EXPECT_TRUE(f.flags.new_note_hotkey_live.load());
}

TEST(SetupApp, ATrayThatCannotBeMadeEndsStartUp) {
    AppFixture f;
    SetupSteps steps;
    bool updater_ran = false;
    steps.tray = [](App&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no tray"));
    };
    // setup_app returns at the tray's error, before it reaches the updater.
    steps.updater = [&](App&) { updater_ran = true; };
    auto started = f.start(steps);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "no tray");
    EXPECT_FALSE(updater_ran);
}

TEST(SetupApp, AShortcutHeldElsewhereOrABrokenSchemeDoNotStopStartUp) {
    AppFixture f;
    f.shortcuts.taken_by_another_program(true);
    f.deep_links.fail_register(true);
    ASSERT_TRUE(f.start().has_value());
    EXPECT_FALSE(f.flags.new_note_hotkey_live.load());
    // call() drains the blocking pool, so the failing scheme registration also runs here.
    EXPECT_EQ(f.call("new_note_hotkey_live"), json(false));
}

TEST(SignInFlow, AStartLinkWaitsForThePage) {
    AppFixture f({"kivo-desktop://auth?code=abc&state=xyz"});
    ASSERT_TRUE(f.start().has_value());
    // setup_app both emits the link and keeps it, so a page that was not yet listening can still
    // ask for it.
    EXPECT_EQ(f.shell.emitted_named("auth-token").size(), 1u);
    EXPECT_EQ(f.call("take_pending_auth"), json({{"code", "abc"}, {"state", "xyz"}}));
    // Taking the link clears it, so a second request gets null.
    EXPECT_EQ(f.call("take_pending_auth"), json(nullptr));
}

TEST(SignInFlow, ASecondLaunchWithALinkHandsItOverAndShowsTheWindow) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    (void)f.shell.hide("main");
    f.app->single_instance_callback(
        {{"/usr/bin/kivo-desktop", "kivo-desktop://auth?code=c1&state=s1"}, "/tmp"});
    auto events = f.shell.emitted_named("auth-token");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, json({{"code", "c1"}, {"state", "s1"}}));
    EXPECT_TRUE(f.shell.window("main")->visible);
    // Two links before the page asks: the newer one waits.
    f.deep_links.open("kivo-desktop://auth?code=c2");
    // c1 was not taken, so c2 replaced it; a link without a state gives an empty one.
    EXPECT_EQ(f.call("take_pending_auth"), json({{"code", "c2"}, {"state", ""}}));
    // An event that is not an array of links is ignored.
    f.app->on_link_event(R"({"code":"x"})");
    // One text that is not a link drops the whole array, so c3 is not kept either.
    f.app->on_link_event(R"(["kivo-desktop://auth?code=c3", "not a url"])");
    EXPECT_EQ(f.call("take_pending_auth"), json(nullptr));
}

TEST(CallAudioSweep, DeletesOnlyPlainHoldFiles) {
    AppFixture f;
    fs::path folder = f.root / "data" / "team.kivo.desktop" / "call-audio";
    fs::create_directories(folder / "d.hold");
    fs::path outside = f.root / "outside.hold";
    std::ofstream(outside) << "keep";
    // Of these, just a.hold should go: the match is case-sensitive, a sole leading dot starts no
    // extension, and c.hold.txt ends in txt.
    for (const char* name : {"a.hold", "b.HOLD", ".hold", "c.hold.txt"})
        std::ofstream(folder / name) << "x";
    // A matching name on a link: neither it nor its target may be deleted.
    fs::create_symlink(outside, folder / "e.hold");
    ASSERT_TRUE(f.start().has_value());
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder))
        left.insert(entry.path().filename().string());
    const std::set<std::string> expected = {"b.HOLD", ".hold", "c.hold.txt", "d.hold", "e.hold"};
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(fs::exists(outside));
}

TEST(CallAudioSweep, ALinkOrAFileOrNothingIsLeftAlone) {
    auto root = fs::temp_directory_path() / ("kivo-call-audio-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "real");
    std::ofstream(root / "real" / "a.hold") << "x";
    // The target holds a file the sweep would delete, so a count of 0 shows that the link was
    // refused.
    fs::create_directory_symlink(root / "real", root / "link");
    std::ofstream(root / "file") << "x";
    EXPECT_EQ(sweep_call_audio_holds(root / "link"), 0u);
    EXPECT_TRUE(fs::exists(root / "real" / "a.hold"));
    EXPECT_EQ(sweep_call_audio_holds(root / "file"), 0u);
    EXPECT_EQ(sweep_call_audio_holds(root / "missing"), 0u);
    EXPECT_FALSE(fs::exists(root / "missing"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace kivo::shell
