#include "base/files.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/test_support.h"

namespace kivo::base {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using testing::ScopedEnv;

TEST(DataFolder, FollowsHomeAndXdgDataHomeOnlyWhenAbsolute) {
    struct Case {
        const char* home;
        const char* xdg;
        std::optional<std::string> folder;
    };
    for (const Case& c : {Case{"/home/me", nullptr, "/home/me/.local/share/team.kivo.desktop"},
                          Case{"/home/me", "/data", "/data/team.kivo.desktop"},
                          Case{"/home/me", "relative", "/home/me/.local/share/team.kivo.desktop"},
                          Case{"relative", "/data", std::nullopt}, Case{nullptr, "/data", std::nullopt}}) {
        ScopedEnv home("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
        const auto folder = shared_data_folder();
        EXPECT_EQ(folder ? std::optional<std::string>(folder->string()) : std::nullopt, c.folder)
            << (c.home ? c.home : "-") << " " << (c.xdg ? c.xdg : "-");
    }
}

TEST(WriteAtomic, ReplacesWholeAndCleansUp) {
    TempDir dir;
    const Path target = dir.path() / "file.json";
    write_file(target, "old content");
    write_file(dir.path() / "file.json.tmp", "leftover");
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "file.json.tmp"));

    auto no_name = write_atomic(dir.path() / "", "x");
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().message, "no file name");

    // A failed rename (a folder stands at the target) leaves no temporary file behind.
    std::filesystem::create_directories(dir.path() / "busy" / "inner");
    EXPECT_FALSE(write_atomic(dir.path() / "busy", "x"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "busy.tmp"));
}

TEST(QuietRemoval, TreatsMissingAsDoneAndNeverFollowsLinks) {
    TempDir dir;
    EXPECT_TRUE(remove_file_quiet(dir.path() / "missing"));
    EXPECT_TRUE(remove_dir_quiet(dir.path() / "missing"));
    write_file(dir.path() / "kept" / "precious", "x");
    write_file(dir.path() / "gone" / "file", "x");
    std::filesystem::create_directory_symlink(dir.path() / "kept", dir.path() / "gone" / "link");
    EXPECT_TRUE(remove_dir_quiet(dir.path() / "gone"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "kept" / "precious"));
}

TEST(FileLock, TryAcquireFailsWhileHeldAndSucceedsAfter) {
    TempDir dir;
    const Path lock_path = dir.path() / "asked.lock";
    auto held = FileLock::acquire(lock_path);
    ASSERT_TRUE(held);
    auto second = FileLock::try_acquire(lock_path);  // flock locks per open file, so this conflicts
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, IoKind::WouldBlock);
    { auto released = std::move(*held); }
    EXPECT_TRUE(FileLock::try_acquire(lock_path));
}

}  // namespace
}  // namespace kivo::base
