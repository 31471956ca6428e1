/*
 * Stands in for the things an Updater talks to, so that update jobs, restarts and start-up can run
 * in a test without a network, a window or a real install. UpdaterRig owns the doubles and passes
 * them to the Updater; a test sets flags and fills the Script, drives the updater, then reads back
 * the recorded events, log lines and counts. The services built by the rig share its one Script,
 * so answers can change between jobs and counts add up across them. Events, log, flags and counts
 * sit behind a mutex or an atomic, because a restart runs on its own thread while the test looks
 * on.
 */
#pragma once
// Test doubles for the updater's seams and a scripted self-update service.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/commands/command.h"
#include "desktop/updater/updater.h"
#include "platform/fake/fake_clock.h"
#include "platform/linux/self_update_test_server.h"

namespace kivo::updater::testing {

class RecordingEvents final : public EventEmitter {
  public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
    }
    // Copies the matching payloads while holding the lock, so a caller can walk the result while
    // another thread still emits. Other events, such as update-restart-blocked, are left out and
    // are reached through count().
    std::vector<nlohmann::ordered_json> statuses() const {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::ordered_json> out;
        for (const auto& [name, payload] : events_)
            if (name == "update-status")
                out.push_back(payload);
        return out;
    }
    // "state" or "state version" of each update-status, in order.
    std::vector<std::string> states() const {
        // Takes no lock here: statuses() locks for itself, and std::mutex must not be locked twice
        // by one thread. A payload with state "available" and version "1.47.0" gives "available
        // 1.47.0"; one without a version gives just "idle".
        std::vector<std::string> out;
        for (const auto& s : statuses())
            out.push_back(s["state"].get<std::string>() +
                          (s.contains("version") ? " " + s["version"].get<std::string>() : ""));
        return out;
    }
    int count(std::string_view name) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& event : events_)
            n += event.first == name;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

class CountingTray final : public TrayMenuRefresher {
  public:
    void refresh_tray_menu() override { ++rebuilds; }
    std::atomic<int> rebuilds{0};
};

class FakeFlags final : public ProcessFlags {
  public:
    bool quit_forced() const override { return forced.load(); }
    bool capture_unsaved() const override { return unsaved.load(); }
    bool capture_active() const override { return active.load(); }
    // Stays set for the life of the double unless a test writes the field itself.
    void force_quit() override { forced = true; }
    std::atomic<bool> forced{false}, unsaved{false}, active{false};
};

class FakeRecording final : public RecordingProbe {
  public:
    bool is_recording() const override { return recording.load(); }
    std::atomic<bool> recording{false};
};

// Runs tasks on the calling thread; records the rest.
class FakeShell final : public UpdaterShell {
  public:
    void show_main_window() override { ++windows_shown; }
    void request_restart() override {
        // Counted before the callback runs, so a test can see that the restart has arrived while
        // on_restart still blocks.
        ++restarts;
        if (on_restart)
            on_restart();
    }
    std::function<void()> on_restart;
    // Because the job runs inline, a command that starts one returns after the job has ended, and
    // its events can be read at once.
    void run_task(std::function<void()> job) override { job(); }
    void append_capture_log(std::string_view line) override {
        std::lock_guard lock(mutex_);
        log_.emplace_back(line);
    }
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    std::atomic<int> windows_shown{0}, restarts{0};

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
};

// A command table that keeps the bodies, to call them as the dispatcher would.
class BodyTable final : public commands::CommandTable {
  public:
    void set_body(std::string_view name, commands::CommandBody body) override {
        // A second body under the same name replaces the first.
        bodies[std::string(name)] = std::move(body);
    }
    commands::CommandResult call(const std::string& name,
                              const nlohmann::json& args = nlohmann::json::object()) {
        commands::CommandArgs reader(name, args);
        commands::CommandContext context{"main"};
        // at() throws std::out_of_range for a name that was not registered, so a misspelt command
        // fails the test instead of adding an empty body.
        return bodies.at(name)(reader, context);
    }
    std::map<std::string, commands::CommandBody> bodies;
};

// What the scripted service answers; shared by every service the factory builds.
struct Script {
    std::mutex mutex;
    // The default is a successful check that finds nothing new. An engaged optional offers an
    // update, and an unexpected value makes the check fail.
    std::expected<std::optional<platform::AvailableUpdate>, platform::UpdateError> check =
        std::optional<platform::AvailableUpdate>{};
    // Left empty, the matching step succeeds.
    std::optional<platform::UpdateError> download_error, verify_error, install_error;
    // Hooks called in the middle of a step, on the thread that runs the job. A test uses them to
    // turn a flag on at that point or to hold the job there.
    std::function<void()> during_check, during_download;
    std::filesystem::path temp;
    std::atomic<int> checks{0}, downloads{0}, verifies{0}, installs{0};
};

inline platform::AvailableUpdate update_of(std::string version,
                                           std::optional<std::string> notes = std::nullopt) {
    // The address and signature are fixed fillers: ScriptedService ignores the update passed to
    // it, so tests vary just the version and the notes.
    return {std::move(version), std::move(notes), "https://kivo.team/p.zip", "sig"};
}

