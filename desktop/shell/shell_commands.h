#pragma once
// The bodies of the shell's own commands: quitting and the main window, the process flags, the
// sign-in result and the token store, the engine commands that forward to the capture engine, and
// the commands whose answer is fixed on this platform.

#include "desktop/commands/command.h"
#include "desktop/shell/capture_state.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/process_flags.h"
#include "desktop/shell/sign_in.h"

namespace kivo::shell {

struct ShellCommandState {
    MainWindow& main_window;
    ProcessFlags& flags;
    AppState& app_state;
    PendingAuth& pending_auth;
    TokenStore& tokens;
};

void register_shell_commands(commands::CommandTable& table, ShellCommandState state);

}  // namespace kivo::shell
