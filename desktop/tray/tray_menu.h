#pragma once
// The tray's state and the menu drawn from it.
//
// The menu is never edited in place: every change that alters what it shows takes a `TrayMenuModel`
// copy of `TrayState` under the state's lock and builds the whole menu from it, outside the lock.
// The ids of the entries are the contract with the menu-event handler:
//   "meeting:<id>" opens a meeting, "now:<id>" opens one that is on (or next while recording),
//   "join:<id>" only opens its call link, "joinrec:<id>" opens the link and asks to record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tray/records.h"
#include "desktop/tray/tray_host.h"
#include "platform/tray.h"

namespace kivo::tray {

// Never written to disk: every start begins from these values.
struct TrayState {
    std::vector<AgendaItem> agenda;                  // at most 20 rows, each clamped
    std::optional<std::string> story_sources_label;  // 1 to 60 characters when present
    std::optional<TrayRecording> recording;          // clamped
    std::int64_t pushed_at = 0;                      // Unix ms of the last agenda push; 0: never
    std::uint64_t more = 0;
    bool hide_from_screen_share = false;
    bool stale = false;  // the staleness the reminder tick last applied to the menu
    bool stories = false;
    bool story_seed = false;
    std::optional<bool> signed_in;  // absent until the front end says; absent reads as signed in
};

struct TrayMenuModel {
    std::vector<AgendaItem> agenda;
    std::optional<std::string> story_sources_label;
    std::optional<TrayRecording> recording;
    std::uint64_t more = 0;
    bool hide_from_screen_share = false;
    bool stale = true;
    bool stories = false;
    bool story_seed = false;
    std::optional<bool> signed_in;
};

inline constexpr std::size_t kMaxAgendaRows = 20;
// The agenda counts as stale when no push came for longer than this.
inline constexpr std::int64_t kStaleAfterMs = 900'000;

// Copies the state; `stale` is the caller's, the state's own flag is not read. Call with the lock
// held.
TrayMenuModel tray_menu_model(const TrayState& state, bool stale);

// Stale when never pushed, or when more than 15 minutes passed (a saturating difference, so a clock
// that went back never makes it stale).
bool is_stale(std::int64_t pushed_at, std::int64_t now_ms);

// The name of a meeting app whose agenda rows get join items ("zoom" gives "Zoom"); exact,
// case-sensitive keys.
std::optional<std::string_view> meeting_app_name(std::string_view app);

// The whole menu for a model, the current update item and the program's version.
platform::MenuModel tray_menu_entries(const TrayMenuModel& model, const UpdateMenuItem& update,
                                      std::string_view version);

}  // namespace kivo::tray
