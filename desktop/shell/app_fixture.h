/*
 * Builds an App whose shell, credentials, links, shortcuts, delays and task runners a test can
 * inspect and step by hand. The constructor wires the parts together; start() installs the
 * handlers and runs setup, and call() then plays page requests. Work the App posts stays in a
 * QueueRunner until a drain runs it on the test's own thread, so state can be checked before and
 * after. The App keeps references into the fixture, which has to outlive it.
 */
#pragma once
// A whole App on the platform fakes, for tests: a recording shell with the main window, an
// in-memory credential store, direct deep links and shortcuts, delays on a virtual clock, and task
// runners (the shared runtime, the blocking pool and the lanes) that hold work until the test
// drains them. Logs go to a temporary data folder.

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/shell/app.h"
#include "desktop/shell/fake_delays.h"
#include "platform/fake/direct_deep_links.h"
#include "platform/fake/direct_global_shortcuts.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/memory_credential_store.h"
#include "platform/fake/recording_shell.h"

namespace kivo::shell::testing {

class QueueRunner final : public TaskRunner {
  public:
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    // Runs everything queued, including work queued meanwhile; returns how many ran.
    std::size_t drain() {
        // Work queued by other work counts too: a task that posts one more makes this return 2.
        std::size_t ran = 0;
        while (true) {
            std::function<void()> work;
            {
                // The lock covers just the pop. The work runs unlocked because it may post to this
                // same runner, and the mutex is not recursive.
                std::lock_guard lock(mutex_);
                if (queue_.empty())
                    return ran;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
            ++ran;
        }
    }

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

class FakeEngine final : public capture::CaptureEngine {
  public:
    bool recording = false;
    bool is_recording() const override { return recording; }
    std::expected<void, std::string> pause() override {
        ++pauses;
        return {};
    }
    std::expected<void, std::string> resume() override { return {}; }
    std::expected<void, std::string> enable_system_audio_fallback() override { return {}; }
    std::expected<bool, std::string> set_speaker_names(bool) override { return false; }
    std::expected<bool, std::string> set_shared_screens(bool) override { return false; }
    std::expected<void, std::string> cancel_catchup(std::string_view) override {
        return std::unexpected(std::string("no catch-up running"));
    }
    int pauses = 0;
};

// A capture's first mirror message: an untitled note holding only typed `notes`, not recording.
inline nlohmann::json typed_note_draft(std::string uuid, std::string notes) {
    return {{"uuid", uuid},
            {"head",
             {{"client_capture_uuid", uuid},
              {"kind", "note"},
              {"title", ""},
              {"speakers", nlohmann::json::array()},
              {"duration_seconds", 0},
              {"owner_user_id", "u-ada"}}},
            {"notes", std::move(notes)},
            {"notes_at", "notes"},
            {"takes_from", 0},
            {"takes", nlohmann::json::array()},
            {"take_running", false},
            {"take_offset_seconds", 0}};
}

inline platform::ShellOptions fixture_shell_options() {
    platform::ShellOptions options;
    options.identity = {"Kivo", "1.46.0", "team.kivo.desktop"};
    platform::WindowOptions main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Kivo";
    main.size = {1360, 860};
    main.min_size = platform::LogicalSize{760, 560};
    main.commands = platform::CommandAllowList::everything();
    options.windows.push_back(main);
    return options;
}

class AppFixture {
  public:
    explicit AppFixture(std::vector<std::string> start_links = {})
        : deep_links({"kivo-desktop"}, std::move(start_links)) {
        // Process id plus counter keeps folders apart: in process 4242 the first two fixtures get
        // kivo-app-test-4242-0 and kivo-app-test-4242-1.
        root = std::filesystem::temp_directory_path() /
               ("kivo-app-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        // A folder left by an earlier process with the same id would otherwise lend its files to
        // this test.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "data");
        std::filesystem::create_directories(root / "run");
        std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
        // The home and state folders are named but not created here; append_log_file creates the
        // log's folder when it writes.
        env_values = {{"HOME", (root / "home").string()},
                      {"XDG_DATA_HOME", (root / "data").string()},
                      {"XDG_STATE_HOME", (root / "state").string()},
                      {"XDG_RUNTIME_DIR", (root / "run").string()}};
        // The capture log reads the process environment.
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        // The raw pointer is taken before ownership moves to the App, so tests can still reach the
        // engine; it is valid while app lives.
        auto engine_box = std::make_unique<FakeEngine>();
        engine = engine_box.get();
        app = std::make_unique<App>(
            PlatformServices{shell,
                             credentials,
                             &deep_links,
                             &shortcuts,
                             [this](std::string_view name) -> std::optional<std::string> {
                                 // Looked up at call time, so a change a test makes to env_values
                                 // reaches later lookups. An unset name gives no value, not an
                                 // empty string.
                                 auto it = env_values.find(std::string(name));
                                 if (it == env_values.end())
                                     return std::nullopt;
                                 return it->second;
                             },
                             delays,
                             {runtime, blocking, recording, sign_in, capture_store}},
            std::move(engine_box), flags);
    }
    ~AppFixture() { std::filesystem::remove_all(root); }

    std::expected<void, std::string> start(SetupSteps steps = {}) {
        // install() has to come first, since it sets the setup hook whose failure shell.start()
        // hands back.
        app->install(std::move(steps));
        return shell.start();
    }

    // Plays the page: calls `command` from `window`, runs any task it made, and returns the answer.
    std::expected<nlohmann::json, std::string> call(std::string_view command,
                                                    nlohmann::json args = nlohmann::json::object(),
                                                    std::string_view window = "main") {
        std::optional<std::expected<nlohmann::json, std::string>> answer;
        int answers = 0;
        shell.invoke_async(window, command, std::move(args),
                           [&](std::expected<nlohmann::json, std::string> result) {
                               answer = std::move(result);
                               ++answers;
                           });
        // A command that posts its work has no answer until the runners are drained.
        drain();
        EXPECT_EQ(answers, 1) << command;
        // A failed EXPECT_EQ lets the function go on, so a missing answer is returned as an error
        // in place of reading an empty optional.
        if (!answer)
            return std::unexpected(std::string("<no answer>"));
        return *answer;
    }

    // Runs every task the runners hold, including those queued meanwhile.
    void drain() {
        // Starts at 1 to enter the loop, which ends after a pass over all five runners that ran
        // nothing. If a capture_store task posts to the runtime after its turn in that pass, the
        // next pass picks it up.
        std::size_t ran = 1;
        while (ran > 0)
            ran = runtime.drain() + blocking.drain() + recording.drain() + sign_in.drain() +
                  capture_store.drain();
    }

    std::string capture_log() const {
        // Without a log file nothing is read and the result is an empty string.
        std::ifstream in(root / "state" / "team.kivo.desktop" / "capture.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static int& counter() {
        static int n = 0;
        return n;
    }

    std::filesystem::path root;
    std::map<std::string, std::string> env_values;
    platform::RecordingShell shell{fixture_shell_options()};
    platform::MemoryCredentialStore credentials;
    platform::DirectDeepLinks deep_links;
    platform::DirectGlobalShortcuts shortcuts;
    platform::FakeClock clock;
    VirtualDelays delays{clock};
    QueueRunner runtime;
    QueueRunner blocking;
    QueueRunner recording;
    QueueRunner sign_in;
    QueueRunner capture_store;
    // Passed in place of the default process_flags(), so flags set in one test do not carry into
    // the next.
    ProcessFlags flags;
    FakeEngine* engine = nullptr;
    // Declared last so that it is destroyed first, while the shell, runners and flags it refers to
    // still exist.
    std::unique_ptr<App> app;
};

}  // namespace kivo::shell::testing
