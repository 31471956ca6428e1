/*
 * Checks how a branch's pull request is looked up: replies are classified as plain text, and whole
 * lookups run against a shell script that plays gh. The script logs its runs, so a test can assert
 * the outcome together with the arguments, the folder and the number of runs. Sign-in timing goes
 * through a scripted runner and a fake clock, while the contract tests start the gh in /usr/bin
 * and skip themselves when it is not there.
 */
#include "desktop/ingestion/pr_lookup.h"

#include <chrono>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "desktop/ingestion/git_test_repos.h"
#include "desktop/ingestion/program_runner.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/scripted_process_runner.h"

namespace kivo::ingestion {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixtures;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;

// With the first session at 12:00:00Z, a merge at 13:00:00+01:00 is that same instant and counts,
// while 12:59:59+01:00 is 11:59:59Z, one second too early, and gives not_found. A merge time that
// is absent or unreadable does not exclude the pull request, and without a first timestamp even
// one from 2020 is accepted.
TEST(ClassifyPrReply, StatesAndTheWindow) {
    const std::optional<std::string> first = "2025-03-10T12:00:00Z";
    struct Case {
        std::string reply;
        std::optional<std::string> first_ts;
        PrState state;
    };
    for (const Case& c : {
             // An empty array is a real answer, that there is no pull request; an object or
             // unparsable text is no answer at all. State names match in capitals only, so
             // "merged" ends as no_answer too.
             Case{"[]", first, PrState::not_found},
             Case{"{}", first, PrState::no_answer},
             Case{"not json", first, PrState::no_answer},
             Case{R"([{"state":"OPEN"}])", first, PrState::open},
             Case{R"([{"state":"merged"}])", first, PrState::no_answer},
             Case{R"([{"title":"x"}])", first, PrState::no_answer},
             // The window opens at the work's first timestamp: a branch name reused the same day
             // does not take the earlier pull request. Instants compare, whatever their offsets.
             Case{R"([{"state":"MERGED","mergedAt":"2025-03-10T12:00:00Z"}])", first, PrState::merged},
             Case{R"([{"state":"MERGED","mergedAt":"2025-03-10T11:59:59Z"}])", first, PrState::not_found},
             Case{R"([{"state":"MERGED","mergedAt":"2025-03-10T13:00:00+01:00"}])", first, PrState::merged},
             Case{R"([{"state":"MERGED","mergedAt":"2025-03-10T12:59:59+01:00"}])", first, PrState::not_found},
             Case{R"([{"state":"MERGED","mergedAt":"not a time"}])", first, PrState::merged},
             Case{R"([{"state":"MERGED"}])", first, PrState::merged},
             Case{R"([{"state":"MERGED","mergedAt":"2020-01-01T00:00:00Z"}])", std::nullopt, PrState::merged},
             Case{R"([{"state":"CLOSED","closedAt":"2025-03-11T00:00:00Z"}])", first, PrState::closed},
             Case{R"([{"state":"CLOSED","closedAt":"2025-03-10T12:00:00Z"}])", first, PrState::closed},
             Case{R"([{"state":"CLOSED","closedAt":"2025-03-10T08:00:00Z"}])", first, PrState::not_found},
         }) {
        // The folder matters only to the tag, which no row looks at. The reply is printed because
        // it tells the rows apart.
        EXPECT_EQ(classify_pr_reply(c.reply, c.first_ts, std::nullopt, "/w").state, c.state) << c.reply;
    }
}

// The reply's address outranks the repository recorded for the work: the work says
// github.com/other/repo, yet the record gets github.com/acme/tool. Lower-casing happens before the
// tag is made, so Acme/Tool and acme/tool share one tag.
TEST(ClassifyPrReply, MergedRecordAndItsRepositoryTag) {
    auto lookup = classify_pr_reply(
        R"([{"state":"MERGED","number":12,"title":"feat: x","body":"b","baseRefName":"dev",
             "mergedAt":"2025-03-04T10:00:00Z","url":"https://github.com/Acme/Tool/pull/12"}])",
        std::nullopt, std::string("github.com/other/repo"), "/w");
    // Stops the test on a mismatch, because the next line dereferences `merged`, which is empty
    // for other states.
    ASSERT_EQ(lookup.state, PrState::merged);
    const auto& pr = *lookup.merged;
    EXPECT_EQ(pr.number, 12u);
    EXPECT_EQ(pr.base_ref, "dev");
    EXPECT_EQ(pr.repo, "github.com/acme/tool");
    EXPECT_EQ(pr.repo_tag, repo_tag("github.com/acme/tool"));
    EXPECT_EQ(pr.repo_tag.size(), 12u);

    // A number sent as a string reads as 0 and does not spoil the reply. The address "x" names no
    // repository and the work has none either, so the tag comes from the folder.
    auto odd = classify_pr_reply(R"([{"state":"MERGED","number":"12","url":"x"}])", std::nullopt,
                                 std::nullopt, "/w/folder");
    EXPECT_EQ(odd.merged->number, 0u);
    EXPECT_EQ(odd.merged->repo_tag, repo_tag("/w/folder"));
}

