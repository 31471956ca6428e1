/*
 * Binds the front end's four updater commands to one Updater and answers null without waiting for
 * a job. Checks and installs are handed to start_update_job, while the status and restart commands
 * call the updater directly.
 */
#include "desktop/updater/updater_commands.h"

namespace kivo::updater {

using commands::CommandArgs;
using commands::CommandContext;
using commands::CommandResult;

// The bodies keep a reference to the updater, so it must outlive the table's use of them.
void register_updater_commands(commands::CommandTable& table, Updater& updater) {
    // The jobs run as tasks on the shared runtime; the command does not wait for them.
    table.set_body("check_for_updates",
                   [&updater](const CommandArgs&, CommandContext&) -> CommandResult {
                       updater.start_update_job(UpdateMode::manual_check);
                       return nullptr;
                   });
    table.set_body("install_update",
                   [&updater](const CommandArgs&, CommandContext&) -> CommandResult {
                       updater.start_update_job(UpdateMode::install);
                       return nullptr;
                   });
    table.set_body("update_status",
                   [&updater](const CommandArgs&, CommandContext&) -> CommandResult {
                       updater.broadcast_current_status();
                       return nullptr;
                   });
    // Not a job: the caller's thread does the busy test, and a restart that may go ahead continues
    // on the updater's own thread.
    table.set_body("restart_to_update",
                   [&updater](const CommandArgs&, CommandContext&) -> CommandResult {
                       updater.restart_to_update();
                       return nullptr;
                   });
}

}  // namespace kivo::updater
