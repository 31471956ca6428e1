#include "desktop/shell/shell_updater_host.h"

#include "desktop/shell/capture_log.h"

namespace kivo::shell {

void ShellUpdaterHost::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    app_.shell().emit(event, payload);
}

void ShellUpdaterHost::refresh_tray_menu() {
    if (refresh_tray_)
        refresh_tray_();
}

void ShellUpdaterHost::show_main_window() {
    app_.shell().post([this] { app_.main_window().show_main_window(); });
}

void ShellUpdaterHost::request_restart() {
    restart_requested_.store(true);
    app_.shell().exit(0);
}

void ShellUpdaterHost::run_task(std::function<void()> job) {
    // A job waits on the network for as long as a download takes: the blocking pool gives it a
    // thread of its own instead of one of the shared runtime's few.
    app_.blocking_pool().post(std::move(job));
}

void ShellUpdaterHost::append_capture_log(std::string_view line) {
    shell::append_capture_log(line);
}

bool ShellUpdaterHost::quit_forced() const {
    return app_.flags().quit_forced.load();
}
bool ShellUpdaterHost::capture_unsaved() const {
    // A capture the backend holds only in memory (the store refused it) is unsaved work too: a
    // restart into an update would lose it.
    return app_.flags().capture_unsaved.load() || app_.flags().capture_held.load();
}
bool ShellUpdaterHost::capture_active() const {
    return app_.flags().capture_active.load();
}
void ShellUpdaterHost::force_quit() {
    app_.flags().quit_forced.store(true);
}
bool ShellUpdaterHost::is_recording() const {
    return app_.app_state().engine->is_recording();
}

}  // namespace kivo::shell
