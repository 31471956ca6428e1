/*
 * Runs the file functions against real files in a temporary folder. Most tests set up a starting
 * state, call rewrite_agent_file with a small edit, then check the result, the contents and often
 * the exact list of names left behind. Edits that write to the file themselves stand in for
 * another program saving at the same time.
 */
#include "desktop/stories/agents/config_rewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/test_support.h"

namespace kivo::stories {
namespace {

namespace fs = std::filesystem;
using base::testing::file_mode;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using Done = std::expected<void, std::string>;

// Builds the refusal to compare with; two failed results are equal when their sentences are.
Done fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The tail is captured by value, so the edit stays valid after this returns. An empty tail makes
// an edit that changes nothing.
AgentFileEdit append(std::string tail) {
    return [tail](const std::string& text) -> std::expected<std::string, std::string> {
        return text + tail;
    };
}

// Directory order is unspecified, so the names are sorted before comparing. Dot files are listed
// too, which is how a leftover temporary file would show up.
std::vector<std::string> names_in(const base::Path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest builds a new fixture for each test, so every test gets its own folder.
class RewriteTest : public ::testing::Test {
  protected:
    base::Path file(const char* name = "settings.json") const { return dir.path() / name; }
    TempDir dir;
};

TEST_F(RewriteTest, ReplacesTheFileKeepsABackupAndTheModeOfTheOriginal) {
    write_file(file(), "{}");
    ::chmod(file().c_str(), 0640);
    // A stale temporary file and a longer stale backup from an earlier run are replaced, not
    // appended to.
    write_file(dir.path() / ".settings.json.kivo-tmp", "stale stale stale");
    // This is longer than the `{}` that replaces it, so writing over it without removing it first
    // would leave a visible tail.
    write_file(dir.path() / "settings.json.kivo-backup", "an older and much longer backup");
    ASSERT_EQ(rewrite_agent_file(file(), "{}", append(" ")), Done());
    EXPECT_EQ(read_file(file()), "{} ");
    EXPECT_EQ(read_file(dir.path() / "settings.json.kivo-backup"), "{}");
    // 0640 differs from the 0600 a fresh file is created with, so this shows the original's mode
    // was carried over.
    EXPECT_EQ(file_mode(file()), 0640u);
    EXPECT_EQ(file_mode(dir.path() / "settings.json.kivo-backup"), 0640u);
    // The temporary file is gone because the rename moved it onto the settings file.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"settings.json", "settings.json.kivo-backup"}));
}

TEST_F(RewriteTest, ALinkStaysALinkAndItsTargetIsRewritten) {
    const base::Path dotfiles = dir.path() / "dotfiles";
    write_file(dotfiles / "settings.json", "{}");
    fs::create_directories(dir.path() / "home");
    const base::Path link = dir.path() / "home" / "settings.json";
    fs::create_symlink(dotfiles / "settings.json", link);
    ASSERT_EQ(rewrite_agent_file(link, std::nullopt, append("\n")), Done());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(dotfiles / "settings.json"), "{}\n");
    // The backup lands beside the real file, not in the folder that holds the link.
    EXPECT_EQ(names_in(dotfiles),
              (std::vector<std::string>{"settings.json", "settings.json.kivo-backup"}));
    EXPECT_EQ(names_in(dir.path() / "home"), (std::vector<std::string>{"settings.json"}));

    fs::remove(dotfiles / "settings.json");
    // A link whose target is gone is refused even though a default is given; the default applies
    // only when no link stands at the path.
    EXPECT_EQ(rewrite_agent_file(link, "{}", append("\n")), fail(kLinkToNothing));
    EXPECT_FALSE(fs::exists(dotfiles / "settings.json"));
}

TEST_F(RewriteTest, FilesItWillNotReadOrChange) {
    fs::create_directories(file("folder"));
    EXPECT_EQ(rewrite_agent_file(file("folder"), "{}", append("x")), fail(kNotChangeable));
    // A FIFO opened for reading without O_NONBLOCK would wait for a writer, so a regression here
    // would hang the read_agent_file call below.
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(rewrite_agent_file(file("fifo"), "{}", append("x")), fail(kNotChangeable));
    EXPECT_EQ(read_agent_file(file("fifo")), std::nullopt);
    // The length is explicit because the text holds zero bytes. The byte 0xFF never occurs in
    // UTF-8, so the file passes the type and size checks and is refused only when read.
    write_file(file("utf16.json"), std::string("\xFF\xFE{\0}\0", 6));
    EXPECT_EQ(rewrite_agent_file(file("utf16.json"), "{}", append("x")), fail(kCannotRead));
    EXPECT_EQ(read_agent_file(file("utf16.json")), std::nullopt);
    // The edit's own refusal is the answer; nothing is written.
    write_file(file(), "{}");
    auto refuse = [](const std::string&) -> std::expected<std::string, std::string> {
        return std::unexpected("no");
    };
    EXPECT_EQ(rewrite_agent_file(file(), "{}", refuse), fail("no"));
    // No backup or temporary file appears, since the edit runs before anything is written.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"fifo", "folder", "settings.json", "utf16.json"}));
}

TEST_F(RewriteTest, SixtyFourMebibytesAreReadAndOneByteMoreIsRefused) {
    write_file(file(), "");
    // Growing the file with resize_file fills it with zero bytes, which spares the test from
    // building the content itself. The limit is 64 * 1024 * 1024 = 67,108,864.
    fs::resize_file(file(), kAgentFileLimit);
    auto text = read_agent_file(file());
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), kAgentFileLimit);
    fs::resize_file(file(), kAgentFileLimit + 1);
    EXPECT_EQ(read_agent_file(file()), std::nullopt);
    EXPECT_EQ(rewrite_agent_file(file(), "{}", append("x")), fail(kNotChangeable));
}

