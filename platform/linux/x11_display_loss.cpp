/*
 * Keeps one process-wide hook and installs an Xlib I/O error handler that runs it before exiting.
 */
#include "platform/linux/x11_display_loss.h"

#include <gdk/gdkx.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kivo::platform {

namespace {

std::function<void()> display_lost;

extern "C" int on_display_io_error(Display*) {
    // Xlib ends the program if this returns.
    static std::atomic<bool> ending{false};
    // If the hook touches the dead display and lands here again, the exchange skips it and the
    // exit follows.
    if (!ending.exchange(true) && display_lost)
        display_lost();
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace

void watch_display_loss(std::function<void()> hook) {
    auto* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return;
    display_lost = std::move(hook);
    XSetIOErrorHandler(&on_display_io_error);
}

}  // namespace kivo::platform
