// Desktop notifications through libnotify (org.freedesktop.Notifications).

#include <libnotify/notify.h>

#include <mutex>
#include <string_view>

#include "platform/linux/linux_platform.h"

namespace kivo::platform {

namespace {

// Whether the notification server renders markup in bodies. Titles and bodies often carry text
// from outside (meeting titles from calendar invites), so where the server would render it, the
// body is escaped and shows exactly as written.
bool server_renders_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* cap = caps; cap; cap = cap->next)
        if (cap->data && std::string_view(static_cast<const char*>(cap->data)) == "body-markup")
            markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

class LibnotifyNotifications final : public Notifications {
  public:
    explicit LibnotifyNotifications(std::string app_name) : app_name_(std::move(app_name)) {}

    std::expected<void, std::string> show(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex_);
        if (!notify_is_initted() && !notify_init(app_name_.c_str()))
            return std::unexpected(std::string("notifications are not available"));
        std::string title_text(title), body_text(body);
        if (server_renders_body_markup()) {
            gchar* escaped = g_markup_escape_text(body_text.data(), gssize(body_text.size()));
            body_text = escaped;
            g_free(escaped);
        }
        NotifyNotification* note =
            notify_notification_new(title_text.c_str(), body_text.c_str(), nullptr);
        GError* error = nullptr;
        gboolean shown = notify_notification_show(note, &error);
        g_object_unref(note);
        if (!shown || error) {
            std::string text = error ? error->message : "the notification was not shown";
            if (error)
                g_error_free(error);
            return std::unexpected(text);
        }
        return {};
    }

  private:
    std::mutex mutex_;
    std::string app_name_;
};

}  // namespace

std::unique_ptr<Notifications> make_libnotify_notifications(std::string app_name) {
    return std::make_unique<LibnotifyNotifications>(std::move(app_name));
}

}  // namespace kivo::platform
