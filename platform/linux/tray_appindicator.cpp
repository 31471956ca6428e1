// The tray icon as a StatusNotifierItem through libayatana-appindicator3, with a GtkMenu that the
// library exports to the desktop's panel. Where no panel hosts StatusNotifierItems the library
// falls back to an XEmbed icon by itself.

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/tray_gtk_menu.h"
#include "platform/tray.h"

namespace kivo::platform {
namespace {

class AppIndicatorTray final : public Tray {
  public:
    explicit AppIndicatorTray(AppIndicator* indicator)
        : indicator_(indicator),
          sink_(std::make_shared<std::function<void(const std::string&)>>()) {}

    ~AppIndicatorTray() override {
        // Menus still on screen keep only a weak hold on the handler.
        sink_.reset();
        g_object_unref(indicator_);
        if (menu_ != nullptr)
            g_object_unref(menu_);
    }

    std::expected<void, std::string> set_menu(const MenuModel& menu) override {
        // The same menu again (the page pushes the agenda every 30 s, mostly unchanged) keeps the
        // one shown: a new one costs the toolkit's widgets, the library's export of the whole
        // layout and the panel's fetch of it.
        if (shown_ && *shown_ == menu)
            return {};
        if (menu_ != nullptr) {
            // The indicator is given its menu once: each app_indicator_set_menu registers the
            // item with the StatusNotifierWatcher again. Later menus change its items in place.
            linux_tray::refill_gtk_menu(menu_, menu, sink_);
        } else {
            menu_ = linux_tray::build_gtk_menu(menu, sink_);
            g_object_ref_sink(menu_);
            app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        }
        shown_ = menu;
        return {};
    }

    std::expected<void, std::string> set_title(std::string_view title) override {
        std::string text(title);
        app_indicator_set_label(indicator_, text.c_str(), nullptr);
        return {};
    }

    std::expected<void, std::string> set_tooltip(std::string_view tooltip) override {
        std::string text(tooltip);
        app_indicator_set_title(indicator_, text.c_str());
        return {};
    }

    std::expected<void, std::string> set_icon(std::string_view icon) override {
        std::string name(icon);
        app_indicator_set_icon_full(indicator_, name.c_str(), "Kivo");
        return {};
    }

    void on_menu_activated(MenuHandler handler) override { *sink_ = std::move(handler); }

  private:
    AppIndicator* indicator_;
    GtkWidget* menu_ = nullptr;  // the one menu the indicator exports; ours holds a reference
    linux_tray::ActivationSink sink_;
    std::optional<MenuModel> shown_;
};

// An icon file inside an icon theme folder (<root>/hicolor/<size>/apps/<name>.png) is handed to
// the panel as its theme root and icon name, which every panel understands; any other value is
// passed on as it is.
struct IconSource {
    std::string name;
    std::string theme_path;
};

IconSource icon_source(std::string_view icon) {
    std::filesystem::path path(icon);
    if (!path.is_absolute())
        return {std::string(icon), {}};
    auto theme = path.parent_path().parent_path().parent_path();
    if (theme.filename() != "hicolor")
        return {std::string(icon), {}};
    return {path.stem().string(), theme.parent_path().string()};
}

// Puts `theme_path` in GTK's default icon theme search path unless it is there already.
//
// Where no panel hosts StatusNotifierItems, the library falls back to a GtkStatusIcon and, on its
// first update, looks for the indicator's theme path in that search path to add it. Its scan
// (libayatana-appindicator 0.5.92) runs on past the array's terminating NULL whenever the path is
// missing: it reads the words after the array until one is non-zero. That usually stops at once on
// whatever the allocator keeps there, unseen even by the address sanitizer (the library is not
// instrumented), but where the words after the array run into memory that may not be read it
// crashes. With the path already present the scan stops at it, inside the array, and the library
// adds nothing.
void add_to_icon_search_path(const std::string& theme_path) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    if (theme == nullptr)
        return;
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i)
        present = theme_path == paths[i];
    g_strfreev(paths);
    if (!present)
        gtk_icon_theme_append_search_path(theme, theme_path.c_str());
}

}  // namespace

std::expected<std::unique_ptr<Tray>, std::string> create_tray(std::string_view id,
                                                              std::string_view icon) {
    if (gdk_display_get_default() == nullptr)
        return std::unexpected(std::string("The tray icon needs a display, and none is open."));
    std::string id_text(id);
    IconSource source = icon_source(icon);
    if (!source.theme_path.empty())
        add_to_icon_search_path(source.theme_path);
    AppIndicator* indicator =
        source.theme_path.empty()
            ? app_indicator_new(id_text.c_str(), source.name.c_str(),
                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
            : app_indicator_new_with_path(id_text.c_str(), source.name.c_str(),
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                          source.theme_path.c_str());
    if (indicator == nullptr)
        return std::unexpected(std::string("The tray icon could not be created."));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::make_unique<AppIndicatorTray>(indicator);
}

}  // namespace kivo::platform
