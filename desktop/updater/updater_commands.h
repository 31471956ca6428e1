#pragma once
// The updater's command bodies: `check_for_updates`, `install_update`, `update_status` and
// `restart_to_update`. Each answers null at once; what the member sees arrives as `update-status`
// (and `update-restart-blocked`) events.

#include "desktop/commands/command.h"
#include "desktop/updater/updater.h"

namespace kivo::updater {

void register_updater_commands(commands::CommandTable& table, Updater& updater);

}  // namespace kivo::updater