// A stand-in gh: logs its arguments (one per line, a blank line after each run) and answers from
// files named after the first argument ("pr.json", "issue.json"); `refuse_issues` makes it refuse
// the closing-issues field the way gh 2.23 does.
struct FakeGh {
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order they are declared.
    TempDir dir;
    fs::path bin = dir.path() / "bin";
    fs::path gh = bin / "gh";
    fs::path log = dir.path() / "gh.log";
    explicit FakeGh(bool refuse_issues = false) {
        // This piece goes in after the logging, so a refused run still shows up in runs(). It
        // writes its message to standard error and exits 1 before any answer is printed.
        std::string refusal = refuse_issues ? R"(case "$*" in *closingIssuesReferences*)
  echo 'Unknown JSON field: "closingIssuesReferences"' >&2; exit 1;; esac
)" : "";
        // The working folder is logged last, as "cwd=...". When no answer file exists for the
        // first argument, `cat` fails and so does the run.
        write_file(gh, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + log.string() +
                           "'; done; echo \"cwd=$(pwd)\" >> '" + log.string() + "'; echo >> '" +
                           log.string() + "'\n" + refusal + "cat '" + dir.path().string() +
                           "/'\"$1\".json\n");
        // Replaces the whole mode: the owner gets the execute right the script needs to start, and
        // group and others get nothing, which find_gh relies on when it judges the file.
        fs::permissions(gh, fs::perms::owner_all);
    }
    // Call it before the lookup. "pr" feeds `gh pr list` and "issue" feeds `gh issue view`, since
    // the script goes by the first argument alone.
    void answer(const std::string& command, const std::string& json) {
        write_file(dir.path() / (command + ".json"), json);
    }
    // Splits the log where two newlines meet: the one ending the cwd line and the one from the
    // bare `echo`. An empty argument would log the same pair and split its run in two, so the runs
    // tested here must not have one.
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        auto text = read_file(log);
        std::size_t start = 0;
        while (true) {
            auto end = text.find("\n\n", start);
            if (end == std::string::npos)
                break;
            out.push_back(text.substr(start, end - start));
            // Skips both newlines, so the next entry starts at its first argument.
            start = end + 2;
        }
        return out;
    }
};

