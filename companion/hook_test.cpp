/*
 * Drives decide_stop_hook from its input bytes to the outcome and checks what it leaves in
 * asked.json. The StopHook tests start from a scene in which the hook would block, with a
 * signed-in account, a transcript of three prompts and a fake probe, and then change what the test
 * is about. Records live in the account's notes folder and carry over between decide() calls of
 * one scene, so a test that needs a clean start makes a new scene or deletes the file. The last
 * fixture runs real git in a temporary repository, with a script standing in for gh on PATH. The
 * other tests cover the transcript count, the line filter and the output texts.
 */
#include "companion/hook.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "companion/child_process.h"
#include "companion/hook_records.h"
#include "companion/testing/companion_fixture.h"
#include "companion/testing/programs.h"
#include "desktop/stories/seed_queue.h"
#include "desktop/stories/story_prompt.h"
#include "desktop/stories/git_refs.h"

namespace kivo::companion {
namespace {

using base::testing::read_file;
using base::testing::write_file;
using testing::FakeRepoProbe;
using testing::kAccount;
using testing::kNow;
using testing::SignedInAccount;
using testing::test_salt;

const char* const kPrompt = R"({"type":"user","message":{"role":"user","content":"please fix it"}})";
const char* const kToolLine = R"({"type":"assistant","message":{"role":"assistant","content":"done"}})";

// An assistant line precedes each prompt, so a count of lines instead of member prompts would be
// twice as high: transcript(2) has four lines but two prompts.
std::string transcript(int prompts) {
    std::string text;
    for (int i = 0; i < prompts; ++i) text += std::string(kToolLine) + "\n" + kPrompt + "\n";
    return text;
}

// These two helpers derive the keys independently from plain text, so the tests also pin the exact
// text and salt that the hook uses for a branch and for a pull request.
std::string work_key() {
    return stories::derive_story_key(test_salt(), "branchwork:github.com/owner/repo|feature/faster-import");
}
std::string pr_key() { return stories::pr_story_key(test_salt(), "github.com/owner/repo", 12); }

// A struct of its own besides the fixture, so that one test can build several scenes, each with
// its own account and records. The constructor body runs after the members are ready, which lets
// it write the transcript below the account's root.
struct HookScene {
    HookScene() { write_file(transcript_path(), transcript(3)); }
    base::Path transcript_path() const { return account_.root() / "session.jsonl"; }
    std::string input() const {
        return nlohmann::json{{"stop_hook_active", false},
                              {"transcript_path", transcript_path().string()},
                              {"cwd", (account_.root() / "work").string()},
                              {"session_id", "s"}}
            .dump();
    }
    HookOutcome decide(std::string_view bytes) {
        // The context is built anew for each call, so a change to now_, project_dir_ or
        // entrypoint_ between two calls takes effect in the second.
        return decide_stop_hook(bytes, HookContext{data_, entrypoint_, project_dir_, probe_, now_});
    }
    HookOutcome decide() { return decide(input()); }