class ScriptedService final : public platform::SelfUpdater {
  public:
    // Keeps a reference, so the Script must outlive the service. The counts live there too and
    // survive when the updater drops one service and builds another.
    explicit ScriptedService(Script& script) : script_(script) {}
    std::expected<std::optional<platform::AvailableUpdate>, platform::UpdateError> check()
        override {
        // Counted ahead of the hook, so a check that is being held in during_check already shows
        // in the count.
        ++script_.checks;
        if (script_.during_check)
            script_.during_check();
        return script_.check;
    }
    std::expected<std::unique_ptr<platform::DownloadedPackage>, platform::UpdateError> download(
        const platform::AvailableUpdate&) override {
        ++script_.downloads;
        // Runs before the error is looked at, so the hook can still decide how this download ends.
        if (script_.during_download)
            script_.during_download();
        if (script_.download_error)
            return std::unexpected(*script_.download_error);
        // The running count names the folder, so the first download goes to "d1" and the second to
        // "d2" without overwriting it. The size passed below, 7, is the length of the text
        // "package".
        auto folder = script_.temp / ("d" + std::to_string(script_.downloads.load()));
        std::filesystem::create_directories(folder);
        platform::testing::write_file(folder / "p.zip", "package");
        return std::make_unique<platform::DownloadedPackage>(folder, folder / "p.zip", 7);
    }
    std::expected<void, platform::UpdateError> verify(const platform::AvailableUpdate&,
                                                      const platform::DownloadedPackage&) override {
        ++script_.verifies;
        if (script_.verify_error)
            return std::unexpected(*script_.verify_error);
        return {};
    }
    std::expected<void, platform::UpdateError> install(
        const platform::AvailableUpdate&, const platform::DownloadedPackage&) override {
        ++script_.installs;
        if (script_.install_error)
            return std::unexpected(*script_.install_error);
        return {};
    }

  private:
    Script& script_;
};

// A sleeper on a virtual clock: each wait moves the clock and returns; after `wakes` waits it
// stops.
class VirtualSleeper final : public Sleeper {
  public:
    VirtualSleeper(platform::FakeClock& clock, int wakes) : clock_(clock), left_(wakes) {}
    bool sleep_for(std::chrono::seconds duration, std::stop_token) override {
        // Recorded before the decision to stop, so the refused wait counts too. With wakes 0 the
        // first call records one wait and returns false; with wakes 2 there are three recorded
        // waits and the clock moves twice.
        waits.push_back(duration);
        if (left_-- <= 0)
            return false;
        clock_.advance(duration);
        return true;
    }
    std::vector<std::chrono::seconds> waits;

  private:
    platform::FakeClock& clock_;
    int left_;
};

// An Updater wired to the doubles above.
struct UpdaterRig {
    platform::testing::TempFolder dir;
    RecordingEvents events;
    CountingTray tray;
    FakeShell shell;
    FakeFlags flags;
    FakeRecording recording;
    std::mutex install_lock;
    platform::FakeClock clock;
    Script script;
    // Read through a lambda at the time of the call, so a test can reset it after the rig is built
    // to play a program without a folder. Its initial value needs dir, which must stay declared
    // above it.
    std::optional<std::filesystem::path> app_dir = dir.path() / "app";
    std::unique_ptr<Updater> updater;

    // The lambdas below capture this, so the rig has to stay where it was built for as long as the
    // updater lives.
    explicit UpdaterRig(UpdaterSettings settings = test_settings()) {
        script.temp = dir.path();
        UpdaterEnvironment env;
        env.find_app_dir = [this] { return app_dir; };
        env.cache_dir = [this] { return std::optional(dir.path() / "cache"); };
        env.build_updater = [this](const std::filesystem::path&)
            -> std::expected<std::unique_ptr<platform::SelfUpdater>, platform::UpdateError> {
            return std::make_unique<ScriptedService>(script);
        };
        env.clock = &clock;
        updater = std::make_unique<Updater>(
            std::move(settings), UpdaterSeams{events, tray, shell, flags, recording, install_lock},
            std::move(env));
    }
    // Ends the updater while the doubles, the lock and the script it refers to still exist.
    ~UpdaterRig() { updater.reset(); }

    static UpdaterSettings test_settings() {
        UpdaterSettings settings = release_updater_settings();
        settings.service_origin = "https://kivo.team";
        settings.endpoints = {"https://kivo.team/download/windows/latest.json"};
        // Older than the 1.47.0 the tests offer, and the value expected as current_version in
        // status payloads.
        settings.app_version = "1.46.0";
        return settings;
    }
    // Waits (in real time, briefly) for a restart thread to finish.
    void wait_for_restart_thread() {
        // Gives up after 500 rounds of at least 5 ms, about 2.5 s, so a stuck restart fails the
        // test instead of hanging it.
        for (int i = 0; i < 500 && updater->restart_in_progress(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A fatal assertion leaves just this helper; the calling test carries on after it.
        ASSERT_FALSE(updater->restart_in_progress());
    }
};

}  // namespace kivo::updater::testing