// The folder is a git work tree from which gh can tell the repository itself, so neither run
// carries --repo. The issue listed in the first reply leads to the second run, made in the same
// folder.
TEST(PrForBranch, InsideAWorkTreeGhRunsThereWithoutARepositoryArgument) {
    FakeGh gh;
    TempDir work;
    make_repo(work.path() / "tool", "git@github.com:acme/tool.git");
    gh.answer("pr", R"([{"state":"MERGED","number":12,"title":"Add export","body":"",
        "url":"https://github.com/acme/tool/pull/12",
        "closingIssuesReferences":[{"number":7,"url":"https://github.com/acme/tool/issues/7"}]}])");
    gh.answer("issue", R"({"title":"Export fails","body":"It crashes."})");
    // Positional, in the order of PrQuery: key, folder, branch, then no first timestamp and no
    // repository.
    auto lookup = pr_for_branch({"w-1", (work.path() / "tool").string(), "feature/x", std::nullopt,
                                 std::nullopt},
                                gh.gh.string(), std::nullopt);
    ASSERT_EQ(lookup.state, PrState::merged);
    EXPECT_EQ(lookup.merged->issue_title, "Export fails");
    EXPECT_EQ(lookup.merged->issue_body, "It crashes.");
    auto runs = gh.runs();
    ASSERT_EQ(runs.size(), 2u);
    // The text is compared whole, so a changed order fails as well. The branch is joined to its
    // flag by "=", which keeps a name starting with a dash from being read as a flag of its own.
    EXPECT_EQ(runs[0], "pr\nlist\n--head=feature/x\n--author=@me\n--state\nall\n--limit\n1\n--json\n"
                       "number,title,body,state,mergedAt,closedAt,baseRefName,closingIssuesReferences,url\n"
                       "cwd=" + (work.path() / "tool").string());
    EXPECT_EQ(runs[1], "issue\nview\nhttps://github.com/acme/tool/issues/7\n--json\ntitle,body\ncwd=" +
                           (work.path() / "tool").string());
}

// The folder "gone" is never created, so gh runs in the home folder instead and has to be told the
// repository.
TEST(PrForBranch, OutsideAWorkTreeTheRepositoryIsNamed) {
    FakeGh gh;
    TempDir home;
    gh.answer("pr", R"([{"state":"MERGED","number":12,"url":"https://github.com/acme/tool/pull/12",
        "closingIssuesReferences":[{"number":7,"url":"--repo=evil/x"}]}])");
    gh.answer("issue", R"({"title":"T"})");
    auto lookup = pr_for_branch({"w-1", (home.path() / "gone").string(), "b", std::nullopt,
                                 std::string("github.com/acme/tool")},
                                gh.gh.string(), home.path().string());
    ASSERT_EQ(lookup.state, PrState::merged);
    auto runs = gh.runs();
    ASSERT_EQ(runs.size(), 2u);
    // The host is dropped from the recorded text: github.com/acme/tool is passed as acme/tool.
    EXPECT_TRUE(runs[0].starts_with("pr\nlist\n--repo=acme/tool\n--head=b\n")) << runs[0];
    EXPECT_TRUE(runs[0].ends_with("cwd=" + home.path().string()));
    // An address that is not https never becomes an argument: the number is used instead.
    EXPECT_TRUE(runs[1].starts_with("issue\nview\n7\n--repo=acme/tool\n--json\ntitle,body\n")) << runs[1];

    // No repository to name, or one that is not on GitHub: no gh run at all.
    for (std::optional<std::string> repo : {std::optional<std::string>(), std::optional<std::string>("gitlab.com/a/b")}) {
        auto none = pr_for_branch({"w-2", (home.path() / "gone").string(), "b", std::nullopt, repo},
                                  gh.gh.string(), home.path().string());
        EXPECT_EQ(none.state, PrState::no_answer);
    }
    // Still the two runs of the first lookup, so neither query in the loop started gh.
    EXPECT_EQ(gh.runs().size(), 2u);
}

// The first run asks for the issues field and exits 1; the lookup recognises the refusal and asks
// once more. An open pull request needs no issue text, so it stops at two runs.
TEST(PrForBranch, AnOlderGhThatRefusesTheIssuesFieldIsAskedAgainWithoutIt) {
    FakeGh gh(true);
    TempDir work;
    make_repo(work.path() / "tool", "https://github.com/acme/tool");
    gh.answer("pr", R"([{"state":"OPEN"}])");
    auto lookup = pr_for_branch({"w-1", (work.path() / "tool").string(), "b", std::nullopt, std::nullopt},
                                gh.gh.string(), std::nullopt);
    EXPECT_EQ(lookup.state, PrState::open);
    auto runs = gh.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[1].find("number,title,body,state,mergedAt,closedAt,baseRefName,url\n"), std::string::npos);
}

