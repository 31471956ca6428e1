/*
 * Keeps the tray menu in step with the program's state and runs the reminder ticks on a background
 * thread. A change is written to tray_ under tray_mutex_, a TrayMenuModel is derived while the
 * lock is still held, and the menu is built from that copy after the lock is released. The agenda,
 * stories and recording setters build on the calling thread and return the outcome, while the
 * story sources and story seed setters and refresh_tray_menu queue the build through run_on_main.
 * Reminder state sits apart, behind reminders_mutex_.
 */
#include <iostream>

#include "desktop/tray/text_limits.h"
#include "desktop/tray/tray.h"

namespace kivo::tray {

TrayService::TrayService(TrayServices services)
    : host_(services.host),
      clock_(services.clock),
      notifications_(services.notifications),
      url_opener_(services.url_opener) {
    reminders_.fired_path = std::move(services.fired_path);
    // Reads the path from the member, because services.fired_path has just been moved from.
    if (reminders_.fired_path)
        reminders_.fired = load_fired(*reminders_.fired_path, clock_.unix_ms());
}

// The tick thread uses this object's mutex, condition variable and reminder state, so it is joined
// before any member is destroyed. The stop request wakes a waiting thread at once; a tick already
// running is finished first.
TrayService::~TrayService() {
    if (ticker_.joinable()) {
        ticker_.request_stop();
        ticker_.join();
    }
}

std::expected<void, std::string> TrayService::setup() {
    // A host without an icon is accepted. The handler holds a bare this, so the service must
    // outlive every activation the icon delivers.
    if (platform::Tray* icon = host_.tray_icon())
        icon->on_menu_activated([this](const std::string& id) { on_tray_menu_event(id); });
    // The first menu: signed in, catching up, until the front end pushes its agenda.
    return build_tray_menu(TrayMenuModel{});
}

void TrayService::start_reminder_ticks() {
    // A second call leaves the running thread alone. The check takes no lock, so calls must not
    // overlap.
    if (ticker_.joinable())
        return;
    ticker_ = std::jthread([this](std::stop_token stop) {
        run_reminder_ticks(
            [this, &stop] {
                std::unique_lock lock(ticker_mutex_);
                // The predicate is never true, so a spurious wake-up goes back to waiting; only
                // the full period or a stop request ends the wait.
                ticker_wake_.wait_for(lock, stop, kReminderTickPeriod, [] { return false; });
                return !stop.stop_requested();
            },
            [this] { reminder_tick(); }, std::cerr);
    });
}

// Waits before each tick, so the first one comes a full wait after the start, and a false from the
// wait ends the loop without another tick. Only the tick is inside the try: an exception from the
// wait would leave the loop.
void run_reminder_ticks(const std::function<bool()>& wait_for_next_tick,
                        const std::function<void()>& tick, std::ostream& errors) {
    while (wait_for_next_tick()) {
        try {
            tick();
        } catch (...) {
            // A failing tick must not end the reminders: the next one runs with whatever state the
            // failed one left, and every lock it held was released on the way out.
            errors << "[tray] reminder tick panicked — continuing" << std::endl;
        }
    }
}

std::expected<void, std::string> TrayService::build_tray_menu(const TrayMenuModel& model) {
    platform::MenuModel entries =
        tray_menu_entries(model, host_.update_menu_item(), host_.app_version());
    platform::Tray* icon = host_.tray_icon();
    // Having no icon counts as success, so callers see an error only when set_menu reports one.
    if (icon == nullptr)
        return {};
    return icon->set_menu(entries);
}

// The model travels inside the closure, so the queued build shows the state as it was at the call
// and needs no lock when it runs.
void TrayService::rebuild_on_main(TrayMenuModel model) {
    // A failure to queue, and the build's own error, are dropped: the next rebuild catches up.
    (void)host_.run_on_main([this, model = std::move(model)] { (void)build_tray_menu(model); });
}

TrayMenuModel TrayService::model_with_staleness_rule() {
    const std::int64_t now = clock_.unix_ms();
    std::lock_guard lock(tray_mutex_);
    // Staleness is worked out afresh from the time of the last push; the stored tray_.stale is not
    // passed on.
    return tray_menu_model(tray_, is_stale(tray_.pushed_at, now));
}

// Replaces the whole agenda and rebuilds even when nothing differs. Items past kMaxAgendaRows are
// dropped without being added to the count in more; a missing more becomes 0, while a missing
// signed_in keeps the earlier value.
std::expected<void, std::string> TrayService::set_tray_agenda(const std::vector<AgendaItem>& items,
                                                              std::optional<std::uint64_t> more,
                                                              std::optional<bool> signed_in) {
    TrayMenuModel model;
    {
        std::lock_guard lock(tray_mutex_);
        tray_.agenda.clear();
        for (std::size_t i = 0; i < items.size() && i < kMaxAgendaRows; ++i)
            tray_.agenda.push_back(clamp_agenda_item(items[i]));
        tray_.more = more.value_or(0);
        if (signed_in)
            tray_.signed_in = *signed_in;
        tray_.pushed_at = clock_.unix_ms();
        tray_.stale = false;
        // The push has only just happened, so the model is fresh by definition and is_stale is not
        // asked.
        model = tray_menu_model(tray_, false);
    }
    return build_tray_menu(model);
}

std::expected<void, std::string> TrayService::set_tray_stories(bool enabled) {
    const std::int64_t now = clock_.unix_ms();
    TrayMenuModel model;
    {
        std::lock_guard lock(tray_mutex_);
        const bool before = tray_.stories;
        tray_.stories = enabled;
        // An unchanged value returns success without touching the menu.
        if (before == enabled)
            return {};
        model = tray_menu_model(tray_, is_stale(tray_.pushed_at, now));
    }
    return build_tray_menu(model);
}

std::expected<void, std::string> TrayService::set_tray_recording(
    std::optional<TrayRecording> recording) {
    // Clamped before the comparison below, so the stored and the new value are both in clamped
    // form; otherwise an overlong recording sent twice would look like a change each time.
    if (recording)
        recording = clamp_recording(std::move(*recording));
    const std::int64_t now = clock_.unix_ms();
    TrayMenuModel model;
    {
        std::lock_guard lock(tray_mutex_);
        // Must be compared before the move on the next line empties the argument.
        const bool same = tray_.recording == recording;
        tray_.recording = std::move(recording);
        if (same)
            return {};
        model = tray_menu_model(tray_, is_stale(tray_.pushed_at, now));
    }
    return build_tray_menu(model);
}

void TrayService::set_tray_story_sources(std::optional<std::string> label) {
    if (label) {
        // A label that is blank after trimming becomes none, so sending "  " has the same effect
        // as clearing it.
        std::string clipped = trim_and_clip(*label, kStorySourcesLabelChars);
        label = clipped.empty() ? std::nullopt : std::optional<std::string>(std::move(clipped));
    }
    const std::int64_t now = clock_.unix_ms();
    TrayMenuModel model;
    {
        std::lock_guard lock(tray_mutex_);
        const bool same = tray_.story_sources_label == label;
        tray_.story_sources_label = std::move(label);
        if (same)
            return;
        model = tray_menu_model(tray_, is_stale(tray_.pushed_at, now));
    }
    rebuild_on_main(std::move(model));
}

void TrayService::set_tray_story_seed(bool shown) {
    const std::int64_t now = clock_.unix_ms();
    TrayMenuModel model;
    {
        std::lock_guard lock(tray_mutex_);
        const bool before = tray_.story_seed;
        tray_.story_seed = shown;
        if (before == shown)
            return;
        model = tray_menu_model(tray_, is_stale(tray_.pushed_at, now));
    }
    rebuild_on_main(std::move(model));
}

void TrayService::refresh_tray_menu() {
    rebuild_on_main(model_with_staleness_rule());
}

// Returns a copy made under the lock, so the caller can read it freely but will not see later
// changes.
TrayState TrayService::tray_state() const {
    std::lock_guard lock(tray_mutex_);
    return tray_;
}

ReminderStore TrayService::reminder_store() const {
    std::lock_guard lock(reminders_mutex_);
    return reminders_;
}

}  // namespace kivo::tray
