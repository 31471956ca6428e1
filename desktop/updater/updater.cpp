/*
 * Keeps one update state and moves it through check, download, install and restart, telling the
 * tray and the front end as it goes. A job passes the gates in run_update_job, then run_job_steps
 * does the work, and install_when_idle changes the program's files under the shared install lock.
 * Job results go through set_update_status, or through emit_update_status alone when the stored
 * state stays as it is. Restarts run on their own thread, and the background checker feeds
 * scheduled jobs into the same path. The busy test is repeated after the check and after the
 * download, because a recording can start meanwhile.
 */
#include "desktop/updater/updater.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kivo::updater {

namespace fs = std::filesystem;

namespace {

// A relative XDG_CACHE_HOME counts as unset. With it unset and HOME=/home/a the result is
// /home/a/.cache/team.kivo.desktop; with no absolute HOME either, there is no cache folder.
std::optional<fs::path> default_cache_dir() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    fs::path root;
    if (cache && fs::path(cache).is_absolute()) {
        root = cache;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !fs::path(home).is_absolute())
            return std::nullopt;
        root = fs::path(home) / ".cache";
    }
    return root / "team.kivo.desktop";
}

// Clears the job's running flag however the job ends.
struct RunningFlag {
    std::atomic<bool>& flag;
    ~RunningFlag() { flag.store(false); }
};

}  // namespace

Updater::Updater(UpdaterSettings settings, UpdaterSeams seams, UpdaterEnvironment environment)
    : settings_(std::move(settings)), seams_(seams), environment_(std::move(environment)) {
    if (!environment_.cache_dir)
        environment_.cache_dir = default_cache_dir;
    if (!environment_.build_updater) {
        // The lambda keeps a pointer to this Updater, which is sound because the class can't be
        // copied or moved. It reads settings_ when a check calls it.
        environment_.build_updater = [this](const fs::path& app_dir) {
            return platform::make_self_updater(
                self_update_config(settings_, app_dir, environment_.clock));
        };
    }
}

Updater::~Updater() {
    // The checker must be joined here, not by its own destructor: own_sleeper_ is declared after
    // checker_, so it is destroyed first, while the thread could still be sleeping in it.
    if (checker_.joinable()) {
        checker_.request_stop();
        checker_.join();
    }
    std::lock_guard lock(threads_mutex_);
    for (auto& thread : restart_threads_)
        if (thread.joinable())
            thread.join();
}

platform::Clock& Updater::clock() const {
    return environment_.clock ? *environment_.clock : platform::system_clock();
}

// ---- status ------------------------------------------------------------------------------------

UpdateState Updater::current_update_status() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

void Updater::set_update_status(UpdateState state, bool manual, std::optional<std::string> error) {
    bool changed;
    {
        std::lock_guard lock(state_mutex_);
        // Storing an equal state skips the tray rebuild but still emits, so a repeated check gets
        // its answer in the front end.
        changed = !(state_ == state);
        state_ = state;
    }
    // The lock is released: the tray's rebuild reads the state back through current_update_status.
    if (changed)
        seams_.tray.refresh_tray_menu();
    emit_update_status(state, manual, error);
}

void Updater::emit_update_status(const UpdateState& state, bool manual,
                                 const std::optional<std::string>& error) {
    std::optional<std::string> notes;
    if (state.has_version()) {
        // Notes go out only with the version they were stored for. The lock covers just the copy
        // and is released before the event is emitted.
        std::lock_guard lock(notes_mutex_);
        if (release_notes_ && release_notes_->first == state.version)
            notes = clip_release_notes(release_notes_->second);
    }
    seams_.events.emit("update-status",
                       update_status_payload(state, settings_.app_version, manual, error, notes));
}

void Updater::broadcast_current_status() {
    emit_update_status(current_update_status(), false, std::nullopt);
}

// ---- configuration and busy test ---------------------------------------------------------------

std::optional<fs::path> Updater::installed_app_dir() const {
    return environment_.find_app_dir ? environment_.find_app_dir() : std::nullopt;
}

std::optional<fs::path> Updater::staged_update_dir() const {
    // The call needs no test for an empty function, since the constructor filled cache_dir in.
    auto cache = environment_.cache_dir();
    if (!cache)
        return std::nullopt;
    return *cache / "staged-update";
}