TEST(FindGh, AbsolutePathEntriesOnlyAndRegularFiles) {
    FakeGh gh;
    EXPECT_EQ(find_gh("relative:" + gh.bin.string()), gh.gh.string());
    // A folder named gh must not pass for the program. The check is for inequality, not for no
    // result, because the search goes on to the fixed folders, where a real gh may be installed.
    fs::create_directories(gh.dir.path() / "dir/gh");
    auto found = find_gh((gh.dir.path() / "dir").string());
    EXPECT_NE(found, (gh.dir.path() / "dir/gh").string());
}

// gh behind a link (snap, Homebrew on Linux, nix) is found; a link to a file others may write, or to
// nothing, is passed over. The full table of cases is base::is_trusted_program's.
TEST(FindGh, FollowsALinkToATrustedProgram) {
    FakeGh gh;
    const fs::path linked = gh.dir.path() / "linked";
    fs::create_directories(linked);
    fs::create_symlink(gh.gh, linked / "gh");
    // The path of the link is returned, not that of its target.
    EXPECT_EQ(find_gh(linked.string()), (linked / "gh").string());
    // Changes the target while the link stays as it was, so the rejection shows that the target's
    // own mode is examined.
    fs::permissions(gh.gh, fs::perms::group_write, fs::perm_options::add);
    EXPECT_NE(find_gh(linked.string()), (linked / "gh").string());
    fs::remove(gh.gh);
    EXPECT_NE(find_gh(linked.string()), (linked / "gh").string());
}

// The sign-in question runs inside the job it belongs to: it gets 15 s, or what is left of the
// job's deadline when that is less, and none at all once the deadline has passed.
TEST(GhSignIn, TheQuestionGetsNoMoreThanWhatIsLeftOfTheJob) {
    // What is left of the job is rounded up to whole seconds: 4200 ms gives the question 5 s. With
    // 60 s left, the limit of 15 s applies.
    struct Case {
        std::optional<std::chrono::milliseconds> left;  // none: no job
        std::optional<std::chrono::seconds> given;      // none: gh is not asked
        GhState state;
    };
    for (const Case& c : {
             Case{std::nullopt, std::chrono::seconds(15), GhState::ready},
             Case{std::chrono::seconds(60), std::chrono::seconds(15), GhState::ready},
             Case{std::chrono::seconds(5), std::chrono::seconds(5), GhState::ready},
             Case{std::chrono::milliseconds(4200), std::chrono::seconds(5), GhState::ready},
             Case{std::chrono::seconds(0), std::nullopt, GhState::signed_out},
         }) {
        platform::ScriptedProcessRunner runner;
        platform::ProcessResult signed_in;
        signed_in.exit_code = 0;
        signed_in.stdout_data = "gho_token\n";
        runner.answer("/kivo/bin/gh", signed_in);
        // Never advanced, so a job of 0 s has passed from the start and the other jobs keep their
        // full time.
        platform::FakeClock clock;
        std::optional<JobDeadline> job;
        if (c.left)
            job.emplace(clock, *c.left);
        const std::string label = c.left ? std::to_string(c.left->count()) + " ms" : "no job";
        EXPECT_EQ(gh_sign_in_state(runner, std::string("/kivo/bin/gh"), job ? &*job : nullptr),
                  c.state)
            << label;
        const auto requests = runner.requests();
        // Stops the test on a mismatch, since requests[0] is read below. No request in the last
        // row shows that signed_out was decided without starting gh.
        ASSERT_EQ(requests.size(), c.given ? 1u : 0u) << label;
        if (c.given) {
            EXPECT_EQ(requests[0].timeout, *c.given) << label;
            EXPECT_EQ(requests[0].args, (std::vector<std::string>{"auth", "token"})) << label;
        }
    }
}

