// The refresh through the real dispatcher, against a temporary home holding Claude Code and Codex
// transcripts in the agents' own layouts, real git repositories and a stand-in gh.

#include "desktop/work_notes/command_test_support.h"
#include "desktop/work_notes/refresh_commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "desktop/ingestion/git_test_repos.h"
#include "desktop/ingestion/transcript_fixtures.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/refresh.h"
#include "desktop/work_notes/store_test_support.h"
#include "desktop/work_notes/story_sources_commands.h"
#include "platform/fake/scripted_process_runner.h"

namespace kivo::work_notes {
namespace {

using nlohmann::json;
using namespace ingestion::testing_fixtures;
using testing::kMember;
using testing::write_file;
namespace fs = std::filesystem;
using Answer = std::expected<json, std::string>;
using testing::InlineRunner;
using testing::QuietHost;

// A word list with one blocked term, hashed with the same salt the list carries. The tests need a
// list because a refresh without one discovers no sessions.
json terms_json() {
    return json{{"version", "v1"},
                {"salt", "s"},
                {"max_ngram", 1},
                {"terms", json::array({{{"hash", word_list_key("s", "acme")}, {"action", "block"}}})},
                {"keep_code_paths", false}};
}

// A session in the agent's layout: `prompts` prompts of six words each, the timestamps an hour
// apart from `start`, then a reply.
std::string claude_session(const std::string& cwd, const std::string& branch, int prompts,
                           const std::string& day) {
    // Prompts fall at 10:00, 10:01 and so on, and the reply at 10:59, so a commit dated 10:30 lies
    // inside the session. The minute is written as "0" plus the index, so more than ten prompts
    // would give a malformed time such as 10:010.
    std::string text;
    for (int i = 0; i < prompts; ++i)
        text += claude_user(cwd, branch, day + "T10:0" + std::to_string(i) + ":00Z",
                            "please make the export step " + std::to_string(i) + " work well");
    text += claude_assistant(cwd, branch, day + "T10:59:00Z", "The export works now.", cwd + "/src/export.rs");
    return text;
}

// The same timing as claude_session, but the source goes into the opening meta record, and the
// reply names no edited file.
std::string codex_session(const std::string& cwd, const std::string& branch, int prompts,
                          const std::string& source, const std::string& day) {
    std::string text = codex_meta(cwd, branch, source);
    for (int i = 0; i < prompts; ++i)
        text += codex_message("user", day + "T10:0" + std::to_string(i) + ":00Z",
                              "tidy the dependency list for release " + std::to_string(i));
    text += codex_message("assistant", day + "T10:59:00Z", "Updated.");
    return text;
}

// Wires the real commands to a temporary home and data folder. Tests lay out repositories and
// transcripts, sign in, and then call refresh() as often as they need; the gh flags are read anew
// at each refresh, so a test can switch gh on between two of them.
class RefreshTest : public ::testing::Test {
  protected:
    RefreshTest()
        : clock(std::chrono::system_clock::time_point{std::chrono::seconds{::time(nullptr)}}),
          state(data(), StoreEnv{[this](std::string_view line) { log.emplace_back(line); }, &clock}),
          dispatcher(runner, runner) {
        fs::create_directories(home());
        fs::create_directories(bin());
        dispatcher.set_managed(commands::ManagedState::story_sources_state);
        register_story_sources_commands(dispatcher, state, host, clock);
        register_refresh_command(
            dispatcher, state, host, clock,
            {.home = [this] { return std::optional<std::string>(home().string()); },
             .find_gh =
                 [this](const ingestion::JobDeadline& deadline) -> std::optional<std::string> {
                 // Takes precedence over gh_installed and asks the system's gh whether it is
                 // signed in, within the refresh's own deadline.
                 if (debian_gh)
                     return ingestion::ready_gh(std::string("/usr/bin"), &deadline);
                 if (!gh_installed)
                     return std::nullopt;
                 return ingestion::find_gh(bin().string());
             },
             .notify =
                 [this](const std::string& title, const std::string& body) {
                     notifications.emplace_back(title + " | " + body);
                 }});
        // The script takes the branch from --head=, turns slashes into underscores and prints the
        // matching file: --head=feature/export reads gh/feature_export.json. Without such a file
        // it prints an empty list, meaning no pull request. Each call's arguments are appended to
        // gh.log, so tests can check how gh was asked.
        write_file(bin() / "gh", "#!/bin/sh\nbranch=none\nfor a in \"$@\"; do case \"$a\" in --head=*) "
                                 "branch=$(echo \"${a#--head=}\" | tr / _);; esac; done\n"
                                 "echo \"$*\" >> '" + (dir.path() / "gh.log").string() + "'\n"
                                 "if [ \"$1\" = issue ]; then echo '{}'; exit 0; fi\n"
                                 "cat '" + (dir.path() / "gh").string() + "/'\"$branch\".json 2>/dev/null || echo '[]'\n");
        // The script has to be executable, or no lookup could start it.
        fs::permissions(bin() / "gh", fs::perms::owner_all);
    }

