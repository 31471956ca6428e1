#pragma once
// The fixed table of the program's 115 commands: each name with its kind, the managed state it
// takes and, for the tasks of the recording, the sign-in and the capture store, their lane. Bodies
// are registered separately (CommandTable::set_body); the table never changes.

#include <optional>
#include <span>
#include <string_view>

#include "desktop/commands/command.h"

namespace kivo::commands {

// The long-lived objects a command may take, each registered once with the application.
enum class ManagedState {
    app_state,            // the capture engine and its start/stop lock
    capture_store,        // finished captures
    tray_state,           // the tray's model
    pending_auth,         // a sign-in result waiting for the front end
    reminder_store,       // fired meeting reminders
    story_sources_state,  // the Story-sources session
};

// The name under which a command names the state; it appears in the refusal for a missing state.
std::string_view managed_state_key(ManagedState state);

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    std::optional<ManagedState> state;
    Lane lane = Lane::shared;
};

std::span<const CommandSpec> command_specs();

// The spec of `name` compared exactly (case and every byte); nullptr for an unknown name.
// Matches without allocating: by length first, then the bytes of the names of that length.
const CommandSpec* find_command(std::string_view name);

// The commands the pages of the two secondary windows call; the main window may call every command.
std::span<const std::string_view> recorder_window_commands();
std::span<const std::string_view> call_banner_window_commands();

}  // namespace kivo::commands
