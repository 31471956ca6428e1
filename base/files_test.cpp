/*
 * Runs the file helpers against real files, links and a FIFO in a temporary folder, and the data
 * folder lookup against changed environment variables. Several tests walk a table of cases, each
 * row pairing an input with its expected answer, so a new case needs little more than a row. The
 * checks look at what stays on disk as well as at return values: leftovers, modes and the targets
 * of links.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // A relative XDG_DATA_HOME falls back to the folder under HOME, as if unset. The last two rows
    // give none even with a valid XDG_DATA_HOME, because shared_data_folder asks for HOME first.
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
    // Stands for a save cut short. write_synced opens with O_EXCL and would fail on it if
    // write_atomic did not unlink it first.
    write_file(dir.path() / "file.json.tmp", "leftover");
    ASSERT_TRUE(write_atomic(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    // The mode comes from the new temporary file, not from the file it replaced.
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "file.json.tmp"));

    // Appending "" leaves a path ending in a slash, which has no file name.
    auto no_name = write_atomic(dir.path() / "", "x");
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().message, "no file name");

    // A failed rename (a folder stands at the target) leaves no temporary file behind.
    std::filesystem::create_directories(dir.path() / "busy" / "inner");
    // The temporary file is written in full before the rename fails, so this reaches the clean-up
    // after rename_durably.
    EXPECT_FALSE(write_atomic(dir.path() / "busy", "x"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "busy.tmp"));
}

TEST(QuietRemoval, TreatsMissingAsDoneAndNeverFollowsLinks) {
    TempDir dir;
    EXPECT_TRUE(remove_file_quiet(dir.path() / "missing"));
    EXPECT_TRUE(remove_dir_quiet(dir.path() / "missing"));
    write_file(dir.path() / "kept" / "precious", "x");
    write_file(dir.path() / "gone" / "file", "x");
    // The link leads out of the folder being deleted; following it would take "precious" along.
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
    // Moving the lock into `released` left `held` with descriptor -1, so the lock ended with that
    // inner scope and not with the test.
    EXPECT_TRUE(FileLock::try_acquire(lock_path));
}

TEST(OpenRegularFile, RefusesAtOnceWhatIsNotARegularFile) {
    TempDir dir;
    write_file(dir.path() / "plain", "text");
    // Nothing opens the other end of this FIFO, so a blocking open would hang the test.
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.path() / "folder");
    std::filesystem::create_symlink(dir.path() / "plain", dir.path() / "link");
    struct Case {
        const char* name;
        int flags;
        bool follow_links;
        bool opens;
    };
    // The FIFO rows fail in different places: reading opens it and the regular-file check refuses
    // it, while writing without a reader fails in open itself. The "new" row starts with no file
    // and relies on O_CREAT.
    for (const Case& c : {Case{"plain", O_RDONLY, false, true},
                          Case{"plain", O_WRONLY | O_APPEND, false, true},
                          Case{"new", O_WRONLY | O_APPEND | O_CREAT, false, true},
                          Case{"fifo", O_RDONLY, false, false},
                          Case{"fifo", O_WRONLY | O_APPEND, false, false},
                          Case{"folder", O_RDONLY, false, false},
                          Case{"link", O_RDONLY, false, false},
                          Case{"link", O_RDONLY, true, true},
                          Case{"missing", O_RDONLY, false, false}}) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
        auto opened = open_regular_file(dir.path() / c.name, c.flags, c.follow_links);
        ASSERT_EQ(opened.has_value(), c.opens);
        if (opened) {
            EXPECT_EQ(::fcntl(*opened, F_GETFL) & O_NONBLOCK, 0) << "blocking again once open";
            ::close(*opened);
        } else if (std::string_view(c.name) == "fifo" && c.flags == O_RDONLY) {
            // Checked for the read row only, as the write row ends with open's own error.
            EXPECT_EQ(opened.error().message, (dir.path() / "fifo").string() + " is not a regular file");
        } else if (std::string_view(c.name) == "missing") {
            EXPECT_EQ(opened.error().kind, IoKind::NotFound);
        }
    }
    EXPECT_EQ(file_mode(dir.path() / "new"), 0600u);
}

TEST(TrustedProgram, FollowsLinksToAnExecutableOnlyTheOwnerMayWrite) {
    TempDir dir;
    namespace fs = std::filesystem;
    const auto make = [&](const char* name, fs::perms mode) {
        write_file(dir.path() / name, "#!/bin/sh\n");
        fs::permissions(dir.path() / name, mode);
    };
    using P = fs::perms;
    // As octal modes these four are 0755, 0770, 0707 and 0644; the middle two each carry one
    // forbidden write bit, and the last has no execute bit.
    make("good", P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
    make("group-writable", P::owner_all | P::group_all);
    make("other-writable", P::owner_all | P::others_all);
    make("not-executable", P::owner_read | P::owner_write | P::group_read | P::others_read);
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(dir.path() / "good", dir.path() / "link");
    fs::create_symlink("link", dir.path() / "chain");  // relative, two links deep
    // stat reads the mode of the file at the end of the link, so each of these four must give the
    // same answer as its target.
    fs::create_symlink(dir.path() / "group-writable", dir.path() / "link-group-writable");
    fs::create_symlink(dir.path() / "other-writable", dir.path() / "link-other-writable");
    fs::create_symlink(dir.path() / "not-executable", dir.path() / "link-not-executable");
    fs::create_symlink(dir.path() / "folder", dir.path() / "link-folder");
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    // Each link names the other, so stat gives up with an error.
    fs::create_symlink("loop-b", dir.path() / "loop-a");
    fs::create_symlink("loop-a", dir.path() / "loop-b");
    struct Case {
        const char* name;
        bool trusted;
    };
    // A folder usually has execute bits, so the regular-file test is what refuses it. "dangling",
    // "loop-a" and "missing" already fail at stat.
    for (const Case& c : {Case{"good", true}, Case{"link", true}, Case{"chain", true},
                          Case{"group-writable", false}, Case{"other-writable", false},
                          Case{"link-group-writable", false}, Case{"link-other-writable", false},
                          Case{"not-executable", false}, Case{"link-not-executable", false},
                          Case{"folder", false}, Case{"link-folder", false},
                          Case{"dangling", false}, Case{"loop-a", false}, Case{"missing", false}}) {
        EXPECT_EQ(is_trusted_program(dir.path() / c.name), c.trusted) << c.name;
    }
}

}  // namespace
}  // namespace kivo::base
