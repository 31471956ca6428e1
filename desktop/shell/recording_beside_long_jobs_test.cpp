// New note starts recording at once while Story sources' long jobs wait on a gh that does not
// answer: the program's runtime and command table, the real bodies of the refresh, the import
// estimate and the capture commands, a gh on PATH that blocks until the test lets it go, and the
// capture engine on scripted devices talking to an in-process speech service.

#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "desktop/capture/capture.h"
#include "desktop/capture/capture_commands.h"
#include "desktop/capture/capture_test_support.h"
#include "desktop/ingestion/pr_lookup.h"
#include "desktop/ingestion/program_runner.h"
#include "desktop/shell/awaited_answer.h"
#include "desktop/shell/capture_state.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/shell/process_flags.h"
#include "desktop/shell/runtime.h"
#include "desktop/work_notes/command_test_support.h"
#include "desktop/work_notes/import_commands.h"
#include "desktop/work_notes/refresh_commands.h"
#include "desktop/work_notes/store_test_support.h"
#include "desktop/work_notes/story_sources_commands.h"
#include "platform/clock.h"
#include "platform/fake/recording_file_dialog.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::at_once;
using testing::AwaitedAnswer;
using work_notes::testing::kMember;

// gh as a member's machine may meet it: it starts, then answers nothing until the test lets it go
// (or the runner's time limit ends it).
constexpr const char* kSlowGh = R"sh(#!/bin/sh
d="$(dirname "$0")"
echo "$*" >> "$d/gh.calls"
while [ ! -e "$d/release" ]; do sleep 0.1; done
exit 1
)sh";

// The members are declared in the order they depend on each other: paths come from dir, the
// capture engine works on rig, and dispatcher takes its runners from runtime.
class RecordingBesideLongJobsTest : public ::testing::Test {
  protected:
    RecordingBesideLongJobsTest() {
        // The script must carry the execute bit, or a lookup on PATH would pass it over. path_env
        // has already put bin() on PATH by now, as members are set up before this body runs.
        base::testing::write_file(bin() / "gh", kSlowGh);
        fs::permissions(bin() / "gh", fs::perms::owner_all);
        fs::create_directories(dir.path() / "home");

        // The program's registrations, on the program's runtime.
        dispatcher.set_managed(commands::ManagedState::app_state);
        dispatcher.set_managed(commands::ManagedState::story_sources_state);
        work_notes::register_story_sources_commands(dispatcher, state, host, clock);
        work_notes::register_refresh_command(
            dispatcher, state, host, clock,
            {.home = [this] { return std::optional((dir.path() / "home").string()); },
             .find_gh =
                 [](const ingestion::JobDeadline& deadline) {
                     return ingestion::ready_gh(ingestion::inherited_path(), &deadline);
                 },
             .notify = [](const std::string&, const std::string&) {}});
        work_notes::register_import_commands(
            dispatcher, state, host, clock,
            {dialog, [](std::string_view, const nlohmann::ordered_json&) {},
             [] { return ingestion::find_gh(ingestion::inherited_path()); }});
        capture::register_capture_commands(
            dispatcher,
            {.run_step =
                 [this](const auto& step) { return run_capture_call(app_state, flags, step); },
             .mark_unsaved = [] {},
             .engine = engine,
             .recheck_after_delay = {},
             .staged_update_version = [] { return std::optional<std::string>(); },
             .log_line = {},
             .take_stopped = {}});
    }
    // Writing the release file lets a script that is still looping exit within about 0.1 s, so a
    // failed test does not leave jobs waiting. The runtime is then reset by hand while dispatcher
    // and the states still exist; by member order alone, dispatcher would go first.
    ~RecordingBesideLongJobsTest() override {
        base::testing::write_file(bin() / "release", "");
        rig.run.let_run_out();
        runtime.reset();
    }

