#pragma once
// The updater: keeps and broadcasts the update state, runs the update job (check, announce,
// download, verify, install only while nothing records and no notes wait to be saved), restarts
// into an installed update, and checks in the background on a schedule.
//
// One Updater lives for the whole program (the shell owns it); every "process-wide" flag of the
// updater is a member here. Its operations may be called from any thread.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "desktop/updater/update_checker.h"
#include "desktop/updater/update_status.h"
#include "desktop/updater/updater_config.h"
#include "desktop/updater/updater_seams.h"
#include "platform/clock.h"
#include "platform/self_update.h"

namespace kivo::updater {

// Who started a job: the background schedule, a manual check, or an install request.
enum class UpdateMode : std::uint8_t { scheduled = 0, manual_check = 1, install = 2 };

// The texts the member sees.
inline constexpr std::string_view kDeferralText =
    "Finish your notes first \u2014 kivo will update after.";
inline constexpr std::string_view kDownloadFailedText =
    "The update didn\u2019t download. Try again in a bit.";
// A build made without a release key can verify no update, so it never checks.
inline constexpr std::string_view kNoReleaseKeyText =
    "This build of Kivo has no release key, so it can\u2019t check for updates.";

struct UpdaterSeams {
    EventEmitter& events;
    TrayMenuRefresher& tray;
    UpdaterShell& shell;
    ProcessFlags& flags;
    RecordingProbe& recording;
    // AppState's install lock: guards no data, only ever try-locked, so an install and a restart
    // never overlap and neither waits for the other.
    std::mutex& install_lock;
};

using SelfUpdaterFactory =
    std::function<std::expected<std::unique_ptr<platform::SelfUpdater>, platform::UpdateError>(
        const std::filesystem::path& app_dir)>;

// Where the updater meets the machine; the defaults are the real ones.
struct UpdaterEnvironment {
    // The folder of the running program; none means updates are unsupported.
    std::function<std::optional<std::filesystem::path>()> find_app_dir =
        platform::installed_app_dir;
    // The application's cache folder (the staging folder "staged-update" is inside); by default
    // $XDG_CACHE_HOME (else ~/.cache) joined with "team.kivo.desktop".
    std::function<std::optional<std::filesystem::path>()> cache_dir;
    // Builds the self-update service before every check; by default the real one from the settings.
    SelfUpdaterFactory build_updater;
    platform::Clock* clock = nullptr;  // system_clock() when null
    Sleeper* sleeper = nullptr;        // the background checker's; a real one when null
};

class Updater {
  public:
    Updater(UpdaterSettings settings, UpdaterSeams seams, UpdaterEnvironment environment = {});
    // Stops the background checker and waits for a restart thread that is still running.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // ---- status ----
    UpdateState current_update_status() const;
    // Stores the state, rebuilds the tray when it changed, and emits it (always).
    void set_update_status(UpdateState state, bool manual, std::optional<std::string> error);
    // Emits `update-status` for the state without storing it or touching the tray.
    void emit_update_status(const UpdateState& state, bool manual,
                            const std::optional<std::string>& error);
    // The `update_status` command: re-broadcasts the current state (manual false, no error).
    void broadcast_current_status();

    // ---- the update job ----
    // Runs one job to its end on the calling thread; true means done for now (the schedule records
    // a success), false that it failed, found the program busy or deferred the install.
    bool run_update_job(UpdateMode mode);
    // Starts a job off the calling thread without waiting (commands and tray items).
    void start_update_job(UpdateMode mode);

    // ---- restart ----
    // The `restart_to_update` command and tray item.
    void restart_to_update();
    // Called once by the shell's exit event: returns at once unless a restart has taken its flag
    // and not yet let the exit go (then at most 10 s, polling every 50 ms).
    void wait_for_restart();
    // No operation stages an update, so this is always none.
    std::optional<std::string> staged_update_version() const;
    bool update_installed() const { return update_installed_.load(); }
    bool restart_in_progress() const { return restart_in_progress_.load(); }

    // ---- configuration and busy test ----
    std::optional<std::filesystem::path> installed_app_dir() const;
    std::optional<std::filesystem::path> staged_update_dir() const;
    // True when not forced to quit and notes wait, a capture records or a capture starts or stops.
    bool notes_busy() const;

    // ---- start-up and the background checker ----
    // The setup step: unsupported (stored quietly) without a program folder; otherwise removes the
    // staging folder and starts the background checker thread.
    void start_updater();
    // The background checker's body: waits 60 s, then every 600 s runs a scheduled job when one is
    // due. Returns only when `stop` is requested (the program's end).
    void run_checker(std::stop_token stop, Sleeper& sleeper);

    const UpdaterSettings& settings() const { return settings_; }

  private:
    enum class InstallOutcome { installed, blocked, failed };
    struct Installed {
        InstallOutcome outcome;
        std::optional<platform::UpdateError> error;
    };

    bool run_job_steps(UpdateMode mode, bool manual, UpdateState& saved);
    void announce_deferred_update(UpdateMode mode, bool manual, const std::string& version);
    Installed install_when_idle(platform::SelfUpdater& service,
                                const platform::AvailableUpdate& update,
                                const platform::DownloadedPackage& package);
    void start_restart();
    void restart_thread();
    bool install_staged_update();
    void force_restart();
    void log(const std::string& line);
    std::string check_failed_text() const;
    platform::Clock& clock() const;

    UpdaterSettings settings_;
    UpdaterSeams seams_;
    UpdaterEnvironment environment_;

    mutable std::mutex state_mutex_;  // UPDATE_STATE
    UpdateState state_;
    mutable std::mutex notes_mutex_;  // RELEASE_NOTES: version and notes of the last update found
    std::optional<std::pair<std::string, std::string>> release_notes_;

    std::atomic<bool> job_running_{false};       // UPDATE_JOB_RUNNING
    std::atomic<bool> update_installed_{false};  // UPDATE_INSTALLED
    std::atomic<bool> restart_in_progress_{false};
    std::atomic<bool> exit_waits_for_restart_{true};

    std::mutex threads_mutex_;
    std::vector<std::jthread> restart_threads_;
    std::jthread checker_;
    std::unique_ptr<Sleeper> own_sleeper_;
};

}  // namespace kivo::updater
