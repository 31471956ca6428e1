// Choosing a file with GtkFileChooserNative (the portal's chooser where there is one).

#include <gtk/gtk.h>

#include <future>

#include "platform/linux/gtk_shell_windows.h"
#include "platform/linux/linux_platform.h"

namespace kivo::platform {

namespace {

// Runs on the main thread; `parent` (may be null) is the window the chooser opens over.
std::expected<std::optional<std::filesystem::path>, std::string> run_chooser(
    const OpenFileRequest& request, GtkWindow* parent) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        request.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    for (const auto& filter_spec : request.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, filter_spec.name.c_str());
        // Patterns of one filter are alternatives: a file shows when it matches one of them.
        for (const auto& pattern : filter_spec.patterns)
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
    }
    if (request.start_folder)
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                            request.start_folder->c_str());
    // Runs a nested main loop until the member answers, so other main-thread work goes on
    // meanwhile.
    gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    std::optional<std::filesystem::path> picked;
    if (answer == GTK_RESPONSE_ACCEPT) {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        // A choice without a local file name gives null here and leaves `picked` empty, so the
        // caller sees the same nullopt as for a cancel.
        if (name) {
            picked = std::filesystem::path(name);
            g_free(name);
        }
    }
    g_object_unref(chooser);
    return picked;
}

class GtkFileDialog final : public FileDialog {
  public:
    // Keeps a reference to the shell, which must outlive the dialog. The parent is looked up by
    // its label at each call, so a window closed by then just means no parent.
    GtkFileDialog(Shell& shell, std::string parent_label)
        : shell_(shell), parent_label_(std::move(parent_label)) {}

    std::expected<std::optional<std::filesystem::path>, std::string> pick_file(
        const OpenFileRequest& request) override {
        // On the thread running the main loop the chooser runs directly: posting and then waiting
        // there would block the loop that has to run the task.
        if (g_main_context_is_owner(g_main_context_default()))
            return run_chooser(request, gtk_shell_window(shell_, parent_label_));
        // Shared because std::function needs a copyable task and a promise can't be copied.
        auto answer = std::make_shared<
            std::promise<std::expected<std::optional<std::filesystem::path>, std::string>>>();
        auto future = answer->get_future();
        shell_.post([this, answer, request] {
            answer->set_value(run_chooser(request, gtk_shell_window(shell_, parent_label_)));
        });
        return future.get();  // the member takes as long as they take
    }

  private:
    Shell& shell_;
    std::string parent_label_;
};

}  // namespace

std::unique_ptr<FileDialog> make_gtk_file_dialog(Shell& shell, std::string parent_label) {
    return std::make_unique<GtkFileDialog>(shell, std::move(parent_label));
}

}  // namespace kivo::platform
