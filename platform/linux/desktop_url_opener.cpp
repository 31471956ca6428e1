// Opening links in the member's browser and folders in the file manager.

#include <gio/gio.h>

#include "platform/bridge_policy.h"
#include "platform/linux/linux_platform.h"

namespace kivo::platform {

namespace {

// Takes ownership of `error`: its text is copied before the free, and `fallback` serves when a
// call failed without setting one. The caller must not use the error afterwards.
std::string take_error(GError* error, std::string fallback) {
    if (!error)
        return fallback;
    std::string text = error->message;
    g_error_free(error);
    return text;
}

class DesktopUrlOpener final : public UrlOpener {
  public:
    std::expected<void, std::string> open_url(std::string_view url) override {
        // Checked before the desktop sees the link, since the launcher would start whichever
        // program handles another scheme, file: included.
        if (!is_web_url(url))
            return std::unexpected(std::string("Only http and https links can be opened."));
        std::string text(url);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error))
            return std::unexpected(take_error(error, "the link could not be opened"));
        return {};
    }

    std::expected<void, std::string> reveal(const std::filesystem::path& path) override {
        GFile* file = g_file_new_for_path(path.c_str());
        gchar* uri = g_file_get_uri(file);
        g_object_unref(file);
        std::string item = uri;
        g_free(uri);

        // The file manager's own interface selects the item; without one the folder opens.
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus) {
            // The array ends in null because ^as reads a null-terminated C array; the call
            // consumes the floating GVariant. The timeout of 3000 ms bounds how long a silent file
            // manager holds the caller.
            const gchar* items[] = {item.c_str(), nullptr};
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""),
                nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
            g_object_unref(bus);
            if (reply) {
                g_variant_unref(reply);
                return {};
            }
        }
        if (error)
            g_error_free(error);
        // GLib needs a null error on entry, so one left by the bus or the call is freed and
        // cleared before the launch below.
        error = nullptr;

        std::error_code ec;
        // A file /a/b.zip opens /a, a folder /a/b opens itself. With `ec`, a path that can't be
        // examined counts as no folder instead of throwing.
        auto folder = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
        GFile* dir = g_file_new_for_path(folder.c_str());
        gchar* dir_uri = g_file_get_uri(dir);
        g_object_unref(dir);
        gboolean launched = g_app_info_launch_default_for_uri(dir_uri, nullptr, &error);
        g_free(dir_uri);
        if (!launched)
            return std::unexpected(take_error(error, "the folder could not be shown"));
        return {};
    }
};

}  // namespace

std::unique_ptr<UrlOpener> make_desktop_url_opener() {
    return std::make_unique<DesktopUrlOpener>();
}

}  // namespace kivo::platform