bool Updater::notes_busy() const {
    // The order matters to readers of the flags: forced quit and unsaved notes first, then the
    // engine.
    bool forced = seams_.flags.quit_forced();
    bool unsaved = seams_.flags.capture_unsaved();
    // A forced quit outranks everything below: with unsaved notes and a forced quit together, the
    // answer is not busy.
    if (forced)
        return false;
    if (unsaved)
        return true;
    if (seams_.recording.is_recording())
        return true;
    return seams_.flags.capture_active();
}

void Updater::log(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    seams_.shell.append_capture_log(line);
}

std::string Updater::check_failed_text() const {
    return "Couldn\u2019t reach " + service_host(settings_) + " to check for updates.";
}

// ---- the update job ----------------------------------------------------------------------------

void Updater::start_update_job(UpdateMode mode) {
    // The mode is captured by value because this method can return before the task runs.
    seams_.shell.run_task([this, mode] {
        try {
            run_update_job(mode);
        } catch (const std::exception& e) {
            // Never leave checking or downloading behind for the front end to wait on.
            log(fmt::format("[update] update job failed: {}", e.what()));
            // Unwinding has already cleared the running flag by now, but the stored state is
            // whatever the job last set, so a passing state is replaced by one the member can act
            // on.
            auto state = current_update_status();
            if (state.kind == UpdateStateKind::checking)
                set_update_status(UpdateState::idle(), mode != UpdateMode::scheduled,
                                  check_failed_text());
            else if (state.kind == UpdateStateKind::downloading)
                set_update_status(UpdateState::available(state.version), true,
                                  std::string(kDownloadFailedText));
        }
    });
}

// The deferral text goes only to a member who asked to install. A check merely reports the version
// as available.
void Updater::announce_deferred_update(UpdateMode mode, bool manual, const std::string& version) {
    set_update_status(
        UpdateState::available(version), manual,
        mode == UpdateMode::install ? std::optional<std::string>(kDeferralText) : std::nullopt);
}

bool Updater::run_update_job(UpdateMode mode) {
    const bool manual = mode != UpdateMode::scheduled;
    if (!installed_app_dir()) {
        set_update_status(UpdateState::unsupported(), manual, std::nullopt);
        return true;
    }
    // An installed update ends the checking: a further install request means restart, and other
    // modes just repeat the ready state. Ready is tested before the general busy test so that a
    // check still gets this answer during a recording.
    if (auto current = current_update_status(); current.kind == UpdateStateKind::ready) {
        bool busy = mode == UpdateMode::install && notes_busy();
        if (mode == UpdateMode::install && !busy)
            start_restart();
        else
            emit_update_status(current, manual,
                               busy ? std::optional<std::string>(kDeferralText) : std::nullopt);
        return true;
    }
    if (notes_busy()) {
        if (mode == UpdateMode::install) {
            // Emitted without being stored, so an update already announced as available stays so
            // behind the deferral text.
            emit_update_status(current_update_status(), manual, std::string(kDeferralText));
            return false;
        }
        if (mode == UpdateMode::scheduled)
            return false;
        // A manual check runs while the member records or writes; only the install waits.
    }
    // The exchange tests and claims in one step, so of two simultaneous callers only one goes on.
    // It comes after the earlier returns because RunningFlag, which clears the flag, exists only
    // from here on.
    if (job_running_.exchange(true)) {
        if (manual)
            emit_update_status(current_update_status(), manual, std::nullopt);
        return true;
    }
    RunningFlag running{job_running_};
    // Taken before run_job_steps sets checking, so that a failed check can put the earlier state
    // back.
    UpdateState saved = current_update_status();
    return run_job_steps(mode, manual, saved);
}