// Debian's gh with an empty configuration folder and no token in the environment is signed out; a
// token in the environment signs it in, without asking any server.
TEST(GhContract, DebiansGhTellsSignedOutFromReady) {
    if (!fs::exists("/usr/bin/gh"))
        GTEST_SKIP() << "gh is not installed (scripts/setup installs it)";
    // The empty folder and the two unset variables hide any sign-in of the person running the
    // tests.
    TempDir config;
    base::testing::ScopedEnv config_dir("GH_CONFIG_DIR", config.path().string());
    base::testing::ScopedEnv gh_token("GH_TOKEN", std::nullopt);
    base::testing::ScopedEnv github_token("GITHUB_TOKEN", std::nullopt);
    EXPECT_EQ(gh_sign_in_state(std::nullopt), GhState::missing);
    EXPECT_EQ(gh_sign_in_state(std::string("/usr/bin/gh")), GhState::signed_out);
    // gh is found here but holds no sign-in, so the result is the same as for a missing one.
    EXPECT_EQ(ready_gh(std::string("/usr/bin")), std::nullopt);
    {
        // Lives in its own block so that the token goes away with it. Any text will do, as gh
        // prints the token without checking it.
        base::testing::ScopedEnv token("GH_TOKEN", std::string("kivo-contract-dummy"));
        EXPECT_EQ(gh_sign_in_state(std::string("/usr/bin/gh")), GhState::ready);
        EXPECT_TRUE(ready_gh(std::string("/usr/bin")));
    }
}

// The gh that scripts/setup installs must accept every argument list the lookup sends: run offline
// with a dummy token, each list fails on the network (or the token), never on its usage.
TEST(GhContract, DebiansGhAcceptsOurArguments) {
    if (!fs::exists("/usr/bin/gh"))
        GTEST_SKIP() << "gh is not installed (scripts/setup installs it)";
    TempDir home;
    EnvPairs env{{"GH_TOKEN", "kivo-contract-dummy"}, {"HOME", home.path().string()},
                 {"GH_CONFIG_DIR", (home.path() / "gh").string()},
                 {"PATH", "/usr/bin:/bin"}};
    auto run = [&](std::vector<std::string> args) {
        // The environment is cleared, so the child sees just the pairs above and those the runner
        // adds. The limit is 60 s because a timeout would give timed_out, where the checks below
        // expect failed.
        return run_with_timeout(RunRequest{"/usr/bin/gh", std::move(args), home.path().string(), 60, env, true, {}});
    };
    // Asked apart from the others because a gh that does not know the issues field may refuse this
    // list, and that refusal is allowed.
    auto first = run(pr_list_args(std::string("acme/tool"), "feature/x", true));
    ASSERT_EQ(first.status, RunStatus::failed);
    std::vector<std::vector<std::string>> lists{
        pr_list_args(std::string("acme/tool"), "feature/x", false),
        {"issue", "view", "7", "--repo=acme/tool", "--json", "title,body"},
        {"issue", "view", "https://github.com/acme/tool/issues/7", "--json", "title,body"},
    };
    // A gh that knows the field has to accept the full list as well, so it joins the usage checks.
    if (first.diagnostics.find("Unknown JSON field") == std::string::npos)
        lists.push_back(pr_list_args(std::string("acme/tool"), "feature/x", true));
    for (const auto& args : lists) {
        auto outcome = run(args);
        // A wrong flag would also give `failed`, so the status alone proves little; the search for
        // usage messages below tells the two apart.
        EXPECT_EQ(outcome.status, RunStatus::failed);
        for (std::string_view usage : {"unknown flag", "Usage:", "accepts ", "Unknown JSON field",
                                       "invalid argument", "required flag"})
            EXPECT_EQ(outcome.diagnostics.find(usage), std::string::npos)
                << args[0] << " " << args[1] << ": " << outcome.diagnostics;
    }
}

}  // namespace
}  // namespace kivo::ingestion