    Path data() const { return dir.path() / "data"; }
    Path home() const { return dir.path() / "home"; }
    Path bin() const { return dir.path() / "bin"; }
    std::int64_t now() const { return clock.unix_seconds(); }

    // The runner works inline, so the responder has filled the local answer by the time invoke
    // returns. A command that did not respond shows up as an error instead of reading an empty
    // optional.
    Answer call(std::string_view command, json args = json::object()) {
        std::optional<Answer> answer;
        platform::InvokeCall invoke{"main", "kivo://app", std::string(command), std::move(args),
                                    platform::Responder([&](Answer a) { answer = std::move(a); })};
        EXPECT_TRUE(dispatcher.invoke(std::move(invoke))) << command;
        return answer ? *answer : Answer(std::unexpected(std::string("<no answer>")));
    }
    // The word list is sent in a second call once the member is signed in, under the same tenant
    // and member ids. A failed assertion here leaves only this helper; the calling test runs on.
    void sign_in() {
        json account{{"tenantId", kMember.tenant_id}, {"memberId", kMember.member_id}};
        json args = account;
        args["ready"] = true;
        args["generation"] = 1;
        ASSERT_TRUE(call("story_sources_sign_in", args));
        account["terms"] = terms_json();
        ASSERT_TRUE(call("story_sources_set_terms", account));
    }
    // The error text is read only when the expectation fails, so a successful answer is never
    // asked for its error. A failure returns a null value, and the caller's own checks then fail
    // too.
    json refresh() {
        auto answer = call("story_sources_refresh", {{"prompts", true}});
        EXPECT_TRUE(answer) << answer.error();
        return answer ? *answer : json();
    }
    // A transcript last written an hour ago (settled, inside the week).
    void transcript(const Path& relative, const std::string& text, std::int64_t age = 3600) {
        auto path = home() / relative;
        write_file(path, text);
        // Sets both access and modification time from the fake clock, so a transcript's age is
        // exact without waiting. The default of 3600 s counts as settled, while the first test
        // passes 600 s for a session still being written.
        timespec times[2] = {{now() - age, 0}, {now() - age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    void gh_answer(const std::string& branch, const std::string& reply) {
        auto name = branch;
        // Must match the renaming in the gh script, or the reply would not be found and the branch
        // would look as if it had no pull request.
        std::replace(name.begin(), name.end(), '/', '_');
        write_file(dir.path() / "gh" / (name + ".json"), reply);
    }
    std::vector<std::string> ids(const json& shelf) {
        std::vector<std::string> out;
        for (const auto& view : shelf)
            out.push_back(view["id"].get<std::string>());
        return out;
    }
    // Valid only while a member is signed in, because it dereferences the session.
    const WorkNotesStore& store() { return state.session->store; }

    // The order of these members matters: state is built from dir and holds pointers to clock and
    // log, and dispatcher uses runner. Each is declared after what it uses, so it is also
    // destroyed before it.
    testing::TempDir dir;
    platform::FakeClock clock;
    std::vector<std::string> log;
    StorySourcesState state;
    QuietHost host;
    InlineRunner runner;
    shell::Dispatcher dispatcher;
    bool gh_installed = false;
    bool debian_gh = false;  // the gh scripts/setup installs, as the program finds it
    std::vector<std::string> notifications;
};

// Follows one home through four refreshes: filing without gh, a repeat that must change nothing, a
// merged pull request that replaces the session note, and a last one that must not bring the old
// note back.
TEST_F(RefreshTest, SessionsBecomeNotesAndMergedPullRequestsSupersedeThem) {
    const std::string day = "2026-12-01";
    auto app = home() / "work/app";
    make_repo(app, "https://github.com/acme/app.git");
    git(app, {"checkout", "-q", "-b", "feature/export"});
    commit(app, "feat: add csv export", day + "T10:30:00Z");
    auto tool = home() / "work/tool";
    make_repo(tool, "git@github.com:acme/tool.git");
    // A dependency bump is the session's only commit, which makes it upkeep: its note lands on the
    // skipped shelf and not in the inbox.
    commit(tool, "chore(deps): bump serde", day + "T10:30:00Z");
    auto merges = home() / "work/merges";
    make_repo(merges, "https://github.com/acme/merges");
    // The only commit in this session's time is a merge, so the session yields no note despite its
    // five prompts.
    commit(merges, "Merge branch 'dev' into main", day + "T10:30:00Z");

    transcript(".claude/projects/-work-app/a.jsonl", claude_session(app.string(), "feature/export", 6, day));
    transcript(".codex/sessions/2026/12/01/rollout-b.jsonl", codex_session(tool.string(), "main", 5, "cli", day));
    transcript(".claude/projects/-work-merges/m.jsonl", claude_session(merges.string(), "main", 5, day));
    // A headless run, as the real Codex writes it (in work/tool): it makes no note.
    transcript(".codex/sessions/2026/12/01/rollout-exec.jsonl", real_codex_rollout("codex_exec_rollout.jsonl", home().string()));
    // Four prompts are one short of the five a session needs for a note.
    transcript(".claude/projects/-work-app/short.jsonl", claude_session(app.string(), "main", 4, day));
    // Still being written: left for a later refresh.
    transcript(".claude/projects/-work-app/live.jsonl", claude_session(app.string(), "main", 9, day), 600);

    sign_in();
    auto first = refresh();
    // The key comes from the path and the file size, so the test works it out from the same file
    // the refresh read.
    auto a_key = ingestion::session_key((home() / ".claude/projects/-work-app/a.jsonl").string(),
                                        fs::file_size(home() / ".claude/projects/-work-app/a.jsonl"));
    // Of the six transcripts only a.jsonl reaches the inbox, and the dependency bump is the single
    // skipped one.
    EXPECT_EQ(ids(first["notes"]), std::vector<std::string>{a_key});
    ASSERT_EQ(first["skipped"].size(), 1u);
    EXPECT_EQ(first["skipped"][0]["skip_reason"], "upkeep");
    EXPECT_EQ(first["notes"][0]["project"], "app");
    EXPECT_EQ(first["notes"][0]["tool"], "Claude Code");
    // The text is drawn from the commit subject "feat: add csv export", with the prefix removed
    // and the first letter raised.
    EXPECT_NE(first["notes"][0]["text"].get<std::string>().find("What was built: Add csv export."),
              std::string::npos);
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_TRUE(notifications[0].starts_with("Save this session as a story seed? | "));

    // Nothing new: nothing added, nobody prompted.
    auto second = refresh();
    EXPECT_EQ(ids(second["notes"]), ids(first["notes"]));
    EXPECT_EQ(second["skipped"].size(), 1u);
    EXPECT_EQ(notifications.size(), 1u);

    // With gh: a new session on the same branch waits for its pull request, which is merged.
    gh_installed = true;
    // Two prompts would be too few for a session note, but a merged pull request earns its note
    // whatever the count.
    transcript(".claude/projects/-work-app/c.jsonl", claude_session(app.string(), "feature/export", 2, day));
    gh_answer("feature/export", R"([{"state":"MERGED","number":12,"title":"feat: add CSV export",
        "body":"## Why it matters\nTeams can share reports.","baseRefName":"main",
        "mergedAt":"2026-12-01T12:00:00Z","url":"https://github.com/acme/app/pull/12"}])");
    auto third = refresh();
    // The id is built from the repository and the pull request number, not from a session, so it
    // can be predicted here.
    auto pr_id = "pr-" + ingestion::repo_tag("github.com/acme/app") + "-12";
    // The earlier note of a.jsonl was made on the same branch, so the merge replaces it as well,
    // leaving one note.
    EXPECT_EQ(ids(third["notes"]), std::vector<std::string>{pr_id});
    EXPECT_EQ(third["notes"][0]["reference"], "PR #12");
    EXPECT_EQ(third["notes"][0]["title"], "Add CSV export");
    EXPECT_EQ(notifications.size(), 2u);
    // The superseded session note is gone for good, its keys carried by the pull request's note.
    EXPECT_TRUE(store().file.pending.empty());
    auto journal = testing::read_file(base::work_notes_dir(kMember, data()) / "deleted_keys.journal");
    EXPECT_NE(journal.find("gone"), std::string::npos);
    // Both transcripts are still in the home folder, so this shows that the carried keys keep them
    // from being filed again.
    EXPECT_TRUE(refresh()["notes"].size() == 1u);
}

// A session of the real Codex's interactive interface becomes a Codex note of its repository;
// its headless twin makes none.
TEST_F(RefreshTest, RolloutsTheRealCodexWroteAreFiled) {
    make_repo(home() / "work/tool", "git@github.com:acme/tool.git");
    const std::string cli = real_codex_rollout("codex_cli_rollout.jsonl", home().string());
    // An empty text means the recorded rollout could not be read; stopping here gives a clearer
    // message than a missing note later.
    ASSERT_FALSE(cli.empty()) << "KIVO_SOURCE_DIR names the source folder";
    transcript(".codex/sessions/2026/12/14/rollout-cli.jsonl", cli);
    transcript(".codex/sessions/2026/12/14/rollout-exec.jsonl",
               real_codex_rollout("codex_exec_rollout.jsonl", home().string()));
    sign_in();
    auto filed = refresh();
    ASSERT_EQ(filed["notes"].size(), 1u) << filed.dump();
    const json& note = filed["notes"][0];
    EXPECT_EQ(note["tool"], "Codex");
    EXPECT_EQ(note["project"], "tool");
    EXPECT_EQ(note["id"], ingestion::session_key(
                              (home() / ".codex/sessions/2026/12/14/rollout-cli.jsonl").string(),
                              fs::file_size(home() / ".codex/sessions/2026/12/14/rollout-cli.jsonl")));
    // The headless twin is left out altogether, not moved to the skipped shelf.
    EXPECT_EQ(filed["skipped"].size(), 0u);
}

// Three branches go pending: two get an open pull request and one gets none. After the wait only
// the one without a pull request may turn into a note.
TEST_F(RefreshTest, OpenPullRequestsWaitAndAWeekWithoutOneMakesBranchWork) {
    const std::string day = "2026-12-01";
    auto main_repo = home() / "work/tool";
    make_repo(main_repo, "git@github.com:acme/tool.git");
    commit(main_repo, "first", day + "T09:00:00Z");
    auto worktree = home() / "work/tool-wt";
    // The session runs in a linked worktree, whose origin has to be found through the main
    // repository.
    git(main_repo, {"worktree", "add", "-q", worktree.string(), "-b", "feature/wt"});
    auto fresh = home() / "work/fresh";
    make_repo(fresh, "https://github.com/acme/fresh");  // an unborn branch
    git(fresh, {"checkout", "-q", "-b", "feature/new"});
    // The other repositories lie inside this one, so each session must still be matched to its own
    // repository and not to the home folder's.
    make_repo(home(), "https://github.com/me/dotfiles");  // the home folder is a repository

    transcript(".claude/projects/-wt/w.jsonl", claude_session(worktree.string(), "feature/wt", 6, day));
    transcript(".claude/projects/-fresh/f.jsonl", claude_session(fresh.string(), "feature/new", 6, day));
    transcript(".codex/sessions/2026/12/01/rollout-home.jsonl", codex_session(home().string(), "feature/dots", 6, "cli", day));
    // feature/new gets no reply file, so the script answers it with an empty list.
    gh_answer("feature/wt", R"([{"state":"OPEN"}])");
    gh_answer("feature/dots", R"([{"state":"OPEN"}])");
    gh_installed = true;
    sign_in();
    auto first = refresh();
    EXPECT_TRUE(first["notes"].empty());
    // All three have six prompts and would be notes at once without gh; with gh they wait instead.
    ASSERT_EQ(store().file.pending.size(), 3u);
    for (const auto& work : store().file.pending)
        EXPECT_TRUE(work.origin) << work.branch;
    auto gh_log = testing::read_file(dir.path() / "gh.log");
    // The home folder's own repository is named to gh instead of being inferred.
    EXPECT_NE(gh_log.find("pr list --repo=me/dotfiles --head=feature/dots"), std::string::npos) << gh_log;
    // Here --head follows "pr list" directly: no repository is named, and gh infers it from the
    // worktree's folder.
    EXPECT_NE(gh_log.find("pr list --head=feature/wt"), std::string::npos) << gh_log;

    // A week and a bit later (the transcripts are too old to be found again).
    clock.advance(std::chrono::seconds(kBranchWorkWaitSecs + 3600));
    auto later = refresh();
    // Only feature/new becomes a note. The two open pull requests stay pending, however long they
    // have waited.
    ASSERT_EQ(later["notes"].size(), 1u);
    EXPECT_EQ(later["notes"][0]["project"], "fresh");
    EXPECT_NE(later["notes"][0]["text"].get<std::string>().find("No pull request for it was merged within a week."),
              std::string::npos);
    EXPECT_EQ(store().file.pending.size(), 2u);
}

// Past the refresh's deadline nothing more is read and the answer says so; the next refresh files
// what was left.
TEST_F(RefreshTest, ARefreshPastItsDeadlineLeavesTheRestForTheNext) {
    const std::string day = "2026-12-01";
    auto tool = home() / "work/tool";
    make_repo(tool, "git@github.com:acme/tool.git");
    commit(tool, "feat: add csv export", day + "T10:30:00Z");
    transcript(".codex/sessions/2026/12/01/rollout-b.jsonl",
               codex_session(tool.string(), "main", 5, "cli", day));
    sign_in();
    auto with_limit = [this](std::chrono::milliseconds limit) {
        // Registering again puts a new body under the same command name, so each call of
        // with_limit changes the deadline of the refreshes after it.
        register_refresh_command(
            dispatcher, state, host, clock,
            {.home = [this] { return std::optional<std::string>(home().string()); },
             .find_gh = [](const ingestion::JobDeadline&) -> std::optional<std::string> {
                 return std::nullopt;
             },
             .notify = {},
             .job_limit = limit});
    };
    // With a limit of zero the deadline has passed before any session is read.
    with_limit(std::chrono::milliseconds(0));
    auto cut = refresh();
    EXPECT_EQ(cut["cut_short"], true);
    EXPECT_TRUE(cut["notes"].empty());

    with_limit(ingestion::kRefreshJobLimit);
    auto next = refresh();
    // The key is left out of a complete refresh, not set to false, so the test checks for its
    // absence.
    EXPECT_FALSE(next.contains("cut_short"));
    EXPECT_EQ(next["notes"].size(), 1u);
}

// The sign-in question to gh is part of the refresh: a refresh with 5 s left gives it those 5 s,
// not gh's own 15.
TEST_F(RefreshTest, TheGhSignInQuestionRunsInsideTheRefreshsDeadline) {
    sign_in();
    // Records each request instead of starting a program, so the test can read the timeout gh was
    // given. The service below holds it by reference, so a refresh must not run after this test
    // body ends.
    platform::ScriptedProcessRunner gh_runner;
    platform::ProcessResult signed_in;
    signed_in.exit_code = 0;
    gh_runner.answer(bin() / "gh", signed_in);
    register_refresh_command(
        dispatcher, state, host, clock,
        {.home = [this] { return std::optional<std::string>(home().string()); },
         .find_gh = [&](const ingestion::JobDeadline& deadline) -> std::optional<std::string> {
             const std::string gh = bin() / "gh";
             if (ingestion::gh_sign_in_state(gh_runner, gh, &deadline) != ingestion::GhState::ready)
                 return std::nullopt;
             return gh;
         },
         .notify = {},
         .job_limit = std::chrono::seconds(5)});
    refresh();
    const auto asked = gh_runner.requests();
    // The home has no sessions and so no pending branches; the sign-in question is the only one
    // asked.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].args, (std::vector<std::string>{"auth", "token"}));
    // The fake clock stands still during the refresh, so the whole 5 s are left when the question
    // is put.
    EXPECT_EQ(asked[0].timeout, std::chrono::seconds(5));
}

// gh that is installed but not signed in answers no lookup: a session on a feature branch becomes
// a note at once instead of waiting a week on the pending shelf.
TEST_F(RefreshTest, GhThatIsNotSignedInCountsAsMissing) {
    if (!fs::exists("/usr/bin/gh"))
        GTEST_SKIP() << "gh is not installed (scripts/setup installs it)";
    // An empty configuration folder and unset token variables keep the machine's own gh sign-in
    // out of the test, which would otherwise make gh ready.
    testing::TempDir gh_config;
    base::testing::ScopedEnv config_dir("GH_CONFIG_DIR", gh_config.path().string());
    base::testing::ScopedEnv gh_token("GH_TOKEN", std::nullopt);
    base::testing::ScopedEnv github_token("GITHUB_TOKEN", std::nullopt);
    const std::string day = "2026-12-01";
    auto app = home() / "work/app";
    make_repo(app, "https://github.com/acme/app.git");
    git(app, {"checkout", "-q", "-b", "feature/export"});
    commit(app, "feat: add csv export", day + "T10:30:00Z");
    transcript(".claude/projects/-work-app/a.jsonl", claude_session(app.string(), "feature/export", 6, day));
    debian_gh = true;
    sign_in();
    auto filed = refresh();
    ASSERT_EQ(filed["notes"].size(), 1u) << filed.dump();
    EXPECT_EQ(filed["notes"][0]["project"], "app");
    // The branch has an origin and six prompts, so with a gh that was ready it would be pending
    // here.
    EXPECT_TRUE(store().file.pending.empty());
}

// Files that hold no session (empty, only line feeds, bytes that are not UTF-8 text, a transcript
// saved as UTF-16) take none of the listing's 2,000 places: 2,000 of them written after a real
// session do not hide it.
TEST_F(RefreshTest, FilesWithoutASessionDoNotPushARealOneOutOfTheListing) {
    // The real transcript is 4000 s old and the fillers 1300 to 3299 s, so every filler is newer.
    // If they took places, the 2,000 would fill the listing and push the real one out.
    const std::string day = "2026-12-01";
    auto app = home() / "work/app";
    make_repo(app, "https://github.com/acme/app.git");
    transcript(".claude/projects/-work-app/real.jsonl",
               claude_session(app.string(), "main", 6, day), 4000);
    // The last filler holds zero bytes, so its length of 10 is given explicitly; built from the
    // pointer alone, the string would end at the first zero.
    const std::string fillers[] = {"", "\n", "\n\n \r\n\t\n", "\xFF\xFE\xFD\n\x80\x81\n",
                                   std::string("\xFF\xFE{\0\"\0}\0\n\0", 10)};
    for (int i = 0; i < 2000; ++i) {
        // Folders alternate by two and fillers by five, so over ten steps each kind of filler
        // appears in both agents' folders.
        const auto folder = i % 2 ? ".claude/projects/-junk/" : ".codex/sessions/2026/12/01/";
        transcript(folder + std::to_string(i) + ".jsonl", fillers[i % std::size(fillers)],
                   1300 + i);
    }
    sign_in();
    auto filed = refresh();
    auto real = home() / ".claude/projects/-work-app/real.jsonl";
    EXPECT_EQ(ids(filed["notes"]),
              std::vector<std::string>{ingestion::session_key(real.string(), fs::file_size(real))});
    EXPECT_FALSE(filed.contains("cut_short"));
}

TEST(RefreshStore, PromptsAreAllowedThreeTimesADay) {
    testing::StoreFixture fixture;
    auto store = fixture.open();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(allow_prompt_today(store, "2026-12-14"), true);
    // The fourth request on one day is refused, and the next day starts afresh. The stored list
    // then holds just the new day, so old dates do not pile up.
    EXPECT_EQ(allow_prompt_today(store, "2026-12-14"), false);
    EXPECT_EQ(allow_prompt_today(store, "2026-12-15"), true);
    EXPECT_EQ(store.file.prompted, std::vector<std::string>{"2026-12-15"});
}

// The prompt allowance counts the member's own calendar days; a time the calendar cannot hold
// gives no date at all rather than a made-up one.
TEST(RefreshStore, LocalDatesFollowTheZoneAndStopAtTheCalendarsEnd) {
    struct Case {
        const char* zone;
        std::int64_t secs;
        std::string date;
    };
    // POSIX zone strings count west of Greenwich as positive, so "<+13>-13" is 13 hours ahead.
    // 21:00 UTC is then 10:00 on the 7th, while "<-05>5" gives 16:00 on the 6th. One second before
    // 1970 is still a valid date; the two extreme values have no year the calendar can hold.
    constexpr std::int64_t kEvening = 1765054800;  // 2025-12-06T21:00:00Z
    for (const Case& c :
         {Case{"UTC0", kEvening, "2025-12-06"}, Case{"<+13>-13", kEvening, "2025-12-07"},
          Case{"<-05>5", kEvening, "2025-12-06"}, Case{"UTC0", -1, "1969-12-31"},
          Case{"UTC0", std::numeric_limits<std::int64_t>::max(), ""},
          Case{"UTC0", std::numeric_limits<std::int64_t>::min(), ""}}) {
        {
            // The C library reads TZ when tzset is called. The inner block ends before the second
            // call, so that call picks up the restored zone and later tests are not affected.
            base::testing::ScopedEnv zone("TZ", std::string(c.zone));
            ::tzset();
            EXPECT_EQ(format_local_date(c.secs), c.date) << c.zone << " " << c.secs;
        }
        ::tzset();
    }
}

TEST(RefreshStore, PickingTakesTheTwoFreshestThenTheLongestWaiting) {
    testing::StoreFixture fixture;
    auto store = fixture.open();
    // Freshness rises with the index (100 to 104) while the due time falls (50 to 46). All five
    // are due at 1000, so only the ordering and the limit of four decide.
    for (int i = 0; i < 5; ++i) {
        stories::PendingWork work;
        work.key = "w-" + std::to_string(i);
        work.last_seen_at = 100 + i;
        work.next_check_at = 50 - i;
        store.file.pending.push_back(work);
    }
    auto picks = pick_pr_checks(store, 1000);
    ASSERT_TRUE(picks);
    std::vector<std::string> keys;
    for (const auto& pick : *picks)
        keys.push_back(pick.key);
    // w-4 and w-3 were fed last. Of the rest, w-2 (due at 48) and w-1 (49) have waited longest,
    // which leaves out w-0 (50).
    EXPECT_EQ(keys, (std::vector<std::string>{"w-4", "w-3", "w-2", "w-1"}));
    // A picked branch is next due at 1000 + 1800 = 2800; the one left out keeps its time and stays
    // due.
    EXPECT_EQ(store.file.pending[4].next_check_at, 1000 + kPrCheckSpacingSecs);
    EXPECT_EQ(store.file.pending[0].next_check_at, 50);
}

TEST(RefreshStore, WorthANoteNeedsFivePromptsAndAnUntoldSession) {
    testing::StoreFixture fixture;
    auto store = fixture.open();
    stories::PendingWork work;
    // Prompts are summed over the sessions of the branch: 3 + 1 = 4 is too few, and 3 + 2 = 5 just
    // enough.
    work.session_prompts = {{"s-a", 3}, {"s-b", 1}};
    EXPECT_FALSE(pending_worth_note(store, work));
    work.session_prompts["s-b"] = 2;
    EXPECT_TRUE(pending_worth_note(store, work));
    // With a merge as its only commit, the work has nothing of its own to tell, whatever the
    // prompt count.
    work.commits = {"Merge branch 'a'"};
    EXPECT_FALSE(pending_worth_note(store, work));
    work.commits.clear();
    // A told session is remembered as a key derived with the store's salt. The commits were
    // cleared first, so the refusal below comes from these keys alone.
    store.file.seen.push_back(stories::derive_story_key(store.salt, "told:s-a"));
    store.file.seen.push_back(stories::derive_story_key(store.salt, "told:s-b"));
    EXPECT_FALSE(pending_worth_note(store, work));
}

TEST(RefreshStore, PromptTextsNameTheLastNote) {
    testing::StoreFixture fixture;
    auto store = fixture.open();
    store.file.notes = {testing::make_note("s-1"), testing::make_note("seed-1")};
    store.file.notes[0].title = "Session work";
    EXPECT_EQ(refresh_prompt(store, {}, {}), std::nullopt);
    // Only the last work id has to exist: "x" and "seed-2" name no note but still count. Two seeds
    // and two work ids give 4 - 1 = 3 more.
    auto both = refresh_prompt(store, {"seed-1", "seed-2"}, {"x", "s-1"});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->title, "Save this session as a story seed?");
    EXPECT_EQ(both->body, "Session work \u00B7 and 3 more in Story sources");
    // With seeds alone the title changes, and a single id leaves the body as the bare note title.
    auto seeds = refresh_prompt(store, {"seed-1"}, {});
    EXPECT_EQ(seeds->title, "A story seed is waiting in Story sources");
    EXPECT_EQ(seeds->body, "A title");
}

}  // namespace
}  // namespace kivo::work_notes