bool Updater::run_job_steps(UpdateMode mode, bool manual, UpdateState& saved) {
    // A scheduled check doesn't show checking; the first state it sets is its result.
    if (manual)
        set_update_status(UpdateState::checking(), manual, std::nullopt);

    auto check_failed = [&](const std::string& error, bool no_release_key = false) {
        log(fmt::format("[update] check failed: {}", error));
        // A failed check returns to the state before it: available 1.47.0 stays available 1.47.0,
        // now with an error text. Checking itself is replaced by idle, or the front end would wait
        // on a job that has ended.
        UpdateState back = saved.kind == UpdateStateKind::checking ? UpdateState::idle() : saved;
        // Without a release key no check can ever succeed: say that rather than blame the network.
        set_update_status(back, manual,
                          no_release_key ? std::string(kNoReleaseKeyText) : check_failed_text());
        return false;
    };
    auto app_dir = installed_app_dir();
    if (!app_dir)
        return check_failed("the program's folder could not be found");
    auto service = environment_.build_updater(*app_dir);
    if (!service)
        return check_failed(service.error().message, settings_.public_key.empty());
    auto found = (*service)->check();
    // The result has two layers: an empty outer one is a failed check, an empty inner one a
    // successful check that found nothing to offer.
    if (!found)
        return check_failed(found.error().message);
    if (!*found) {
        set_update_status(UpdateState::up_to_date(), manual, std::nullopt);
        return true;
    }
    // A reference into found, which therefore has to live until the download and the install are
    // over.
    const platform::AvailableUpdate& update = **found;
    const std::string version = update.version;
    {
        std::lock_guard lock(notes_mutex_);
        // Stored before any state naming this version is set, because emit_update_status looks the
        // notes up by version.
        release_notes_ = std::make_pair(version, update.notes.value_or(""));
    }
    // This also catches the manual check that run_update_job let through during a recording: the
    // version is announced, and the job returns false.
    if (notes_busy()) {
        announce_deferred_update(mode, manual, version);
        return false;
    }
    if (mode != UpdateMode::install) {
        set_update_status(UpdateState::available(version), manual, std::nullopt);
        return true;
    }

    set_update_status(UpdateState::downloading(version), manual, std::nullopt);
    auto package = (*service)->download(update);
    if (!package) {
        log(fmt::format("[update] download of {} failed: {}", version, package.error().message));
        set_update_status(UpdateState::available(version), manual,
                          std::string(kDownloadFailedText));
        return false;
    }
    // The package is dropped on this return, so a later install request checks and downloads
    // again.
    if (notes_busy()) {
        announce_deferred_update(mode, manual, version);
        return false;
    }
    auto installed = install_when_idle(**service, update, **package);
    switch (installed.outcome) {
        case InstallOutcome::installed:
            // Set before ready is published, since restart_to_update does nothing without it and
            // the event may prompt a restart at once.
            update_installed_.exchange(true);
            log(fmt::format("[update] installed {}; waiting for a restart", version));
            set_update_status(UpdateState::ready(version), manual, std::nullopt);
            return true;
        case InstallOutcome::blocked:
            announce_deferred_update(mode, manual, version);
            return false;
        case InstallOutcome::failed:
            break;
    }
    // The error is always filled in here, because install_when_idle pairs the failed outcome with
    // one.
    log(fmt::format("[update] install of {} failed: {}", version, installed.error->message));
    set_update_status(UpdateState::available(version), manual,
                      install_error_text(*installed.error, service_host(settings_)));
    return false;
}

Updater::Installed Updater::install_when_idle(platform::SelfUpdater& service,
                                              const platform::AvailableUpdate& update,
                                              const platform::DownloadedPackage& package) {
    // Held until this method returns, so verifying and installing both finish before a restart can
    // take the lock. If a restart holds it already, the outcome is blocked rather than a wait.
    std::unique_lock lock(seams_.install_lock, std::try_to_lock);
    if (!lock.owns_lock())
        return {InstallOutcome::blocked, std::nullopt};
    if (notes_busy())
        return {InstallOutcome::blocked, std::nullopt};
    // Verification comes first: a package that fails it never reaches install.
    if (auto verified = service.verify(update, package); !verified)
        return {InstallOutcome::failed, verified.error()};
    if (auto installed = service.install(update, package); !installed)
        return {InstallOutcome::failed, installed.error()};
    return {InstallOutcome::installed, std::nullopt};
}

// ---- restart -----------------------------------------------------------------------------------

std::optional<std::string> Updater::staged_update_version() const {
    return std::nullopt;
}

void Updater::restart_to_update() {
    // With nothing ever staged, this comes down to update_installed_: before a successful install
    // the command does nothing and emits nothing.
    if (!staged_update_version() && !update_installed_.load())
        return;
    if (!notes_busy()) {
        start_restart();
        return;
    }
    seams_.shell.show_main_window();
    seams_.events.emit("update-restart-blocked", nullptr);
}

