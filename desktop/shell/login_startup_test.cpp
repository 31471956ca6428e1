/*
 * Checks the login-startup, settings-page and screen-frame commands by registering them in a small
 * table and calling them by name, as well as the settings pages opener on its own. The fixture
 * pairs the file-backed autostart with a temporary folder, so a test can write an entry by hand,
 * call a command and compare the whole reply. The settings pages are scripted there, and frames
 * are put into the store directly. Failures of single autostart steps use the in-memory autostart
 * instead, and the last test runs a real script found through PATH.
 */
#include "desktop/shell/login_startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/fake/memory_autostart.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Keeps each registered body under its name and runs it as a call from "main" would. Calling a
// name that was never registered throws from `at`, so a missing registration fails the test.
class Bodies final : public commands::CommandTable {
  public:
    void set_body(std::string_view name, commands::CommandBody body) override {
        bodies_[std::string(name)] = std::move(body);
    }
    commands::CommandResult call(const std::string& name, const Json& args = Json::object()) {
        commands::CommandArgs reader(name, args);
        commands::CommandContext context{"main"};
        return bodies_.at(name)(reader, context);
    }

  private:
    std::map<std::string, commands::CommandBody> bodies_;
};

// Notes each page before looking at `fail`, so a refused opening is still recorded in `opened`.
// With `fail` unset, every opening succeeds.
class ScriptedPages final : public SettingsPages {
  public:
    std::expected<void, std::string> open(SettingsPage page) override {
        opened.push_back(page);
        if (fail)
            return std::unexpected(*fail);
        return {};
    }
    std::vector<SettingsPage> opened;
    std::optional<std::string> fail;
};

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kivo-login-XXXXXX").string();
        // `mkdtemp` replaces the X's inside `pattern` itself and returns a pointer into it, so the
        // buffer must be writable and the path is copied out before `pattern` goes away.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        // The overload with an error code reports a failed removal without throwing, which a
        // destructor must not do.
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The reply, its keys in their order.
nlohmann::ordered_json status(bool supported, bool enabled) {
    // The last two flags are fixed at false, so every comparison with this reply also checks that
    // they never turn true.
    return {{"supported", supported},
            {"enabled", enabled},
            {"requires_approval", false},
            {"status_unknown", false}};
}

class LoginStartup : public ::testing::Test {
  protected:
    void SetUp() override {
        // The path is read from `program_` at each call, not at registration, so a test may change
        // it after this has run.
        register_login_startup_commands(table_, LoginStartupServices{&autostart_, pages_, frames_,
                                                                     [this] { return program_; }});
    }
    void write_entry(const std::string& text) {
        // The folder does not exist until something creates it, and the stream below would not
        // open without it. The stream is a temporary, so the text is flushed and closed before the
        // next statement reads it.
        fs::create_directories(dir_.path() / "autostart");
        std::ofstream(autostart_.entry_path()) << text;
    }

    // Declared before `autostart_`, whose initialiser uses this path; it is also destroyed after
    // it.
    TempDir dir_;
    platform::XdgAutostart autostart_{dir_.path() / "autostart"};
    ScriptedPages pages_;
    ScreenFrames frames_;
    std::optional<fs::path> program_ = fs::path("/opt/Kivo/kivo-desktop");
    Bodies table_;
};

TEST_F(LoginStartup, SwitchingOnWritesTheQuotedPathAndReadsBack) {
    EXPECT_EQ(*table_.call("login_startup_status"), status(true, false));
    auto on = table_.call("set_login_startup", {{"enabled", true}});
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(*on, status(true, true));
    auto entry = autostart_.read();
    // Two separate checks: the read worked, and it found an entry. The double dereference below
    // needs both.
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->exec, "/opt/Kivo/kivo-desktop");
    EXPECT_EQ(*table_.call("login_startup_status"), status(true, true));

    auto off = table_.call("set_login_startup", {{"enabled", false}});
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, status(true, false));
    // Switching off removes the file; it does not leave an entry marked as off.
    EXPECT_FALSE(fs::exists(autostart_.entry_path()));
    // Off again with no entry: still fine.
    EXPECT_EQ(*table_.call("set_login_startup", {{"enabled", false}}), status(true, false));
}