TEST_F(RewriteTest, AnEditThatChangesNothingWritesNothing) {
    write_file(file(), "{}");
    const auto before = fs::last_write_time(file());
    ASSERT_EQ(rewrite_agent_file(file(), "{}", append("")), Done());
    EXPECT_EQ(fs::last_write_time(file()), before);
    // An unchanged time alone would miss a stray backup, so the names are checked too.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"settings.json"}));
}

TEST_F(RewriteTest, AMissingFileIsCreatedFromTheDefaultOrLeftMissing) {
    const base::Path nested = dir.path() / "Claude" / "deeper" / "claude_desktop_config.json";
    ASSERT_EQ(rewrite_agent_file(nested, std::nullopt, append("x")), Done());
    // Without a default the call returns before any folder is created.
    EXPECT_FALSE(fs::exists(dir.path() / "Claude"));
    ASSERT_EQ(rewrite_agent_file(nested, "{}", append("\n")), Done());
    EXPECT_EQ(read_file(nested), "{}\n");
    // There is no backup, as there was no earlier content to keep.
    EXPECT_EQ(names_in(nested.parent_path()),
              (std::vector<std::string>{"claude_desktop_config.json"}));
}

TEST_F(RewriteTest, AChangeBetweenTheReadAndTheMoveIsRefused) {
    write_file(file(), "{}");
    // The edit runs after the first read and before the second, so a write from inside it hits the
    // window every time, without threads or timing.
    auto member_saves = [this](const std::string& text) -> std::expected<std::string, std::string> {
        write_file(file(), "{\"member\": true}");
        return text + "x";
    };
    EXPECT_EQ(rewrite_agent_file(file(), "{}", member_saves), fail(kChangedMeanwhile));
    EXPECT_EQ(read_file(file()), "{\"member\": true}");
    // The backup holds the text the edit was given, not what the member saved meanwhile.
    EXPECT_EQ(read_file(dir.path() / "settings.json.kivo-backup"), "{}");
    EXPECT_FALSE(fs::exists(dir.path() / ".settings.json.kivo-tmp"));

    // A file created meanwhile counts as a change too.
    const base::Path created = file("new.json");
    // For a file that was missing, the check is that nothing stands at the path by the time of the
    // move.
    auto member_creates =
        [&created](const std::string& text) -> std::expected<std::string, std::string> {
        write_file(created, "mine");
        return text + "x";
    };
    EXPECT_EQ(rewrite_agent_file(created, "{}", member_creates), fail(kChangedMeanwhile));
    EXPECT_EQ(read_file(created), "mine");

    // A file that grew past the limit meanwhile is not read whole again: it simply changed.
    auto grows = [this](const std::string& text) -> std::expected<std::string, std::string> {
        // The second read refuses a file over the limit and returns none, which counts as changed.
        fs::resize_file(file(), kAgentFileLimit + 1);
        return text + "y";
    };
    write_file(file(), "{}");
    EXPECT_EQ(rewrite_agent_file(file(), "{}", grows), fail(kChangedMeanwhile));
    // The full size shows the grown file was left in place, not swapped for the edited text.
    EXPECT_EQ(fs::file_size(file()), kAgentFileLimit + 1);
}

TEST_F(RewriteTest, WriteFreshFileReplacesWhatStandsThere) {
    write_file(file("target"), "keep");
    fs::create_symlink(file("target"), file("link"));
    // The link itself is deleted and a regular file takes its name; writing through the link would
    // have overwritten `target`.
    ASSERT_EQ(write_fresh_file(file("link"), "new", 0604), Done());
    EXPECT_FALSE(fs::is_symlink(file("link")));
    EXPECT_EQ(read_file(file("link")), "new");
    EXPECT_EQ(read_file(file("target")), "keep");
    EXPECT_EQ(file_mode(file("link")), 0604u);
    ASSERT_EQ(write_fresh_file(file("plain"), "x", std::nullopt), Done());
    // With no mode given, the file keeps the 0600 it was opened with.
    EXPECT_EQ(file_mode(file("plain")), 0600u);
}

}  // namespace
}  // namespace kivo::stories
