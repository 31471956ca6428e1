// Asking the member in a GTK message dialog of the program's own, above every window.

#include <gtk/gtk.h>

#include <memory>

#include "platform/linux/linux_platform.h"

namespace kivo::platform {

namespace {

// Carries the callback through the C signal's data pointer, from show_question to on_response,
// which frees it.
struct Asked {
    std::function<void(bool go)> answered;
};

extern "C" void on_response(GtkDialog* dialog, gint response, gpointer data) {
    // Owns the box from here, so it is freed on return. The dialog goes before the callback runs,
    // so a callback that asks again or quits leaves no old dialog on screen. Closing the dialog
    // gives a different response from the go button and so counts as false.
    std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (asked->answered)
        asked->answered(response == GTK_RESPONSE_ACCEPT);
}

// Main thread only.
void show_question(const Question& question, std::function<void(bool go)> answered) {
    // The texts go through "%s" so that a percent sign in them isn't read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", question.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             question.text.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), question.stay.c_str(), GTK_RESPONSE_CANCEL,
                           question.go.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    // Enter and Escape keep the program open: it never quits over a recording by accident.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Asked{std::move(answered)});
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

class GtkQuestions final : public Questions {
  public:
    explicit GtkQuestions(Shell& shell) : shell_(shell) {}

    void ask(Question question, std::function<void(bool go)> answered) override {
        // Doesn't wait for the answer, which arrives later on the main thread. `mutable` lets the
        // task move its captures into show_question, so the task is good for one run.
        shell_.post([question = std::move(question), answered = std::move(answered)]() mutable {
            show_question(question, std::move(answered));
        });
    }

  private:
    Shell& shell_;
};

}  // namespace

std::unique_ptr<Questions> make_gtk_questions(Shell& shell) {
    return std::make_unique<GtkQuestions>(shell);
}

}  // namespace kivo::platform
