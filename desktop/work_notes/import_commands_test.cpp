// The import commands through the real dispatcher: the file pick through the dialog seam, the
// quick look, the chat-export import with its progress events, against a temporary data folder.

#include "desktop/work_notes/command_test_support.h"
#include "desktop/work_notes/import_commands.h"

#include <gtest/gtest.h>

#include <set>

#include <fcntl.h>
#include <sys/stat.h>

#include "desktop/ingestion/chat_export_fixtures.h"
#include "desktop/ingestion/git_test_repos.h"
#include "desktop/work_notes/import_candidates.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/ingestion/transcript_fixtures.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/work_notes/story_sources_commands.h"
#include "desktop/work_notes/store_test_support.h"
#include "platform/fake/recording_file_dialog.h"

namespace kivo::work_notes {
namespace {

using nlohmann::json;
using testing::kMember;
using testing::kOtherMember;
using testing::make_note;
namespace fixtures = ingestion::testing;
using Answer = std::expected<json, std::string>;
using testing::InlineRunner;
using testing::QuietHost;

// Blocks the single word "billing", stored as a hash instead of plain text. The salt passed to
// word_list_key has to equal the "salt" field, or the hash would not belong to this list. The
// Claude import test depends on this entry when it looks for "[client]" in a note's text.
json terms_json() {
    return json{
        {"version", "v1"},
        {"salt", "s"},
        {"max_ngram", 1},
        {"terms", json::array({{{"hash", word_list_key("s", "billing")}, {"action", "block"}}})},
        {"keep_code_paths", false}};
}

// Each test drives the commands through a dispatcher over its own temporary data folder. The
// sign-in commands and the import commands are registered on one StorySourcesState, so an account
// signed in by the first group is the one the second group sees. Tests also reach into that state
// directly, to raise the running flag or read cursors.
class ImportCommandsTest : public ::testing::Test {
  protected:
    // The initialisers of state use data(), log and clock, so those members have to be declared
    // before state. The same holds for runner and dispatcher.
    ImportCommandsTest()
        : state(data(), StoreEnv{[this](std::string_view line) { log.emplace_back(line); }, &clock}),
          dispatcher(runner, runner) {
        dispatcher.set_managed(commands::ManagedState::story_sources_state);
        register_story_sources_commands(dispatcher, state, host, clock);
        // The last entry is a callback that returns gh_program as it stands when called, so a test
        // can set or clear the path after registration and the commands still see the change.
        register_import_commands(dispatcher, state, host, clock,
                                 {dialog,
                                  [this](std::string_view name, const json& payload) {
                                      events.emplace_back(std::string(name), payload);
                                  },
                                  [this] { return gh_program; }});
    }
    Path data() const { return dir.path() / "data"; }
    // Sends one command and returns its answer. The responder writes into a local variable by
    // reference, and that variable is read as soon as invoke returns, so the command has to finish
    // inside invoke; this is why both dispatcher runners are the inline one. A command that
    // accepts the call but does not respond shows up as the error "<no answer>".
    Answer call(std::string_view command, json args = json::object()) {
        std::optional<Answer> answer;
        platform::InvokeCall invoke{"main", "kivo://app", std::string(command), std::move(args),
                                    platform::Responder([&](Answer a) { answer = std::move(a); })};
        EXPECT_TRUE(dispatcher.invoke(std::move(invoke))) << command;
        return answer ? *answer : Answer(std::unexpected(std::string("<no answer>")));
    }
    // The commands take the account as camelCase fields, and the helpers below add their own
    // arguments to this object.
    json account(const OwnerIds& ids = kMember) {
        return {{"tenantId", ids.tenant_id}, {"memberId", ids.member_id}};
    }
    // Signing in takes two commands: the account with its generation, then the word list for the
    // same account. A failed ASSERT here leaves only this helper, so the calling test would carry
    // on and fail at a later check.
    void sign_in(const OwnerIds& ids = kMember, std::uint64_t generation = 1) {
        json args = account(ids);
        args["ready"] = true;
        args["generation"] = generation;
        ASSERT_TRUE(call("story_sources_sign_in", args));
        json terms = account(ids);
        terms["terms"] = terms_json();
        ASSERT_TRUE(call("story_sources_set_terms", terms));
    }
    // The dialog's answer is scripted before the command runs, because the command asks the dialog
    // during the call. The path need not exist; one test passes a missing file on purpose.
    Answer pick(const Path& file) {
        dialog.script(std::optional<std::filesystem::path>(file));
        return call("story_sources_export_pick");
    }
    // The default range runs from 0 to 4'000'000'000 seconds, which is past the year 2090, so the
    // 2024 chats of the fixtures all fall inside it. With projects null and includeUnfiled true,
    // chats with and without a project are both brought in.
    Answer import(json projects = nullptr, std::int64_t from = 0,
                  std::int64_t to = 4'000'000'000) {
        json args = account();
        args["from"] = from;
        args["to"] = to;
        args["projects"] = std::move(projects);
        args["includeUnfiled"] = true;
        return call("story_sources_export_import", args);
    }