    fs::path bin() const { return dir.path() / "bin"; }
    // Counts the lines of gh.calls. The script appends its arguments there before it starts to
    // wait, so a run counts while it still blocks. With no file yet, getline fails at once and the
    // answer is 0.
    int gh_runs() const {
        std::ifstream calls(bin() / "gh.calls");
        int lines = 0;
        for (std::string line; std::getline(calls, line);)
            ++lines;
        return lines;
    }
    // Returns true once at least `count` runs have started, and false when the deadline from
    // at_once() passes first.
    bool wait_gh_runs(int count) const {
        const auto deadline = at_once();
        while (gh_runs() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(10ms);  // polls a file the gh script writes
        }
        return true;
    }
    // Hands the command to the dispatcher and returns without waiting for its answer. The caller
    // can block on wait() or look at answered(), which is how the test tells a job that is still
    // running from one that has finished.
    std::shared_ptr<AwaitedAnswer> call(std::string_view command, json args) {
        auto answer = AwaitedAnswer::make();
        EXPECT_TRUE(dispatcher.invoke({"main", "kivo://app", std::string(command), std::move(args),
                                       AwaitedAnswer::responder(answer)}));
        return answer;
    }
    void sign_in() {
        const json account{{"tenantId", kMember.tenant_id}, {"memberId", kMember.member_id}};
        json args = account;
        args["ready"] = true;
        args["generation"] = 1;
        ASSERT_NE(call("story_sources_sign_in", args)->wait(at_once())->find("signed_in"),
                  std::string::npos);
        // Starts again from the bare account, so that ready and generation do not go along with
        // the terms.
        args = account;
        args["terms"] = {{"version", "v1"},
                         {"salt", "s"},
                         {"max_ngram", 1},
                         {"terms", json::array()},
                         {"keep_code_paths", false}};
        ASSERT_NE(call("story_sources_set_terms", args)->wait(at_once())->find("signed_in"),
                  std::string::npos);
    }

    base::testing::TempDir dir;
    base::testing::ScopedEnv home_env{"HOME", (dir.path() / "home").string()};
    // bin() comes first, so this gh is found before an installed one. The system directories stay
    // on the path because the script itself needs dirname and sleep.
    base::testing::ScopedEnv path_env{"PATH", bin().string() + ":/usr/bin:/bin"};
    base::testing::ScopedEnv token_env{"GH_TOKEN", std::nullopt};
    const platform::Clock& clock = platform::system_clock();
    work_notes::StorySourcesState state{dir.path() / "data",
                                        work_notes::StoreEnv{[](std::string_view) {}, &clock}};
    work_notes::testing::QuietHost host;
    platform::RecordingFileDialog dialog;

    capture::testing::VirtualCapture rig;
    ProcessFlags flags;
    // app_state owns the engine. The reference below is cast to the concrete type made here, so
    // both lines must change together.
    AppState app_state{std::make_unique<capture::DesktopCapture>(rig.deps({}))};
    capture::DesktopCapture& engine = static_cast<capture::DesktopCapture&>(*app_state.engine);

    // Must stay above dispatcher, which is built from its runners.
    std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>();
    Dispatcher dispatcher{runtime->runners()};
};

TEST_F(RecordingBesideLongJobsTest, NewNoteStartsRecordingWhileTwoJobsWaitOnASlowGh) {
    sign_in();
    // A refresh asks gh whether it is signed in; the estimate searches merged pull requests.
    auto refresh = call("story_sources_refresh", {{"prompts", false}});
    auto estimate = call("story_sources_import_estimate",
                         {{"days", 7}, {"sessions", false}, {"prs", true}, {"otherRepos", false}});
    // Both scripts have to be running before the recording is asked for. Without this wait,
    // start_capture could be answered before either job reached gh, and the test would show
    // nothing.
    ASSERT_TRUE(wait_gh_runs(2));

    // Taken before the call, so the time printed below includes the dispatch. It is only printed;
    // the limit that can fail the test is the deadline passed to wait().
    const auto asked = std::chrono::steady_clock::now();
    auto started = call("start_capture", {{"session",
                                           {{"value", "ek_0123456789abcdef01234567"},
                                            {"model", "gpt-4o-transcribe"},
                                            {"ws_url", "wss://127.0.0.1:8443/v1/realtime"}}}});
    // "null" is the JSON text of an answer that carries no value; a refusal would read
    // differently.
    EXPECT_EQ(started->wait(at_once()), "null");
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(engine.is_recording());
    // Both jobs still wait on gh: the start waited for neither.
    EXPECT_FALSE(refresh->answered());
    EXPECT_FALSE(estimate->answered());
    std::cout << "start_capture answered after "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " µs\n";

    // Both scripts now leave their loop and exit with 1. The two jobs must still give a full
    // answer after gh has failed: a snapshot for the refresh, the counts for the estimate.
    base::testing::write_file(bin() / "release", "");
    EXPECT_NE(refresh->wait(at_once())->find("signed_in"), std::string::npos);
    EXPECT_NE(estimate->wait(at_once())->find("sessions"), std::string::npos);
}

}  // namespace
}  // namespace kivo::shell
