#pragma once
// When the X server goes away (a logout ends it with everything else), the toolkit's own handler
// ends the program at once, and whatever was not saved would go with it. This puts a hook in front.

#include <functional>

namespace kivo::platform {

// After the toolkit opened its display: when the connection to an X display is lost, `hook` runs
// once on the thread that noticed (the main thread), then the program ends with exit code 1. Does
// nothing on a display that is not X11.
void watch_display_loss(std::function<void()> hook);

}  // namespace kivo::platform
