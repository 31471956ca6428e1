#pragma once
// The agent integration status behind the Story sources setup card, and the three commands that
// read and change it: story_sidecar_status, story_sidecar_set and story_sidecar_add_command.
// The status reads the agents' own files afresh on every call and writes nothing.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands/command.h"
#include "base/files.h"
#include "desktop/stories/agents/slash_commands.h"

namespace kivo::stories {

enum class Registration { Registered, Elsewhere, Missing };
enum class SwitchState { On, Elsewhere, NoPermission, Off };

std::string_view registration_text(Registration registration);
std::string_view switch_state_text(SwitchState state);

struct SidecarStatus {
    std::optional<std::string> path;  // the companion's full path; none when it is not shipped
    std::string server_name;
    Registration claude = Registration::Missing;
    Registration codex = Registration::Missing;
    CommandFileState claude_command = CommandFileState::Missing;
    CommandFileState codex_command = CommandFileState::Missing;
    SwitchState hook = SwitchState::Off;
    SwitchState codex_instructions = SwitchState::Off;
    bool claude_app_present = false;
    Registration claude_app = Registration::Missing;
};

// The record as the front end reads it: ten members in the order above, states as their texts.
nlohmann::ordered_json sidecar_status_json(const SidecarStatus& status);

// Where the companion is; production passes companion_exe_path, tests a file of their own.
using CompanionLocator = std::function<std::optional<base::Path>()>;

SidecarStatus inspect_sidecar(const CompanionLocator& companion);

// "registered" when a command runs this companion, "elsewhere" when one runs a program of the
// companion's file name that is not this copy, else "missing".
Registration registration_of(const std::vector<std::string>& commands,
                             const std::optional<base::Path>& companion);

inline constexpr std::string_view kUnknownSetting = "Unknown setting.";

// The body of story_sidecar_set: the fresh status after the change, or the sentence that stopped
// it.
std::expected<SidecarStatus, std::string> set_sidecar_feature(std::string_view feature, bool on,
                                                              const CompanionLocator& companion);

// Registers story_sidecar_status, story_sidecar_set and story_sidecar_add_command.
void register_story_sidecar_commands(commands::CommandTable& table, CompanionLocator companion);
void register_story_sidecar_commands(commands::CommandTable& table);

}  // namespace kivo::stories
