// The agent commands through the real dispatcher and store, with fake `claude` and `codex`
// programs that answer in each program's own output form.

#include "desktop/work_notes/agent_job_commands.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop/shell/dispatcher.h"
#include "desktop/work_notes/command_test_support.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/shelves.h"
#include "desktop/work_notes/store_test_support.h"
#include "platform/fake/recording_notifications.h"

namespace kivo::work_notes {
namespace {

using nlohmann::json;
using testing::kMember;
using testing::kOtherMember;
using testing::make_note;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
using Answer = std::expected<json, std::string>;
using testing::InlineRunner;

// Tests compare whole messages, so a change to the wording of this error has to be made here too.
constexpr std::string_view kClaudeWriteUpFailed =
    "Claude Code couldn't write this one up. Your card is unchanged.";

// Keeps the commands away from a real desktop. It reports both agents as available, yet a test can
// still get "Codex isn't installed": the commands decide that by their own lookup of the program,
// not by asking the host.
class FixedHost final : public StorySourcesHost {
  public:
    void set_tray_story_seed(bool) override {}
    void start_agent_probe() override {}
    std::expected<void, std::string> remove_stop_hook() override { return {}; }
    AgentAvailability agents() override { return {true, true}; }
};

// Runs the real child, but lets a test act while the agent "works" (no lock is held then).
class HookedRunner final : public platform::ProcessRunner {
  public:
    std::expected<platform::ProcessResult, std::string> run(
        const platform::ProcessRequest& request) override {
        // A request with a single argument, such as `--version`, passes without the hook. A
        // writing run carries many more (12 for Claude), so the hook acts only in the middle of a
        // job.
        if (during_run && request.args.size() > 1)
            during_run();
        // The child starts after the hook has returned. A change made by the hook therefore falls
        // between building the prompt and applying the reply.
        return real_.run(request);
    }
    std::function<void()> during_run;

