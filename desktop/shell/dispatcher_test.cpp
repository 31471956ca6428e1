/*
 * Tests the command table and the dispatcher from the page's side: calls enter through the
 * fixture's shell by name with JSON arguments, and the answers are compared as values or as exact
 * refusal texts. Most tests start the app first; the last one drives the start-up steps itself to
 * see calls wait. Work for the runners moves only when they are drained, which lets a test look at
 * the state between a call and its answer.
 */
#include "desktop/shell/dispatcher.h"

#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop/shell/app_fixture.h"

namespace kivo::shell {
namespace {

using nlohmann::json;
using testing::AppFixture;

using Answer = std::expected<json, std::string>;
// Wraps a text as the failing side of Answer, so expected refusals and expected values can be
// compared in the same way.
Answer refused(std::string text) {
    return std::unexpected(std::move(text));
}

// Pins the table's size and the totals per kind, so adding, removing or re-kinding a command means
// updating these numbers: 16 tasks and 12 blocking-pool commands leave 87 of the 115.
TEST(CommandTable, HoldsTheUniqueNamesWithTheirKinds) {
    auto specs = commands::command_specs();
    ASSERT_EQ(specs.size(), 115u);
    std::set<std::string_view> names;
    int tasks = 0;
    int blocking = 0;
    for (const auto& spec : specs) {
        // insert() reports false in `second` for a name already seen, which is how a duplicate
        // shows up.
        EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
        // Compares addresses, not contents: the dispatcher turns a spec's address into an index,
        // so the lookup must return the table's own element.
        EXPECT_EQ(commands::find_command(spec.name), &spec);
        tasks += spec.kind == commands::CommandKind::task;
        blocking += spec.kind == commands::CommandKind::blocking_pool;
    }
    EXPECT_EQ(tasks, 16);
    EXPECT_EQ(blocking, 12);
    // Kind, lane and state are separate columns of a spec, so one or two known commands are
    // checked for each.
    EXPECT_EQ(commands::find_command("store_auth_token")->kind, commands::CommandKind::blocking_pool);
    EXPECT_EQ(commands::find_command("store_capture")->lane, commands::Lane::capture_store);
    EXPECT_EQ(commands::find_command("start_capture")->state, commands::ManagedState::app_state);
    EXPECT_EQ(commands::find_command("set_meeting_reminders")->state, commands::ManagedState::reminder_store);
}

TEST(Dispatcher, NamesMatchExactlyOrAreNotFound) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    // Near misses in case, trailing space, separator and length, plus the empty name. The refusal
    // quotes the name just as it was sent.
    for (const char* name : {"App_platform", "app_platform ", "appplatform", "app", "",
                             "x_very_long_name_that_is_no_command"})
        EXPECT_EQ(f.call(name), refused("Command " + std::string(name) + " not found")) << name;
    // The correctly spelled name works, so the refusals above come from the spelling alone.
    EXPECT_EQ(f.call("app_platform"), Answer("windows"));
}

TEST(Dispatcher, EveryCommandIsAnsweredOnceAndUnbuiltPartsSaySo) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    // Every call gets an empty argument object, so a command with a body may well refuse for a
    // missing key. Its answer is therefore not compared; only commands without a body have a fixed
    // expected text.
    for (const auto& spec : commands::command_specs()) {
        if (spec.name == "quit_app")
            continue;  // exits
        auto answer = f.call(spec.name, json::object());
        if (!f.app->dispatcher().has_body(spec.name)) {
            EXPECT_EQ(answer, refused(std::string(kNotAvailableYet))) << spec.name;
        }
    }
    // Full arguments change nothing, because a missing body is noticed before the arguments or the
    // managed state are looked at.
    EXPECT_EQ(f.call("store_capture", {{"uuid", "u"}, {"payload", "p"}}),
              refused(std::string(kNotAvailableYet)));
}

