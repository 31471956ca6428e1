/*
 * Exercises FileLock against real files in a fresh temporary folder per test, with contenders in
 * the same process and in a forked child. Contention is tried with try_acquire, because acquire
 * would block the test.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/data_folders.h"

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = *make_private_temp_folder(process_environment(), "kivo-lock-test-");
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_F(FileLockTest, ExclusiveHolderKeepsOthersOutUntilReleased) {
    auto path = root_ / "stories-sources.lock";
    auto first = FileLock::acquire(path);
    ASSERT_TRUE(first) << first.error();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // This second open in the same process has its own file description, so it contends as another
    // process would.
    auto second = FileLock::try_acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), FileLock::kLockBusy);
    EXPECT_FALSE(FileLock::try_acquire(path, LockMode::shared));

    // Only release ends the hold here: `first` is still in scope when the path is tried again.
    first->release();
    EXPECT_TRUE(FileLock::try_acquire(path));
}

TEST_F(FileLockTest, SharedHoldersCoexist) {
    auto path = root_ / "asked.lock";
    auto a = FileLock::acquire(path, LockMode::shared);
    auto b = FileLock::try_acquire(path, LockMode::shared);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(FileLock::try_acquire(path, LockMode::exclusive));
}

TEST_F(FileLockTest, AnotherProcessSeesTheLockAndGetsItWhenTheHolderDies) {
    auto path = root_ / "x.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        auto held = FileLock::acquire(path);
        // The byte tells the parent how the child fared; without waiting for it, the parent could
        // try the path before the child holds the lock.
        char c = held ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_FALSE(FileLock::try_acquire(path));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The kernel drops the lock when the killed child's descriptors close, and waitpid makes sure
    // that has happened first.
    EXPECT_TRUE(FileLock::try_acquire(path));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(FileLockTest, RefusesALinkedLockFile) {
    fs::create_symlink(root_ / "target", root_ / "linked.lock");
    EXPECT_FALSE(FileLock::try_acquire(root_ / "linked.lock"));
}

}  // namespace
}  // namespace kivo::platform
