#include "platform/linux/sudden_end.h"

#include <gdk/gdkx.h>
#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kivo::platform {

namespace {

std::function<void(std::string_view)> sudden_end;

void run_hook_once(std::string_view why) {
    static std::atomic<bool> ran{false};
    if (!ran.exchange(true) && sudden_end)
        sudden_end(why);
}

extern "C" int on_display_io_error(Display*) {
    run_hook_once("the display went away");
    // Xlib ends the program if this returns.
    std::fflush(nullptr);
    std::_Exit(1);
}

// Every message of GLib's log goes on to its default handler; a fatal one runs the hook first (GLib
// aborts the program once the handler returns).
extern "C" void on_log_message(const gchar* domain, GLogLevelFlags level, const gchar* message,
                               gpointer) {
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL)) != 0)
        run_hook_once(std::string("a fatal error in ") + (domain ? domain : "the program") + ": " +
                      (message ? message : ""));
    g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

void watch_sudden_end(std::function<void(std::string_view why)> hook) {
    sudden_end = std::move(hook);
    g_log_set_default_handler(&on_log_message, nullptr);
    auto* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display))
        XSetIOErrorHandler(&on_display_io_error);
}

}  // namespace kivo::platform
