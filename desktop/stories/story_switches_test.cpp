/*
 * Exercises the switch files on a real temporary folder: which contents count as a pair, what the
 * writers leave on disk, and how they refuse a data folder that isn't a plain one. The last test
 * uses a second process to show that a save waits for the sources lock and looks at the switch
 * only once it has it.
 */
#include "desktop/stories/story_switches.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "desktop/stories/seed_queue.h"
#include "base/test_support.h"

namespace kivo::stories {
namespace {

using base::testing::file_mode;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;

// Both ids have 26 characters, which the size checks below build on.
constexpr std::string_view kTenant = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
constexpr std::string_view kMember = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ";

TEST(ReadSwitchFile, AcceptsAPairAndRefusesEverythingElse) {
    TempDir dir;
    const base::Path file = dir.path() / "switch";
    const std::string pair = std::string(kTenant) + "/" + std::string(kMember);
    struct Case {
        std::string content;
        bool on;
    };
    // Lower case is accepted and, as the check in the loop shows, handed back as written rather
    // than turned into upper case.
    const std::string lower_pair = "01hzx3k4m5n6p7q8r9s0t1v2w3/" + std::string(kMember);
    // The pair takes 53 bytes, so 203 spaces fill it to exactly 256, the cap, and 204 go one over.
    // The size is judged before trimming; otherwise the 257-byte case would pass. The refused
    // forms are a third part, an id of 27 characters, a first digit of 8, a missing slash and a
    // byte that isn't UTF-8.
    const std::vector<Case> cases = {
        {pair + "\n", true},
        {pair + "\r\n", true},
        {"  " + pair + " \t", true},
        {lower_pair, true},
        {pair + std::string(256 - pair.size(), ' '), true},
        {pair + std::string(257 - pair.size(), ' '), false},
        {pair + "/" + std::string(kMember), false},
        {std::string(kTenant) + "0/" + std::string(kMember), false},
        {"81HZX3K4M5N6P7Q8R9S0T1V2W3/" + std::string(kMember), false},
        {std::string(kTenant), false},
        {pair + "\xFF", false},
    };
    for (const Case& c : cases) {
        write_file(file, c.content);
        const auto ids = read_switch_file(file);
        EXPECT_EQ(ids.has_value(), c.on) << c.content;
        if (ids && c.content == lower_pair) {
            EXPECT_EQ(ids->tenant_id, "01hzx3k4m5n6p7q8r9s0t1v2w3");
        }
    }
    std::filesystem::remove(file);
    EXPECT_FALSE(read_switch_file(file));
    // The link points to a valid pair, so only the link itself can be the reason for the refusal.
    write_file(dir.path() / "target", pair);
    std::filesystem::create_symlink(dir.path() / "target", file);
    EXPECT_FALSE(read_switch_file(file));
}

TEST(SwitchWriters, SwitchOnOffAndClearOneAccount) {
    TempDir dir;
    const base::Path data = dir.path() / "data";
    const base::OwnerIds ids{std::string(kTenant), std::string(kMember)};
    // The same two ids swapped, which makes a different account whose queue must survive the
    // clear.
    const base::OwnerIds other{std::string(kMember), std::string(kTenant)};

    // The data folder doesn't exist yet: taking the lock creates it, and removing a switch that
    // isn't there counts as success.
    EXPECT_TRUE(disable_story_sources(data));
    EXPECT_TRUE(write_hook_flag(data, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(data / kHookSwitchName));

    ASSERT_TRUE(enable_story_sources(data, ids));
    ASSERT_TRUE(write_hook_flag(data, ids));
    EXPECT_EQ(read_file(data / kSourcesSwitchName), std::string(kTenant) + "/" + std::string(kMember) + "\n");
    // Two ids of 26 characters, the slash and the newline: 26 + 1 + 26 + 1 = 54.
    EXPECT_EQ(read_file(data / kSourcesSwitchName).size(), 54u);
    EXPECT_EQ(read_sources_flag(data), ids);
    EXPECT_EQ(read_switch_file(data / kHookSwitchName), ids);
    EXPECT_EQ(file_mode(data / kSourcesSwitchName), 0600u);
    EXPECT_EQ(file_mode(data), 0700u);

    write_file(base::story_seeds_dir(ids, data) / "x.json", "{}");
    write_file(base::story_seeds_dir(other, data) / "y.json", "{}");
    ASSERT_TRUE(clear_story_sources(data, ids));
    EXPECT_FALSE(read_sources_flag(data));
    EXPECT_FALSE(std::filesystem::exists(data / kHookSwitchName));
    EXPECT_FALSE(std::filesystem::exists(base::story_seeds_dir(ids, data)));
    EXPECT_TRUE(std::filesystem::exists(base::story_seeds_dir(other, data) / "y.json"));
    // The lock file is left in place by a clear; the second clear shows that having nothing to
    // remove isn't an error.
    EXPECT_TRUE(std::filesystem::exists(data / kSourcesLockName));
    EXPECT_TRUE(clear_story_sources(data, ids));
}

TEST(SwitchWriters, RefuseADataFolderThatIsALinkOrAFile) {
    TempDir dir;
    const base::OwnerIds ids{std::string(kTenant), std::string(kMember)};
    std::filesystem::create_directory(dir.path() / "real");
    std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
    auto linked = enable_story_sources(dir.path() / "linked", ids);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, "seed queue path is not a plain directory");
    // Nothing may appear behind the link, not even the lock file, so the check has to come before
    // the lock is taken.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "real"));

    write_file(dir.path() / "file", "x");
    auto blocked = disable_story_sources(dir.path() / "file");
    ASSERT_FALSE(blocked);
    // The error of the folder step reaches the caller unchanged through with_sources_lock.
    EXPECT_EQ(blocked.error().kind, base::IoKind::AlreadyExists);
}

TEST(SourcesLock, MakesASaveWaitForAClearThatHoldsIt) {
    TempDir dir;
    const base::Path data = dir.path() / "data";
    const base::OwnerIds ids{std::string(kTenant), std::string(kMember)};
    ASSERT_TRUE(enable_story_sources(data, ids));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Taken before the fork, so the child can't get to the lock first.
    auto lock = lock_story_sources(data);
    ASSERT_TRUE(lock);
    const pid_t child = ::fork();
    if (child == 0) {
        Seed seed;
        seed.title = "t";
        seed.what_happened = "w";
        seed.agent = SeedAgent::Codex;
        ::close(ready[0]);
        // Tells the parent that the save is about to start. It can't tell that the child is
        // already waiting, but the result is the same: if the child is late, the switch is gone by
        // the time it gets the lock.
        [[maybe_unused]] const auto written = ::write(ready[1], "s", 1);
        // The exit status carries the outcome to the parent: 0 only if the save found the sources
        // off. A save that read the switch before waiting for the lock would still see it on and
        // exit with 1.
        const auto result = save_seed(data, ids, seed);
        ::_exit(std::holds_alternative<SeedsOff>(result) ? 0 : 1);
    }
    char started = 0;
    ::close(ready[1]);
    // Blocks until the child's byte arrives. The parent has closed its own write end, so a child
    // that dies early gives 0 here instead of a hang.
    ASSERT_EQ(::read(ready[0], &started, 1), 1);
    // While this process holds the lock the switch goes away, as a withdraw would do.
    ASSERT_TRUE(base::remove_file_quiet(data / kSourcesSwitchName));
    lock = std::unexpected(base::IoError{});  // releases the lock
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit, hence WIFEXITED first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A refused save must not leave even an empty queue folder behind.
    EXPECT_FALSE(std::filesystem::exists(data / "story-seeds"));
}

}  // namespace
}  // namespace kivo::stories
