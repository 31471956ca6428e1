/*
 * Checks the program search, the bounded run, the gh parser and the probe against real files and
 * processes. Scripts written into a temporary folder stand in for git-like tools, and scoped
 * environment values steer which of them find_program reaches. The run tests look at side effects
 * as well as output: they read process ids from a file and ask /proc whether those processes are
 * gone, so they need Linux. The last test joins the pieces, with real git repositories and a
 * scripted gh that records its arguments.
 */
#include "companion/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "companion/testing/programs.h"

namespace kivo::companion {
namespace {

using base::testing::TempDir;
using testing::RacingClock;
using base::testing::ScopedEnv;
using testing::write_script;

// Each decoy named "tool" would match if one rule were dropped: the script in the current folder
// through an empty or relative entry, the plain file without the execute bit, and the folder that
// carries the program's name.
TEST(FindProgram, SearchesOnlyAbsolutePathEntries) {
    TempDir dir;
    write_script(dir.path() / "cwd" / "tool", "echo from-current-folder");
    write_script(dir.path() / "bin" / "tool", "echo ok");
    std::filesystem::create_directories(dir.path() / "notexec");
    base::testing::write_file(dir.path() / "notexec" / "tool", "plain file");
    std::filesystem::create_directories(dir.path() / "folder" / "tool");
    const auto old_cwd = std::filesystem::current_path();
    // The current folder belongs to the whole process, so it is put back at the end, before
    // TempDir goes and other tests run.
    std::filesystem::current_path(dir.path() / "cwd");
    {
        // The leading part splits into two empty entries, then ".", "cwd" and "relative/bin". The
        // two decoy folders follow, and only the last entry holds a match.
        ScopedEnv path("PATH", std::string("::.:cwd:relative/bin:") + (dir.path() / "notexec").string() + ":" +
                                   (dir.path() / "folder").string() + ":" + (dir.path() / "bin").string());
        EXPECT_EQ(find_program("tool"), dir.path() / "bin" / "tool");
    }
    {
        // This splits into "." and an empty last entry, and both name the folder that really holds
        // a runnable "tool".
        ScopedEnv path("PATH", std::string(".:"));
        EXPECT_EQ(find_program("tool"), std::nullopt);
    }
    {
        ScopedEnv path("PATH", std::nullopt);
        EXPECT_EQ(find_program("tool"), std::nullopt);
    }
    std::filesystem::current_path(old_cwd);
}

TEST(FindProgram, FallsBackToFixedFoldersAfterPath) {
    TempDir dir;
    write_script(dir.path() / "path" / "gh", "echo path");
    write_script(dir.path() / "local" / "gh", "echo local");
    write_script(dir.path() / "system" / "gh", "echo system");
    // The relative and the absent folder come first to show that they are passed over, and that
    // "local" then wins over "system" by order alone.
    const std::vector<base::Path> fallbacks{"relative", dir.path() / "missing", dir.path() / "local",
                                               dir.path() / "system"};
    {
        ScopedEnv path("PATH", (dir.path() / "path").string());
        EXPECT_EQ(find_program("gh", fallbacks), dir.path() / "path" / "gh");
    }
    {
        ScopedEnv path("PATH", std::string("/nowhere"));
        EXPECT_EQ(find_program("gh", fallbacks), dir.path() / "local" / "gh");
    }
    {
        // With PATH unset the first loop is not entered at all, and the fallback folders are still
        // searched.
        ScopedEnv path("PATH", std::nullopt);
        EXPECT_EQ(find_program("gh", {dir.path() / "system"}), dir.path() / "system" / "gh");
    }
    EXPECT_EQ(gh_fallback_folders(), (std::vector<base::Path>{"/usr/local/bin", "/usr/bin"}));
}

// gh behind a link, as snap, Homebrew on Linux and nix install it, is found; a link to a file
// others may write is not (the rule itself is base::is_trusted_program's, shared with the desktop).
TEST(FindProgram, FollowsLinksToATrustedProgramOnly) {
    TempDir dir;
    write_script(dir.path() / "store" / "gh", "echo linked");
    std::filesystem::create_directories(dir.path() / "snap");
    std::filesystem::create_symlink(dir.path() / "store" / "gh", dir.path() / "snap" / "gh");
    ScopedEnv path("PATH", (dir.path() / "snap").string());
    // The path returned is the link's own, not that of its target in "store".
    EXPECT_EQ(find_program("gh"), dir.path() / "snap" / "gh");
    ::chmod((dir.path() / "store" / "gh").c_str(), 0775);
    // Mode 0775 lets the group write the target. The link is unchanged, so the refusal shows that
    // the check looks at the file behind it.
    EXPECT_EQ(find_program("gh"), std::nullopt);
}

TEST(RunWithDeadline, ReturnsOutputOfASuccessfulRunOnly) {
    TempDir dir;
    // The script prints its first argument, its folder and four environment values, each followed
    // by a bar. The cat returns at once only if standard input is at its end; otherwise the run
    // would hang until the deadline.
    write_script(dir.path() / "show",
                 "printf '%s|' \"$1\" \"$(pwd)\" \"$GH_PROMPT_DISABLED$GH_NO_UPDATE_NOTIFIER$GIT_TERMINAL_PROMPT$NO_COLOR\"\n"
                 "cat; echo err >&2; printf 'bad\\377end'");
    write_script(dir.path() / "fail", "echo partial; exit 3");
    // A value already in the environment must be replaced, not kept: the expected text ends its
    // third field with NO_COLOR as 1.
    ScopedEnv preset("NO_COLOR", std::string("0"));
    const auto output =
        run_with_deadline(dir.path() / "show", {"--head=a b\"c"}, dir.path(), std::chrono::seconds(5));
    ASSERT_TRUE(output);
    // The field 1101 is the four values in the script's order: 1, 1, 0, 1. The single bad byte
    // 0xFF comes back as the three bytes of U+FFFD. The literal is split because the "e" of "end"
    // would otherwise be read as another hex digit.
    EXPECT_EQ(*output, "--head=a b\"c|" + dir.path().string() + "|1101|bad\xEF\xBF\xBD" "end");
    // The script did print "partial", but exit code 3 discards it.
    EXPECT_EQ(run_with_deadline(dir.path() / "fail", {}, dir.path(), std::chrono::seconds(5)), std::nullopt);
    EXPECT_EQ(run_with_deadline(dir.path() / "missing", {}, dir.path(), std::chrono::seconds(5)), std::nullopt);
    EXPECT_EQ(run_with_deadline(dir.path() / "show", {}, dir.path() / "no-such-folder", std::chrono::seconds(5)),
              std::nullopt);
}

// Whether a process still runs (a zombie waiting for its reaper counts as ended).
bool still_runs(pid_t pid) {
    // The fields in stat are the id, the name in brackets and a state letter. Reading by white
    // space works for the processes used here, sh and sleep, whose names hold no space. A file
    // that can't be opened means the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    if (!(stat >> id >> comm >> state))
        return false;
    return state != "Z" && state != "X";
}

// Gives 0 when the file is absent or empty, which the caller's check for a positive id then
// reports.
pid_t read_pid(const std::filesystem::path& file) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

// Nothing a run started outlives it: not a child that hangs past the deadline, not a grandchild
// that holds the output open, and not one that left for a session of its own and let go of every
// descriptor, whether the run timed out or its program exited 0 at once.
TEST(RunWithDeadline, NoProcessItStartedOutlivesTheRun) {
    TempDir dir;
    const auto pid_file = dir.path() / "pid";
    // Writes its own process id, then sleeps; $$ escaped so that a shell running this inside
    // double quotes hands it on unexpanded.
    const std::string record = "echo \\$\\$ > '" + pid_file.string() + "'; exec sleep 60";
    // setsid moves the child into a new session, and the redirections let go of the run's
    // descriptors. Neither its process group nor an open pipe ties it to the run any more.
    const std::string detached = "setsid sh -c \"" + record + "\" </dev/null >/dev/null 2>&1 &";
    // Without this wait the tool could exit before the detached child had written its id, and the
    // test would have no process to look for.
    const std::string wait_for_pid =
        "until [ -s '" + pid_file.string() + "' ]; do sleep 0.01; done";
    struct Case {
        std::string name;
        std::string script;
        bool answers;  // exits 0 with its output closed before the deadline
    };
    // In the second case the shell exits with 0 at once, but its background child still holds
    // standard output, so there is no answer. In the third the child has let go of the output, so
    // "done" counts, and yet the child must be gone.
    for (const Case& c :
         {Case{"hang", "sh -c \"" + record + "\"", false},
          Case{"holds the output", "sh -c \"" + record + "\" & echo done; exit 0", false},
          Case{"setsid, exits at once", detached + "\n" + wait_for_pid + "\necho done", true},
          Case{"setsid, then hangs", detached + "\n" + wait_for_pid + "\nexec sleep 60", false}}) {
        // An id left by the case before would make this one check the wrong process.
        std::filesystem::remove(pid_file);
        write_script(dir.path() / "tool", c.script);
        // Because this is not the system clock, run_with_deadline passes its steady_now on to the
        // run.
        RacingClock clock(std::chrono::milliseconds(50));
        const auto output =
            run_with_deadline(dir.path() / "tool", {}, dir.path(), std::chrono::seconds(5), clock);
        EXPECT_EQ(output.has_value(), c.answers) << c.name;
        const pid_t started = read_pid(pid_file);
        ASSERT_GT(started, 0) << c.name;
        EXPECT_FALSE(still_runs(started)) << c.name << ": a process it started still runs";
        // Ends a survivor so that a failed case does not leave a process sleeping for the rest of
        // its minute.
        if (still_runs(started))
            ::kill(started, SIGKILL);
    }
}

// Output past the cap is never taken for the whole answer: the child that writes without end
// costs a megabyte, not all it writes until the deadline.
TEST(RunWithDeadline, OutputPastTheCapIsNoAnswer) {
    TempDir dir;
    // Ignoring SIGPIPE lets the script reach "exit 0" even when its output is closed early, so the
    // exit code can't be what makes the run fail.
    write_script(dir.path() / "endless", "trap '' PIPE; yes '[]' 2>/dev/null; exit 0");
    // 1048576 is 1024 * 1024, the cap itself, and must still be accepted whole; the next script
    // writes a single byte more.
    write_script(dir.path() / "exact", "head -c 1048576 /dev/zero | tr '\\0' a");
    write_script(dir.path() / "over",
                 "trap '' PIPE; head -c 1048577 /dev/zero | tr '\\0' a; exit 0");
    EXPECT_EQ(run_with_deadline(dir.path() / "endless", {}, dir.path(), std::chrono::seconds(5)),
              std::nullopt);
    EXPECT_EQ(run_with_deadline(dir.path() / "over", {}, dir.path(), std::chrono::seconds(5)),
              std::nullopt);
    const auto exact =
        run_with_deadline(dir.path() / "exact", {}, dir.path(), std::chrono::seconds(5));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 1048576u);
}

TEST(ParseGhPrList, AcceptsOnlyAnArrayOfPullRequests) {
    EXPECT_TRUE(std::holds_alternative<NoPullRequest>(parse_gh_pr_list("[]\n")));
    // Only the first element is read, so the second one, which lacks all three fields, does no
    // harm.
    const auto found = parse_gh_pr_list(R"([{"number":12,"state":"MERGED","url":"https://h/o/r/pull/12"},{"x":1}])");
    ASSERT_TRUE(std::holds_alternative<PullRequestInfo>(found));
    EXPECT_EQ(std::get<PullRequestInfo>(found).number, 12u);
    EXPECT_EQ(std::get<PullRequestInfo>(found).state, "MERGED");
    // The bad inputs cover no text at all, an object where an array belongs, an absent url, a
    // number that is negative, fractional or quoted, an element that is no object, and text that
    // is not JSON.
    for (const char* bad : {"", "{}", R"({"number":1,"state":"OPEN","url":"u"})", R"([{"number":1,"state":"OPEN"}])",
                            R"([{"number":-1,"state":"OPEN","url":"u"}])", R"([{"number":1.5,"state":"OPEN","url":"u"}])",
                            R"([{"number":"1","state":"OPEN","url":"u"}])", "[1]", "not json"})
        EXPECT_TRUE(std::holds_alternative<PullRequestLookupFailed>(parse_gh_pr_list(bad))) << bad;
}

TEST(ProcessRepoProbe, AsksRealGitAndFindsGhOnPath) {
    TempDir dir;
    ASSERT_TRUE(testing::make_repository(dir.path() / "repo", "feature/x", "git@github.com:Owner/Repo.git"));
    ASSERT_TRUE(testing::make_repository(dir.path() / "bare", "work", std::nullopt));
    std::filesystem::create_directories(dir.path() / "plain");
    ProcessRepoProbe probe;
    EXPECT_EQ(probe.git_current_branch(dir.path() / "repo"), "feature/x");
    EXPECT_EQ(probe.git_origin_url(dir.path() / "repo"), "git@github.com:Owner/Repo.git");
    // This repository has no remote named origin, so git exits with an error and the probe gives
    // none.
    EXPECT_EQ(probe.git_origin_url(dir.path() / "bare"), std::nullopt);
    {
        // Stops git from climbing out of "plain" and finding a repository further up, which would
        // give the test a branch it does not expect.
        ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", dir.path().string());
        EXPECT_EQ(probe.git_current_branch(dir.path() / "plain"), std::nullopt);
    }

    const auto args_file = dir.path() / "gh-args";
    // Writes one argument per line, so an argument split at its space would show up as two lines
    // below.
    write_script(dir.path() / "bin" / "gh", "for a in \"$@\"; do echo \"$a\" >> '" + args_file.string() +
                                                "'; done\necho '[]'");
    {
        // The scripted folder goes in front of the real PATH, so it wins over an installed gh.
        ScopedEnv path("PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH"));
        EXPECT_TRUE(std::holds_alternative<NoPullRequest>(probe.gh_pr_for_branch(dir.path() / "repo", "feature/a b")));
        EXPECT_EQ(base::testing::read_file(args_file),
                  "pr\nlist\n--head=feature/a b\n--author=@me\n--state\nall\n--limit\n1\n--json\nnumber,state,url\n");
    }
    {
        ScopedEnv path("PATH", "/nonexistent");
        EXPECT_TRUE(std::holds_alternative<PullRequestLookupFailed>(probe.gh_pr_for_branch(dir.path(), "x")));
    }
}

}  // namespace
}  // namespace kivo::companion
