/*
 * Answers the tray's questions by forwarding them to the platform shell, the main window and the
 * updater hooks, converting between platform and tray types on the way. The host keeps references
 * to the shell and main window, so both must outlive it. Failures to close, resize or move a
 * window are dropped, while failed lookups come back as an empty optional.
 */
#include "desktop/shell/shell_tray_host.h"

namespace kivo::shell {

namespace {

tray::MonitorArea area_of(const platform::Monitor& monitor) {
    tray::LogicalRect bounds{monitor.position.x, monitor.position.y, monitor.size.width,
                             monitor.size.height};
    // The platform reports no panels, so the work area is the whole monitor.
    return {bounds, bounds};
}

}  // namespace

bool ShellTrayHost::run_on_main(std::function<void()> task) {
    // True means the task was handed to the shell, not that it has run.
    shell_.post(std::move(task));
    return true;
}

void ShellTrayHost::emit(std::string_view event, const nlohmann::json& payload) {
    shell_.emit(event, payload);
}

void ShellTrayHost::show_main_window() {
    main_window_.show_main_window();
}

void ShellTrayHost::request_quit() {
    main_window_.request_quit();
}

void ShellTrayHost::set_main_window_capture_excluded(bool) {
    // X11 has no way to keep one window out of screen sharing; the member's choice has no effect
    // here.
}

void ShellTrayHost::start_update_job(tray::UpdateMode mode) {
    // Calling an empty std::function throws, so each hook is tested before use.
    if (updater_.start_update_job)
        updater_.start_update_job(mode);
}

void ShellTrayHost::restart_to_update() {
    if (updater_.restart_to_update)
        updater_.restart_to_update();
}

tray::UpdateMenuItem ShellTrayHost::update_menu_item() {
    if (updater_.update_menu_item)
        return updater_.update_menu_item();
    return {};
}

std::string ShellTrayHost::app_version() {
    return std::string(shell_.version());
}

bool ShellTrayHost::has_window(std::string_view label) {
    return shell_.has_window(label);
}

void ShellTrayHost::close_window(std::string_view label) {
    (void)shell_.close(label);
}

void ShellTrayHost::set_window_size(std::string_view label, double width, double height) {
    (void)shell_.set_size(label, {width, height});
}

void ShellTrayHost::set_window_position(std::string_view label, tray::LogicalPoint position) {
    (void)shell_.set_position(label, {position.x, position.y});
}

std::optional<double> ShellTrayHost::window_scale_factor(std::string_view label) {
    auto scale = shell_.scale_factor(label);
    // The reason for a failure is dropped here; the tray learns only that there is no scale.
    if (!scale)
        return std::nullopt;
    return *scale;
}

std::optional<tray::LogicalPoint> ShellTrayHost::cursor_position() {
    auto at = shell_.cursor_position();
    if (!at)
        return std::nullopt;
    return tray::LogicalPoint{at->x, at->y};
}

std::vector<tray::MonitorArea> ShellTrayHost::monitors() {
    std::vector<tray::MonitorArea> areas;
    // The shell's order is kept, so index 1 here is the shell's second monitor.
    for (const auto& monitor : shell_.monitors())
        areas.push_back(area_of(monitor));
    return areas;
}

std::optional<tray::MonitorArea> ShellTrayHost::fallback_monitor(std::string_view label) {
    // The window's own monitor comes first, then the primary one; the result is empty only when
    // the shell can name neither.
    if (auto current = shell_.current_monitor(label))
        return area_of(*current);
    if (auto primary = shell_.primary_monitor())
        return area_of(*primary);
    return std::nullopt;
}

}  // namespace kivo::shell