TEST_F(LoginStartup, OnlyAnEntryForThisProgramCounts) {
    struct Case {
        const char* exec;
        bool enabled;
    };
    // The whole Exec value has to name the program. An added argument, an unclosed quote or an
    // empty value each make it count as not in force, while `supported` stays true.
    for (const Case& c : {
             Case{"/opt/Kivo/kivo-desktop", true},
             Case{"\"/opt/Kivo/kivo-desktop\"", true},  // as an earlier build wrote it
             Case{"/OPT/kivo/KIVO-desktop", true},      // ASCII letter case aside
             Case{"/opt/other/kivo-desktop", false},
             Case{"/opt/Kivo/kivo-desktop --hidden", false},
             Case{"\"/opt/Kivo/kivo-desktop\" --hidden", false},
             Case{"\"/opt/Kivo/kivo-desktop", false},
             Case{"", false},
         }) {
        write_entry(std::string("[Desktop Entry]\nExec=") + c.exec + "\n");
        EXPECT_EQ(*table_.call("login_startup_status"), status(true, c.enabled)) << c.exec;
    }
}

TEST_F(LoginStartup, TheDesktopsSwitchOffWinsUntilSwitchedOnAgain) {
    for (const char* off : {"X-GNOME-Autostart-enabled=false", "Hidden=true"}) {
        // Exec names this program in both rounds, so only the flag can explain the false reply.
        // Rewriting the file also makes the second round start switched off again, after the first
        // has switched it on.
        write_entry(std::string("[Desktop Entry]\nExec=\"/opt/Kivo/kivo-desktop\"\n") + off + "\n");
        EXPECT_EQ(*table_.call("login_startup_status"), status(true, false)) << off;
        EXPECT_EQ(*table_.call("set_login_startup", {{"enabled", true}}), status(true, true))
            << off;
    }
    // Switched on by the desktop explicitly, or with an empty flag: allowed.
    write_entry("[Desktop Entry]\nExec=\"/opt/Kivo/kivo-desktop\"\nX-GNOME-Autostart-enabled=\n");
    EXPECT_EQ(*table_.call("login_startup_status"), status(true, true));
}