TEST(Dispatcher, FixedAnswersReadTheirArgumentsFirst) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    struct Case {
        const char* command;
        json args;
        Answer expected;
    };
    // All rows run in order against one app. Rows with a missing or mistyped key expect the
    // argument error instead of the command's usual answer: start_slack_auth says "unsupported"
    // only once it has a url. For cancel_speaker_separation the id is optional, so leaving it out,
    // sending null and sending a string are all accepted.
    const Case cases[] = {
        {"app_platform", json::object(), "windows"},
        {"request_screen_capture", json::object(), false},
        {"screen_capture_allowed", json::object(), false},
        {"accessibility_trusted", json::object(), false},
        {"request_accessibility", json::object(), false},
        {"capture_needs_restart", json::object(), false},
        {"speaker_separation_ready", json::object(), false},
        {"prepare_speaker_separation", json::object(), nullptr},
        {"open_accessibility_settings", json::object(), refused("speaker names need macOS")},
        {"cancel_speaker_separation", json::object(), nullptr},
        {"cancel_speaker_separation", {{"id", nullptr}}, nullptr},
        {"cancel_speaker_separation", {{"id", "sep-1"}}, nullptr},
        {"meeting_app_running", {{"zoom", true}}, false},
        {"meeting_app_running",
         {{"zoom", "yes"}},
         refused("invalid args `zoom` for command `meeting_app_running`: invalid type: string "
                 "\"yes\", expected a boolean")},
        {"set_call_end_carry", {{"carry", true}}, nullptr},
        {"set_call_end_carry", json::object(),
         refused("invalid args `carry` for command `set_call_end_carry`: command "
                 "set_call_end_carry missing required key carry")},
        {"call_banner_hold", {{"held", false}}, nullptr},
        {"start_slack_auth", {{"url", "https://slack.com/x"}}, refused("unsupported")},
        {"start_slack_auth", json::object(),
         refused("invalid args `url` for command `start_slack_auth`: command start_slack_auth "
                 "missing required key url")},
        {"pause_capture", json::object(), nullptr},
        {"set_speaker_names", {{"on", true}}, false},
        {"set_shared_screens",
         {{"on", 1}},
         refused("invalid args `on` for command `set_shared_screens`: invalid type: integer `1`, "
                 "expected a boolean")},
        {"cancel_catchup", {{"id", "c"}}, refused("no catch-up running")},
        {"set_window_theme", json::object(),
         refused("invalid args `theme` for command `set_window_theme`: command set_window_theme "
                 "missing required key theme")},
        {"update_status", json::object(), refused(std::string(kNotAvailableYet))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.call(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
    // One row calls pause_capture, so a count of one shows that it reached the engine and that
    // nothing else paused it.
    EXPECT_EQ(f.engine->pauses, 1);
}

TEST(Dispatcher, ARefusedCallChangesNothing) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    // Starts as true so that a refused call which still wrote a default of false would be caught
    // below.
    f.flags.capture_unsaved = true;
    EXPECT_EQ(f.call("set_capture_unsaved", json::object()),
              refused("invalid args `unsaved` for command `set_capture_unsaved`: command "
                      "set_capture_unsaved missing required key unsaved"));
    // The string "false" is not converted to a boolean.
    EXPECT_EQ(f.call("set_capture_unsaved", {{"unsaved", "false"}}),
              refused("invalid args `unsaved` for command `set_capture_unsaved`: invalid type: "
                      "string \"false\", expected a boolean"));
    EXPECT_TRUE(f.flags.capture_unsaved.load());
    // Keys the command does not know are ignored, so the extra one does not cause a refusal.
    EXPECT_EQ(f.call("set_capture_unsaved", {{"unsaved", false}, {"extra", 1}}), Answer(nullptr));
    EXPECT_FALSE(f.flags.capture_unsaved.load());
    EXPECT_FALSE(f.app->notes_busy());
}

TEST(Dispatcher, ProcessFlagCommands) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    EXPECT_EQ(f.call("new_note_hotkey_live"), Answer(true));
    EXPECT_EQ(f.call("recorder_prompt_answered"), Answer(nullptr));
    // One answered prompt moves the counter from 0 to 1.
    EXPECT_EQ(f.flags.prompt_generation.load(), 1u);
    EXPECT_EQ(f.call("cancel_quit"), Answer(nullptr));
    // No quit was under way in this test, so cancelling one leaves both the flag and the counter
    // as they were.
    EXPECT_FALSE(f.flags.quit_pending.load());
    EXPECT_EQ(f.flags.quit_generation.load(), 0u);
}

