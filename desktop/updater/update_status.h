#pragma once
// The update state the whole program shares, the `update-status` payload built from it, the tray's
// update item and the member-facing sentence of a failed install. Pure values; the store that holds
// the current state is Updater (updater.h).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/self_update.h"

namespace kivo::updater {

enum class UpdateStateKind {
    idle,
    checking,
    up_to_date,
    available,
    downloading,
    ready,
    unsupported
};

// One of the seven states; available, downloading and ready carry the update's version text.
struct UpdateState {
    UpdateStateKind kind = UpdateStateKind::idle;
    std::string version;  // empty for the states without one

    static UpdateState idle() { return {UpdateStateKind::idle, {}}; }
    static UpdateState checking() { return {UpdateStateKind::checking, {}}; }
    static UpdateState up_to_date() { return {UpdateStateKind::up_to_date, {}}; }
    static UpdateState unsupported() { return {UpdateStateKind::unsupported, {}}; }
    static UpdateState available(std::string v) {
        return {UpdateStateKind::available, std::move(v)};
    }
    static UpdateState downloading(std::string v) {
        return {UpdateStateKind::downloading, std::move(v)};
    }
    static UpdateState ready(std::string v) { return {UpdateStateKind::ready, std::move(v)}; }

    bool has_version() const {
        return kind == UpdateStateKind::available || kind == UpdateStateKind::downloading ||
               kind == UpdateStateKind::ready;
    }
    // Same state and, for the three with a version, the same version text byte for byte.
    friend bool operator==(const UpdateState& a, const UpdateState& b) {
        return a.kind == b.kind && (!a.has_version() || a.version == b.version);
    }
};

// "idle", "checking", "up_to_date", "available", "downloading", "ready", "unsupported".
std::string_view state_name(UpdateStateKind kind);

// The release notes an event may carry: the first 4,000 characters (Unicode scalar values, never a
// cut character, no ellipsis); none when the text is blank (only Unicode white space).
std::optional<std::string> clip_release_notes(std::string_view notes);

// The `update-status` payload, keys in order: state, version (only when the state has one),
// current_version, manual, error, notes.
nlohmann::ordered_json update_status_payload(const UpdateState& state,
                                             std::string_view current_version, bool manual,
                                             const std::optional<std::string>& error,
                                             const std::optional<std::string>& notes);

// The tray's update item for a state.
struct UpdateMenuItem {
    std::string id;  // "check_updates", "install_update" or "restart_to_update"
    std::string label;
    bool enabled = true;
};
UpdateMenuItem update_menu_item(const UpdateState& state);
// The item the tray shows before the update item while the state is up_to_date.
inline constexpr std::string_view kUpToDateMenuId = "update_status";
inline constexpr std::string_view kUpToDateMenuLabel = "Up to date";

// The sentence for a failed install: the "couldn't replace its own files" sentence naming
// `service_host` when the file system refused access, the general one otherwise.
std::string install_error_text(const platform::UpdateError& error, std::string_view service_host);

}  // namespace kivo::updater
