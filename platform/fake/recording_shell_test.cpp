/*
 * Exercises the shell fake through its public calls alone. Each case builds its own shell and
 * installs handlers first, because start() creates the configured windows and runs the setup hook.
 * The cases then play a page or the desktop and compare the answers with the state the shell kept.
 * The posted-task case needs no windows and so skips start().
 */
#include "platform/fake/recording_shell.h"

#include <gtest/gtest.h>

namespace kivo::platform {
namespace {

using Answer = std::optional<std::expected<nlohmann::json, std::string>>;

// The refusal text of a synchronous answer, or "" when it succeeded or has not come.
std::string refusal(const Answer& answer) {
    // The first test is on the optional, the second on the expected inside it; error() may be read
    // only when both let it through.
    return answer && !*answer ? answer->error() : "";
}

// The two allow-lists differ on purpose: load_auth_token passes in main and is refused in
// call-banner, so one command exercises both outcomes.
ShellOptions two_windows() {
    ShellOptions options;
    options.identity = {"Kivo", "1.46.0", "team.kivo.desktop"};
    WindowOptions main;
    main.label = "main";
    main.page = "index.html";
    main.commands = CommandAllowList::everything();
    WindowOptions banner;
    banner.label = "call-banner";
    banner.page = "call-banner.html";
    banner.commands = CommandAllowList::only({"close_call_banner"});
    options.windows = {main, banner};
    return options;
}

TEST(RecordingShell, PageCallsPassTheSameChecksAsRealPages) {
    RecordingShell shell(two_windows());
    std::vector<std::string> reached;
    shell.set_invoke_handler([&](InvokeCall call) {
        // Returning false disowns the command. The comparison is case-sensitive, so
        // Load_auth_token ends here and the test expects a "not found" answer.
        if (call.command != "close_call_banner" && call.command != "load_auth_token")
            return false;
        reached.push_back(call.window + ":" + call.command);
        call.responder.resolve(nullptr);
        return true;
    });
    ASSERT_TRUE(shell.start());

    EXPECT_EQ(shell.invoke("main", "load_auth_token"), Answer(nlohmann::json(nullptr)));
    EXPECT_EQ(shell.invoke("call-banner", "close_call_banner"), Answer(nlohmann::json(nullptr)));
    EXPECT_EQ(refusal(shell.invoke("call-banner", "load_auth_token")),
              "Command load_auth_token is not allowed in the call-banner window.");
    EXPECT_EQ(refusal(shell.invoke("main", "load_auth_token", {}, "https://evil.example")),
              "Calls from https://evil.example are not allowed.");
    EXPECT_EQ(refusal(shell.invoke("main", "Load_auth_token")),
              "Command Load_auth_token not found");
    // The refused load_auth_token calls would have been recorded had they got this far, so their
    // absence shows the checks run before the handler.
    EXPECT_EQ(reached,
              (std::vector<std::string>{"main:load_auth_token", "call-banner:close_call_banner"}));
}

TEST(RecordingShell, CloseRequestsAreHonouredUnlessTheHandlerPreventsThem) {
    RecordingShell shell(two_windows());
    shell.set_window_event_handler([&](WindowEvent& event) {
        if (event.label == "main" && event.kind == WindowEventKind::close_requested) {
            // Hiding re-enters the shell from inside its own event callback; its mutex is
            // recursive, so this thread may lock it again.
            event.prevent_close = true;
            (void)shell.hide("main");
        }
    });
    ASSERT_TRUE(shell.start());
    EXPECT_TRUE(shell.window_event("main", WindowEventKind::close_requested).prevent_close);
    ASSERT_TRUE(shell.window("main"));
    EXPECT_FALSE(shell.window("main")->visible);
    shell.window_event("call-banner", WindowEventKind::close_requested);
    EXPECT_FALSE(shell.has_window("call-banner"));
}

TEST(RecordingShell, PostedTasksRunWhenTheTestSaysSo) {
    RecordingShell shell;
    int ran = 0;
    shell.post([&] {
        ++ran;
        // Posted while run_posted() is draining the queue, yet counted in the same run: one outer
        // task plus one inner gives 2.
        shell.post([&] { ++ran; });
    });
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(shell.run_posted(), 2u);
    EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace kivo::platform