    // Declaration order matters from here on. The folder comes first because state is built from a
    // path inside it, and since members are destroyed in reverse, it also outlives the state and
    // the dispatcher.
    testing::TempDir dir;
    // This is 2024-07-03 09:46:40 UTC, about two months after the chats the export tests write.
    platform::FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{1'720'000'000}}};
    std::vector<std::string> log;
    StorySourcesState state;
    QuietHost host;
    platform::RecordingFileDialog dialog;
    // Progress events in the order they were sent, as name and payload. Tests clear the list
    // between commands so that index 0 belongs to the command under test.
    std::vector<std::pair<std::string, json>> events;
    // Empty unless a test sets it, which the commands report as a missing gh.
    std::optional<std::string> gh_program;
    InlineRunner runner;
    shell::Dispatcher dispatcher;
};

TEST_F(ImportCommandsTest, PicksClaudeExportThroughTheDialogAndImportsIt) {
    sign_in();
    const Path file = dir.path() / "claude export.zip";
    json chats = json::array();
    for (int i = 0; i < 30; ++i) {
        // The remainder keeps the day between 1 and 28, so the dates stay valid in May: i = 27
        // gives day 28 and i = 28 starts again at day 1. Odd values of i go to project p1, which
        // makes 15 chats in the project and 15 without one.
        const int day = i % 28 + 1;
        chats.push_back(fixtures::claude_chat(
            "c" + std::to_string(i),
            "2024-05-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "T10:00:00Z", 5,
            i % 2 ? std::optional<std::string>("p1") : std::nullopt));
    }
    // 5 * 1024 * 1024 is 5'242'880 bytes, so the archive passes both the 4'194'304 bytes expected
    // as read in the first event and the 5'000'000 expected as the total.
    chats[0]["padding"] = fixtures::noise(5 * 1024 * 1024);  // enough to report progress
    fixtures::write_claude_export(file, chats,
                                  json::array({{{"uuid", "p1"}, {"name", "Billing work"}}}));

    auto picked = pick(file);
    ASSERT_TRUE(picked) << picked.error();
    // Exactly one request shows that the command opened the dialog once for the pick.
    ASSERT_EQ(dialog.requests().size(), 1u);
    EXPECT_EQ(dialog.requests()[0].title, "Choose your Claude or ChatGPT export");
    EXPECT_EQ(dialog.requests()[0].filters[0].name, "Export (.zip)");
    EXPECT_EQ(dialog.requests()[0].filters[0].patterns, std::vector<std::string>{"*.zip"});
    EXPECT_EQ((*picked)["name"], "claude export.zip");
    EXPECT_EQ((*picked)["info"]["vendor"], "claude");
    EXPECT_EQ((*picked)["info"]["projects"][0]["name"], "Billing work");
    EXPECT_EQ((*picked)["error"], nullptr);
    // The inbox is still empty, so room is the full 200, while keep is a separate and lower limit
    // of 150 for one export. Both would be 0 or close to it in a full inbox.
    EXPECT_EQ((*picked)["keep"], 150);
    EXPECT_EQ((*picked)["room"], 200);
    // The look at the archive reports its progress as the import does, marked as the pick's.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].first, "story-export-progress");
    EXPECT_EQ(events[0].second["step"], "pick");
    EXPECT_GE(events[0].second["read"].get<std::uint64_t>(), 4'194'304u);
    EXPECT_GT(events[0].second["total"].get<std::uint64_t>(), 5'000'000u);
    // Without this the first event checked after the import would still be one of the pick's, and
    // the check that "step" is absent would fail.
    events.clear();

    auto imported = import();
    ASSERT_TRUE(imported) << imported.error();
    const json& outcome = (*imported)["outcome"];
    EXPECT_EQ(outcome["vendor"], "claude");
    EXPECT_EQ(outcome["added"], 30);
    EXPECT_EQ(outcome["conversations"], 30);
    // 200 places less the 30 notes just added leaves 170.
    EXPECT_EQ(outcome["room"], 170);
    EXPECT_FALSE(outcome["more"]);
    EXPECT_EQ((*imported)["export_error"], nullptr);
    EXPECT_EQ((*imported)["snapshot"]["notes"].size(), 30u);
    const json& filed = (*imported)["snapshot"]["notes"][0];
    EXPECT_EQ(filed["source_label"], "Claude");
    EXPECT_NE(filed["text"].get<std::string>().find("[client]"), std::string::npos);  // redacted
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].first, "story-export-progress");
    // The missing "step" is what tells an import's events from a pick's, as both use the same
    // event name.
    EXPECT_FALSE(events[0].second.contains("step"));
    EXPECT_GE(events[0].second["read"].get<std::uint64_t>(), 4'194'304u);
    EXPECT_GT(events[0].second["total"].get<std::uint64_t>(), 5'000'000u);
    // The flag has to be down again once the import has answered, or the next import would be
    // refused as already running.
    EXPECT_FALSE(state.import_running);

