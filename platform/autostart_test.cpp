/*
 * Checks the autostart code at two levels. The path, folder and parser functions run on tables of
 * plain strings, with a map standing in for the environment. XdgAutostart runs on real files below
 * a fresh temporary folder, which is deleted when the test ends, so the user's own autostart
 * folder is not touched. The file tests compare the entry's exact bytes, so a change to the
 * written layout has to be made here too.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "kivo-autostart-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed clean-up from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A file that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string read_all(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AutostartExec, QuotesAndEscapesOnlyWhatNeedsIt) {
    struct Case {
        const char* path;
        std::optional<std::string> exec;
    };
    // The expected texts carry C++ escaping on top of the file's own. The row for a\b expects four
    // backslashes in the file: quoting doubles the one in the path, and the entry escape doubles
    // both again. The newline row expects no value at all.
    for (const Case& c : {
             Case{"/opt/kivo/kivo-desktop", "/opt/kivo/kivo-desktop"},
             Case{"/home/a b/kivo", "\"/home/a b/kivo\""},
             Case{"/x/100%/kivo", "/x/100%%/kivo"},
             Case{"/x/$HOME/kivo", "\"/x/\\\\$HOME/kivo\""},
             Case{"/x/a\"b", "\"/x/a\\\\\"b\""},
             Case{"/x/a\\b", "\"/x/a\\\\\\\\b\""},
             Case{"/x/a\nb", std::nullopt},
         })
        EXPECT_EQ(autostart_exec_for(c.path), c.exec) << c.path;
}

TEST(AutostartDir, FollowsXdgConfigHome) {
    auto env_of = [](std::map<std::string, std::string> vars) -> EnvLookup {
        // The map is captured by copy, because the returned lookup outlives the parameter vars.
        return [vars](std::string_view name) -> std::optional<std::string> {
            auto found = vars.find(std::string(name));
            if (found == vars.end())
                return std::nullopt;
            return found->second;
        };
    };
    EXPECT_EQ(autostart_dir(env_of({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})), "/c/autostart");
    // A relative value is passed over in favour of HOME, even though it is set.
    EXPECT_EQ(autostart_dir(env_of({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})),
              "/h/.config/autostart");
    EXPECT_EQ(autostart_dir(env_of({})), std::nullopt);
}

TEST(AutostartEntryText, ReadsExecAndTheSwitchOff) {
    struct Case {
        const char* text;
        std::optional<std::string> exec;
        bool off;
    };
    // The second row puts spaces around the equals sign and a carriage return at the line's end;
    // both must be trimmed away. The last row has Hidden and a second Exec in a later group, and
    // neither may reach the result.
    for (const Case& c : {
             Case{"[Desktop Entry]\nExec=\"/a\"\n", "\"/a\"", false},
             Case{"[Desktop Entry]\nExec = \"/a\"\r\nX-GNOME-Autostart-enabled=false\n", "\"/a\"",
                  true},
             Case{"[Desktop Entry]\nExec=\"/a\"\nHidden=true\n", "\"/a\"", true},
             Case{"[Desktop Entry]\nExec=\"/a\"\nX-GNOME-Autostart-enabled=true\nHidden=false\n",
                  "\"/a\"", false},
             Case{"# c\n[Desktop Entry]\nExec=\"/a\"\n[Desktop Action x]\nHidden=true\nExec=/b\n",
                  "\"/a\"", false},
         }) {
        auto entry = parse_autostart_entry(c.text);
        ASSERT_TRUE(entry) << c.text;
        EXPECT_EQ(entry->exec, *c.exec) << c.text;
        EXPECT_EQ(entry->switched_off, c.off) << c.text;
    }
    // An Exec line with no group header before it does not make an entry.
    EXPECT_FALSE(parse_autostart_entry("Exec=/a\n"));
}

TEST(XdgAutostartFiles, WriteReadClearRemove) {
    TempDir dir;
    XdgAutostart autostart(dir.path() / "autostart");
    // The result has two layers: the outer one tells whether reading worked, the inner one whether
    // an entry exists. Here the first holds and the second is empty.
    auto none = autostart.read();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(autostart.remove());  // nothing to remove is no error
    EXPECT_TRUE(autostart.clear_switch_off());

    // The autostart folder does not exist yet, so this also covers its creation by write.
    ASSERT_TRUE(autostart.write("\"/opt/kivo/kivo-desktop\""));
    EXPECT_EQ(read_all(autostart.entry_path()),
              "[Desktop Entry]\nType=Application\nName=Kivo\nExec=\"/opt/kivo/kivo-desktop\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    auto entry = autostart.read();
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->exec, "\"/opt/kivo/kivo-desktop\"");
    EXPECT_FALSE((*entry)->switched_off);

    // The desktop's start-up list switched it off; clearing keeps every other line.
    std::ofstream(autostart.entry_path())
        << "[Desktop Entry]\nName=Kivo\nExec=\"/a\"\nX-GNOME-Autostart-enabled=false\nHidden=true\n"
           "Comment=kept\n";
    // Both switch-off keys are in the file, so clearing must drop two lines and keep the order of
    // the rest.
    ASSERT_TRUE(autostart.clear_switch_off());
    EXPECT_EQ(read_all(autostart.entry_path()),
              "[Desktop Entry]\nName=Kivo\nExec=\"/a\"\nComment=kept\n");

    ASSERT_TRUE(autostart.remove());
    EXPECT_FALSE(fs::exists(autostart.entry_path()));
}

TEST(XdgAutostartFiles, ALinkedOrStrangeEntryIsUnreadable) {
    TempDir dir;
    fs::create_directories(dir.path() / "autostart");
    XdgAutostart autostart(dir.path() / "autostart");
    std::ofstream(dir.path() / "elsewhere.desktop") << "[Desktop Entry]\nExec=\"/a\"\n";
    // The link's target is a well-formed entry, so the refusal can only come from the link itself.
    fs::create_symlink(dir.path() / "elsewhere.desktop", autostart.entry_path());
    EXPECT_FALSE(autostart.read());
    // This deletes the link and not its target, freeing the name for the folder below.
    fs::remove(autostart.entry_path());
    fs::create_directory(autostart.entry_path());
    EXPECT_FALSE(autostart.read());
    EXPECT_FALSE(autostart.remove());  // a folder in its place is reported, not removed
}

}  // namespace
}  // namespace kivo::platform
