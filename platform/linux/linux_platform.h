#pragma once
// The Linux implementations of the platform interfaces, made through factories so that no GTK,
// WebKit, libsecret, libnotify or keybinder header reaches the code that uses them.
// Link kivo_platform_linux.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.h"
#include "platform/data_folders.h"
#include "platform/deep_link.h"
#include "platform/file_dialog.h"
#include "platform/global_shortcut.h"
#include "platform/notifications.h"
#include "platform/question.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/url_opener.h"

namespace kivo::platform {

// GTK 3 + WebKitGTK. Initialises GTK (gtk_init) on the calling thread, which becomes the main
// thread. Fails when there is no display.
std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(ShellOptions options);

// The Secret Service through libsecret. An entry "com.kivo.desktop.auth" is stored with the
// attributes service=<entry> and account=<account>.
std::unique_ptr<CredentialStore> make_secret_service_store(std::string account = "bearer");

// libnotify, under the application name `app_name` ("Kivo").
std::unique_ptr<Notifications> make_libnotify_notifications(std::string app_name);

// g_app_info_launch_default_for_uri for http/https; folders through the file manager
// (org.freedesktop.FileManager1 ShowItems, else the folder's default handler).
std::unique_ptr<UrlOpener> make_desktop_url_opener();

// A Unix socket "<identifier>.instance" in $XDG_RUNTIME_DIR (else a private folder in the temporary
// folder). Second launches are served from the GLib main loop of the calling thread's default
// context.
// `client_deadline` is how long each later launch has, from its connection, to send its command
// line.
std::unique_ptr<SingleInstance> make_unix_single_instance(
    EnvLookup env, std::string identifier,
    std::chrono::milliseconds client_deadline = std::chrono::seconds(5));

// The desktop file id the XDG MIME applications lists name as the default for `mime_type` (the
// first list, in the desktop's lookup order, that names one), or none.
std::optional<std::string> default_application(const EnvLookup& env, std::string_view mime_type);

// `argv` is this process's command line; `desktop_file_id` names the entry written into
// $XDG_DATA_HOME/applications ("team.kivo.desktop.desktop"), whose Exec is `program`, Name
// `app_name` and Comment `description`. Registering runs xdg-mime only for a scheme whose default
// handler is missing or another program.
std::unique_ptr<DeepLinks> make_xdg_deep_links(EnvLookup env, std::vector<std::string> schemes,
                                               std::vector<std::string> argv, std::string program,
                                               std::string app_name, std::string description,
                                               std::string desktop_file_id);

// keybinder-3.0; needs GTK initialised (make_gtk_shell) and an X11 display.
std::unique_ptr<GlobalShortcuts> make_keybinder_shortcuts();

// GtkFileChooserNative, run on the main thread of `shell`, modal over the shell's window
// `parent_label` while that window exists.
std::unique_ptr<FileDialog> make_gtk_file_dialog(Shell& shell, std::string parent_label);

// A GTK message dialog of its own, above every window, shown on the main thread of `shell`.
std::unique_ptr<Questions> make_gtk_questions(Shell& shell);

}  // namespace kivo::platform