TEST_F(LoginStartup, WithoutItsOwnPathTheProgramCannotOfferIt) {
    // Works after registration because the command asks for the path anew on each call.
    program_.reset();
    EXPECT_EQ(*table_.call("login_startup_status"), status(false, false));
    auto refused = table_.call("set_login_startup", {{"enabled", true}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Start on login requires the installed Kivo app.");
    EXPECT_FALSE(fs::exists(autostart_.entry_path()));
}

// With neither an absolute XDG_CONFIG_HOME nor HOME there is no autostart folder: every command
// still answers, start on login reads as not offered and switching it refuses with a sentence.
TEST(LoginStartupWithoutAFolder, EveryCommandAnswers) {
    Bodies table;
    ScriptedPages pages;
    ScreenFrames frames;
    // The program path is known here, so the missing folder alone accounts for the false
    // `supported`.
    register_login_startup_commands(
        table, LoginStartupServices{nullptr, pages, frames, [] {
                                        return std::optional(fs::path("/opt/Kivo/kivo-desktop"));
                                    }});
    EXPECT_EQ(*table.call("login_startup_status"), status(false, false));
    // Switching off is refused as well, although there is no entry to remove.
    for (bool enabled : {true, false}) {
        auto refused = table.call("set_login_startup", {{"enabled", enabled}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), kLoginStartupNeedsConfigFolder);
    }
    EXPECT_TRUE(table.call("open_login_startup_settings")->is_null());
    EXPECT_TRUE(table.call("open_sound_input_settings")->is_null());
    EXPECT_EQ(table.call("open_screen_recording_settings").error(), kSharedScreensNeedMacos);
    EXPECT_EQ(*table.call("take_screen_frames", {{"id", "take-1"}}), Json::array());
    EXPECT_TRUE(table.call("forget_screen_frames")->is_null());
}

TEST(LoginStartupFailures, WriteFailuresAreRefusedWithTheirOwnText) {
    platform::MemoryAutostart autostart;
    const fs::path program = "/opt/kivo/kivo-desktop";
    // Starts with the desktop's switch-off set, to show that clearing it is a step of its own,
    // done before the write that fails below.
    autostart.entry = platform::AutostartEntry{"\"/opt/kivo/kivo-desktop\"", true};
    autostart.fail_write = "Permission denied (os error 13)";
    auto refused = set_login_startup(&autostart, program, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
    EXPECT_FALSE(autostart.entry->switched_off);  // the cleared switch-off stays cleared

    // `fail_write` is still set, so getting this text shows that switching off reports the
    // removal's failure and not the write's.
    autostart.fail_remove = "Read-only file system (os error 30)";
    refused = set_login_startup(&autostart, program, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Read-only file system (os error 30)");

    autostart.fail_read = "unreadable";  // a read problem is simply "not in force"
    EXPECT_FALSE(is_login_startup_enabled(autostart, program));
}

TEST_F(LoginStartup, MissingOrMistypedSwitchIsRefusedByKey) {
    auto refused = table_.call("set_login_startup", Json::object());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("enabled"), std::string::npos);
    // The text "yes" is not converted to a boolean.
    EXPECT_FALSE(table_.call("set_login_startup", {{"enabled", "yes"}}));
}

TEST_F(LoginStartup, SettingsPagesAndScreenStubs) {
    EXPECT_TRUE(table_.call("open_login_startup_settings")->is_null());
    EXPECT_TRUE(table_.call("open_sound_input_settings")->is_null());
    EXPECT_EQ(pages_.opened,
              (std::vector<SettingsPage>{SettingsPage::startup_apps, SettingsPage::sound_input}));
    // The same failure meets both commands: the login page's still answers null, the sound page's
    // passes the text on.
    pages_.fail = "No sound settings program was found on this desktop.";
    EXPECT_TRUE(table_.call("open_login_startup_settings")->is_null());  // swallowed
    auto refused = table_.call("open_sound_input_settings");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "No sound settings program was found on this desktop.");

    refused = table_.call("open_screen_recording_settings");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "shared screens need macOS");

    EXPECT_EQ(*table_.call("take_screen_frames", {{"id", "take-1"}}), Json::array());
    frames_.add("take-1", ScreenFrame{1.5, "abc"});
    EXPECT_EQ(*table_.call("take_screen_frames", {{"id", "take-1"}}),
              Json::parse(R"([{"at":1.5,"jpeg":"abc"}])"));
    EXPECT_EQ(*table_.call("take_screen_frames", {{"id", "take-1"}}),
              Json::array());  // handed once
    // A fresh id that has not been taken yet, so the empty reply below comes from forgetting and
    // not from an earlier take.
    frames_.add("take-2", ScreenFrame{0, "x"});
    EXPECT_TRUE(table_.call("forget_screen_frames")->is_null());
    EXPECT_EQ(*table_.call("take_screen_frames", {{"id", "take-2"}}), Json::array());
    EXPECT_FALSE(table_.call("take_screen_frames", Json::object()));
}

TEST(DesktopSettingsPagesTest, StartsTheFirstSettingsProgramOnPath) {
    TempDir dir;
    fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    fs::path seen = dir.path() / "seen";
    {
        // The inner block closes the script before it is started; Linux refuses to execute a file
        // still open for writing.
        std::ofstream script(bin / "pavucontrol");
        // The arguments go to a temporary name that is then renamed, so once `seen` exists its
        // line is complete.
        script << "#!/bin/sh\necho \"$@\" > '" << seen.string() << ".tmp' && mv '" << seen.string()
               << ".tmp' '" << seen.string() << "'\n";
    }
    ::chmod((bin / "pavucontrol").c_str(), 0755);
    auto env = [&](std::string_view name) -> std::optional<std::string> {
        // The script lies in the second folder, so the search has to get past the first one.
        if (name == "PATH")
            return "relative/bin:" + bin.string();
        return std::nullopt;
    };
    DesktopSettingsPages pages(env);
    ASSERT_TRUE(pages.open(SettingsPage::sound_input));
    // The script runs as a process of its own, so its file may appear late. This waits at most 500
    // rounds of 10 ms, about 5 s; if nothing appears, `args` stays empty and the comparison fails.
    for (int i = 0; i < 500 && !fs::exists(seen); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(seen);
    std::string args;
    std::getline(in, args);
    EXPECT_EQ(args, "--tab=4");

    // The folder holds only `pavucontrol`, which does not serve this page, and the error names the
    // kind of page that was asked for.
    auto none = pages.open(SettingsPage::startup_apps);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No start-up apps settings program was found on this desktop.");
}

}  // namespace
}  // namespace kivo::shell
