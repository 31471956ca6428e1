/*
 * Checks the git queries against real repositories built in temporary folders, so git must be
 * installed. The fixtures run git through run_git, the same function the code under test relies
 * on. The folder tests go through the sources of an origin and the work tree check, the commit
 * test adds fixed dates and authors, and the last test needs only text.
 */
#include "desktop/ingestion/git_repos.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/ingestion/git_test_repos.h"
#include "base/test_support.h"

namespace kivo::ingestion {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixtures;
using base::testing::TempDir;
using base::testing::write_file;

// The two URLs differ in form, letter case and ".git" ending, yet must give the same text. The
// deep folder shows that any subfolder will do.
TEST(GitRepos, OriginsInEveryFormGiveOneRepositoryText) {
    TempDir dir;
    make_repo(dir.path() / "https", "https://github.com/Acme/Tool.git");
    make_repo(dir.path() / "scp", "git@github.com:acme/tool.git");
    make_repo(dir.path() / "none");
    fs::create_directories(dir.path() / "https/src/deep");
    EXPECT_EQ(folder_repo((dir.path() / "https/src/deep").string()), "github.com/acme/tool");
    EXPECT_EQ(folder_repo((dir.path() / "scp").string()), "github.com/acme/tool");
    EXPECT_EQ(folder_repo((dir.path() / "none").string()), std::nullopt);
    EXPECT_EQ(folder_repo((dir.path() / "missing").string()), std::nullopt);
}

TEST(GitRepos, LinkedWorktreeFindsItsMainRepositorysOrigin) {
    TempDir dir;
    auto main = dir.path() / "main";
    make_repo(main, "git@github.com:acme/tool.git");
    // A new worktree branch needs a commit to start from.
    commit(main, "first", "2025-03-04T10:00:00Z");
    git(main, {"worktree", "add", "-q", (dir.path() / "wt").string(), "-b", "feature/wt"});
    EXPECT_EQ(folder_repo((dir.path() / "wt").string()), "github.com/acme/tool");

    // The worktree stage alone: the same `.git` pointer in a folder git does not know.
    auto copy = dir.path() / "copy";
    fs::create_directories(copy);
    fs::copy_file(dir.path() / "wt/.git", copy / ".git");
    // folder_origin_url hands back the URL as it was configured; the "host/owner/name" form arises
    // only in folder_repo.
    EXPECT_EQ(folder_origin_url(copy.string()), "git@github.com:acme/tool.git");

    // A `.git` that is no small regular file is not read.
    auto fifo = dir.path() / "fifo";
    fs::create_directories(fifo);
    // Opening a pipe for reading waits for a writer, so code that simply read this `.git` would
    // hang here.
    ASSERT_EQ(::mkfifo((fifo / ".git").c_str(), 0600), 0);
    EXPECT_EQ(folder_origin_url(fifo.string()), std::nullopt);
    auto big = dir.path() / "big";
    // 8 + 10000 = 10008 bytes, well above the cap of 4096.
    write_file(big / ".git", "gitdir: " + std::string(10000, 'x'));
    EXPECT_EQ(folder_origin_url(big.string()), std::nullopt);
}

TEST(GitRepos, SiblingWorkspacesLendTheirOrigin) {
    TempDir dir;
    auto app = dir.path() / "conductor/workspaces/app";
    make_repo(app / "ws-1", "https://github.com/acme/app");
    // ws-2 gets no `.git`, so the origin can only come from ws-1. Asking from "src" shows that the
    // workspace is found by its place in the path, not as the last component.
    fs::create_directories(app / "ws-2/src");
    EXPECT_EQ(folder_origin_url((app / "ws-2/src").string()), "https://github.com/acme/app");
}

TEST(GitRepos, RepoFolderIsNotTheHomeFolder) {
    TempDir dir;
    auto home = dir.path() / "home";
    make_repo(home, "https://github.com/me/dotfiles");
    // A repository nested in the home repository: git reports the nearest top level, so "proj"
    // counts although home is a repository too.
    make_repo(home / "proj", "https://github.com/me/proj");
    // An unborn branch still makes a work tree.
    EXPECT_TRUE(is_repo_folder((home / "proj").string(), home.string()));
    EXPECT_FALSE(is_repo_folder(home.string(), home.string()));
    fs::create_directories(home / "notes");
    // "notes" is not the home folder, but its top level is, and that is what decides.
    EXPECT_FALSE(is_repo_folder((home / "notes").string(), home.string()));
    // Without a known home there is nothing to compare, so the same folder now counts.
    EXPECT_TRUE(is_repo_folder(home.string(), std::nullopt));
    EXPECT_FALSE(is_repo_folder((dir.path() / "nowhere").string(), std::nullopt));
}

TEST(GitRepos, CommitSubjectsOfTheMemberInTheWindow) {
    TempDir dir;
    auto repo = dir.path() / "r";
    make_repo(repo, "https://github.com/acme/tool");
    commit(repo, "before the session", "2025-03-04T08:00:00Z");
    // Of the four commits, 08:00 falls outside the window of 10:00 to 11:00 and the one at 10:40
    // has another author, which leaves two, newest first.
    commit(repo, "feat: add export", "2025-03-04T10:30:00Z");
    commit(repo, "someone else's", "2025-03-04T10:40:00Z", "other@example.com");
    commit(repo, "fix: csv quoting", "2025-03-04T10:50:00Z");
    SessionScan scan;
    scan.cwd = repo.string();
    scan.first_ts = "2025-03-04T10:00:00Z";
    scan.last_ts = "2025-03-04T11:00:00Z";
    EXPECT_EQ(git_commit_subjects(scan),
              (std::vector<std::string>{"fix: csv quoting", "feat: add export"}));
    scan.cwd = (repo / "sub").string();  // no `.git` entry in the folder itself
    EXPECT_TRUE(git_commit_subjects(scan).empty());
    scan.cwd = repo.string();
    // One missing end of the window is enough to give nothing; the log is not run with an open
    // end.
    scan.last_ts.reset();
    EXPECT_TRUE(git_commit_subjects(scan).empty());
}

TEST(GitRepos, SlugsAndNames) {
    EXPECT_EQ(github_slug("github.com/acme/tool"), "acme/tool");
    EXPECT_EQ(github_slug("gitlab.com/acme/tool"), std::nullopt);
    EXPECT_EQ(github_slug("github.com/acme"), std::nullopt);
    EXPECT_EQ(github_slug("github.com/.acme/tool"), std::nullopt);
    // A nested group leaves a slash in the second part, which no name may hold.
    EXPECT_EQ(github_slug("github.com/acme/group/tool"), std::nullopt);
    // The accented letter is outside ASCII, so its bytes fail the character check.
    for (std::string_view bad : {".hidden", "-flag", "a/b", "caf\u00e9", ""})
        EXPECT_FALSE(is_safe_git_name(bad)) << bad;
    EXPECT_TRUE(is_safe_git_name("repo.name_1-x"));
    EXPECT_EQ(repo_short_name("code-host/owner/repo"), "repo");
    EXPECT_EQ(repo_short_name("repo"), "repo");
    EXPECT_EQ(repo_short_name("a/"), "");
}

}  // namespace
}  // namespace kivo::ingestion
