#pragma once
// What the updater asks of the application, answered by the shell: events, the tray's menu, the
// main window, a restart of the program, the blocking pool, the capture log, the process flags and
// whether the engine records.

#include <atomic>
#include <functional>

#include "desktop/shell/app.h"
#include "desktop/updater/updater_seams.h"

namespace kivo::shell {

class ShellUpdaterHost final : public updater::EventEmitter,
                               public updater::TrayMenuRefresher,
                               public updater::UpdaterShell,
                               public updater::ProcessFlags,
                               public updater::RecordingProbe {
  public:
    explicit ShellUpdaterHost(App& app) : app_(app) {}

    // The tray's menu, once the tray exists.
    void set_tray_refresh(std::function<void()> refresh) { refresh_tray_ = std::move(refresh); }
    // Whether the program should start itself again once it has exited.
    bool restart_requested() const { return restart_requested_.load(); }

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    void refresh_tray_menu() override;
    void show_main_window() override;
    void request_restart() override;
    void run_task(std::function<void()> job) override;
    void append_capture_log(std::string_view line) override;
    bool quit_forced() const override;
    bool capture_unsaved() const override;
    bool capture_active() const override;
    void force_quit() override;
    bool is_recording() const override;

  private:
    App& app_;
    std::function<void()> refresh_tray_;
    std::atomic<bool> restart_requested_{false};
};

}  // namespace kivo::shell
