// One member's work stays out of another member's store: another member signs in (or the member
// signs out) while a refresh, an import of earlier work or a chat-export import has let go of the
// Story-sources lock, through the real commands against real stores in a temporary data folder.
// The commands' pause hooks make the change at the exact moment, so no case waits on time.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "desktop/ingestion/chat_export_fixtures.h"
#include "desktop/ingestion/git_test_repos.h"
#include "desktop/ingestion/transcript_fixtures.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/stories/seed_queue.h"
#include "desktop/work_notes/command_test_support.h"
#include "desktop/work_notes/import_candidates.h"
#include "desktop/work_notes/import_commands.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/refresh_commands.h"
#include "desktop/work_notes/store_test_support.h"
#include "desktop/work_notes/story_sources_commands.h"
#include "platform/fake/recording_file_dialog.h"

namespace kivo::work_notes {
namespace {

using nlohmann::json;
using testing::kMember;
using testing::kOtherMember;
namespace fs = std::filesystem;
namespace fx = ingestion::testing_fixtures;
using Answer = std::expected<json, std::string>;
using testing::InlineRunner;
using testing::QuietHost;

enum class Command { refresh, import, export_import };

// What happens while the command has let go of the lock.
enum class Change {
    other_signs_in,
    other_signs_in_with_a_seed,  // the other member's agent saved a story seed meanwhile
    member_signs_back_in,
    signs_out,
};

struct Step {
    std::string_view at;  // the pause's name, see `pause_name`
    Change change;
};

std::string_view pause_name(RefreshPause pause) {
    return pause == RefreshPause::sessions_read ? "sessions read" : "prs looked up";
}
std::string_view pause_name(ImportPause pause) {
    switch (pause) {
        case ImportPause::export_read:
            return "export read";
        case ImportPause::searched:
            return "searched";
        case ImportPause::prs_fetched:
            return "prs fetched";
    }
    return "";
}

// Every regular file of a member's store folder with its content, but the backup: the upkeep of
// whoever is signed in may save the same content again, which refreshes the backup.
using StoreFiles = std::map<std::string, std::string>;

class Bench {
  public:
    Bench()
        : home_env("HOME", home().string()),
          state(data(), StoreEnv{[](std::string_view) {}, &clock}),
          dispatcher(runner, runner) {
        clock.set_wall(
            std::chrono::system_clock::time_point{std::chrono::seconds{::time(nullptr)}});
        dispatcher.set_managed(commands::ManagedState::story_sources_state);
        register_story_sources_commands(dispatcher, state, host, clock);
        register_refresh_command(
            dispatcher, state, host, clock,
            {.home = [this] { return std::optional<std::string>(home().string()); },
             .find_gh = [](const ingestion::JobDeadline&) { return std::optional<std::string>(); },
             .notify = [this](const std::string& title,
                              const std::string&) { notifications.push_back(title); },
             .paused = [this](RefreshPause at) { paused(pause_name(at)); }});
        register_import_commands(dispatcher, state, host, clock,
                                 {.dialog = dialog,
                                  .emit = [](std::string_view, const json&) {},
                                  .find_gh = [] { return std::optional<std::string>(); },
                                  .paused = [this](ImportPause at) { paused(pause_name(at)); }});
    }

    Path data() const { return dir.path() / "data"; }
    Path home() const { return dir.path() / "home"; }
    std::int64_t now() const { return clock.unix_seconds(); }

    Answer call(std::string_view command, json args = json::object()) {
        std::optional<Answer> answer;
        platform::InvokeCall invoke{"main", "kivo://app", std::string(command), std::move(args),
                                    platform::Responder([&](Answer a) { answer = std::move(a); })};
        EXPECT_TRUE(dispatcher.invoke(std::move(invoke))) << command;
        return answer ? *answer : Answer(std::unexpected(std::string("<no answer>")));
    }
    static json account(const OwnerIds& ids) {
        return {{"tenantId", ids.tenant_id}, {"memberId", ids.member_id}};
    }
    void sign_in(const OwnerIds& ids) {
        json args = account(ids);
        args["ready"] = true;
        args["generation"] = ++generation;
        ASSERT_TRUE(call("story_sources_sign_in", args));
        json terms = account(ids);
        terms["terms"] = json{{"version", "v1"},
                              {"salt", "s"},
                              {"max_ngram", 1},
                              {"terms", json::array()},
                              {"keep_code_paths", false}};
        ASSERT_TRUE(call("story_sources_set_terms", terms));
    }

