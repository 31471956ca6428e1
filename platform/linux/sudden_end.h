#pragma once
// The program can be ended from within its libraries, without a signal: when the X server goes away
// (a logout ends it with everything else) the toolkit's own handler ends the program at once, and
// GLib aborts it on an error the toolkit or the web engine treats as fatal (a Wayland display that
// went away, a web process that died while it was being started). Whatever was not saved would go
// with it. This puts a hook in front of both, and lets the program start again after a fatal error.

#include <functional>

#include "platform/shell.h"

namespace kivo::platform {

// After the toolkit opened its display: before the program ends that way, `hook` runs once, with
// what happened, on the thread that noticed it. After a fatal error it may answer true (when the
// SuddenEnd allows it): the program then starts again in this same process, with its own command
// line. Otherwise the end goes on (a lost X display ends the program with exit code 1). Nothing else
// of the toolkit runs meanwhile: the hook touches no window.
//
// A program started again this way also waits here for the processes its previous run left (the
// web engine's, which end once their connection closes).
void watch_sudden_end(std::function<bool(const SuddenEnd&)> hook);

}  // namespace kivo::platform