    // The same file again adds nothing; the pick stays in place for another import.
    auto again = import();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["outcome"]["added"], 0);
}

TEST_F(ImportCommandsTest, ImportsChatGptExportWithItsTree) {
    sign_in();
    const Path file = dir.path() / "gpt.zip";
    // Both chats start on 2024-05-01, the first at 10:00 UTC and the second five minutes later.
    // They differ in their last argument, 6 against 3: the longer one becomes a note and the other
    // is only counted under "short".
    fixtures::write_chatgpt_export(
        file, json::array({fixtures::chatgpt_chat("g1", 1'714'557'600, 6),
                           fixtures::chatgpt_chat("g2", 1'714'557'900, 3)}));
    auto picked = pick(file);
    ASSERT_TRUE(picked);
    EXPECT_EQ((*picked)["info"]["format"], "conversations.json with a mapping tree");
    // An export without projects gives an empty array here, not null.
    EXPECT_EQ((*picked)["info"]["projects"], json::array());
    auto imported = import();
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ((*imported)["outcome"]["added"], 1);
    EXPECT_EQ((*imported)["outcome"]["short"], 1);
    EXPECT_EQ((*imported)["snapshot"]["notes"][0]["source_label"], "ChatGPT");
}

TEST_F(ImportCommandsTest, RefusalsAndUnreadableExports) {
    // Both commands are tried before sign_in, since the refusal depends on there being no account
    // yet.
    EXPECT_EQ(call("story_sources_export_pick"), Answer(std::unexpected(std::string(kSignInFirst))));
    EXPECT_EQ(import(), Answer(std::unexpected(std::string(kSignInFirst))));
    sign_in();
    // Nothing has been scripted, so the dialog reports no file. The command treats that as a
    // success with a null answer, which the caller can tell apart from an error.
    EXPECT_EQ(call("story_sources_export_pick"), Answer(nullptr));  // cancelled
    // A failure of the dialog itself comes back as the command's error with its text unchanged.
    dialog.script(std::unexpected(std::string("The portal is gone.")));
    EXPECT_EQ(call("story_sources_export_pick"),
              Answer(std::unexpected(std::string("The portal is gone."))));
    // Neither the cancelled nor the failed dialog leaves a pick behind, so there is nothing to
    // import.
    EXPECT_EQ(import(), Answer(std::unexpected(std::string("Choose the export again."))));

    const Path bad = dir.path() / "notes.zip";
    // The name ends in .zip but the content is plain text, so the refusal comes from reading the
    // file and not from its name.
    testing::write_file(bad, "not a zip at all, just text");
    auto picked = pick(bad);
    ASSERT_TRUE(picked);
    EXPECT_EQ((*picked)["info"], nullptr);
    EXPECT_EQ((*picked)["error"],
              "This isn\u2019t a Claude or ChatGPT export. Choose the .zip from the export email. "
              "Nothing was added.");
    // An unreadable export still counts as picked. The import therefore answers successfully with
    // a null outcome and the same message in export_error, instead of failing as a command.
    auto imported = import();
    ASSERT_TRUE(imported);
    EXPECT_EQ((*imported)["outcome"], nullptr);
    EXPECT_EQ((*imported)["export_error"], (*picked)["error"]);

    // Raising the flag by hand imitates an import that is still going on. It must be lowered
    // again, or the next check would meet this refusal instead of its own.
    state.import_running = true;
    EXPECT_EQ(import(), Answer(std::unexpected(std::string("Already bringing in earlier work."))));
    state.import_running = false;

    // The signed-in account is kMember and the pick was made for it. A request naming the other
    // member gets the same answer as having no pick, so one member cannot import a file chosen by
    // another.
    json other = account(kOtherMember);
    other["from"] = 0;
    other["to"] = 1;
    other["projects"] = nullptr;
    other["includeUnfiled"] = true;
    EXPECT_EQ(call("story_sources_export_import", other),
              Answer(std::unexpected(std::string("Choose the export again."))));
}

TEST_F(ImportCommandsTest, FullInboxIsNotOpened) {
    // The store is filled and saved before sign_in, so that the session opened by signing in
    // starts from these 200 notes, which is the whole capacity.
    WorkNotesStore store = open_store(data(), kMember, StoreEnv{});
    for (int i = 0; i < 200; ++i)
        store.file.notes.push_back(make_note("n" + std::to_string(i), 1'719'990'000));
    store.file.setup_text_swept = true;
    ASSERT_TRUE(save_store(store));
    sign_in();
    // This file does not exist, yet neither the pick nor the import reports an error. That proves
    // the archive is left alone when there is no room: vendor stays null because nothing was read
    // to find it.
    auto picked = pick(dir.path() / "missing.zip");
    ASSERT_TRUE(picked);
    EXPECT_EQ((*picked)["keep"], 0);
    auto imported = import();
    ASSERT_TRUE(imported);
    EXPECT_EQ((*imported)["outcome"]["full"], true);
    EXPECT_EQ((*imported)["outcome"]["vendor"], nullptr);
    EXPECT_EQ((*imported)["export_error"], nullptr);
}

// Earlier work on this machine: a git repository with its GitHub origin, Claude Code transcripts
// that ran in it two days ago, and a stand-in gh that answers the pull-request search and views
// from files (a view without a file fails, as gh does for a pull request it cannot read).
class WorkImportTest : public ImportCommandsTest {
  protected:
    // HOME points into the temporary folder, so the transcripts written below
    // home/.claude/projects are the ones found and the real home directory of the machine is not
    // read.
    WorkImportTest() : home_env("HOME", (dir.path() / "home").string()) {
        const std::int64_t real_now = std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
        // The fake clock is set once to the real time and from then on moves only when a test
        // advances it. That lets tests compare cursors with now() exactly, to the second.
        clock.set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{real_now}});
        repo = dir.path() / "work" / "app";
        ingestion::testing_fixtures::make_repo(repo, "git@github.com:acme/app.git");
        gh_dir = dir.path() / "gh";
        std::filesystem::create_directories(gh_dir);
        // The script looks at its first two arguments, and for a view it takes the last path part
        // of the third: a URL ending in /pull/2 leads to view-2.json. Without that file it exits
        // with 1. The file also needs the execute bit set below before it can be run.
        testing::write_file(gh_dir / "gh", "#!/bin/sh\nD='" + gh_dir.string() +
                                               "'\ncase \"$1 $2\" in\n"
                                               "\"search prs\") cat \"$D/search.json\" ;;\n"
                                               "\"pr view\") f=\"$D/view-$(basename \"$3\").json\"; "
                                               "[ -f \"$f\" ] && cat \"$f\" || exit 1 ;;\n"
                                               "*) exit 1 ;;\nesac\n");
        ::chmod((gh_dir / "gh").c_str(), 0755);
        gh_program = (gh_dir / "gh").string();
    }
    std::int64_t now() const { return clock.unix_seconds(); }
    // Writes one session of the given number of prompts on branch "feature-" plus the name. The
    // times inside the text are fixed in July 2024; the age the import goes by is the file's
    // modification time. It is set after the content is written, because writing would reset it to
    // the present.
    void transcript(const std::string& name, int prompts, std::int64_t modified) {
        namespace fx = ingestion::testing_fixtures;
        const auto path = dir.path() / "home/.claude/projects/-work-app" / (name + ".jsonl");
        std::string lines;
        for (int i = 0; i < prompts; ++i) {
            lines += fx::claude_user(repo.string(), "feature-" + name, "2024-07-01T10:00:0" +
                                         std::to_string(i % 10) + "Z",
                                     "Please make the billing export retry step " + std::to_string(i));
            lines += fx::claude_assistant(repo.string(), "feature-" + name, "2024-07-01T10:01:00Z",
                                          "Done with step " + std::to_string(i), "");
        }
        testing::write_file(path, lines);
        const timespec times[2] = {{modified, 0}, {modified, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    void search_answers(const json& items) { testing::write_file(gh_dir / "search.json", items.dump()); }
    // The head branch is "feature-" plus a number, such as feature-1, while the sessions use names
    // such as feature-s1. The two never match, so run_import does not drop a session as already
    // covered by a pull request.
    void view_answers(int number, const std::string& title) {
        testing::write_file(gh_dir / ("view-" + std::to_string(number) + ".json"),
                            json{{"number", number},
                                 {"title", title},
                                 {"body", "The export now retries after a time-out."},
                                 {"baseRefName", "main"},
                                 {"headRefName", "feature-" + std::to_string(number)},
                                 {"mergedAt", work_notes::utc_date_text(now() - 86'400) + "T09:00:00Z"},
                                 {"url", pr(number)}}
                                .dump());
    }
    // The address built here is used both in the search results and in the view, which have to
    // agree because run_import finds a fetched pull request by its candidate's URL.
    static std::string pr(int number, const std::string& repo = "acme/app") {
        return "https://github.com/" + repo + "/pull/" + std::to_string(number);
    }
    // One search result. The time given as closed is what the pull request cursor is measured by;
    // the merge time in view_answers is always yesterday at 09:00, whatever is passed here.
    json merged(int number, std::int64_t closed, const std::string& repo = "acme/app") {
        return {{"number", number}, {"title", "t"}, {"url", pr(number, repo)},
                {"closedAt", base::format_utc_timestamp(closed)},
                {"repository", {{"nameWithOwner", repo}}}};
    }
    // Asks for sessions and pull requests over the last 30 days, but not for repositories that are
    // not the member's own.
    json request(int days = 30) {
        json args = account();
        args["days"] = days;
        args["sessions"] = true;
        args["prs"] = true;
        args["otherRepos"] = false;
        return args;
    }

    base::testing::ScopedEnv home_env;
    std::filesystem::path repo, gh_dir;
};

TEST_F(WorkImportTest, EstimatesThenImportsAndASecondImportAddsNothing) {
    sign_in();
    transcript("s1", 6, now() - 2 * 86'400);
    // Three prompts are too few for a note, so this session is counted by the estimate, which
    // expects 2, but not by the import, which expects 1.
    transcript("s2", 3, now() - 3 * 86'400);
    transcript("recent", 6, now() - 600);  // still being written: left for a later run
    // Pull request 7 belongs to other/lib. As the request leaves other repositories out, it
    // appears only in other_repo_prs and not in prs or total.
    search_answers(json::array({merged(1, now() - 86'400), merged(2, now() - 2 * 86'400),
                                merged(7, now() - 86'400, "other/lib")}));
    view_answers(1, "Retry the billing export");
    view_answers(2, "Show export failures to the member");

    auto estimate = call("story_sources_import_estimate", request());
    ASSERT_TRUE(estimate) << estimate.error();
    EXPECT_EQ(*estimate, json::parse(R"({"sessions":2,"prs":2,"other_repo_prs":1,"total":4,
                                          "room":200,"gh":"ok"})"));

    auto imported = call("story_sources_import", request());
    ASSERT_TRUE(imported) << imported.error();
    const json& outcome = (*imported)["outcome"];
    std::set<std::string> keys;
    for (const auto& [key, value] : outcome.items())
        keys.insert(key);
    // The whole set of names is compared, so a field added to or dropped from import_summary_json
    // has to be changed here too.
    EXPECT_EQ(keys, (std::set<std::string>{"added", "prs", "sessions", "full", "more", "gh",
                                           "covered_back_to", "room", "other_repo_prs", "total",
                                           "prs_left", "cut_short"}));
    EXPECT_EQ(outcome["cut_short"], false);
    EXPECT_EQ(outcome["other_repo_prs"], 1);
    EXPECT_EQ(outcome["total"], 4);
    // Two pull requests and one session take 3 of the 200 places.
    EXPECT_EQ(outcome["room"], 197);
    EXPECT_EQ(outcome["prs"], 2);
    EXPECT_EQ(outcome["sessions"], 1);
    EXPECT_EQ(outcome["added"], 3);
    EXPECT_EQ(outcome["gh"], "ok");
    EXPECT_EQ(outcome["more"], false);
    EXPECT_EQ(outcome["covered_back_to"], work_notes::utc_date_text(now() - 30 * 86'400));
    EXPECT_EQ((*imported)["snapshot"]["notes"].size(), 3u);
    EXPECT_FALSE(state.import_running);
    {
        // The session is shared with the commands, so it is read under the mutex. The inner braces
        // release the lock before the next command is called.
        std::lock_guard lock(state.mutex);
        const ImportCursors& cursors = state.session->store.file.import;
        EXPECT_EQ(cursors.prs.to, now());
        EXPECT_EQ(cursors.prs.from, now() - 30 * 86'400);
        // The session cursor ends 1200 seconds before now, the time a transcript is given to
        // settle. The "recent" file, 600 seconds old, lies beyond it and so stays open for a later
        // run.
        EXPECT_EQ(cursors.sessions.to, now() - 1200);
    }

    // One minute later there is a new stretch of time to look at, but "recent" is only 660 seconds
    // old and still too fresh. Everything else has been passed or remembered, so nothing is added
    // and the estimate falls to 0.
    clock.advance(std::chrono::minutes(1));
    auto again = call("story_sources_import", request());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["outcome"]["added"], 0);
    auto after = call("story_sources_import_estimate", request());
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["total"], 0);
}

TEST_F(WorkImportTest, APullRequestGhCannotReadIsKeptForTheNextImport) {
    sign_in();
    transcript("s1", 6, now() - 2 * 86'400);
    search_answers(json::array({merged(1, now() - 86'400), merged(2, now() - 2 * 86'400)}));
    // The search lists both pull requests but only the first can be viewed, which puts the second
    // among the failed ones.
    view_answers(1, "Retry the billing export");  // #2 has no answer yet

    auto first = call("story_sources_import", request());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["outcome"]["prs"], 1);
    EXPECT_EQ((*first)["outcome"]["sessions"], 1);
    EXPECT_EQ((*first)["outcome"]["prs_left"], 1);
    // A pull request left behind is enough to set "more", even though the inbox has plenty of
    // room.
    EXPECT_EQ((*first)["outcome"]["more"], true);

    view_answers(2, "Show export failures to the member");
    clock.advance(std::chrono::minutes(1));
    auto second = call("story_sources_import", request());
    ASSERT_TRUE(second) << second.error();
    // Only the second pull request is counted now. The first was remembered by its key, so it is
    // not added twice even if the search returns it again.
    EXPECT_EQ((*second)["outcome"]["prs"], 1);
    EXPECT_EQ((*second)["outcome"]["prs_left"], 0);
}

// Past the import's deadline nothing more is read: the outcome says so, no cursor moves, and the
// next import brings in what was left.
TEST_F(WorkImportTest, AnImportPastItsDeadlineLeavesTheRestForTheNext) {
    sign_in();
    transcript("s1", 6, now() - 2 * 86'400);
    search_answers(json::array({merged(1, now() - 86'400)}));
    view_answers(1, "Retry the billing export");
    // Registers the same commands again with another time limit, and the later registration is the
    // one that answers. No progress callback is given, as this test does not look at events.
    auto with_limit = [this](std::chrono::milliseconds limit) {
        register_import_commands(dispatcher, state, host, clock,
                                 {dialog, {}, [this] { return gh_program; }, limit});
    };
    // A limit of zero has run out as soon as the work starts, so the test needs no waiting.
    with_limit(std::chrono::milliseconds(0));
    auto estimate = call("story_sources_import_estimate", request());
    ASSERT_TRUE(estimate) << estimate.error();
    EXPECT_EQ((*estimate)["cut_short"], true);
    auto cut = call("story_sources_import", request());
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ((*cut)["outcome"]["cut_short"], true);
    EXPECT_EQ((*cut)["outcome"]["more"], true);
    EXPECT_EQ((*cut)["outcome"]["added"], 0);
    // Running out of time is reported apart from the state of gh, which is still "ok".
    EXPECT_EQ((*cut)["outcome"]["gh"], "ok");

    with_limit(ingestion::kImportJobLimit);
    clock.advance(std::chrono::minutes(1));
    auto next = call("story_sources_import", request());
    ASSERT_TRUE(next) << next.error();
    // The session and the pull request both arrive now, which shows that the run cut short neither
    // remembered their keys nor moved a cursor past them.
    EXPECT_EQ((*next)["outcome"]["cut_short"], false);
    EXPECT_EQ((*next)["outcome"]["prs"], 1);
    EXPECT_EQ((*next)["outcome"]["sessions"], 1);
}

TEST_F(WorkImportTest, RefusalsAndAMissingGh) {
    EXPECT_EQ(call("story_sources_import_estimate", request()),
              Answer(std::unexpected(std::string(kSignInFirst))));
    sign_in();
    state.import_running = true;
    EXPECT_EQ(call("story_sources_import", request()),
              Answer(std::unexpected(std::string("Already bringing in earlier work."))));
    state.import_running = false;
    // The account is checked before anything is imported, and a malformed tenant gets its own
    // message, not the sign-in one.
    json bad = request();
    bad["tenantId"] = "nope";
    EXPECT_EQ(call("story_sources_import", bad), Answer(std::unexpected(std::string(kBadAccount))));

    // Clearing the path after registration works because the commands ask for it through a
    // callback. A missing gh does not fail the estimate: sessions are still counted and only the
    // pull requests drop to 0.
    gh_program.reset();
    transcript("s1", 6, now() - 2 * 86'400);
    auto estimate = call("story_sources_import_estimate", request());
    ASSERT_TRUE(estimate);
    EXPECT_EQ((*estimate)["gh"], "missing");
    EXPECT_EQ((*estimate)["sessions"], 1);
    EXPECT_EQ((*estimate)["prs"], 0);
}

}  // namespace
}  // namespace kivo::work_notes
