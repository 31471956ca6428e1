#pragma once
// The program can be ended from within its libraries, without a signal: when the X server goes away
// (a logout ends it with everything else) the toolkit's own handler ends the program at once, and
// GLib aborts it on an error the toolkit or the web engine treats as fatal (a Wayland display that
// went away, a web process that died while it was being started). Whatever was not saved would go
// with it. This puts a hook in front of both, and lets the program start again after the web engine's
// launch failure.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace kivo::platform {

// After the toolkit opened its display: before the program ends that way, `hook` runs once, with
// what happened, on the thread that noticed it. After the web engine's launch failure it may answer
// true (when the SuddenEnd allows it): the program then starts again in this same process, with its
// own command line less the links of `link_schemes`. Otherwise the end goes on (a lost X display
// ends the program with exit code 1). Nothing else of the toolkit runs meanwhile: the hook touches
// no window.
//
// A program started again this way also waits here, before its web engine starts, for the processes
// its previous run left (the web engine's, which end once their connection closes, and would
// otherwise still write the storage the new one opens): until shortly before kStartAgainWithin
// has passed since the fatal error, then those still running are killed.
void watch_sudden_end(std::function<bool(const SuddenEnd&)> hook,
                      std::vector<std::string> link_schemes);

// Waits for `children` (processes this one started) to end and reaps them; those still running at
// `kill_at` are killed with SIGKILL. Returns the ones that had not ended by `give_up_at`.
std::vector<pid_t> end_children(const std::vector<pid_t>& children,
                                std::chrono::steady_clock::time_point kill_at,
                                std::chrono::steady_clock::time_point give_up_at);

}  // namespace kivo::platform
