#pragma once
// What the tray needs from the application shell. The shell implements this narrow interface; tests
// pass a recording double.
//
// Threads: `run_on_main` may be called from any thread. Everything else is called on the main
// thread, except `emit`, which the reminder tick calls from its own thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tray.h"

namespace kivo::tray {

// The tray icon's id, as the shell creates it.
inline constexpr std::string_view kTrayIconId = "kivo-tray";
// The label of the call-banner window.
inline constexpr std::string_view kCallBannerWindow = "call-banner";

// What an update job is asked to do.
enum class UpdateMode { scheduled = 0, manual_check = 1, install = 2 };

// The update item of the menu as the updater words it for its current state.
struct UpdateMenuItem {
    std::string label = "Check for updates";
    std::string id = "check_updates";  // "check_updates", "install_update" or "restart_to_update"
    bool enabled = true;
    bool up_to_date = false;  // the menu then adds a disabled "Up to date" line before the item
};

struct LogicalPoint {
    double x = 0;
    double y = 0;
};

struct LogicalRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// One monitor, in that monitor's own logical units.
struct MonitorArea {
    LogicalRect bounds;
    LogicalRect work_area;  // the bounds less panels and docks
};

class TrayHost {
  public:
    virtual ~TrayHost() = default;

    // The icon "kivo-tray", or nullptr when there is none (then menus and titles are not set).
    virtual platform::Tray* tray_icon() = 0;
    // Runs `task` on the main thread: at once when called there, else queued to the event loop.
    // False when it could not be queued.
    virtual bool run_on_main(std::function<void()> task) = 0;
    // Broadcasts an event to every window.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

    // Brings the main window forward (shows, unminimises, focuses; closes the recorder window).
    virtual void show_main_window() = 0;
    // Asks the program to quit; waits for the front end to save when something is unsaved.
    virtual void request_quit() = 0;
    // Excludes the window "main" from screen capture and sharing, or lets it be captured again.
    // Nothing happens when there is no main window; failures are dropped.
    virtual void set_main_window_capture_excluded(bool excluded) = 0;

    // The updater: starts one update job without waiting for it.
    virtual void start_update_job(UpdateMode mode) = 0;
    virtual void restart_to_update() = 0;
    virtual UpdateMenuItem update_menu_item() = 0;
    // The program's version ("1.46.0").
    virtual std::string app_version() = 0;

    // Windows by label, for the call banner. Failures are dropped by the callers.
    virtual bool has_window(std::string_view label) = 0;
    virtual void close_window(std::string_view label) = 0;
    virtual void set_window_size(std::string_view label, double width, double height) = 0;
    virtual void set_window_position(std::string_view label, LogicalPoint position) = 0;
    virtual std::optional<double> window_scale_factor(std::string_view label) = 0;
    // The mouse pointer in physical pixels of the desktop, when known.
    virtual std::optional<LogicalPoint> cursor_position() = 0;
    virtual std::vector<MonitorArea> monitors() = 0;
    // The monitor to use when the pointer is on none: the window's current one, else the primary
    // one.
    virtual std::optional<MonitorArea> fallback_monitor(std::string_view label) = 0;
};

}  // namespace kivo::tray