TEST(Dispatcher, TaskCommandsAnswerFromTheirTask) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    std::optional<Answer> answer;
    // The `seq` key is left out on purpose to show where arguments are read: the refusal appears
    // only when the task runs, not inside the invoke.
    f.shell.invoke_async("main", "store_auth_token", {{"token", "t"}},
                         [&](Answer result) { answer = std::move(result); });
    EXPECT_FALSE(answer.has_value()) << "a task command answers from its task, not inside the call";
    // The other two runners are emptied first. Had the command been posted to either of them, the
    // answer would be there before the sign-in's lane is drained.
    f.runtime.drain();
    f.blocking.drain();
    EXPECT_FALSE(answer.has_value()) << "token commands run on the sign-in's lane";
    f.sign_in.drain();
    EXPECT_EQ(answer, Answer(refused("invalid args `seq` for command `store_auth_token`: command "
                                     "store_auth_token missing required key seq")));
}

TEST(Dispatcher, TokenCommandsKeepTheTokenInTheCredentialStoreOnly) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    EXPECT_EQ(f.call("store_auth_token", {{"token", "bearer-1"}, {"seq", 1}}),
              Answer(json({{"stored", true}, {"stale", false}, {"seq", 1}})));
    EXPECT_EQ(f.call("load_auth_token"), Answer(json({{"token", "bearer-1"}, {"seq", 1}})));
    // The two bad numbers are refused for different reasons: -1 is an integer outside the unsigned
    // range, while 2.5 is of the wrong type altogether.
    EXPECT_EQ(f.call("store_auth_token", {{"token", "x"}, {"seq", -1}}),
              refused("invalid args `seq` for command `store_auth_token`: invalid value: integer "
                      "`-1`, expected u64"));
    EXPECT_EQ(f.call("store_auth_token", {{"token", "x"}, {"seq", 2.5}}),
              refused("invalid args `seq` for command `store_auth_token`: invalid type: floating "
                      "point `2.5`, expected u64"));
    // Clearing answers with the sequence number it was given.
    EXPECT_EQ(f.call("clear_auth_token", {{"seq", 3}}), Answer(3));
    EXPECT_FALSE(f.credentials.contains(kAuthTokenEntry));
    // Looks for the token in the log after storing, loading, two refusals and clearing, so a leak
    // from any of these steps would show.
    EXPECT_EQ(f.capture_log().find("bearer-1"), std::string::npos);
}

