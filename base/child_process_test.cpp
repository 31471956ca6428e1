/*
 * Starts real child processes, many of them /bin/sh scripts, and checks what run_child hands back:
 * captured output, exit code or signal, the deadline and cut flags, and which processes are left
 * afterwards. Where a test follows a process the child started, the script writes that process's
 * id to a file and the test reads it after the run. The sh helper fills in a request, which
 * several tests adjust before running it. The last two tests call find_program and read_capped
 * directly, without a child.
 */
#include "base/child_process.h"

#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/process_test_support.h"
#include "base/test_support.h"

namespace kivo::base {
namespace {

namespace fs = std::filesystem;

// Children are real programs; /bin/sh stands in for a tool whose behaviour the test scripts.
ChildRequest sh(std::string script, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // The script follows -c, so arguments a test appends later become $0, $1 and so on inside it.
    ChildRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", std::move(script)};
    request.timeout = timeout;
    return request;
}

TEST(RunChild, CapturesOutputsExitCodeAndStdin) {
    // cat stops at end of file, which comes because the run closes the child's stdin after the
    // last byte; otherwise it would wait until the deadline.
    auto request = sh("cat; echo oops >&2; exit 3");
    request.stdin_data = "hello\nworld";
    auto result = run_child(request);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stdout_data, "hello\nworld");
    EXPECT_EQ(result->stderr_data, "oops\n");
    EXPECT_EQ(result->exit_code, 3);
    EXPECT_FALSE(result->timed_out);
    EXPECT_FALSE(result->succeeded());
}

TEST(RunChild, ArgumentsReachTheChildUnchangedWithoutAShell) {
    ChildRequest request;
    request.program = "printf";
    request.path_list = "/usr/bin:/bin";
    // printf repeats its format until the arguments run out, so four arguments give four pieces,
    // each ended by a bar. A shell in between would have expanded $(id) and the star.
    request.args = {"%s|", "a b", "$(id)", "*", "; rm -rf /"};
    auto result = run_child(request);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stdout_data, "a b|$(id)|*|; rm -rf /|");
}

TEST(RunChild, KillsTheWholeGroupAtTheDeadline) {
    testing::TempDir temp;
    const fs::path& dir = temp.path();
    auto pid_file = dir / "grandchild.pid";
    // The grandchild holds the output pipe open, so only killing the group ends the run.
    auto result =
        run_child(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait",
                     std::chrono::milliseconds(300)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->timed_out);
    // Output read before the deadline is kept. The keeper reports the killed shell's wait status
    // even then, which is where the signal comes from.
    EXPECT_EQ(result->stdout_data, "started\n");
    EXPECT_EQ(result->term_signal, SIGKILL);
    pid_t grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    ASSERT_GT(grandchild, 0);
    // SIGKILL lands asynchronously: within a few seconds the grandchild is gone, or a zombie
    // waiting for init to reap it.
    auto gone = [grandchild] {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, comm, state;
        if (!(stat >> pid >> comm >> state))
            return true;
        // The name is compared too, because a freed process id can be given to another program.
        return comm != "(sleep)" || state == "Z" || state == "X";
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gone() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone()) << "the grandchild still runs";
}

// The default cap is 2 * 1024 * 1024 = 2097152 bytes. The scripts write 1 MiB more, one byte more,
// and exactly that; the run reads up to cap + 1 bytes, so the single extra byte is enough to set
// the flag.
TEST(RunChild, ReadsEachOutputOnlyUpToTheCapAndSaysWhenItCut) {
    struct Case {
        std::string script;
        bool cut;
    };
    // The child ignores the broken pipe and exits 0 all the same: only the flag tells its
    // output is not whole.
    for (const Case& c : {Case{"trap '' PIPE; head -c 3145728 /dev/zero; exit 0", true},
                          Case{"trap '' PIPE; head -c 2097153 /dev/zero; exit 0", true},
                          Case{"head -c 2097152 /dev/zero", false}}) {
        auto result = run_child(sh(c.script));
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->stdout_data.size(), 2'097'152u) << c.script;
        EXPECT_FALSE(result->timed_out) << c.script;
        EXPECT_EQ(result->exit_code, 0) << c.script;
        EXPECT_EQ(result->stdout_cut, c.cut) << c.script;
        EXPECT_EQ(result->succeeded(), !c.cut) << c.script;
    }
}

TEST(RunChild, NothingTheChildStartedOutlivesTheRunEvenInASessionOfItsOwn) {
    testing::TempDir temp;
    const fs::path& dir = temp.path();
    struct Case {
        std::string name;
        std::string launch;  // starts a detached `sleep` that writes its id to $1
        bool hang;           // the child itself waits past the deadline
    };
    // The inner shell takes "detached" as $0 and the file as $1. exec keeps the process id, so the
    // number written is that of the sleep. The redirections keep it from holding the run's output
    // pipes open.
    const std::string detached =
        "setsid sh -c 'echo $$ > \"$1\"; exec sleep 30' detached \"$1\" </dev/null >/dev/null "
        "2>&1";
    int index = 0;
    // In the second case the subshell exits at once and orphans the process, which then falls to
    // the keeper as subreaper. In the third the child is still running at the deadline, so both
    // must be killed.
    for (const Case& c : {
             Case{"setsid", detached + " &", false},
             Case{"double fork and setsid", "( " + detached + " & ) ", false},
             Case{"setsid, deadline", detached + " &", true},
         }) {
        // A new file for each case, so the script's wait cannot be satisfied by an id from the
        // case before.
        auto pid_file = dir / ("detached-" + std::to_string(++index) + ".pid");
        // The script waits until the file has content (-s), so the child cannot exit before the
        // detached process has recorded its id.
        auto request = sh(c.launch + "\nuntil [ -s \"$1\" ]; do sleep 0.01; done\n" +
                              (c.hang ? "sleep 30\n" : "") + "exit 0",
                          c.hang ? std::chrono::seconds(2) : std::chrono::seconds(20));
        // Fills $0 of the script, so that the file's path lands in $1.
        request.args.push_back("launcher");
        request.args.push_back(pid_file.string());
        request.end_leftovers = true;
        auto result = run_child(request);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->timed_out, c.hang) << c.name;
        pid_t detached_pid = 0;
        std::ifstream(pid_file) >> detached_pid;
        ASSERT_GT(detached_pid, 0) << c.name;
        // The run returns once its keeper has reaped every descendant.
        EXPECT_FALSE(testing::sleep_still_runs(detached_pid))
            << c.name << ": the detached process still runs";
        // EXPECT_FALSE lets the test go on after a failure, so a survivor is ended here.
        if (testing::sleep_still_runs(detached_pid))
            ::kill(detached_pid, SIGKILL);
    }
}