void Updater::start_restart() {
    // A second request while one is under way stops here, so only one restart thread is active at
    // a time.
    if (restart_in_progress_.exchange(true))
        return;
    // From here wait_for_restart returns at once, so the exit that this restart asks for isn't
    // held up by the restart itself.
    exit_waits_for_restart_.exchange(false);
    std::lock_guard lock(threads_mutex_);
    // Threads of earlier, refused restarts have ended or are about to; keep only the running one.
    for (auto& thread : restart_threads_)
        if (thread.joinable())
            thread.join();
    restart_threads_.clear();
    restart_threads_.emplace_back([this] { restart_thread(); });
}

void Updater::restart_thread() {
    try {
        // The refusal has to travel as an event, since the caller that started this thread is long
        // gone. The catch is needed because an exception leaving a thread function ends the
        // program.
        if (!install_staged_update())
            seams_.events.emit("update-restart-blocked", nullptr);
    } catch (const std::exception& e) {
        log(fmt::format("[update] restart failed: {}", e.what()));
    }
    // Cleared last, so a later start_restart that wins the flag joins a thread with nothing left
    // to do.
    restart_in_progress_.store(false);
}

bool Updater::install_staged_update() {
    // An install in progress holds this lock, so a restart is refused instead of cutting off the
    // replacement of the program's files.
    std::unique_lock lock(seams_.install_lock, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    if (notes_busy())
        return false;
    // Nothing is ever staged: the install already replaced the program's files, so restarting is
    // all that is left to do.
    force_restart();
    return true;
}

void Updater::force_restart() {
    // The forced flag goes up before the request, so whatever the request sets off already finds
    // it set.
    seams_.flags.force_quit();
    seams_.shell.request_restart();
}

void Updater::wait_for_restart() {
    const auto deadline = clock().steady_now() + std::chrono::seconds(10);
    // The exchange claims the flag when no restart is running, and the last line gives it back.
    // The early returns leave it set because it then belongs to the restart.
    while (restart_in_progress_.exchange(true)) {
        if (!exit_waits_for_restart_.load())
            return;
        if (clock().steady_now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    restart_in_progress_.store(false);
}

// ---- start-up and the background checker -------------------------------------------------------

void Updater::start_updater() {
    if (!installed_app_dir()) {
        std::lock_guard lock(state_mutex_);
        state_ = UpdateState::unsupported();
        return;
    }
    if (auto staged = staged_update_dir()) {
        // The error code keeps a folder that can't be removed from throwing and stopping the
        // start-up.
        std::error_code ignored;
        fs::remove_all(*staged, ignored);
    }
    // Without a release key no update can be verified, so a scheduled check could only fail, every
    // time: say so once and schedule none. A check the member asks for still says why.
    if (settings_.public_key.empty()) {
        log("[update] updates are off: this build has no release key");
        return;
    }
    // The sleeper has to exist before the thread starts, which holds only a plain pointer to it.
    Sleeper* sleeper = environment_.sleeper;
    if (!sleeper) {
        own_sleeper_ = std::make_unique<ThreadSleeper>();
        sleeper = own_sleeper_.get();
    }
    checker_ = std::jthread([this, sleeper](std::stop_token stop) {
        try {
            run_checker(stop, *sleeper);
        } catch (const std::exception& e) {
            log(fmt::format("[update] background checker stopped: {}", e.what()));
        }
    });
}

void Updater::run_checker(std::stop_token stop, Sleeper& sleeper) {
    std::optional<std::chrono::system_clock::time_point> last_success;
    if (!sleeper.sleep_for(kFirstCheckDelay, stop))
        return;
    while (true) {
        if (scheduled_check_due(last_success, clock().now())) {
            bool done = false;
            // Caught inside the loop so that one failing job doesn't end the checker; the outer
            // catch in start_updater would.
            try {
                done = run_update_job(UpdateMode::scheduled);
            } catch (const std::exception& e) {
                log(fmt::format("[update] scheduled check failed: {}", e.what()));
            }
            // A failed or deferred job leaves the time alone, so the next wake-up 600 s later
            // decides from the same earlier success.
            if (done)
                last_success = clock().now();
        }
        if (!sleeper.sleep_for(kWakeInterval, stop))
            return;
    }
}

}  // namespace kivo::updater
