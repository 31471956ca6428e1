#include "desktop/ingestion/program_runner.h"

#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/test_support.h"
#include "platform/fake/fake_clock.h"

namespace kivo::ingestion {
namespace {

using base::testing::read_file;
using base::testing::TempDir;

RunRequest sh(std::string script, std::uint64_t timeout_secs = 10) {
    return RunRequest{"/bin/sh", {"-c", std::move(script)}, "/", timeout_secs, {}, false, {}};
}

// Alive and not a zombie waiting for its (re)parent to reap it.
bool process_alive(std::string pid_text) {
    while (!pid_text.empty() && (pid_text.back() == '\n' || pid_text.back() == ' '))
        pid_text.pop_back();
    if (pid_text.empty())
        return false;
    auto stat = read_file("/proc/" + pid_text + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A killed process needs a moment to be scheduled and die.
bool ends_soon(const std::string& pid_text) {
    for (int i = 0; i < 200; ++i) {
        if (!process_alive(pid_text))
            return true;
        ::usleep(10'000);
    }
    return false;
}

TEST(RunWithTimeout, ExitCodeAndOutputDecideTheOutcome) {
    struct Case {
        std::string script;
        RunStatus status;
        std::string output;
    };
    for (const Case& c : {
             Case{"true", RunStatus::output, ""},
             Case{"printf '[1,2]'", RunStatus::output, "[1,2]"},
             Case{"printf '{\"a\":1}'; exit 1", RunStatus::failed, ""},
             Case{"kill -9 $$", RunStatus::failed, ""},
             Case{"printf 'a\\377b'", RunStatus::output, "a\xEF\xBF\xBD" "b"},
             // Standard input is closed: a reader sees its end at once.
             Case{"cat; echo done", RunStatus::output, "done\n"},
         }) {
        auto outcome = run_with_timeout(sh(c.script));
        EXPECT_EQ(outcome.status, c.status) << c.script;
        EXPECT_EQ(outcome.output, c.output) << c.script;
    }
}

TEST(RunWithTimeout, InputIsFedOnStandardInput) {
    // Larger than a pipe's buffer and than the longest argument the system takes.
    RunRequest request = sh("wc -c");
    request.input = std::string(300'000, 'x');
    auto outcome = run_with_timeout(request);
    EXPECT_EQ(outcome.status, RunStatus::output);
    EXPECT_EQ(outcome.output, "300000\n");

    // A child that never reads its input still ends at its deadline.
    request = sh("sleep 30", 1);
    request.input = std::string(1'000'000, 'x');
    EXPECT_EQ(run_with_timeout(request).status, RunStatus::timed_out);
}

TEST(RunWithTimeout, ProgramsMustBeAbsoluteAndExist) {
    for (std::string program : {"/nonexistent/gh", "sh", "bin/sh", ""}) {
        RunRequest request{program, {"-c", "true"}, "/", 5, {}, false, {}};
        EXPECT_EQ(run_with_timeout(request).status, RunStatus::failed) << program;
    }
}

TEST(RunWithTimeout, EnvironmentGetsTheQuietVariablesLast) {
    RunRequest request{"/usr/bin/env", {}, "/", 5, {}, true, {}};
    auto cleared = run_with_timeout(request);
    ASSERT_EQ(cleared.status, RunStatus::output);
    EXPECT_EQ(cleared.output, "GH_NO_UPDATE_NOTIFIER=1\nGH_PROMPT_DISABLED=1\nNO_COLOR=1\n");

    request.env = {{"NO_COLOR", "0"}, {"KIVO_X", "y"}};
    auto overridden = run_with_timeout(request);
    EXPECT_NE(overridden.output.find("NO_COLOR=1\n"), std::string::npos);
    EXPECT_NE(overridden.output.find("KIVO_X=y\n"), std::string::npos);
    EXPECT_EQ(overridden.output.find("NO_COLOR=0"), std::string::npos);
}

TEST(RunWithTimeout, NothingOutlivesTheDeadline) {
    TempDir dir;
    auto pid_file = (dir.path() / "pid").string();
    // A child that never exits.
    auto hung = run_with_timeout(sh("echo $$ > '" + pid_file + "'; exec sleep 60", 1));
    EXPECT_EQ(hung.status, RunStatus::timed_out);
    EXPECT_TRUE(ends_soon(read_file(pid_file)));

    // A child that exits 0 while its own child keeps the output pipe open.
    auto held = run_with_timeout(sh("sleep 60 & echo $! > '" + pid_file + "'; echo hi", 1));
    EXPECT_EQ(held.status, RunStatus::timed_out);
    EXPECT_TRUE(ends_soon(read_file(pid_file)));
}

TEST(RunWithTimeout, LeftoversAreEndedWhenTheRunReturns) {
    TempDir dir;
    auto pid_file = (dir.path() / "pid").string();
    // The grandchild lets go of the pipe, so the run ends at once; it must not stay behind, nor
    // when it left the child's process group and session.
    for (std::string launch : {"sleep 60", "setsid sleep 60"}) {
        auto outcome = run_with_timeout(sh(launch + " </dev/null >/dev/null 2>&1 & echo $! > '" +
                                               pid_file + "'; echo ok",
                                           10));
        EXPECT_EQ(outcome.status, RunStatus::output) << launch;
        EXPECT_EQ(outcome.output, "ok\n") << launch;
        EXPECT_TRUE(ends_soon(read_file(pid_file))) << launch;
    }
}

TEST(RunWithTimeout, OutputIsCappedAtTwoMebibytes) {
    // `head` keeps writing past the cap and fails on the closed pipe; `true` ignores that, so the
    // child exits 0 with output that is not whole.
    auto outcome =
        run_with_timeout(sh("head -c 3000000 /dev/zero | tr '\\0' a; true", 10));
    EXPECT_EQ(outcome.status, RunStatus::cut);
    EXPECT_EQ(outcome.output.size(), kRunOutputCap);

    auto whole = run_with_timeout(sh("head -c 2097152 /dev/zero | tr '\\0' a", 10));
    EXPECT_EQ(whole.status, RunStatus::output);
    EXPECT_EQ(whole.output.size(), kRunOutputCap);
}

TEST(RunWithTimeout, ARunGetsNoMoreThanWhatIsLeftOfItsJob) {
    TempDir dir;
    const auto started_file = (dir.path() / "started").string();
    platform::FakeClock clock;
    // A second left of the job: a hung child ends after it, not after its own 15 s.
    const ingestion::JobDeadline job(clock, std::chrono::seconds(1));
    RunRequest hung = sh("echo started > '" + started_file + "'; exec sleep 30", 15);
    hung.job = &job;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(run_with_timeout(hung).status, RunStatus::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(read_file(started_file), "started\n");
    // The job's clock has not moved, so the run was cut by its own deadline only.
    EXPECT_FALSE(job.rest_left());

    // Once the job's deadline has passed, nothing starts and the job knows it left work.
    clock.advance(std::chrono::seconds(1));
    std::filesystem::remove(started_file);
    EXPECT_EQ(run_with_timeout(hung).status, RunStatus::timed_out);
    EXPECT_FALSE(std::filesystem::exists(started_file));
    EXPECT_TRUE(job.rest_left());
}

TEST(ChildProcessPath, InterpreterFolderFirstAndOnlyAbsoluteEntries) {
    EXPECT_EQ(child_process_path(std::string("/opt/node/bin"), std::string("/usr/bin::rel:/bin")),
              "/opt/node/bin:/usr/bin:/bin");
    EXPECT_EQ(child_process_path(std::nullopt, std::nullopt), "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(child_process_path(std::nullopt, std::string("")), "/usr/local/bin:/usr/bin:/bin");
    EXPECT_EQ(absolute_path_entries(":./bin:/a::/b/"), (std::vector<std::string>{"/a", "/b/"}));
}

}  // namespace
}  // namespace kivo::ingestion
