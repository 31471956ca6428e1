/*
 * Builds the complete tray menu from a copy of the tray state, from the first agenda entry down to
 * Quit. A caller works out staleness with is_stale, passes it to tray_menu_model with the state,
 * and hands the resulting model to tray_menu_entries. The sign-in and staleness checks come before
 * the agenda is read, so rows are built for a signed-in, fresh, non-empty model. The functions
 * keep no state between calls, so the menu depends on the arguments alone.
 */
#include "desktop/tray/tray_menu.h"

#include "desktop/tray/call_apps.h"
#include "desktop/tray/text_limits.h"

namespace kivo::tray {
namespace {

using platform::MenuEntry;

struct MeetingApp {
    std::string_view key;
    std::string_view name;
};

// An app gets join items by having a row here; the name is what follows "Join on " in the label.
constexpr MeetingApp kTrayMeetingApps[] = {
    {"zoom", "Zoom"},   {"meet", "Google Meet"}, {"teams", "Microsoft Teams"},
    {"slack", "Slack"}, {"webex", "Webex"},
};

// An empty meeting id means the recording belongs to no meeting. Without that test it would match
// a row whose own id is empty.
bool is_recorded_meeting(const AgendaItem& row, const std::optional<TrayRecording>& recording) {
    return recording && !recording->meeting_id.empty() && recording->meeting_id == row.id;
}

void add_agenda_rows(platform::MenuModel& menu, const TrayMenuModel& model) {
    // Holds the last header written, not the previous row's group: Today, blank, Today gives one
    // header, while Today, Tomorrow, Today gives three.
    std::optional<std::string> last_group;
    int header = 0;
    for (const AgendaItem& row : model.agenda) {
        std::string_view group = trim_white_space(row.group);
        if (!group.empty() && (!last_group || *last_group != group)) {
            if (last_group)
                menu.push_back(MenuEntry::separator());
            menu.push_back(MenuEntry::item("agenda_group:" + std::to_string(header),
                                           std::string(group), false));
            ++header;
            last_group = std::string(group);
        }

        std::string_view title = trim_white_space(row.title);
        std::string label = title.empty() ? std::string("Untitled meeting") : std::string(title);
        const bool recorded = is_recorded_meeting(row, model.recording);
        // While something records, the next row also gets the "now:" id, unless it is the recorded
        // meeting itself.
        const bool now_item = row.now || (model.recording && row.next && !recorded);
        MenuEntry main = MenuEntry::item((now_item ? "now:" : "meeting:") + row.id, label);

        auto app = meeting_app_name(row.app);
        if (!app || !is_call_link(row.join_url)) {
            menu.push_back(std::move(main));
            continue;
        }
        // A meeting on now (or about to start) offers joining first, under its own title: the two
        // items read the same and differ only in what they do (join and take notes, or open it).
        // A later row's join item says what it does instead.
        const bool on_now = row.now || row.soon;
        std::string join_label = "Join on " + std::string(*app);
        std::string join_id = "join:" + row.id;
        // The recorded meeting falls through to plain "join:", so opening its link does not ask to
        // record it again.
        if ((on_now || row.next) && !recorded) {
            join_id = "joinrec:" + row.id;
            // While another meeting records, or when the service's notetaker is not joining,
            // joining this one also takes notes here.
            if (model.recording || !row.notetaker)
                join_label += " & take notes";
        }
        // Has to follow the suffix step, because it replaces the whole label, " & take notes"
        // included.
        if (on_now)
            join_label = label;
        MenuEntry join = MenuEntry::item(std::move(join_id), std::move(join_label));
        if (on_now) {
            menu.push_back(std::move(join));
            menu.push_back(std::move(main));
        } else {
            menu.push_back(std::move(main));
            menu.push_back(std::move(join));
        }
    }
}

}  // namespace

// Designated initializers must keep the declaration order of TrayMenuModel. A field added there
// but not here silently keeps its default.
TrayMenuModel tray_menu_model(const TrayState& state, bool stale) {
    return TrayMenuModel{
        .agenda = state.agenda,
        .story_sources_label = state.story_sources_label,
        .recording = state.recording,
        .more = state.more,
        .hide_from_screen_share = state.hide_from_screen_share,
        .stale = stale,
        .stories = state.stories,
        .story_seed = state.story_seed,
        .signed_in = state.signed_in,
    };
}

// The limit itself is still fresh: a difference of 900000 ms is not stale, 900001 is.
bool is_stale(std::int64_t pushed_at, std::int64_t now_ms) {
    return pushed_at == 0 || saturating_sub(now_ms, pushed_at) > kStaleAfterMs;
}

// The returned view points at a string literal in the table, so it outlives the argument.
std::optional<std::string_view> meeting_app_name(std::string_view app) {
    for (const MeetingApp& known : kTrayMeetingApps) {
        if (known.key == app)
            return known.name;
    }
    return std::nullopt;
}

platform::MenuModel tray_menu_entries(const TrayMenuModel& model, const UpdateMenuItem& update,
                                      std::string_view version) {
    platform::MenuModel menu;
    // An absent optional does not equal false, so an unknown sign-in state counts as signed in;
    // "!model.signed_in" would reverse that.
    const bool signed_out = model.signed_in == false;

    if (signed_out) {
        menu.push_back(MenuEntry::item("sign_in", "Sign in to Kivo…"));
    } else {
        if (model.recording) {
            menu.push_back(
                MenuEntry::item("tray_recording", "Recording · since " + model.recording->since));
            menu.push_back(MenuEntry::separator());
        }
        // Stale is tested before empty, so an agenda that was never pushed does not claim that no
        // meetings are coming up.
        if (model.stale) {
            menu.push_back(
                MenuEntry::item("agenda_stale", "Catching up with your calendar…", false));
        } else if (model.agenda.empty()) {
            menu.push_back(MenuEntry::item("agenda_empty", "No meetings coming up", false));
        } else {
            add_agenda_rows(menu, model);
            if (model.more > 0)
                menu.push_back(MenuEntry::item("agenda_more",
                                               std::to_string(model.more) + " more coming up…"));
        }
    }
    menu.push_back(MenuEntry::separator());

    if (signed_out) {
        menu.push_back(MenuEntry::item("new_note", "New meeting", false, "Alt+Space"));
    } else {
        menu.push_back(MenuEntry::item("new_note", "New meeting", true, "Alt+Space"));
        if (model.stories)
            menu.push_back(MenuEntry::item("tell_story", "Tell a story…"));
        if (model.story_seed)
            menu.push_back(MenuEntry::item("save_story_seed", "Save as story seed…"));
        if (model.story_sources_label) {
            // Trimming comes before the cut, so leading blanks do not use up the character limit.
            std::string_view label = trim_white_space(*model.story_sources_label);
            if (!label.empty())
                menu.push_back(MenuEntry::item(
                    "story_sources", std::string(first_chars(label, kStorySourcesLabelChars))));
        }
        menu.push_back(MenuEntry::item("action_items", "Action items"));
    }

    // No "Hide from screen share" here: X11 cannot keep a window out of a screen capture, so the
    // toggle would promise what it cannot do.
    menu.push_back(MenuEntry::separator());
    menu.push_back(MenuEntry::item("show", "Open Kivo"));
    menu.push_back(MenuEntry::item("desktop_preferences", "Preferences…", true, "CmdOrCtrl+,"));
    menu.push_back(MenuEntry::item("settings", "Account settings…"));
    menu.push_back(MenuEntry::item("app_version", "Kivo v" + std::string(version), false));
    if (update.up_to_date)
        menu.push_back(MenuEntry::item("update_status", "Up to date", false));
    menu.push_back(MenuEntry::item(update.id, update.label, update.enabled));
    menu.push_back(MenuEntry::separator());
    menu.push_back(MenuEntry::item("quit", "Quit Kivo", true, "CmdOrCtrl+Q"));
    return menu;
}

}  // namespace kivo::tray
