// A program of the sanitizer build that does once what makes the system libraries keep their
// lifelong blocks in Kivo's process: it opens the display, draws text with the system's fonts,
// grows GLib's quark table and runs a JavaScript context. Its test
// (sanitizer_suppressions.test.mjs) checks that the leak suppressions hide those blocks and nothing
// of Kivo's own: with the argument "leak" the probe also loses a string of its own made by
// g_strdup, which must be reported.

#include <gtk/gtk.h>
#include <jsc/jsc.h>

#include <string>
#include <string_view>

namespace {

char* volatile kept = nullptr;

[[gnu::noinline]] void leak_a_string_of_our_own() {
    kept = g_strdup("a string Kivo made and lost");
    kept = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv))
        return 2;
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window),
                      gtk_label_new("Kivo draws text with the system's fonts"));
    gtk_widget_show_all(window);
    while (gtk_events_pending())
        gtk_main_iteration();
    gtk_widget_destroy(window);

    // GLib grows its quark table in steps of 2048 names; a web view names more than that.
    for (int i = 0; i < 5000; ++i)
        g_quark_from_string(("kivo-probe-" + std::to_string(i)).c_str());

    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(context, "({ greeting: 'hello '.repeat(3) })", -1);
    g_object_unref(value);
    g_object_unref(context);

    if (argc > 1 && std::string_view(argv[1]) == "leak")
        leak_a_string_of_our_own();
    return 0;
}
