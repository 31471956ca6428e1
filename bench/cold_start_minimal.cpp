// The reference for kivo-desktop's cold start: the smallest GTK3 + WebKitGTK program that shows the
// same page. It serves the embedded asset table (the same index.html, scripts and styles, with the
// same Content-Security-Policy) on the same custom scheme and origin, with none of the bridge,
// services or windows of the real program.
//
// Without arguments it prints the milliseconds from main() to the page's load event
// ("load-finished <ms>") and exits. With --automation it hands its web view to a WebKitWebDriver
// session and stays open, so bench/cold_start.mjs can time both programs the same way. With --tiny
// it is a bare WebKitGTK window showing a one-line page instead, the floor of any web-view program.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "desktop/frontend/app_config.h"
#include "platform/shell.h"
#include "platform/web_content.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Program {
    kivo::frontend::AppConfig config;
    Clock::time_point started;
    bool automation = false;
    bool tiny = false;
    WebKitWebView* view = nullptr;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* program = static_cast<Program*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string key = path && *path && std::string_view(path) != "/" ? path : "/index.html";
    auto asset = kivo::platform::load_asset(program->config.content.assets, key);
    if (!asset || !*asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no asset %s", key.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto& served = **asset;
    auto size = static_cast<gint64>(served.content.size());
    auto* bytes = g_bytes_new(served.content.data(), served.content.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                program->config.content.content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* program = static_cast<Program*>(data);
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - program->started);
    std::printf("load-finished %.1f\n", elapsed.count());
    std::fflush(stdout);
    if (!program->automation)
        gtk_main_quit();
}

WebKitWebView* on_create_automated_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Program*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(&on_create_automated_view),
                     data);
}

}  // namespace

int main(int argc, char** argv) {
    Program program;
    program.started = Clock::now();
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0)
            program.automation = true;
        else if (std::strcmp(argv[i], "--tiny") == 0)
            program.tiny = true;
    gtk_init(&argc, &argv);
    if (!program.tiny)
        program.config = kivo::frontend::build_app_config();

    auto* context = webkit_web_context_new();
    std::string scheme(kivo::platform::kAppScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve, &program, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), scheme.c_str());
    if (program.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(&on_automation_started),
                         &program);
    }

    const auto& window_options = program.config.main_window;
    auto* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), window_options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(window_options.size.width),
                                static_cast<int>(window_options.size.height));
    g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
    program.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                "is-controlled-by-automation",
                                                program.automation ? TRUE : FALSE, nullptr));
    g_signal_connect(program.view, "load-changed", G_CALLBACK(&on_load_changed), &program);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(program.view));

    if (program.tiny) {
        webkit_web_view_load_html(program.view, "<!doctype html><title>Kivo</title><p>Kivo</p>",
                                  "about:blank");
    } else {
        std::string page = window_options.page;
        while (page.starts_with('/'))
            page.erase(0, 1);
        std::string uri = std::string(kivo::platform::kAppOrigin) + "/" + page;
        webkit_web_view_load_uri(program.view, uri.c_str());
    }
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
