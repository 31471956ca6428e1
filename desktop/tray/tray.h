#pragma once
// The tray and meeting reminders: the notification-area menu with the member's next meetings, the
// countdown title beside the icon, a desktop notification once when a meeting starts, join links
// and the call-banner commands.
//
// One `TrayService` lives for the program's life. The shell creates it during setup, after creating
// the tray icon, then calls `setup()` (menu handler and first menu), `start_reminder_ticks()` and
// `register_tray_commands()`. The Story-sources commands call `set_tray_story_seed`; the updater
// calls `refresh_tray_menu` when the update item changes.
//
// Locks: the tray state and the reminder store each have their own mutex, never held together, and
// neither is held while the menu is built, a title is set, an event is emitted or a link opens.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tray/call_apps.h"
#include "desktop/tray/records.h"
#include "desktop/tray/reminders.h"
#include "desktop/tray/tray_host.h"
#include "desktop/tray/tray_menu.h"
#include "platform/clock.h"
#include "platform/notifications.h"
#include "platform/url_opener.h"

namespace kivo::commands {
class CommandTable;
}

namespace kivo::tray {

inline constexpr std::chrono::seconds kReminderTickPeriod{20};

struct TrayServices {
    TrayHost& host;
    platform::Clock& clock;
    platform::Notifications& notifications;
    platform::UrlOpener& url_opener;
    // Where "meeting-reminders-fired.json" lives; absent when the data folder could not be
    // resolved.
    std::optional<std::filesystem::path> fired_path;
};

class TrayService {
  public:
    // Loads the fired reminders from `fired_path`.
    explicit TrayService(TrayServices services);
    // Stops the reminder ticks, if they run.
    ~TrayService();
    TrayService(const TrayService&) = delete;
    TrayService& operator=(const TrayService&) = delete;

    // Attaches the menu-event handler to the icon and builds the first menu (signed-in form,
    // catching up with the calendar). Its error fails the program's setup. Main thread.
    std::expected<void, std::string> setup();
    // Starts the thread that runs `reminder_tick` every 20 seconds until this object goes away.
    void start_reminder_ticks();

    // Agenda, recording and Story-sources rows (main thread). The first three answer the menu
    // build's error; their state change stays either way.
    std::expected<void, std::string> set_tray_agenda(const std::vector<AgendaItem>& items,
                                                     std::optional<std::uint64_t> more,
                                                     std::optional<bool> signed_in);
    std::expected<void, std::string> set_tray_stories(bool enabled);
    std::expected<void, std::string> set_tray_recording(std::optional<TrayRecording> recording);
    void set_tray_story_sources(std::optional<std::string> label);
    // Any thread: the menu is rebuilt on the main thread.
    void set_tray_story_seed(bool shown);
    void refresh_tray_menu();

    // The title beside the icon (main thread).
    std::expected<void, std::string> set_tray_title(std::optional<std::string> title);
    std::expected<void, std::string> set_tray_title_shown(bool shown);

    // Replaces the reminder list whole and stamps the push; the next tick does what is due.
    void set_meeting_reminders(std::vector<MeetingReminder> reminders);
    // One tick: fires due reminders once, writes the fired file, sets the title, and flips the menu
    // to its catching-up row (emitting "tray-stale") when the pushes stopped.
    void reminder_tick();

    // What the chosen menu item asks for. Main thread.
    void on_tray_menu_event(const std::string& id);
    void join_agenda_meeting(std::string_view meeting_id);
    std::expected<void, std::string> open_call_link(std::string_view url);

    // Call detection and the call banner. Nothing in this program detects calls or opens the
    // banner; the commands keep what they are told.
    void set_call_detection(bool enabled, std::optional<std::vector<std::string>> muted);
    void ask_about_call_in_progress(std::string_view id);
    void close_call_banner(std::optional<std::uint64_t> generation);
    void call_banner_remind(std::optional<std::uint64_t> generation);
    void call_banner_menu(bool open);

    // Copies for inspection.
    TrayState tray_state() const;
    ReminderStore reminder_store() const;
    bool title_shown() const { return title_shown_.load(std::memory_order_relaxed); }
    bool call_detection_on() const { return call_detection_on_.load(std::memory_order_relaxed); }
    std::set<std::string> muted_call_apps() const;
    std::optional<CallApp> pending_call_ask() const;
    std::optional<CallApp> call_banner_reminder() const;
    std::uint64_t call_banner_generation() const { return call_banner_gen_.load(); }

  private:
    std::expected<void, std::string> build_tray_menu(const TrayMenuModel& model);
    void rebuild_on_main(TrayMenuModel model);
    TrayMenuModel model_with_staleness_rule();  // takes the tray lock
    void toggle_hide_from_screen_share();
    void set_tray_title_on_main(std::optional<std::string> title, bool computed_with_shown);
    void dismiss_call_banner();
    void stand_down_call_banner();

    TrayHost& host_;
    platform::Clock& clock_;
    platform::Notifications& notifications_;
    platform::UrlOpener& url_opener_;

    mutable std::mutex tray_mutex_;
    TrayState tray_;

    mutable std::mutex reminders_mutex_;
    ReminderStore reminders_;

    std::atomic<bool> title_shown_{true};

    std::atomic<bool> call_detection_on_{false};
    mutable std::mutex muted_mutex_;
    std::set<std::string> muted_call_apps_;
    mutable std::mutex pending_ask_mutex_;
    std::optional<CallApp> pending_call_ask_;
    mutable std::mutex banner_mutex_;
    std::optional<CallApp> call_banner_state_;
    mutable std::mutex banner_remind_mutex_;
    std::optional<CallApp> call_banner_remind_;
    std::atomic<std::uint64_t> call_banner_gen_{0};

    // Declared last so it stops before the state it reads goes away.
    std::mutex ticker_mutex_;
    std::condition_variable_any ticker_wake_;
    std::jthread ticker_;
};

// The reminder thread's loop: waits for the next tick, runs it, and carries on after a tick that
// threw, with one line on `errors`. Returns when `wait_for_next_tick` answers false.
void run_reminder_ticks(const std::function<bool()>& wait_for_next_tick,
                        const std::function<void()>& tick, std::ostream& errors);

// Registers the bodies of the tray's commands: set_tray_agenda, set_tray_recording,
// set_tray_stories, set_tray_story_sources, set_meeting_reminders, set_tray_title,
// set_tray_title_shown, list_call_apps, open_call_link, set_call_detection,
// ask_about_call_in_progress, close_call_banner, call_banner_remind, call_banner_menu.
void register_tray_commands(commands::CommandTable& table, TrayService& tray);

}  // namespace kivo::tray
