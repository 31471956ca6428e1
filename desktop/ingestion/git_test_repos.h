#pragma once
// Real git repositories for tests, made with the machine's git through the program runner.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/ingestion/git_repos.h"

namespace kivo::ingestion::testing_fixtures {

inline void git(const std::filesystem::path& dir, std::vector<std::string> args) {
    std::vector<std::string> full{"-C", dir.string(), "-c", "init.defaultBranch=main",
                                  "-c", "commit.gpgsign=false"};
    full.insert(full.end(), args.begin(), args.end());
    ASSERT_TRUE(run_git(full)) << "git " << args.front() << " in " << dir;
}

// A repository with the member's e-mail set and, when `origin` is given, that origin.
inline void make_repo(const std::filesystem::path& dir, const std::string& origin = "") {
    std::filesystem::create_directories(dir);
    git(dir, {"init", "-q"});
    git(dir, {"config", "user.email", "member@example.com"});
    git(dir, {"config", "user.name", "Member"});
    if (!origin.empty())
        git(dir, {"remote", "add", "origin", origin});
}

// A commit with `subject`, by `email`, at `date` (an RFC 3339 text).
inline void commit(const std::filesystem::path& dir, const std::string& subject,
                   const std::string& date, const std::string& email = "member@example.com") {
    std::vector<std::string> args{"-c", "user.email=" + email, "commit", "-q", "--allow-empty",
                                  "-m", subject, "--date=" + date};
    std::vector<std::string> full{"-C", dir.string()};
    full.insert(full.end(), args.begin(), args.end());
    // The committer date decides --since/--until.
    ::setenv("GIT_COMMITTER_DATE", date.c_str(), 1);
    ASSERT_TRUE(run_git(full)) << subject;
    ::unsetenv("GIT_COMMITTER_DATE");
}

}  // namespace kivo::ingestion::testing_fixtures
