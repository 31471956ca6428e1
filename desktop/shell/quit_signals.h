#pragma once
// SIGTERM (a logout, a service manager, kill), SIGINT (Ctrl+C in the terminal that started Kivo)
// and SIGHUP (that terminal closed) ask the program to quit the way the tray's Quit does, instead of
// ending it on the spot with a recording unsaved. The signal handler only writes to a pipe; a thread of its own reads it and
// calls the caller's function there, outside the handler.

#include <expected>
#include <functional>
#include <string>

namespace kivo::shell {

// Installs the handlers for SIGTERM, SIGINT and SIGHUP for the rest of the process's life; `on_signal`
// runs once per signal received, on the watching thread. Fails when the pipe or a handler could not
// be set up (the signals then keep their default action).
std::expected<void, std::string> watch_quit_signals(std::function<void(int signal)> on_signal);

// From now on a quit signal ends the process at once (its default action), as for a program that
// is about to be replaced by a new start of itself: a quit asked for then is never lost. Returns
// whether one arrived before, which the watching thread may not have passed on yet.
bool stop_watching_quit_signals();

}  // namespace kivo::shell
