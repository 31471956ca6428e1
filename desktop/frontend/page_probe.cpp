// A minimal program that shows the configured main window through the real shell, with a bridge
// that answers two commands. It proves the embedded configuration, the shell and the WebDriver
// helper (tools/e2e) together, without the rest of kivo-desktop:
//   app_platform -> "windows";  echo -> its arguments;  main_visible -> whether the main window
//   shows; show_main -> shows it;  anything else -> "Command <name> not found".
// Closing the main window hides it, as kivo-desktop does.
// Started with --automation it hands its main web view to a WebKitWebDriver session.

#include <cstdio>
#include <cstring>

#include "desktop/frontend/app_config.h"
#include "platform/linux/linux_platform.h"

int main(int argc, char** argv) {
    using namespace kivo;
    auto config = frontend::build_app_config();
    platform::ShellOptions options;
    options.identity = config.identity;
    options.content = config.content;
    options.windows = {config.main_window};
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0)
            options.automation = true;
    auto opener = platform::make_desktop_url_opener();
    options.url_opener = opener.get();

    auto shell = platform::make_gtk_shell(options);
    if (!shell) {
        std::fprintf(stderr, "page_probe: %s\n", shell.error().c_str());
        return 1;
    }
    auto& app = **shell;
    app.set_invoke_handler([&app](platform::InvokeCall call) {
        if (call.command == "main_visible")
            call.responder.resolve(app.is_visible("main").value_or(false));
        else if (call.command == "show_main")
            call.responder.resolve(app.show("main").has_value());
        else if (call.command == "app_platform")
            call.responder.resolve("windows");
        else if (call.command == "echo")
            call.responder.resolve(call.args);
        else
            return false;
        return true;
    });
    (*shell)->set_window_event_handler([&](platform::WindowEvent& event) {
        if (event.label == "main" && event.kind == platform::WindowEventKind::close_requested) {
            event.prevent_close = true;
            (void)(*shell)->hide("main");
        }
    });
    return (*shell)->run();
}
