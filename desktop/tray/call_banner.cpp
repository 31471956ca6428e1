/*
 * Works out where the call banner window goes and keeps the state behind it: the detection flag,
 * the muted apps, the pending question, the banner's call and the reminder. The flag is read and
 * written atomically, and the other values are copied in and out under mutexes of their own.
 * Closing or reminding can name a generation, and a number that is no longer current is ignored.
 * Switching detection off hands the teardown to the main thread.
 */
#include "desktop/tray/call_banner.h"

#include <algorithm>

#include "desktop/tray/tray.h"

namespace kivo::tray {

std::optional<LogicalPoint> call_banner_position(std::optional<LogicalPoint> pointer,
                                                 std::optional<double> scale_factor,
                                                 const std::vector<MonitorArea>& monitors,
                                                 const std::optional<MonitorArea>& fallback) {
    const MonitorArea* chosen = nullptr;
    // A missing, zero or negative scale skips the search, so the division never sees it. A pointer
    // at x 4000 with scale 2 becomes 2000, inside a monitor spanning 1920 to 3200.
    if (pointer && scale_factor && *scale_factor > 0) {
        const double x = pointer->x / *scale_factor;
        const double y = pointer->y / *scale_factor;
        for (const MonitorArea& monitor : monitors) {
            const LogicalRect& r = monitor.bounds;
            if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) {
                chosen = &monitor;
                break;
            }
        }
    }
    if (chosen == nullptr && fallback)
        chosen = &*fallback;
    if (chosen == nullptr)
        return std::nullopt;
    const LogicalRect& work = chosen->work_area;
    // Uses the work area, not the bounds: x 1920 and width 1280 give 1920 + 1280 - 508 = 2692.
    return LogicalPoint{work.x + work.width - kCallBannerWidth, work.y};
}

void TrayService::set_call_detection(bool enabled, std::optional<std::vector<std::string>> muted) {
    call_detection_on_.store(enabled, std::memory_order_relaxed);
    if (!enabled)
        (void)host_.run_on_main([this] { stand_down_call_banner(); });
    // No list leaves the muted set as it was, while an empty list clears it.
    if (muted) {
        std::lock_guard lock(muted_mutex_);
        muted_call_apps_ = std::set<std::string>(muted->begin(), muted->end());
    }
}

void TrayService::stand_down_call_banner() {
    {
        std::lock_guard lock(banner_remind_mutex_);
        call_banner_remind_.reset();
    }
    bool present = false;
    {
        // The lock ends with this block because dismiss_call_banner takes the same mutex itself.
        std::lock_guard lock(banner_mutex_);
        present = call_banner_state_.has_value();
    }
    if (present)
        dismiss_call_banner();
}

void TrayService::ask_about_call_in_progress(std::string_view id) {
    if (!call_detection_on_.load(std::memory_order_relaxed))
        return;
    // An id that maps to no known app leaves an earlier pending question in place.
    std::optional<CallApp> app = canonical_call_app_id(id);
    if (!app)
        return;
    std::lock_guard lock(pending_ask_mutex_);
    pending_call_ask_ = app;
}

void TrayService::dismiss_call_banner() {
    {
        std::lock_guard lock(banner_mutex_);
        call_banner_state_.reset();
        // Advances even when no banner was up, so a generation handed out before this call no
        // longer matches.
        call_banner_gen_.fetch_add(1);
    }
    if (host_.has_window(kCallBannerWindow))
        host_.close_window(kCallBannerWindow);
}

void TrayService::close_call_banner(std::optional<std::uint64_t> generation) {
    if (!generation || *generation == call_banner_gen_.load())
        dismiss_call_banner();
}

void TrayService::call_banner_remind(std::optional<std::uint64_t> generation) {
    std::optional<CallApp> call;
    {
        // The call is copied out and this lock released before the reminder's mutex is taken, so
        // the two are not held together.
        std::lock_guard lock(banner_mutex_);
        if (!generation || *generation == call_banner_gen_.load())
            call = call_banner_state_;
    }
    if (!call)
        return;
    std::lock_guard lock(banner_remind_mutex_);
    call_banner_remind_ = call;
}

void TrayService::call_banner_menu(bool open) {
    if (!host_.has_window(kCallBannerWindow))
        return;
    host_.set_window_size(kCallBannerWindow, kCallBannerWidth,
                          open ? kCallBannerMenuHeight : kCallBannerHeight);
    auto position =
        call_banner_position(host_.cursor_position(), host_.window_scale_factor(kCallBannerWindow),
                             host_.monitors(), host_.fallback_monitor(kCallBannerWindow));
    if (position)
        host_.set_window_position(kCallBannerWindow, *position);
}

std::set<std::string> TrayService::muted_call_apps() const {
    std::lock_guard lock(muted_mutex_);
    return muted_call_apps_;
}

std::optional<CallApp> TrayService::pending_call_ask() const {
    std::lock_guard lock(pending_ask_mutex_);
    return pending_call_ask_;
}

std::optional<CallApp> TrayService::call_banner_reminder() const {
    std::lock_guard lock(banner_remind_mutex_);
    return call_banner_remind_;
}

}  // namespace kivo::tray
