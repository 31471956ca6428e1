/*
 * Turns the id of a chosen tray menu item into calls on the host: showing the main window,
 * emitting an event, starting an update or quitting. Fixed ids are compared whole, mostly through
 * a table, and agenda rows carry a meeting id behind a prefix. Joining looks the meeting up in the
 * tray state under its mutex and opens the link after the lock is released. An unknown id has no
 * effect.
 */
#include <string_view>

#include "desktop/tray/tray.h"

namespace kivo::tray {
namespace {

// What is left after removing `prefix` from the start as many times as it occurs there.
std::string strip_repeated(std::string_view id, std::string_view prefix) {
    // "meeting:meeting:7" becomes "7" and "meeting:" becomes empty. The prefix must not be empty,
    // or the loop would never end.
    while (id.starts_with(prefix))
        id.remove_prefix(prefix.size());
    return std::string(id);
}

struct ExactItem {
    std::string_view id;
    bool shows_main_window;
    std::string_view event;    // empty: no event
    std::string_view payload;  // empty: null
};

// An id listed here does nothing beyond its row: the handler returns after the first match.
constexpr ExactItem kEventItems[] = {
    {"show", true, "", ""},
    {"sign_in", true, "", ""},
    {"settings", false, "tray-open-settings", ""},
    {"new_note", true, "tray-new-note", ""},
    {"tell_story", true, "tray-tell-story", ""},
    {"save_story_seed", true, "tray-save-story-seed", ""},
    {"story_sources", true, "story-sources-open", ""},
    {"action_items", true, "tray-open", "actions"},
    {"agenda_more", true, "tray-open", "home"},
    {"desktop_preferences", true, "tray-open-desktop-preferences", ""},
    {"tray_recording", true, "tray-open-recording", ""},
};

}  // namespace

void TrayService::on_tray_menu_event(const std::string& id) {
    if (id == "quit") {
        host_.request_quit();
        return;
    }
    for (const ExactItem& item : kEventItems) {
        if (id != item.id)
            continue;
        // The window is shown before the event goes out, an order the tests compare exactly.
        if (item.shows_main_window)
            host_.show_main_window();
        if (!item.event.empty())
            host_.emit(item.event, item.payload.empty() ? nlohmann::json(nullptr)
                                                        : nlohmann::json(item.payload));
        return;
    }
    if (id == "check_updates" || id == "install_update") {
        host_.show_main_window();
        host_.start_update_job(id == "check_updates" ? UpdateMode::manual_check
                                                     : UpdateMode::install);
        return;
    }
    if (id == "restart_to_update") {
        host_.restart_to_update();
        return;
    }
    if (id == "hide_screenshare") {
        toggle_hide_from_screen_share();
        return;
    }

    // Agenda rows. The join items leave the main window where it is, so the meeting app the link
    // opens stays in front.
    if (id.starts_with("meeting:")) {
        host_.show_main_window();
        host_.emit("tray-open-meeting", strip_repeated(id, "meeting:"));
    } else if (id.starts_with("now:")) {
        host_.show_main_window();
        host_.emit("tray-now-meeting", strip_repeated(id, "now:"));
    } else if (id.starts_with("join:")) {
        // "joinrec:" cannot land here, since its fifth character is "r" and not the colon.
        join_agenda_meeting(strip_repeated(id, "join:"));
    } else if (id.starts_with("joinrec:")) {
        std::string meeting_id = strip_repeated(id, "joinrec:");
        join_agenda_meeting(meeting_id);
        // Emitted whether or not a link was found and opened.
        host_.emit("tray-join-meeting", meeting_id);
    }
    // Anything else (headers, status lines, ids no item has) does nothing.
}

void TrayService::toggle_hide_from_screen_share() {
    const std::int64_t now = clock_.unix_ms();
    bool hidden = false;
    TrayMenuModel model;
    {
        // The flag and the menu model are taken under one lock so that they agree, and the host is
        // called after it is released.
        std::lock_guard lock(tray_mutex_);
        tray_.hide_from_screen_share = !tray_.hide_from_screen_share;
        hidden = tray_.hide_from_screen_share;
        model = tray_menu_model(tray_, is_stale(tray_.pushed_at, now));
    }
    host_.set_main_window_capture_excluded(hidden);
    (void)build_tray_menu(model);
}

void TrayService::join_agenda_meeting(std::string_view meeting_id) {
    std::optional<std::string> link;
    {
        std::lock_guard lock(tray_mutex_);
        for (const AgendaItem& row : tray_.agenda) {
            if (row.id != meeting_id)
                continue;
            if (is_call_link(row.join_url))
                link = row.join_url;
            // The first row with this id decides. If its link is no call link, nothing opens, even
            // when a later row with the same id has one.
            break;
        }
    }
    if (link)
        (void)open_call_link(*link);
}

std::expected<void, std::string> TrayService::open_call_link(std::string_view url) {
    // The qualified name reaches the free function; the bare name would find this member instead.
    return tray::open_call_link(url_opener_, url);
}

}  // namespace kivo::tray
