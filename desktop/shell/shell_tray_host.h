#pragma once
// What the tray asks of the application, answered by the shell: the tray icon, the main thread,
// events, the main window and quit flow, windows by label, and the updater's menu item.

#include <functional>
#include <memory>

#include "desktop/shell/main_window.h"
#include "desktop/tray/tray_host.h"
#include "platform/shell.h"

namespace kivo::shell {

// The updater's side of the tray menu; until the updater is built in, checks do nothing and the
// item reads "Check for updates".
struct UpdaterHooks {
    std::function<void(tray::UpdateMode)> start_update_job;
    std::function<void()> restart_to_update;
    std::function<tray::UpdateMenuItem()> update_menu_item;
};

class ShellTrayHost final : public tray::TrayHost {
  public:
    ShellTrayHost(platform::Shell& shell, MainWindow& main_window)
        : shell_(shell), main_window_(main_window) {}

    // The icon, once setup has made it.
    void set_tray_icon(std::unique_ptr<platform::Tray> icon) { icon_ = std::move(icon); }
    void set_updater(UpdaterHooks hooks) { updater_ = std::move(hooks); }

    platform::Tray* tray_icon() override { return icon_.get(); }
    bool run_on_main(std::function<void()> task) override;
    void emit(std::string_view event, const nlohmann::json& payload) override;
    void show_main_window() override;
    void request_quit() override;
    void set_main_window_capture_excluded(bool excluded) override;
    void start_update_job(tray::UpdateMode mode) override;
    void restart_to_update() override;
    tray::UpdateMenuItem update_menu_item() override;
    std::string app_version() override;
    bool has_window(std::string_view label) override;
    void close_window(std::string_view label) override;
    void set_window_size(std::string_view label, double width, double height) override;
    void set_window_position(std::string_view label, tray::LogicalPoint position) override;
    std::optional<double> window_scale_factor(std::string_view label) override;
    std::optional<tray::LogicalPoint> cursor_position() override;
    std::vector<tray::MonitorArea> monitors() override;
    std::optional<tray::MonitorArea> fallback_monitor(std::string_view label) override;

  private:
    platform::Shell& shell_;
    MainWindow& main_window_;
    std::unique_ptr<platform::Tray> icon_;
    UpdaterHooks updater_;
};

}  // namespace kivo::shell