TEST(RunChild, ALeftoverMayStayWhenTheRunAllowsIt) {
    testing::TempDir temp;
    const fs::path& dir = temp.path();
    auto pid_file = dir / "leftover.pid";
    // Without the redirections the sleep would hold stdout and stderr open, and the run would read
    // on until its deadline and then kill it. As it is, end_leftovers stays false and the keeper
    // is told to let go.
    auto request =
        sh("sleep 30 </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file.string() + "'; exit 0");
    auto result = run_child(request);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->succeeded());
    pid_t leftover = 0;
    std::ifstream(pid_file) >> leftover;
    ASSERT_GT(leftover, 0);
    EXPECT_TRUE(testing::sleep_still_runs(leftover));
    ::kill(leftover, SIGKILL);
}

// An executable file "tool" in `dir` holding `text`.
fs::path write_tool(const fs::path& dir, std::string_view text) {
    auto tool = dir / "tool";
    // The temporary stream closes the file at the end of this statement; Linux refuses to execute
    // a file that is still open for writing.
    std::ofstream(tool) << text;
    fs::permissions(tool, fs::perms::owner_all);
    return tool;
}

TEST(RunChild, ReportsAProgramThatCannotStart) {
    testing::TempDir temp;
    // The file exists and is executable, so find_program accepts it; execve then fails because the
    // interpreter is missing, and that errno travels through the keeper into the message.
    auto tool = write_tool(temp.path(), "#!/kivo/no/such/interpreter\n");
    ChildRequest request;
    request.program = tool.string();
    auto result = run_child(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cannot start " + tool.string() + ": No such file or directory");
}

TEST(RunChild, SetsEnvironmentAndWorkingFolder) {
    // ${HOME-unset} prints "unset" only when HOME does not exist at all, which shows that the
    // parent's variables were dropped.
    auto request = sh("printf '%s|%s|' \"$KIVO_X\" \"${HOME-unset}\"; pwd");
    request.clear_env = true;
    request.set_env = {{"KIVO_X", "1"}};
    request.cwd = "/";
    auto result = run_child(request);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->stdout_data, "1|unset|/\n");
}

TEST(RunChild, ReportsAProgramThatCannotBeFound) {
    ChildRequest request;
    // The lookup fails before any pipe or fork, hence "cannot find" rather than "cannot start".
    request.program = "kivo-no-such-tool";
    auto result = run_child(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cannot find the program kivo-no-such-tool");
}

TEST(FindProgram, UsesOnlyAbsolutePathEntries) {
    testing::TempDir temp;
    const fs::path& dir = temp.path();
    auto tool = write_tool(dir, "#!/bin/sh\n");
    std::ofstream(dir / "plain") << "not executable";
    auto cwd = fs::current_path();
    // From inside this folder "." and "./tool" do lead to the tool, so those cases show that
    // relative paths are refused, not merely missing.
    fs::current_path(dir);

    struct Case {
        std::string program;
        std::string path_list;
        std::optional<fs::path> found;
    };
    // The empty entry between the two colons is skipped and the search goes on to the third. A
    // program with a slash ignores the list, so the absolute path is found even on an empty one.
    for (const Case& c : {
             Case{"tool", dir.string(), tool},
             Case{"tool", "/nonexistent::" + dir.string(), tool},
             Case{"tool", ".", std::nullopt},
             Case{"tool", "", std::nullopt},
             Case{"tool", "relative:" + dir.filename().string(), std::nullopt},
             Case{"plain", dir.string(), std::nullopt},
             Case{tool.string(), "", tool},
             Case{"./tool", dir.string(), std::nullopt},
             Case{"", dir.string(), std::nullopt},
         })
        EXPECT_EQ(find_program(c.program, c.path_list), c.found)
            << c.program << " on " << c.path_list;
    // The working folder belongs to the whole process, so it is put back for later tests.
    fs::current_path(cwd);
}

TEST(ReadCapped, StopsAtTheCapAndAtEndOfFile) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Six bytes fit in the pipe's buffer, so this does not block without a reader.
    ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
    ::close(fds[1]);
    // The cap leaves "ef" in the pipe for the next call. That call meets end of file, as the write
    // end is closed, and the third returns an empty string.
    EXPECT_EQ(read_capped(fds[0], 4), "abcd");
    EXPECT_EQ(read_capped(fds[0], 100), "ef");
    EXPECT_EQ(read_capped(fds[0], 100), "");
    ::close(fds[0]);
}

}  // namespace
}  // namespace kivo::base