// A token the credential store refuses lands in the data folder's token file, where the next
// start finds it.
TEST(Dispatcher, ATokenTheCredentialStoreRefusesIsKeptInTheDataFolder) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    f.credentials.fail_writes(true);
    // The call still succeeds when the credential store fails; `stored` being false is what tells
    // the page.
    EXPECT_EQ(f.call("store_auth_token", {{"token", "bearer-2"}, {"seq", 1}}),
              Answer(json({{"stored", false}, {"stale", false}, {"seq", 1}})));
    const auto file = f.root / "data" / "team.kivo.desktop" / "kivo.token";
    EXPECT_EQ(base::read_small_file(file, 4096), "bearer-2");
    // A second store opened on the same file plays the part of the next start. The file holds the
    // bare token and no sequence number, so the number comes back as 0 although 1 was sent.
    EXPECT_EQ(TokenStore(f.credentials, file).load(),
              nlohmann::ordered_json({{"token", "bearer-2"}, {"seq", 0}}));
    // Clearing has to remove the file as well, or the next start would find the token again.
    EXPECT_EQ(f.call("clear_auth_token", {{"seq", 2}}), Answer(2));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Dispatcher, MissingStateAndFailingBodies) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    f.app->commands().set_body(
        "store_capture", [](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult { return true; });
    // With a body in place the check moves on to the managed state. The body, which would answer
    // true, is not run.
    EXPECT_EQ(
        f.call("store_capture", {{"uuid", "u"}, {"payload", "p"}}),
        refused("state not managed for field `store` on command `store_capture`. You must call "
                "`.manage()` before using this command"));
    // Registering the state is enough; the same call now reaches the body.
    f.app->dispatcher().set_managed(commands::ManagedState::capture_store);
    EXPECT_EQ(f.call("store_capture", {{"uuid", "u"}, {"payload", "p"}}), Answer(true));

    f.app->commands().set_body("set_tray_title",
                               [](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
                                   throw std::runtime_error("menu gone");
                               });
    // The exception's text "menu gone" must not reach the page.
    EXPECT_EQ(f.call("set_tray_title"), refused(std::string(kCommandFailed)));
    f.app->commands().set_body("ai_fluency_scan",
                               [](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
                                   throw std::runtime_error("worker stopped");
                               });
    // The scan is the exception to that rule and passes the text on behind its own prefix.
    EXPECT_EQ(f.call("ai_fluency_scan"), refused("scan failed: worker stopped"));
    // A value that cannot be written as JSON is answered as the writer's failure.
    f.app->commands().set_body(
        "list_call_apps",
        [](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult { return std::string("\xff"); });
    auto bad = f.call("list_call_apps");
    ASSERT_FALSE(bad.has_value());
    // Only a fragment is compared, because the rest of the wording belongs to the JSON library.
    EXPECT_NE(bad.error().find("UTF-8"), std::string::npos);
}

TEST(Dispatcher, TheCallingWindowReachesTheBody) {
    AppFixture f;
    ASSERT_TRUE(f.start().has_value());
    std::string seen;
    f.app->commands().set_body("set_recorder_size",
                               [&](const commands::CommandArgs&, commands::CommandContext& context) -> commands::CommandResult {
                                   seen = context.window;
                                   return nullptr;
                               });
    platform::WindowOptions recorder;
    recorder.label = "recorder";
    recorder.page = "recorder.html";
    // The window is given its own list of allowed commands, which is what the refusal further down
    // depends on.
    for (auto name : commands::recorder_window_commands())
        recorder.commands.commands.emplace(name);
    ASSERT_TRUE(f.shell.create_window(recorder).has_value());
    EXPECT_EQ(f.call("set_recorder_size", {{"size", "pill"}}, "recorder"), Answer(nullptr));
    EXPECT_EQ(seen, "recorder");
    // This command is not on the recorder's list, so the call is refused there. The flag staying
    // false shows that the body did not run.
    EXPECT_FALSE(f.call("set_capture_unsaved", {{"unsaved", true}}, "recorder").has_value());
    EXPECT_FALSE(f.flags.capture_unsaved.load());
}

// Start-up registers most commands after the page has loaded; what the page asks before that
// waits and is answered, in order, once start-up is done.
TEST(Dispatcher, CallsBeforeSetupWaitForIt) {
    AppFixture f;
    SetupSteps steps;
    steps.capture_store = [](App& app) {
        app.commands().set_body("store_capture",
                                [](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                                    // Answers true only for uuid "u", so the two store calls below
                                    // give different results and a swap in their order would be
                                    // visible.
                                    return args.text("uuid").value_or("") == "u";
                                });
        app.dispatcher().set_managed(commands::ManagedState::capture_store);
    };
    f.app->install(std::move(steps));
    ASSERT_TRUE(f.shell.open_windows().has_value());

    std::vector<std::pair<std::string, Answer>> answers;
    auto ask = [&](std::string command, json args) {
        // `command` is captured by value because the callback can run after ask() has returned,
        // whereas `answers` lives until the test ends.
        f.shell.invoke_async("main", command, std::move(args), [&answers, command](Answer answer) {
            answers.emplace_back(command, std::move(answer));
        });
    };
    ask("store_capture", {{"uuid", "u"}, {"payload", "p"}});  // registered by setup
    ask("app_platform", json::object());                       // served before setup
    ask("set_tray_title", {{"title", "x"}});                   // still unbuilt after setup
    ask("store_capture", {{"uuid", "v"}, {"payload", "p"}});
    // Only app_platform has what it needs at this point; the other three calls are held.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], std::make_pair(std::string("app_platform"), Answer("windows")));

    ASSERT_TRUE(f.shell.run_setup().has_value());
    // The store's calls go to their lane in the order they came, and answer once it runs them.
    f.drain();
    // The list is in the order of answering, not of asking: set_tray_title was asked between the
    // two store calls but its refusal does not wait for the store's lane. Within that lane "u"
    // still comes before "v".
    const std::vector<std::pair<std::string, Answer>> expected = {
        {"app_platform", Answer("windows")},
        {"set_tray_title", refused(std::string(kNotAvailableYet))},
        {"store_capture", Answer(true)},
        {"store_capture", Answer(false)},
    };
    EXPECT_EQ(answers, expected);
    // After setup nothing waits.
    EXPECT_EQ(f.call("set_tray_title", {{"title", "x"}}), refused(std::string(kNotAvailableYet)));
}

}  // namespace
}  // namespace kivo::shell