    // Must stay declared before data_, whose initializer calls account_.data(); members are
    // initialized in declaration order.
    SignedInAccount account_;
    FakeRepoProbe probe_;
    std::optional<base::Path> data_ = account_.data();
    std::optional<std::string> entrypoint_ = "cli";
    std::optional<std::string> project_dir_;
    std::int64_t now_ = kNow;
};

class StopHook : public ::testing::Test, public HookScene {};

TEST_F(StopHook, StaysSilentForEachReasonInOrder) {
    struct Case {
        const char* word;
        std::function<void(HookScene&, std::string&)> arrange;
    };
    // Each case alters a scene or input that would otherwise block, so the word names the check
    // that stopped it. The input with only "stop_hook_active" lacks a transcript and a folder, yet
    // must not count as malformed, so that flag is looked at before those members are required.
    const std::vector<Case> cases = {
        {"malformed", [](HookScene&, std::string& in) { in = "not json"; }},
        {"malformed", [](HookScene&, std::string& in) { in = "[1]"; }},
        {"stop_hook_active", [](HookScene&, std::string& in) { in = R"({"stop_hook_active":true})"; }},
        {"headless", [](HookScene& t, std::string&) { t.entrypoint_ = "sdk-cli"; }},
        {"off", [](HookScene& t, std::string&) { t.data_.reset(); }},
        {"off", [](HookScene& t, std::string&) { std::filesystem::remove(t.account_.data() / "stories-sources.enabled"); }},
        {"hook_off", [](HookScene& t, std::string&) { std::filesystem::remove(t.account_.data() / "stories-hook.enabled"); }},
        {"hook_off",
         [](HookScene& t, std::string&) {
             // The flag is written again rather than removed, with the ids given as member, then
             // tenant. The hook must still count as off, so it is not enough that a flag exists.
             stories::write_hook_flag(t.account_.data(), base::OwnerIds{kAccount.member_id, kAccount.tenant_id});
         }},
        {"no_salt", [](HookScene& t, std::string&) { std::filesystem::remove(t.account_.notes() / "salt"); }},
        {"malformed", [](HookScene&, std::string& in) { in = R"({"cwd":"/tmp"})"; }},
        {"transcript", [](HookScene& t, std::string&) { std::filesystem::remove(t.transcript_path()); }},
        // A FIFO named as the transcript is refused at once instead of holding the agent.
        {"transcript",
         [](HookScene& t, std::string&) {
             std::filesystem::remove(t.transcript_path());
             ASSERT_EQ(::mkfifo(t.transcript_path().c_str(), 0600), 0);
         }},
        {"transcript",
         [](HookScene& t, std::string&) {
             std::filesystem::remove(t.transcript_path());
             // /dev/zero never ends and never yields a line break, so a reader that followed the
             // link would find no natural place to stop.
             std::filesystem::create_symlink("/dev/zero", t.transcript_path());
         }},
        {"few_prompts", [](HookScene& t, std::string&) { write_file(t.transcript_path(), transcript(2)); }},
        {"malformed",
         [](HookScene& t, std::string& in) {
             in = nlohmann::json{{"transcript_path", t.transcript_path().string()}, {"cwd", "relative/dir"}}.dump();
         }},
        {"not_repo", [](HookScene& t, std::string&) { t.probe_.branch.reset(); }},
        {"trunk", [](HookScene& t, std::string&) { t.probe_.branch = "HEAD"; }},
        {"trunk", [](HookScene& t, std::string&) { t.probe_.branch = "develop"; }},
        {"no_origin", [](HookScene& t, std::string&) { t.probe_.origin.reset(); }},
        {"no_origin", [](HookScene& t, std::string&) { t.probe_.origin = "not a remote"; }},
        {"gh", [](HookScene& t, std::string&) { t.probe_.pull_request = PullRequestLookupFailed{}; }},
        {"no_pr", [](HookScene& t, std::string&) { t.probe_.pull_request = NoPullRequest{}; }},
        {"pr_closed",
         [](HookScene& t, std::string&) {
             t.probe_.pull_request = PullRequestInfo{"CLOSED", "https://github.com/owner/repo/pull/12", 12};
         }},
        {"no_pr",
         [](HookScene& t, std::string&) {
             // The address says 13 and the number says 12. An answer that contradicts itself
             // counts as no pull request, so no key is made from it.
             t.probe_.pull_request = PullRequestInfo{"OPEN", "https://github.com/owner/repo/pull/13", 12};
         }},
    };
    for (const Case& c : cases) {
        // A new scene for each case keeps records written by one case from changing the reason of
        // the next.
        HookScene fresh;
        std::string in = fresh.input();
        c.arrange(fresh, in);
        const HookOutcome outcome = fresh.decide(in);
        EXPECT_FALSE(outcome.block) << c.word;
        EXPECT_EQ(outcome.reason, c.word);
    }
}

TEST_F(StopHook, AsksOnceThenStaysSilent) {
    // Differs from the input's "cwd", so two tickets are expected. The trailing slash must be gone
    // before the key is derived, as the check against "cwd:/elsewhere/project" shows.
    project_dir_ = "/elsewhere/project/";
    const HookOutcome first = decide();
    ASSERT_TRUE(first.block) << first.reason;
    EXPECT_NE(first.reason.find("Kivo: this branch has pull request #12, so this"),
              std::string::npos);
    EXPECT_NE(first.reason.find("\n\n" + std::string(stories::STORY_SEED_ASK_PROMPT) + "\n\n"), std::string::npos);
    // The text handed to the agent carries the same key and number that the tickets hold.
    EXPECT_TRUE(first.reason.ends_with("Also pass `via`: \"hook\", `story_key`: \"" + pr_key() +
                                       "\" and `pr_number`: 12."));

    const Asked asked = load_asked(account_.notes());
    // Both times are set on the branch entry: gh was consulted and the question was asked in the
    // same run.
    EXPECT_EQ(asked.keys.at(work_key()), (AskedEntry{kNow, kNow}));
    EXPECT_EQ(asked.keys.at(pr_key()).asked_at, kNow);
    // The first ticket is for the session's folder and the second for the project folder; both
    // lead to the same work and pull request.
    ASSERT_EQ(asked.tickets.size(), 2u);
    EXPECT_EQ(asked.tickets[0].cwd, stories::derive_story_key(test_salt(), cwd_key_text((account_.root() / "work").string())));
    EXPECT_EQ(asked.tickets[1].cwd, stories::derive_story_key(test_salt(), "cwd:/elsewhere/project"));
    EXPECT_EQ(asked.tickets[1].story_key, pr_key());
    EXPECT_EQ(asked.tickets[1].work, work_key());
    // The records hold keys only: no branch, folder or address.
    const std::string file = read_file(account_.notes() / "asked.json");
    for (const std::string& plain : {std::string("feature"), std::string("github"), std::string("elsewhere"),
                                     account_.root().string()})
        EXPECT_EQ(file.find(plain), std::string::npos) << plain;

    // After 60 seconds the last gh check is still recent, yet the word is "asked" and not
    // "throttled", so the asked test comes first. The unchanged call count shows that the records
    // alone gave the answer.
    now_ += 60;
    EXPECT_EQ(decide().reason, "asked");
    EXPECT_EQ(probe_.gh_calls, 1);
}

// A project folder equal to the session's would only repeat its ticket, and a relative one adds
// none, so one ticket remains in both cases.
TEST_F(StopHook, WritesOneTicketForTheSameOrARelativeProjectFolder) {
    for (const std::string& project : {(account_.root() / "work").string(), std::string("relative")}) {
        // Without this the second round would find the branch already asked about and stay silent.
        std::filesystem::remove(account_.notes() / "asked.json");
        project_dir_ = project;
        ASSERT_TRUE(decide().block);
        EXPECT_EQ(load_asked(account_.notes()).tickets.size(), 1u) << project;
    }
}

TEST_F(StopHook, ThrottlesGhAfterAClosedPullRequest) {
    probe_.pull_request = PullRequestInfo{"CLOSED", "https://github.com/owner/repo/pull/12", 12};
    EXPECT_EQ(decide().reason, "pr_closed");
    // The wait is 1,800 seconds: 1,799 after the check is still throttled, and one more second
    // lets gh run again.
    now_ += 1'799;
    EXPECT_EQ(decide().reason, "throttled");
    now_ += 1;
    probe_.pull_request = PullRequestInfo{"MERGED", "https://github.com/owner/repo/pull/12", 12};
    // The block shows that a closed pull request left only a check time behind and did not mark
    // the branch as asked about. Merged work qualifies as open work does.
    EXPECT_TRUE(decide().block);
    // Two calls for three decisions: the throttled one never reached gh.
    EXPECT_EQ(probe_.gh_calls, 2);
}

TEST_F(StopHook, TreatsHandledWorkAsSeen) {
    // The inner braces make an object with the story key as its member name, whereas "seen" below
    // is an array.
    write_file(account_.notes() / "notes.json", nlohmann::json{{"skipped_keys", {{pr_key(), 1}}}}.dump());
    EXPECT_EQ(decide().reason, "seen");
    // The first run records the handled work as asked about, so the second one gets its answer
    // from asked.json.
    EXPECT_EQ(decide().reason, "asked");

    HookScene seen_branch;
    // The number ahead of the key checks that an element which is not a string does not end the
    // search.
    write_file(seen_branch.account_.notes() / "notes.json", nlohmann::json{{"seen", {1, work_key()}}}.dump());
    EXPECT_EQ(seen_branch.decide().reason, "seen");
    // The branch key is compared before gh is needed, so a skipped or seen branch costs no call.
    EXPECT_EQ(seen_branch.probe_.gh_calls, 0);

    HookScene queued;
    stories::Seed seed;
    seed.title = "t";
    seed.what_happened = "w";
    seed.agent = stories::SeedAgent::ClaudeCode;
    // This seed waits in the queue and notes.json is not touched, so the queue alone has to give
    // "seen".
    seed.story_key = pr_key();
    ASSERT_TRUE(std::holds_alternative<stories::SeedSaved>(stories::save_seed(queued.account_.data(), kAccount, seed)));
    EXPECT_EQ(queued.decide().reason, "seen");
}

TEST_F(StopHook, GivesUpWhenAnotherRunHoldsTheRecords) {
    // `held` keeps the lock until the test ends. Both attempts come from one process, so the lock
    // has to exclude a second holder there as well.
    auto held = lock_asked(account_.notes());
    ASSERT_TRUE(held);
    EXPECT_EQ(decide().reason, "busy");
    EXPECT_EQ(probe_.gh_calls, 0);
}

TEST_F(StopHook, ReportsWriteWhenTheRecordsCannotBeSaved) {
    // The folder loads as empty records, so the run gets as far as saving and fails there. It must
    // then stay silent: a block that was not recorded could be repeated at the next stop.
    std::filesystem::create_directory(account_.notes() / "asked.json");
    EXPECT_EQ(decide().reason, "write");
}

TEST(HookOutput, PrintsOnlyABlockAsEscapedJson) {
    EXPECT_EQ(hook_output(HookOutcome::silent("asked")), std::nullopt);
    // Quotes, the line break and the backslash are escaped, while the arrow stays as plain UTF-8.
    EXPECT_EQ(hook_output(HookOutcome{true, "say \"hi\"\n\\ \u2192"}),
              R"({"decision":"block","reason":"say \"hi\"\n\\ )" "\u2192\"}");
    EXPECT_EQ(hook_log_message(HookOutcome::silent("trunk")), "[stories] hook decision=silent reason=trunk");
    // The reason text of a block is not logged; only silent outcomes add their word.
    EXPECT_EQ(hook_log_message(HookOutcome{true, "x"}), "[stories] hook decision=block");
}

TEST(ReadTranscript, CountsMemberPromptsUpToThree) {
    base::testing::TempDir dir;
    const auto path = dir.path() / "t.jsonl";
    // The 1,100 bytes of padding push "type" past the 1,024-byte window, so the line counts for
    // nothing although its full text names a user.
    const std::string late_type = R"({"message":{"content":"words","pad":")" + std::string(1'100, 'x') +
                                  R"("},"type":"user"})";
    struct Case {
        std::string text;
        int prompts;
    };
    // Five prompts give 3 because counting stops there. The broken line is passed over without an
    // error, and a line marked isMeta does not count although its type is "user". The line of five
    // million bytes exceeds the limit of 4,194,304 for one line and is skipped, but the prompt
    // after it is still found, which gives 1.
    const std::vector<Case> cases = {
        {transcript(2), 2},
        {transcript(5), 3},
        {std::string(kPrompt) + "\n" + kPrompt + "\n" + kPrompt, 3},  // last line without "\n"
        {std::string(kPrompt) + "\r\n" + kPrompt + "\r\n", 2},
        {late_type + "\n" + late_type + "\n", 0},
        {std::string(R"({"type": "user","message":{"content":"spaced"}})") + "\n{broken\n", 1},
        {R"({"type":"user","isMeta":true,"message":{"role":"user","content":"meta"}})", 0},
        {std::string(R"({"type":"user","message":{"role":"user","content":")") + std::string(5'000'000, 'a') + "\"}}\n" +
             kPrompt,
         1},
    };
    for (const Case& c : cases) {
        write_file(path, c.text);
        EXPECT_EQ(read_transcript(path), c.prompts) << c.text.substr(0, 80);
    }
    // An unreadable file must differ from a count of 0, because the hook reports "transcript" for
    // the one and "few_prompts" for the other.
    EXPECT_FALSE(read_transcript(dir.path() / "missing"));
}

