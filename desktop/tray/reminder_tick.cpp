/*
 * Decides on each tick which pushed reminders fire, what the tray title says and whether the list
 * counts as stale. A push stores the list and its time under reminders_mutex_; the tick decides
 * from that state, leaves the lock, then notifies, queues the title for the main thread and
 * updates the tray's stale flag under tray_mutex_. The two locks are not held together here, and
 * host and notification calls are made outside both.
 */
#include "desktop/tray/text_limits.h"
#include "desktop/tray/tray.h"
#include "desktop/tray/tray_title.h"

namespace kivo::tray {

// An empty or unchanged list also renews the push time. The fired entries stay, so a reminder
// pushed again does not fire again while its entry lasts.
void TrayService::set_meeting_reminders(std::vector<MeetingReminder> reminders) {
    std::lock_guard lock(reminders_mutex_);
    reminders_.reminders = std::move(reminders);
    reminders_.pushed_at = clock_.unix_ms();
}

void TrayService::reminder_tick() {
    const std::int64_t now = clock_.unix_ms();
    bool stale = false;
    bool shown = true;
    std::vector<MeetingReminder> due;
    std::optional<std::string> title;
    {
        std::lock_guard lock(reminders_mutex_);
        prune_fired(reminders_.fired, now);
        stale = is_stale(reminders_.pushed_at, now);
        if (!stale) {
            for (const MeetingReminder& reminder : reminders_.reminders) {
                if (!is_due(reminder, now))
                    continue;
                // Inserting during the walk keeps a second reminder with the same id from firing.
                if (reminders_.fired.emplace(reminder.id, now).second)
                    due.push_back(reminder);
            }
        }
        // Saved before anything is shown: if the process ends in between, a notification is lost
        // and not repeated.
        if (!due.empty() && reminders_.fired_path) {
            // A failed write is not fatal: the entry in memory still stops a second notification
            // until the next start.
            (void)write_fired(*reminders_.fired_path, reminders_.fired);
        }
        shown = title_shown_.load(std::memory_order_relaxed);
        title = tray_title_for(reminders_.reminders, stale, shown, now);
    }

    // Sent on every stale tick. Nothing is due while stale, so a throw here costs no notification.
    if (stale)
        host_.emit("tray-stale", nullptr);
    for (const MeetingReminder& reminder : due)
        (void)notifications_.show(reminder.title, reminder.body);
    (void)host_.run_on_main([this, title, shown] { set_tray_title_on_main(title, shown); });

    std::optional<TrayMenuModel> model;
    {
        std::lock_guard lock(tray_mutex_);
        const bool before = tray_.stale;
        tray_.stale = stale;
        // Only a change of the flag needs a new menu; the model is made under the lock and used
        // after it.
        if (before != stale)
            model = tray_menu_model(tray_, stale);
    }
    if (model)
        rebuild_on_main(std::move(*model));
}

// While the preference hides the title, the given text is replaced by an empty one; a missing icon
// counts as success.
std::expected<void, std::string> TrayService::set_tray_title(std::optional<std::string> title) {
    if (title && !title_shown_.load(std::memory_order_relaxed))
        title.reset();
    platform::Tray* icon = host_.tray_icon();
    if (icon == nullptr)
        return {};
    return icon->set_title(title ? trim_white_space(*title) : std::string_view{});
}

std::expected<void, std::string> TrayService::set_tray_title_shown(bool shown) {
    // Stored before the title is computed, so a tick's task that runs later with the old value
    // sees the mismatch and leaves the title alone.
    title_shown_.store(shown, std::memory_order_relaxed);
    std::optional<std::string> title;
    {
        std::lock_guard lock(reminders_mutex_);
        const std::int64_t now = clock_.unix_ms();
        title =
            tray_title_for(reminders_.reminders, is_stale(reminders_.pushed_at, now), shown, now);
    }
    platform::Tray* icon = host_.tray_icon();
    if (icon == nullptr)
        return {};
    return icon->set_title(title ? trim_white_space(*title) : std::string_view{});
}

void TrayService::set_tray_title_on_main(std::optional<std::string> title,
                                         bool computed_with_shown) {
    platform::Tray* icon = host_.tray_icon();
    if (icon == nullptr)
        return;
    // The preference changed after this title was computed; set_tray_title_shown already set the
    // right one.
    if (title_shown_.load(std::memory_order_relaxed) != computed_with_shown)
        return;
    (void)icon->set_title(title ? trim_white_space(*title) : std::string_view{});
}

}  // namespace kivo::tray