  private:
    platform::PosixProcessRunner real_;
};

// claude: --version answers; a run records its arguments and standard input, then prints
// claude.out and exits with claude.code, optionally sleeping or leaving a grandchild behind.
constexpr const char* kFakeClaude = R"sh(#!/bin/sh
d="$(dirname "$0")"
if [ "$1" = "--version" ]; then echo "2.0.1 (Claude Code)"; exit 0; fi
printf '%s\n' "$@" > "$d/claude.args"
cat > "$d/claude.stdin"
[ -f "$d/claude.sleep" ] && sleep "$(cat "$d/claude.sleep")"
if [ -f "$d/claude.grandchild" ]; then sleep 60 & echo $! > "$d/claude.gpid"; fi
cat "$d/claude.out"
exit "$(cat "$d/claude.code" 2>/dev/null || echo 0)"
)sh";

// codex: --version answers; `exec` writes codex.reply (when there is one) to its -o file.
constexpr const char* kFakeCodex = R"sh(#!/bin/sh
d="$(dirname "$0")"
if [ "$1" = "--version" ]; then echo "codex-cli 0.50.0"; exit 0; fi
while [ $# -gt 0 ]; do [ "$1" = "-o" ] && reply="$2"; shift; done
cat > "$d/codex.stdin"
[ -f "$d/codex.reply" ] && cp "$d/codex.reply" "$reply"
exit 0
)sh";

// Gone, or a zombie waiting to be reaped: a killed process needs a moment to be scheduled and die.
bool ends_soon(const std::string& pid) {
    // Waits about two seconds at most, 200 rounds of 10 ms. That is far below the grandchild's own
    // 60-second sleep, so a true result can't come from the sleep simply running out.
    for (int i = 0; i < 200; ++i) {
        // std::stoi stops at the newline that `echo` leaves after the pid, so the path is well
        // formed.
        const std::string stat = read_file("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
        // The process name stands in parentheses and may itself contain `)`, so the search runs
        // from the end. In `42 (sh) Z 1` the last `)` is at index 6 and the state letter at index
        // 8, which is close + 2.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
            return true;
        ::usleep(10'000);
    }
    return false;
}

json structured(json answer) {
    // The reply form in which the answer sits in structured_output and result is empty. Tests that
    // fill result themselves cover the other path, where the JSON has to be found inside text.
    return {{"type", "result"},
            {"subtype", "success"},
            {"is_error", false},
            {"result", ""},
            {"structured_output", std::move(answer)}};
}

// Every test starts with its own directory and a store for kMember with the cards n1, n2 and n3.
// Their titles contain "acme", which the word list turns into [client], so redaction shows up in
// prompts and answers. A test sets the fake program's reply first, sends the command through call,
// then checks the answer, the notes in memory or the saved file. Only claude is installed at the
// start.
class AgentJobsTest : public ::testing::Test {
  protected:
    // CODEX_HOME points into the test's directory, so the Codex sign-in depends on the auth.json a
    // test writes there and not on the machine's own account.
    AgentJobsTest()
        : codex_home_env("CODEX_HOME", (dir.path() / "codex-home").string()),
          state(dir.path() / "data", StoreEnv{[](std::string_view) {}, &clock}),
          dispatcher(inline_runner, inline_runner) {
        fs::create_directories(bin());
        fs::create_directories(dir.path() / "home");
        fs::create_directories(dir.path() / "codex-home");
        install("claude", kFakeClaude);
        auto session = open_member_store(dir.path() / "data", kMember, true, 1'700'000'000,
                                         StoreEnv{[](std::string_view) {}, &clock});
        EXPECT_TRUE(session) << session.error();
        state.session = std::move(*session);
        // Grouping and drafting refuse to build a prompt without a word list, so one is set for
        // all tests; those about the refusal reset it.
        state.session->word_list = testing::blocking_terms();
        for (const char* id : {"n1", "n2", "n3"}) {
            WorkNote note = make_note(id);
            note.title = std::string("Card ") + id + " for acme";
            state.session->store.file.notes.push_back(note);
        }
        // Puts the three cards on disk, so that store_bytes has a real file to compare before and
        // after a command.
        EXPECT_TRUE(save_store(state.session->store));
        dispatcher.set_managed(commands::ManagedState::story_sources_state);
        register_agent_job_commands(dispatcher, state, host,
                                    AgentJobServices{caches,
                                                     [this] {
                                                         ingestion::AgentSearch search;
                                                         // The directory that install writes to, which is how
                                                         // the lookup finds the fake programs.
                                                         search.fixed_dirs = {bin().string()};
                                                         search.home =
                                                             (dir.path() / "home").string();
                                                         search.path = "/usr/bin:/bin";
                                                         search.temp_dir = dir.path().string();
                                                         return search;
                                                     },
                                                     runner, clock, notifications, 2});
    }

    fs::path bin() const { return dir.path() / "bin"; }
    void install(const std::string& name, const char* script) {
        write_file(bin() / name, script);
        // A script without execute permission couldn't be started as a program.
        fs::permissions(bin() / name, fs::perms::owner_all);
    }
    // Call this before the command, since the fake prints whatever the file holds when it runs.
    // Both files are replaced each time, so an exit code from an earlier case doesn't carry over.
    void claude_says(const std::string& out, int code = 0) {
        write_file(bin() / "claude.out", out);
        write_file(bin() / "claude.code", std::to_string(code));
    }
    void sign_codex_in() { write_file(dir.path() / "codex-home" / "auth.json", "{\"tokens\":{}}"); }
    // Reads the file rather than the session, which separates a saved change from one made only in
    // memory.
    std::string store_bytes() const {
        return read_file(base::work_notes_dir(kMember, dir.path() / "data") / "notes.json");
    }

    // Sends a command the way the page does. The answer is expected to be there when invoke
    // returns, which is why the dispatcher gets inline runners. If the responder hasn't fired, the
    // caller sees `<no answer>` as an ordinary mismatch instead of reading an empty optional.
    Answer call(std::string_view command, json args) {
        std::optional<Answer> answer;
        platform::InvokeCall invoke{"main", "kivo://app", std::string(command), std::move(args),
                                    platform::Responder([&](Answer a) { answer = std::move(a); })};
        EXPECT_TRUE(dispatcher.invoke(std::move(invoke))) << command;
        return answer ? *answer : Answer(std::unexpected(std::string("<no answer>")));
    }
    // Overwrites account ids already in the arguments. Tests about missing or foreign ids pass
    // plain JSON or other ids instead.
    json args(json extra, const OwnerIds& ids = kMember) {
        extra["tenantId"] = ids.tenant_id;
        extra["memberId"] = ids.member_id;
        return extra;
    }
    // Goes by position, not by id: note(0) is n1 and note(1) is n2.
    const WorkNote& note(std::size_t i) { return state.session->store.file.notes[i]; }

    // The order of these members matters. The initializers of codex_home_env and state read
    // dir.path(), state takes the address of clock, and dispatcher takes inline_runner. Being
    // first, dir is also destroyed last, after everything that uses its files.
    testing::TempDir dir;
    base::testing::ScopedEnv codex_home_env;
    platform::FakeClock clock;
    StorySourcesState state;
    FixedHost host;
    InlineRunner inline_runner;
    shell::Dispatcher dispatcher;
    ingestion::AgentCaches caches;
    HookedRunner runner;
    platform::RecordingNotifications notifications;
};

TEST_F(AgentJobsTest, ClaudeWritesACardUpFromItsStructuredOutput) {
    claude_says(structured({{"title", "Faster builds"},
                            {"what_happened", "We cut the build from 9 to 3 minutes."},
                            {"decision", "I chose caching."},
                            {"open_questions", {"Who noticed?"}}})
                    .dump());
    auto answer = call("story_sources_write_up", args({{"id", "n2"}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE((*answer)["signed_in"].get<bool>());
    EXPECT_EQ(note(1).title, "Faster builds");
    EXPECT_TRUE(note(1).text.starts_with("What happened: We cut the build"));
    EXPECT_EQ(note(1).written_by, WrittenBy::agent);
    EXPECT_EQ(note(1).written_by_agent, AgentKind::claude_code);
    EXPECT_FALSE(note(1).ticked);
    // The new title must be in the saved file as well as in memory.
    EXPECT_NE(store_bytes().find("Faster builds"), std::string::npos);

    // The prompt went on standard input, redacted; the arguments are the fixed print-mode list.
    const std::string stdin_text = read_file(bin() / "claude.stdin");
    EXPECT_NE(stdin_text.find("<material>\nTitle: Card n2 for [client]\n"), std::string::npos);
    const std::string arg_lines = read_file(bin() / "claude.args");
    EXPECT_TRUE(arg_lines.starts_with("-p\n--output-format\njson\n--json-schema\n{"));
    // The fake prints each argument on a line of its own, so 12 newlines mean 12 arguments,
    // provided the schema is passed without line breaks.
    EXPECT_EQ(std::count(arg_lines.begin(), arg_lines.end(), '\n'), 12);
    // Card text belongs on standard input only; none of the prompt's material may turn up among
    // the arguments.
    EXPECT_EQ(arg_lines.find("material"), std::string::npos);
}

TEST_F(AgentJobsTest, EveryClaudeFailureLeavesTheStoreAsItWas) {
    // A complete answer for the cases where something else goes wrong, so that only the exit code,
    // the delay or the open pipe can be the reason for the refusal.
    const std::string good = structured({{"title", "t"}, {"what_happened", "w"}}).dump();
    struct Case {
        const char* what;
        std::string out;
        int code;
        const char* extra_file;
    };
    // Each case fails for one reason. The oversized reply is valid JSON with 3 << 20 = 3,145,728
    // letters against a limit of 2,097,152 bytes, so its size alone decides. The blank
    // what_happened shows that spaces don't count as an answer.
    const Case cases[] = {
        {"is_error with a full answer",
         json{{"is_error", true},
              {"result", "Not logged in"},
              {"structured_output", {{"title", "t"}, {"what_happened", "w"}}}}
             .dump(),
         0, nullptr},
        {"exit 1", good, 1, nullptr},
        {"sleeps past the deadline", good, 0, "claude.sleep"},
        {"a grandchild holds the output pipe", good, 0, "claude.grandchild"},
        {"output over 2 MiB",
         json{{"result",
               "{\"title\":\"t\",\"what_happened\":\"" + std::string(3 << 20, 'x') + "\"}"}}
             .dump(),
         0, nullptr},
        {"two objects in result",
         json{{"result", "{\"title\":\"t\"} {\"what_happened\":\"w\"}"}}.dump(), 0, nullptr},
        {"no what_happened", structured({{"title", "t"}, {"what_happened", "  "}}).dump(), 0,
         nullptr},
        {"prose, not JSON", "I could not do that.", 0, nullptr},
    };
    // Taken once for the whole loop, so the cases are all held to the same starting bytes.
    const std::string before = store_bytes();
    for (const Case& c : cases) {
        claude_says(c.out, c.code);
        // The value matters only for the sleep case, where 5 seconds exceed the 2-second limit
        // given to the services. For the grandchild case the file just has to exist.
        if (c.extra_file)
            write_file(bin() / c.extra_file, "5");
        EXPECT_EQ(call("story_sources_write_up", args({{"id", "n1"}})),
                  Answer(std::unexpected(std::string(kClaudeWriteUpFailed))))
            << c.what;
        EXPECT_EQ(store_bytes(), before) << c.what;
        EXPECT_EQ(note(0).title, "Card n1 for acme") << c.what;
        // The fake looks for these files on every run, so one left behind would make the following
        // cases fail for the wrong reason.
        if (c.extra_file)
            fs::remove(bin() / c.extra_file);
        // Only the grandchild case writes this file. Ending the run must also end what the program
        // started: a grandchild that lives on would keep the output pipe open.
        if (fs::exists(bin() / "claude.gpid")) {
            const std::string pid = read_file(bin() / "claude.gpid");
            EXPECT_TRUE(ends_soon(pid)) << "the grandchild outlived the run";
            fs::remove(bin() / "claude.gpid");
        }
    }
}

TEST_F(AgentJobsTest, ACardChangedDuringTheRunIsLeftAlone) {
    claude_says(structured({{"title", "t"}, {"what_happened", "w"}}).dump());
    runner.during_run = [this] {
        std::lock_guard lock(state.mutex);  // the command holds no lock while the agent runs
        // Changes the title and the text, so the fingerprint taken with the prompt no longer fits
        // the card when the reply comes back.
        ASSERT_TRUE(edit_note(state.session->store, "n1", "Edited", "Edited text"));
    };
    // No codex program is installed here, so the job ends at the lookup. The hook doesn't fire and
    // n1 is still unedited for the next call.
    EXPECT_EQ(call("story_sources_write_up", args({{"id", "n1"}, {"agent", "codex"}})),
              Answer(std::unexpected(std::string("Codex isn't installed on this Mac."))));
    EXPECT_EQ(call("story_sources_write_up", args({{"id", "n1"}})),
              Answer(std::unexpected(std::string(
                  "This card changed while Claude Code was writing. Your card is unchanged: try "
                  "again."))));
    EXPECT_EQ(note(0).title, "Edited");

    // The second thing that can change during a run. The prompt was built while the word list was
    // there, but the reply finds none and ends in the general write-up error.
    runner.during_run = [this] {
        std::lock_guard lock(state.mutex);
        state.session->word_list.reset();
    };
    EXPECT_EQ(call("story_sources_write_up", args({{"id", "n2"}})),
              Answer(std::unexpected(std::string(kClaudeWriteUpFailed))));
}

TEST_F(AgentJobsTest, CodexWritesUpInItsSandboxAndNeedsItsSignIn) {
    install("codex", kFakeCodex);
    // The program is found but there is no auth.json yet, so the refusal comes from the sign-in
    // check and not from the lookup.
    EXPECT_EQ(
        call("story_sources_write_up", args({{"id", "n1"}, {"agent", "codex"}})),
        Answer(std::unexpected(std::string(
            "Codex isn't signed in on this Mac. Sign in with `codex login`, then try again."))));
    sign_codex_in();
    // An empty reply file with exit code 0: a clean exit alone doesn't count as an answer.
    write_file(bin() / "codex.reply", "");
    EXPECT_EQ(call("story_sources_write_up", args({{"id", "n1"}, {"agent", "codex"}})),
              Answer(std::unexpected(
                  std::string("Codex couldn't write this one up. Your card is unchanged."))));
    // Codex's answer is the bare object in the file named by `-o`, without the envelope that
    // structured() builds. Fields with nothing to say are present but empty.
    write_file(bin() / "codex.reply", json{{"title", "By Codex"},
                                           {"what_happened", "w"},
                                           {"decision", ""},
                                           {"why_it_mattered", ""},
                                           {"reuse", ""},
                                           {"open_questions", json::array()}}
                                          .dump());
    ASSERT_TRUE(call("story_sources_write_up", args({{"id", "n1"}, {"agent", "codex"}})));
    EXPECT_EQ(note(0).title, "By Codex");
    EXPECT_EQ(note(0).written_by_agent, AgentKind::codex);
    // The title is still the original one in this prompt because the two refused attempts left the
    // card alone.
    EXPECT_NE(read_file(bin() / "codex.stdin").find("Title: Card n1 for [client]"),
              std::string::npos);
}

TEST_F(AgentJobsTest, ThemesFromProseAroundTheJson) {
    // The object has to be picked out of the prose around it. Its id zz was never sent to the
    // agent, so it must be missing from the answer, while n1 and n3 stay.
    claude_says(
        json{{"result",
              "Here are your themes:\n{\"themes\":[{\"name\":\"Speed\",\"value\":\"Faster.\","
              "\"ids\":[\"n1\",\"n3\",\"zz\"]}]}\nHope this helps."}}
            .dump());
    auto answer = call("story_sources_group_themes", args({{"ids", {"n1", "n3", "gone"}}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json::parse(R"([{"name":"Speed","value":"Faster.","ids":["n1","n3"]}])"));
    EXPECT_NE(read_file(bin() / "claude.stdin").find("id: n3\n"), std::string::npos);
    // n2 is in the store but wasn't asked for, so it must not reach the agent.
    EXPECT_EQ(read_file(bin() / "claude.stdin").find("id: n2\n"), std::string::npos);

    // The first run left this file. With it gone, its absence after the next call proves that no
    // agent was started. Of n1, x and y only n1 exists, which leaves one card where two are
    // needed.
    fs::remove(bin() / "claude.stdin");
    EXPECT_EQ(call("story_sources_group_themes", args({{"ids", {"n1", "x", "y"}}})),
              Answer(std::unexpected(
                  std::string("There's nothing to group yet: you need at least two cards."))));
    EXPECT_FALSE(fs::exists(bin() / "claude.stdin"));  // nothing ran
    claude_says(json{{"result", "no JSON here"}}.dump());
    EXPECT_EQ(call("story_sources_group_themes", args({{"ids", {"n1", "n2"}}})),
              Answer(std::unexpected(
                  std::string("Claude Code couldn't group your work. Your cards are unchanged."))));
}

TEST_F(AgentJobsTest, StoryDraftKeepsOnlyClaimsFromTheBody) {
    // The second claim says "two weeks" where the body says "a week", so it isn't found there and
    // is dropped. "Acme" and "acme" in the reply must come back as [client], which shows that the
    // answer is redacted and not only the prompt.
    claude_says(structured({{"title", "Acme story"},
                            {"body", "We made acme builds fast. It took a week."},
                            {"claims", {"We made acme builds fast.", "It took two weeks."}}})
                    .dump());
    // An extra card comes as an object by key or as a pair in field order.
    auto answer = call("story_sources_draft_story",
                       args({{"ids", {"n1"}},
                             {"extras", json::array({{{"title", "Seed"}, {"text", "From the page"}},
                                                     json::array({"Pair", "As an array"})})},
                             {"theme", "Speed"}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(
        *answer,
        json::parse(
            R"({"title":"[client] story","body":"We made [client] builds fast. It took a week.","claims":["We made [client] builds fast."]})"));
    const std::string prompt = read_file(bin() / "claude.stdin");
    // The theme opens the prompt and the stored card n1 is Card 1; the extras follow as cards 2
    // and 3 in the order they were sent.
    EXPECT_NE(prompt.find("I grouped these cards under: Speed\n\n<cards>\nCard 1\n"),
              std::string::npos);
    EXPECT_NE(prompt.find("Card 2\nTitle: Seed\nFrom the page\n\nCard 3\nTitle: Pair\nAs an "
                          "array\n\n</cards>"),
              std::string::npos);
    // A card sent as an array needs both the title and the text. The error names the argument and
    // the command, so the page can tell which value was wrong.
    EXPECT_EQ(
        call("story_sources_draft_story",
             args({{"ids", {"n1"}}, {"extras", json::array({json::array({"Only a title"})})}})),
        Answer(std::unexpected(
            std::string("invalid args `extras` for command `story_sources_draft_story`: "
                        "invalid length 1, expected struct StoryExtraCard with 2 elements"))));

    // A null extras counts as none given, which leaves n1 alone and one card short.
    EXPECT_EQ(
        call("story_sources_draft_story", args({{"ids", {"n1"}}, {"extras", nullptr}})),
        Answer(std::unexpected(std::string("A story told as one needs at least two cards."))));
    // Two cards are sent this time, so the refusal can only come from the empty body.
    claude_says(structured({{"title", "t"}, {"body", ""}}).dump());
    EXPECT_EQ(call("story_sources_draft_story", args({{"ids", {"n1", "n2"}}})),
              Answer(std::unexpected(
                  std::string("Claude Code couldn't write the story. Your cards are unchanged."))));
}

// Walks through the checks that stand before a run: arguments, account, signed-in session, card
// and word list. The fake writes claude.stdin only when it is asked for more than its version, so
// the missing file at the end covers all the calls above it.
TEST_F(AgentJobsTest, RefusalsBeforeAnythingRuns) {
    const std::string no_word_list =
        "kivo hasn't loaded your workspace's word list yet, so this card can't be checked before "
        "it goes. Your card is unchanged: try again in a moment.";
    struct Case {
        const char* command;
        json arguments;
        std::string error;
    };
    // Agent names are matched exactly: "Codex" is refused here while "codex" works in the other
    // tests. The id "skipped" belongs to no card and gets the message for a changed card.
    const std::vector<Case> cases = {
        {"story_sources_write_up", args({{"id", "n1"}, {"agent", "Codex"}}),
         "kivo can only use Claude Code or Codex for this."},
        {"story_sources_write_up", json{{"id", "n1"}, {"tenantId", "x"}, {"memberId", "y"}},
         "That account can't use Story sources on this Mac."},
        // The account's arguments are read before the agent's.
        {"story_sources_group_themes",
         json{{"ids", {"n1"}}, {"tenantId", kMember.tenant_id}, {"agent", 5}},
         "invalid args `memberId` for command `story_sources_group_themes`: command "
         "story_sources_group_themes missing required key memberId"},
        {"story_sources_write_up", args({{"id", "n1"}, {"agent", 5}}),
         "invalid args `agent` for command `story_sources_write_up`: invalid type: integer `5`, "
         "expected a string"},
        {"story_sources_group_themes", args({{"ids", {"n1", "n2"}}}, kOtherMember),
         "Another account is signed in now, so nothing was changed."},
        {"story_sources_write_up", args({{"id", "skipped"}}),
         "This card changed while Claude Code was writing. Your card is unchanged: try again."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(c.command, c.arguments), Answer(std::unexpected(c.error))) << c.error;
    // Comes after the table because its cases need the session as the fixture set it up. The word
    // list goes first and the whole session after it, so each refusal has its own cause.
    state.session->word_list.reset();
    for (const char* command : {"story_sources_group_themes", "story_sources_draft_story"})
        EXPECT_EQ(call(command, args({{"ids", {"n1", "n2"}}})),
                  Answer(std::unexpected(no_word_list)));
    state.session.reset();
    EXPECT_EQ(call("story_sources_write_up", args({{"id", "n1"}})),
              Answer(std::unexpected(std::string("Sign in to kivo first."))));
    EXPECT_FALSE(fs::exists(bin() / "claude.stdin"));
}

TEST_F(AgentJobsTest, WeeklyNudgeGoesToTheDesktop) {
    // The spaces around the text are sent on purpose: the desktop must get the trimmed body. No
    // account ids are needed for this command.
    EXPECT_EQ(call("story_weekly_notify", {{"body", "  Tell your week.  "}}), Answer(nullptr));
    ASSERT_EQ(notifications.shown().size(), 1u);
    EXPECT_EQ(notifications.shown()[0].title, "Story sources");
    EXPECT_EQ(notifications.shown()[0].body, "Tell your week.");
    // One body is empty after trimming and the other is one character over the limit; the 160
    // characters below are the longest that pass.
    for (const std::string& body : {std::string(" \n "), std::string(161, 'x')})
        EXPECT_EQ(call("story_weekly_notify", {{"body", body}}),
                  Answer(std::unexpected(std::string("That reminder can't be shown."))));
    EXPECT_EQ(call("story_weekly_notify", {{"body", std::string(160, 'x')}}), Answer(nullptr));
    // The answer is null and not false, so the page doesn't hold its reminder back.
    EXPECT_EQ(call("story_notifications_allowed", json::object()), Answer(nullptr));
}

}  // namespace
}  // namespace kivo::work_notes

namespace kivo::work_notes {
namespace {

// Runs the scan over a made-up home directory, with one Claude session of three prompts and one
// Codex session of a single prompt. The numbers expected below follow from these four lines.
TEST(AiFluencyScanCommand, SyntheticHomeGivesTheAggregate) {
    testing::TempDir home;
    std::string lines;
    // The lines share one sessionId, so they count as a single session. Their date lies far ahead
    // of the real clock used for now_unix, which keeps the data from growing old.
    for (const char* prompt : {"fix the flaky test", "no, revert that", "add a retry to the job"})
        lines += json{{"type", "user"},
                      {"timestamp", "2099-01-01T10:00:00Z"},
                      {"sessionId", "s1"},
                      {"message", {{"role", "user"}, {"content", prompt}}}}
                     .dump() +
                 "\n";
    write_file(home.path() / ".claude" / "projects" / "p" / "s.jsonl", lines);
    write_file(home.path() / ".codex" / "sessions" / "r.jsonl",
               json{{"role", "user"}, {"content", "hello codex"}}.dump() + "\n");

    InlineRunner inline_runner;
    shell::Dispatcher dispatcher(inline_runner, inline_runner);
    platform::PosixProcessRunner runner;
    // The callback holds home and runner by reference, so both must still exist whenever a scan is
    // started.
    register_fluency_commands(dispatcher, [&] {
        ingestion::FluencyScanEnv env;
        env.home = home.path();
        env.config_root = home.path() / ".config";
        env.now_unix = static_cast<std::int64_t>(std::time(nullptr));
        env.runner = &runner;
        env.path_list = "/usr/bin:/bin";
        return env;
    });
    auto call = [&](json args) {
        std::optional<Answer> answer;
        EXPECT_TRUE(dispatcher.invoke(
            platform::InvokeCall{"main", "kivo://app", "ai_fluency_scan", std::move(args),
                                 platform::Responder([&](Answer a) { answer = std::move(a); })}));
        return answer.value_or(Answer(std::unexpected(std::string("<no answer>"))));
    };
    auto all = call({{"days", 9999}});
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ((*all)["available_tools"], json({"Claude Code", "Codex"}));
    // Three Claude prompts and one Codex prompt make two sessions here and a prompt_count of 4
    // below.
    EXPECT_EQ((*all)["aggregate"]["sessions_count"], 2);
    EXPECT_EQ((*all)["aggregate"]["profile"]["archetype"], "The Delegator");
    EXPECT_EQ((*all)["aggregate"]["profile"]["steering_pct"], 25);
    EXPECT_EQ((*all)["insights"]["prompt_count"], 4);
    EXPECT_EQ((*all)["withheld"]["raw_messages"], 4);
    EXPECT_FALSE((*all)["aggregate"].contains("cryptic_prompt"));

    // Leaves days out, which is allowed. The filter narrows the aggregate to Codex, while
    // available_tools still lists both programs found in the home directory.
    auto codex_only = call({{"tools", {"Codex"}}});
    ASSERT_TRUE(codex_only);
    EXPECT_EQ((*codex_only)["aggregate"]["tools"], json({"Codex"}));
    EXPECT_EQ((*codex_only)["available_tools"], json({"Claude Code", "Codex"}));
    // Days must be a number when given; a word is refused instead of being treated as absent.
    EXPECT_FALSE(call({{"days", "thirty"}}));
}

}  // namespace
}  // namespace kivo::work_notes
