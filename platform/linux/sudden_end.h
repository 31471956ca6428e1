#pragma once
// The program can be ended from within its libraries, without a signal: when the X server goes away
// (a logout ends it with everything else) the toolkit's own handler ends the program at once, and
// GLib aborts it on an error the toolkit or the web engine treats as fatal (a Wayland display that
// went away, a web process that died while it was being started). Whatever was not saved would go
// with it. This puts a hook in front of both.

#include <functional>
#include <string_view>

namespace kivo::platform {

// After the toolkit opened its display: before the program ends that way, `hook` runs once, with
// what happened, on the thread that noticed it; then the end goes on (a lost X display ends the
// program with exit code 1). Nothing else of the toolkit runs meanwhile: the hook touches no window.
void watch_sudden_end(std::function<void(std::string_view why)> hook);

}  // namespace kivo::platform
