/*
 * Turns update states and failures into what the front end and the tray show. The functions are
 * pure and share no state, so each result depends only on its arguments. The payload carries its
 * notes exactly as given, so the length limit holds only for notes that went through
 * clip_release_notes first.
 */
#include "desktop/updater/update_status.h"

#include <cstdint>

#include "base/unicode_text.h"

namespace kivo::updater {

namespace {

// Counts decoded characters, not bytes, so the clipped text can be up to four times as long in
// bytes.
constexpr size_t kMaxNoteChars = 4000;

}  // namespace

std::string_view state_name(UpdateStateKind kind) {
    switch (kind) {
        case UpdateStateKind::idle:
            return "idle";
        case UpdateStateKind::checking:
            return "checking";
        case UpdateStateKind::up_to_date:
            return "up_to_date";
        case UpdateStateKind::available:
            return "available";
        case UpdateStateKind::downloading:
            return "downloading";
        case UpdateStateKind::ready:
            return "ready";
        case UpdateStateKind::unsupported:
            return "unsupported";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch,
    // compilers can warn when a new state lacks a name.
    return "idle";
}

// Finds the cut and judges blankness in one pass. The value end follows the last kept character
// and stops at the limit, while blank covers the text beyond it: 4,100 spaces and an "x" give
// 4,000 spaces, not none.
std::optional<std::string> clip_release_notes(std::string_view notes) {
    bool blank = true;
    size_t end = 0, chars = 0;
    for (size_t at = 0; at < notes.size();) {
        // The loop advances by the returned length, so it relies on that being at least 1.
        const auto [c, length] = base::decode_at(notes, at);
        if (!base::is_unicode_white_space(c))
            blank = false;
        if (chars < kMaxNoteChars) {
            ++chars;
            end = at + length;
        } else if (!blank) {
            // Past the limit the scan goes on only while nothing but white space has been seen;
            // the first other character settles it.
            break;
        }
        at += length;
    }
    if (blank)
        return std::nullopt;
    return std::string(notes.substr(0, end));
}

nlohmann::ordered_json update_status_payload(const UpdateState& state,
                                             std::string_view current_version, bool manual,
                                             const std::optional<std::string>& error,
                                             const std::optional<std::string>& notes) {
    // The ordered type keeps insertion order, so the order of the assignments below is the order
    // of the keys sent.
    nlohmann::ordered_json payload;
    payload["state"] = state_name(state.kind);
    if (state.has_version())
        payload["version"] = state.version;
    payload["current_version"] = current_version;
    payload["manual"] = manual;
    // A missing error or note is sent as null with its key kept, unlike the version, whose key is
    // left out.
    payload["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    payload["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr);
    return payload;
}

// The id names the action, not the state: five states share "check_updates", and while checking or
// downloading the item is disabled.
UpdateMenuItem update_menu_item(const UpdateState& state) {
    switch (state.kind) {
        case UpdateStateKind::checking:
            return {"check_updates", "Checking for updates\u2026", false};
        case UpdateStateKind::available:
            return {"install_update", "Install Kivo " + state.version + "\u2026", true};
        case UpdateStateKind::downloading:
            return {"check_updates", "Downloading update\u2026", false};
        case UpdateStateKind::ready:
            return {"restart_to_update", "Restart to update to " + state.version, true};
        case UpdateStateKind::idle:
        case UpdateStateKind::up_to_date:
        case UpdateStateKind::unsupported:
            break;
    }
    return {"check_updates", "Check for updates", true};
}

std::string install_error_text(const platform::UpdateError& error, std::string_view service_host) {
    // Both conditions are needed: a permission flag on another kind of error still gets the
    // general sentence. The error's own message is never shown.
    if (error.kind == platform::UpdateError::Kind::io && error.permission_denied)
        return "kivo couldn\u2019t replace its own files to update. Download the new version "
               "from " +
               std::string(service_host) + ", or ask your IT team to install it.";
    return "The update didn\u2019t install. Try again in a bit.";
}

}  // namespace kivo::updater