    // A Claude Code session of six asks on a feature branch of a GitHub repository, ended two
    // days ago: the refresh and the import both make a note of it.
    void session_on_this_machine() {
        const auto repo = home() / "work/app";
        fx::make_repo(repo, "https://github.com/acme/app.git");
        fx::git(repo, {"checkout", "-q", "-b", "feature/export"});
        const std::string day = utc_date_text(now() - 2 * 86'400);
        fx::commit(repo, "feat: add csv export", day + "T10:30:00Z");
        std::string text;
        for (int i = 0; i < 6; ++i)
            text += fx::claude_user(repo.string(), "feature/export",
                                    day + "T10:0" + std::to_string(i) + ":00Z",
                                    "please make the export step " + std::to_string(i) + " work");
        text += fx::claude_assistant(repo.string(), "feature/export", day + "T10:59:00Z",
                                     "The export works now.", repo.string() + "/src/export.rs");
        const Path file = home() / ".claude/projects/-work-app/a.jsonl";
        testing::write_file(file, text);
        const timespec times[2] = {{now() - 2 * 86'400, 0}, {now() - 2 * 86'400, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    // Branch work of this machine's repository waiting for its pull request in `ids`'s store,
    // due for a check from `next_check_at`. Both members worked on the same checkout, so both
    // stores hold the same key.
    void waiting_branch_work(const OwnerIds& ids, std::int64_t next_check_at) {
        WorkNotesStore store = open_store(data(), ids, StoreEnv{});
        stories::PendingWork work;
        work.key = "branch-work-1";
        work.cwd = (home() / "work/app").string();
        work.branch = "feature/export";
        work.tool = "Claude Code";
        work.first_ts = "2026-01-01T10:00:00Z";
        work.last_ts = "2026-01-01T11:00:00Z";
        work.session_prompts["s-0123456789abcdef"] = 6;
        work.commits = {"feat: add csv export"};
        work.last_seen_at = now() - 3600;
        work.next_check_at = next_check_at;
        work.origin = "https://github.com/acme/app.git";
        store.file.pending.push_back(work);
        store.file.setup_text_swept = true;
        ASSERT_TRUE(save_store(store));
    }

    void chat_export_picked() {
        const Path file = dir.path() / "export.zip";
        json chats = json::array();
        for (int i = 0; i < 3; ++i)
            chats.push_back(ingestion::testing::claude_chat(
                "c" + std::to_string(i), "2024-05-0" + std::to_string(i + 1) + "T10:00:00Z", 5,
                std::nullopt));
        ingestion::testing::write_claude_export(file, chats, json::array());
        dialog.script(std::optional<fs::path>(file));
        auto picked = call("story_sources_export_pick");
        ASSERT_TRUE(picked) << picked.error();
    }

    Answer run(Command command) {
        switch (command) {
            case Command::refresh:
                return call("story_sources_refresh", {{"prompts", false}});
            case Command::import: {
                json args = account(kMember);
                args["days"] = 30;
                args["sessions"] = true;
                args["prs"] = true;
                args["otherRepos"] = false;
                return call("story_sources_import", args);
            }
            case Command::export_import: {
                json args = account(kMember);
                args["from"] = 0;
                args["to"] = 4'000'000'000;
                args["projects"] = nullptr;
                args["includeUnfiled"] = true;
                return call("story_sources_export_import", args);
            }
        }
        return Answer(std::unexpected(std::string("<no command>")));
    }

    StoreFiles files(const OwnerIds& ids) const {
        StoreFiles out;
        const Path folder = base::work_notes_dir(ids, data());
        if (!fs::exists(folder))
            return out;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().filename() != "notes.json.bak")
                out[fs::relative(entry.path(), folder).string()] = testing::read_file(entry.path());
        return out;
    }
    WorkNotesStore store(const OwnerIds& ids) const { return open_store(data(), ids, StoreEnv{}); }

    // What the stores held right after the last change made during the run.
    StoreFiles member_at_change, other_at_change;
    std::vector<std::string> changes_made;
    std::vector<Step> steps;
    std::vector<std::string> notifications;

  private:
    void paused(std::string_view at) {
        for (const Step& step : steps) {
            if (step.at != at)
                continue;
            switch (step.change) {
                case Change::other_signs_in:
                    sign_in(kOtherMember);
                    break;
                case Change::other_signs_in_with_a_seed: {
                    sign_in(kOtherMember);
                    auto seed = stories::build_seed(
                        "Fixed the flaky upload", "Retried the upload.", std::nullopt, {},
                        stories::SeedAgent::ClaudeCode, "2026-01-01T10:00:00Z");
                    ASSERT_TRUE(seed);
                    auto saved = stories::save_seed(data(), kOtherMember, *seed);
                    ASSERT_TRUE(std::holds_alternative<stories::SeedSaved>(saved));
                    break;
                }
                case Change::member_signs_back_in:
                    sign_in(kMember);
                    break;
                case Change::signs_out:
                    ASSERT_TRUE(call("story_sources_sign_out", {{"generation", ++generation}}));
                    break;
            }
            changes_made.emplace_back(at);
            member_at_change = files(kMember);
            other_at_change = files(kOtherMember);
        }
    }

    testing::TempDir dir;
    base::testing::ScopedEnv home_env;
    platform::FakeClock clock;
    StorySourcesState state;
    QuietHost host;
    platform::RecordingFileDialog dialog;
    InlineRunner runner;
    shell::Dispatcher dispatcher;
    std::uint64_t generation = 0;
};

struct Case {
    std::string name;
    Command command;
    std::vector<Step> steps;
    // The refusal the command answers, or none for a reply.
    std::optional<std::string_view> refusal;
    // What the other member's store gains after the last change: nothing, or only the note of
    // the seed their own agent saved.
    bool other_gains_its_seed = false;
};

TEST(OwnerChecks, AnotherMemberSigningInMidRunGetsNothingOfTheRun) {
    const std::vector<Case> cases = {
        {"refresh: the other member signs in while the sessions are read",
         Command::refresh,
         {{"sessions read", Change::other_signs_in}},
         std::nullopt},
        {"refresh: the other member, with a seed of their own, signs in while the sessions are "
         "read; prompts are off",
         Command::refresh,
         {{"sessions read", Change::other_signs_in_with_a_seed}},
         std::nullopt,
         true},
        {"refresh: the other member signs in while the pull requests are looked up",
         Command::refresh,
         {{"prs looked up", Change::other_signs_in}},
         std::nullopt},
        {"refresh: the member signs out while the sessions are read",
         Command::refresh,
         {{"sessions read", Change::signs_out}},
         std::nullopt},
        {"refresh: the member signs out while the pull requests are looked up",
         Command::refresh,
         {{"prs looked up", Change::signs_out}},
         std::nullopt},
        {"import: the other member signs in while the pull requests are fetched",
         Command::import,
         {{"prs fetched", Change::other_signs_in}},
         kOtherAccount},
        {"import: the other member signs in during the search, the member again during the "
         "fetch",
         Command::import,
         {{"searched", Change::other_signs_in}, {"prs fetched", Change::member_signs_back_in}},
         kOtherAccount},
        {"import: the member signs out during the search",
         Command::import,
         {{"searched", Change::signs_out}},
         kSignInFirst},
        {"import: the member signs out while the pull requests are fetched",
         Command::import,
         {{"prs fetched", Change::signs_out}},
         kSignInFirst},
        {"chat export: the other member signs in while the export is read",
         Command::export_import,
         {{"export read", Change::other_signs_in}},
         kOtherAccount},
        {"chat export: the member signs out while the export is read",
         Command::export_import,
         {{"export read", Change::signs_out}},
         kSignInFirst},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        bench.session_on_this_machine();
        // The member's branch work is due for its check; the other member's, on the same branch,
        // is not.
        bench.waiting_branch_work(kMember, bench.now() - 60);
        bench.waiting_branch_work(kOtherMember, bench.now() + 86'400);
        bench.sign_in(kMember);
        if (c.command == Command::export_import)
            bench.chat_export_picked();
        bench.steps = c.steps;

        auto answer = bench.run(c.command);

        // A run that stops at the first change never reaches a later pause.
        ASSERT_FALSE(bench.changes_made.empty()) << "the run never paused";
        if (c.refusal)
            EXPECT_EQ(answer, Answer(std::unexpected(std::string(*c.refusal))));
        else
            EXPECT_TRUE(answer) << answer.error();
        EXPECT_EQ(bench.files(kMember), bench.member_at_change);
        if (c.other_gains_its_seed) {
            WorkNotesStore other = bench.store(kOtherMember);
            ASSERT_EQ(other.file.notes.size(), 1u);
            EXPECT_EQ(other.file.notes[0].title, "Fixed the flaky upload");
            EXPECT_TRUE(other.file.prompted.empty());
            EXPECT_EQ(other.file.pending.size(), 1u);
        } else {
            EXPECT_EQ(bench.files(kOtherMember), bench.other_at_change);
        }
        EXPECT_TRUE(bench.notifications.empty());
    }
}

// The same runs with nobody else signing in do file the member's work (and the refresh, with
// prompts off, prompts nobody): the cases above are not empty for want of work.
TEST(OwnerChecks, WithoutAChangeTheRunsFileTheMembersWork) {
    for (auto [command, name] : {std::pair{Command::refresh, "refresh"},
                                 {Command::import, "import"},
                                 {Command::export_import, "chat export"}}) {
        SCOPED_TRACE(name);
        Bench bench;
        bench.session_on_this_machine();
        bench.waiting_branch_work(kMember, bench.now() - 60);
        bench.sign_in(kMember);
        if (command == Command::export_import)
            bench.chat_export_picked();
        const StoreFiles before = bench.files(kMember);

        auto answer = bench.run(command);

        ASSERT_TRUE(answer) << answer.error();
        EXPECT_NE(bench.files(kMember), before);
        EXPECT_FALSE(bench.store(kMember).file.notes.empty());
        EXPECT_TRUE(bench.store(kMember).file.prompted.empty());
        EXPECT_TRUE(bench.notifications.empty());
        EXPECT_TRUE(bench.files(kOtherMember).empty());
    }
}

}  // namespace
}  // namespace kivo::work_notes
