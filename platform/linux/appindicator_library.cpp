// The libayatana-appindicator3 functions the tray calls, opened on first use instead of being
// linked (see lazy_library.h). The tray icon is made after the window has shown; a linked library
// would load it with its indicator, IDO and dbusmenu libraries before that. Without the library,
// no indicator is made and the tray reports that it cannot start.

#include <libayatana-appindicator/app-indicator.h>

#include "platform/linux/lazy_library.h"

namespace {

const kivo::platform::lazy::Library& appindicator() {
    static const auto opened =
        kivo::platform::lazy::open_library("libayatana-appindicator3.so.1");
    return opened;
}

}  // namespace

KIVO_LAZY_CALL(appindicator, AppIndicator*, app_indicator_new,
               (const gchar* id, const gchar* icon_name, AppIndicatorCategory category),
               (id, icon_name, category), nullptr)
KIVO_LAZY_CALL(appindicator, AppIndicator*, app_indicator_new_with_path,
               (const gchar* id, const gchar* icon_name, AppIndicatorCategory category,
                const gchar* icon_theme_path),
               (id, icon_name, category, icon_theme_path), nullptr)
KIVO_LAZY_VOID(appindicator, app_indicator_set_icon_full,
               (AppIndicator * self, const gchar* icon_name, const gchar* icon_desc),
               (self, icon_name, icon_desc))
KIVO_LAZY_VOID(appindicator, app_indicator_set_label,
               (AppIndicator * self, const gchar* label, const gchar* guide),
               (self, label, guide))
KIVO_LAZY_VOID(appindicator, app_indicator_set_menu, (AppIndicator * self, GtkMenu* menu),
               (self, menu))
KIVO_LAZY_VOID(appindicator, app_indicator_set_status,
               (AppIndicator * self, AppIndicatorStatus status), (self, status))
KIVO_LAZY_VOID(appindicator, app_indicator_set_title, (AppIndicator * self, const gchar* title),
               (self, title))