TEST(LooksLikeMemberLine, FindsTypeOrRoleOfUserInTheWindow) {
    EXPECT_TRUE(looks_like_member_line(R"({"type":"user"})"));
    EXPECT_TRUE(looks_like_member_line(R"({"x":{"role": "human"}})"));
    // One match anywhere is enough, even on an assistant line. The filter looks at text and does
    // not parse, so a match alone does not make a line a prompt: the isMeta line above matches too
    // and counts as 0.
    EXPECT_TRUE(looks_like_member_line(R"({"type":"assistant","message":{"role":"user"}})"));
    // The closing quote is part of the match, so "users" fails and so does a value cut off by the
    // window. One space after the colon is accepted, two are not.
    EXPECT_FALSE(looks_like_member_line(R"({"type":"users"})"));
    EXPECT_FALSE(looks_like_member_line(R"({"type":  "user"})"));
    EXPECT_FALSE(looks_like_member_line(R"({"type":"us)"));
    EXPECT_FALSE(looks_like_member_line(R"({"kind":"user"})"));
}

// Real git in a temporary repository and a fake gh on PATH.
class StopHookWithRealTools : public ::testing::Test {
protected:
    void SetUp() override {
        // The remote is in SSH form with capitals, while the expected keys use
        // "github.com/owner/repo", so the hook has to normalize the address before deriving them.
        ASSERT_TRUE(testing::make_repository(repo(), "feature/faster-import", "git@github.com:Owner/Repo.git"));
        write_file(account_.root() / "session.jsonl", transcript(3));
    }
    base::Path repo() const { return account_.root() / "repo"; }
    base::Path bin() const { return account_.root() / "bin"; }
    std::string input() const {
        // Leaves out "stop_hook_active" and "session_id", which the hook must be able to do
        // without.
        return nlohmann::json{{"transcript_path", (account_.root() / "session.jsonl").string()},
                              {"cwd", repo().string()}}
            .dump();
    }
    SignedInAccount account_;
};

// git answers on the real clock; gh runs on a clock that races to its deadline.
class SplitProbe final : public RepoProbe {
public:
    // Only gh_ gets the given clock. If git ran on it too, git could reach its own deadline first
    // and the test would never get to gh.
    explicit SplitProbe(const platform::Clock& gh_clock) : gh_(gh_clock) {}
    std::optional<std::string> git_current_branch(const base::Path& f) override { return git_.git_current_branch(f); }
    std::optional<std::string> git_origin_url(const base::Path& f) override { return git_.git_origin_url(f); }
    PullRequestLookup gh_pr_for_branch(const base::Path& f, std::string_view b) override {
        return gh_.gh_pr_for_branch(f, b);
    }

private:
    ProcessRepoProbe git_;
    ProcessRepoProbe gh_;
};

TEST_F(StopHookWithRealTools, BlocksWithTheKeysOfTheRealRepository) {
    testing::write_script(bin() / "gh", R"(echo '[{"number":12,"state":"OPEN","url":"https://github.com/owner/repo/pull/12"}]')");
    // The script's folder comes first so that it wins over an installed gh; the rest of PATH is
    // kept so that git is still found.
    base::testing::ScopedEnv path("PATH", bin().string() + ":" + std::getenv("PATH"));
    ProcessRepoProbe probe;
    // Neither an entrypoint nor a project folder is given, and the hook still blocks, so a missing
    // entrypoint does not count as headless.
    const HookOutcome outcome = decide_stop_hook(input(), HookContext{account_.data(), std::nullopt, std::nullopt, probe, kNow});
    ASSERT_TRUE(outcome.block) << outcome.reason;
    EXPECT_NE(outcome.reason.find(pr_key()), std::string::npos);
    EXPECT_TRUE(load_asked(account_.notes()).keys.contains(work_key()));
}

TEST_F(StopHookWithRealTools, KillsAHangingGhAtItsDeadline) {
    // The script would answer only after 32.3 seconds, so finishing within the five seconds
    // allowed below means it was not waited for.
    testing::write_script(bin() / "gh", "sleep 32.3; echo '[]'");
    base::testing::ScopedEnv path("PATH", bin().string() + ":" + std::getenv("PATH"));
    testing::RacingClock clock(std::chrono::milliseconds(250));
    SplitProbe probe(clock);
    const auto started = std::chrono::steady_clock::now();
    const HookOutcome outcome = decide_stop_hook(input(), HookContext{account_.data(), std::nullopt, std::nullopt, probe, kNow});
    EXPECT_EQ(outcome.reason, "gh");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // A failed lookup still stores its check time, so the throttle also covers a gh that hangs and
    // later stops do not each wait for it.
    EXPECT_EQ(load_asked(account_.notes()).keys.at(work_key()).last_pr_check_at, kNow);
}

}  // namespace
}  // namespace kivo::companion
