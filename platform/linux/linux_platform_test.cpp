// The Linux implementations against their real peers: WebKitGTK, the Secret Service, the Unix
// socket between two processes, xdg-mime. Runs inside tools/test-env/run (Xvfb, a private D-Bus
// session with gnome-keyring, a temporary HOME).

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fake/brotli_asset.h"
#include "platform/app_icon.h"
#include "platform/linux/gtk_shell_windows.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/sudden_end.h"
#include "platform/process.h"

namespace kivo::platform {
namespace {

std::string g_self;  // this test program's absolute path, for the second launch

std::string script_hash(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string base64(64, '\0');
    base64.resize(static_cast<size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(base64.data()), digest, SHA256_DIGEST_LENGTH)));
    return "sha256-" + base64;
}

// The pages' script: exercises every facility of the bridge and reports what it saw in one call.
constexpr std::string_view kPageScript = R"JS(
(async function () {
  const report = { window: document.body.dataset.window, hashedScript: true };
  report.inlineScript = document.documentElement.dataset.inline || null;
  report.version = await window.kivo.app.getVersion();
  const refusal = (promise) => promise.then(() => 'resolved', (error) => error);
  const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
  report.unknown = await refusal(window.kivo.invoke('no_such_command'));
  report.secret = await settle(window.kivo.invoke('read_secret'));
  report.echo = await window.kivo.invoke('echo', { text: 'héllo "quoted" </script>', n: 7 }).catch((e) => 'refused: ' + e);
  report.fileUrl = await refusal(window.kivo.opener.openUrl('file:///etc/passwd'));
  // Without a window manager nothing moves, but the call resolves for a window that may drag.
  report.drag = await settle(window.kivo.window.startDragging());
  report.event = await new Promise(async (resolve) => {
    const unlisten = await window.kivo.event.listen('ping', (event) => {
      unlisten();
      resolve(event.payload);
    });
    await window.kivo.event.emit('page-ready', { window: report.window });
  });
  // What a page emits reaches the pages as the page wrote it, its keys in their order.
  report.relay = await new Promise(async (resolve) => {
    const unlisten = await window.kivo.event.listen('relay', (event) => {
      if (!event.payload || event.payload.from !== report.window) return;
      unlisten();
      resolve([Object.keys(event.payload), Object.keys(event.payload.inner)]);
    });
    await window.kivo.event.emit('relay', { from: report.window, zeta: 1, inner: { b: 1, a: 2 }, alpha: 3 });
  });
  // A frame of the page, without the bridge script, posting straight to the message handler.
  report.frame = await new Promise((resolve) => {
    window.addEventListener('message', (event) => resolve(event.data), { once: true });
    const frame = document.createElement('iframe');
    frame.src = 'frame.html';
    document.body.appendChild(frame);
  });
  await window.kivo.invoke('report', report);
})();
)JS";

constexpr std::string_view kFrameScript = R"JS(
let posted = 'no channel';
if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kivo) {
  window.webkit.messageHandlers.kivo.postMessage(
    JSON.stringify({ id: 1, kind: 'invoke', cmd: 'forged', args: {}, origin: location.origin }));
  posted = 'posted';
}
parent.postMessage({ posted, bridge: typeof window.kivo }, '*');
)JS";

std::string page(std::string_view window, std::string_view hash) {
    return std::string(
               "<!doctype html><html><head><meta charset=utf-8><title>Test</title></head><body "
               "data-window=\"") +
           std::string(window) +
           "\"><script>document.documentElement.dataset.inline = 'ran';</script>" +
           "<script src=\"app.js\" integrity=\"" + std::string(hash) + "\"></script></body></html>";
}

// A guard so a broken page fails the test (exit code 3) instead of hanging it.
void fail_after_a_minute(Shell& shell) {
    g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
            static_cast<Shell*>(data)->exit(3);
            return G_SOURCE_REMOVE;
        },
        &shell);
}

TEST(GtkShell, ServesHashedScriptsOnlyAndCarriesTheBridge) {
    std::string hash = script_hash(kPageScript);
    std::string frame_hash = script_hash(kFrameScript);
    std::string frame_page = "<!doctype html><body><script src=\"frame.js\" integrity=\"" +
                             frame_hash + "\"></script></body>";
    std::string frame_packed = brotli_compress(frame_page),
                frame_script_packed = brotli_compress(kFrameScript);
    std::string main_page = page("main", hash), banner_page = page("banner", hash);
    std::string main_packed = brotli_compress(main_page),
                banner_packed = brotli_compress(banner_page),
                script_packed = brotli_compress(kPageScript);
    EmbeddedAsset assets[] = {
        {"/index.html", main_packed, main_page.size()},
        {"/banner.html", banner_packed, banner_page.size()},
        {"/app.js", script_packed, kPageScript.size()},
        {"/frame.html", frame_packed, frame_page.size()},
        {"/frame.js", frame_script_packed, kFrameScript.size()},
    };

    ShellOptions options;
    options.identity = {"Kivo", "1.46.0", "team.kivo.desktop"};
    options.content.assets = assets;
    options.content.content_security_policy =
        "default-src 'self'; script-src '" + hash + "' '" + frame_hash + "'";
    options.content.script_hashes = {hash, frame_hash};
    options.content.capability = {
        {"main", "banner"},
        {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit", "plugin:app|version",
         "plugin:opener|open_url", "plugin:window|start_dragging"}};
    WindowOptions main;
    main.label = "main";
    main.page = "index.html";
    main.title = "Kivo";
    main.size = {1360, 860};
    main.min_size = LogicalSize{760, 560};
    main.commands = CommandAllowList::everything();
    options.windows = {main};

    auto made = make_gtk_shell(options);
    ASSERT_TRUE(made) << made.error();
    auto& shell = **made;

    std::map<std::string, nlohmann::json> reports;
    std::vector<std::string> calls;
    shell.set_invoke_handler([&](InvokeCall call) {
        calls.push_back(call.window + ":" + call.command);
        EXPECT_EQ(call.origin, kAppOrigin);
        if (call.command == "echo") {
            call.responder.resolve(call.args);
        } else if (call.command == "read_secret") {
            call.responder.resolve("the secret");
        } else if (call.command == "report") {
            reports[call.window] = call.args;
            call.responder.resolve(nullptr);
            if (reports.size() == 2)
                shell.exit(0);
        } else {
            return false;
        }
        return true;
    });
    shell.listen("page-ready", [&](const PageEvent& event) {
        // Answered from another thread, as task commands and capture threads do.
        std::thread([&shell, label = event.window] {
            shell.emit_to(label, "ping", {{"to", label}});
        }).detach();
    });
    shell.set_setup_hook([&]() -> std::expected<void, std::string> {
        WindowOptions banner;
        banner.label = "banner";
        banner.page = "banner.html";
        banner.title = "Banner";
        banner.size = {400, 200};
        banner.commands = CommandAllowList::only({"report", "echo"});
        return shell.create_window(banner);
    });
    fail_after_a_minute(shell);

    std::vector<std::pair<RunEventKind, std::optional<int>>> run_events;
    shell.set_run_event_handler(
        [&](RunEvent& event) { run_events.emplace_back(event.kind, event.code); });

    ASSERT_EQ(shell.run(), 0) << "the pages did not report in time; calls: "
                              << nlohmann::json(calls).dump();

    for (std::string window : {"main", "banner"}) {
        SCOPED_TRACE(window);
        ASSERT_TRUE(reports.contains(window));
        const auto& report = reports[window];
        EXPECT_EQ(report["hashedScript"], true);
        EXPECT_EQ(report["inlineScript"], nullptr) << "an inline script ran";
        EXPECT_EQ(report["version"], "1.46.0");
        EXPECT_EQ(report["echo"],
                  (nlohmann::json{{"text", "héllo \"quoted\" </script>"}, {"n", 7}}));
        EXPECT_EQ(report["fileUrl"], "Only http and https links can be opened.");
        EXPECT_EQ(report["drag"], (nlohmann::json{{"value", nullptr}}));
        EXPECT_EQ(report["event"], (nlohmann::json{{"to", window}}));
        EXPECT_EQ(report["relay"],
                  (nlohmann::json{{"from", "zeta", "inner", "alpha"}, {"b", "a"}}));
        EXPECT_EQ(report["frame"]["bridge"], "undefined") << "the bridge is the top frame's only";
        EXPECT_EQ(report["frame"]["posted"], "posted") << "frames do reach the message handler";
    }
    EXPECT_EQ(reports["main"]["unknown"], "Command no_such_command not found");
    EXPECT_EQ(reports["banner"]["unknown"],
              "Command no_such_command is not allowed in the banner window.");
    EXPECT_EQ(reports["main"]["secret"], (nlohmann::json{{"value", "the secret"}}));
    EXPECT_EQ(
        reports["banner"]["secret"],
        (nlohmann::json{{"error", "Command read_secret is not allowed in the banner window."}}));
    EXPECT_EQ(std::ranges::count(calls, "banner:read_secret"), 0);
    for (const auto& call : calls)
        EXPECT_FALSE(call.ends_with(":forged")) << "a frame's own message was taken as a call";
    EXPECT_EQ(run_events, (std::vector<std::pair<RunEventKind, std::optional<int>>>{
                              {RunEventKind::exit_requested, 0}, {RunEventKind::exiting, 0}}));
}

// A shell of one window, "main", over a bare page, which the recorder's and the call banner's
// pages are too.
struct BarePage {
    std::string page = "<!doctype html><title>x</title>";
    std::string packed = brotli_compress(page);
    EmbeddedAsset assets[3] = {{"/index.html", packed, page.size()},
                               {"/recorder.html", packed, page.size()},
                               {"/call-banner.html", packed, page.size()}};

    ShellOptions options() const {
        ShellOptions options;
        options.content.assets = assets;
        WindowOptions main;
        main.label = "main";
        main.page = "index.html";
        options.windows = {main};
        return options;
    }
};

GtkWidget* find_web_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget))
        return widget;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* at = children; at && !found; at = at->next)
        found = find_web_view(GTK_WIDGET(at->data));
    g_list_free(children);
    return found;
}

TEST(GtkShell, ClosingTheLastWindowAsksToExitWithoutACode) {
    BarePage bare;
    auto made = make_gtk_shell(bare.options());
    ASSERT_TRUE(made) << made.error();
    auto& shell = **made;

    std::vector<std::string> seen;
    int exit_requests = 0;
    shell.set_window_event_handler([&](WindowEvent& event) {
        if (event.kind == WindowEventKind::destroyed)
            seen.push_back("destroyed " + event.label);
    });
    shell.set_run_event_handler([&](RunEvent& event) {
        if (event.kind != RunEventKind::exit_requested)
            return;
        seen.push_back(event.code ? "exit " + std::to_string(*event.code) : "exit without code");
        // The first request is refused, as kivo-desktop does while notes are unsaved.
        if (!event.code && exit_requests++ == 0) {
            event.prevent_exit = true;
            shell.exit(7);
        }
    });
    // The web view ends with its window: once the window is gone the test's own reference is the
    // only one left (the leak checker is told to overlook what WebKit keeps of each view it
    // constructs, so this is what shows a view that Kivo keeps).
    GObject* view = nullptr;
    shell.set_setup_hook([&]() -> std::expected<void, std::string> {
        GList* windows = gtk_window_list_toplevels();
        for (GList* at = windows; at && !view; at = at->next)
            if (GtkWidget* found = find_web_view(GTK_WIDGET(at->data)))
                view = G_OBJECT(g_object_ref(found));
        g_list_free(windows);
        if (!view)
            return std::unexpected("no web view on the screen");
        return shell.close("main");
    });
    EXPECT_EQ(shell.run(), 7);
    EXPECT_EQ(seen, (std::vector<std::string>{"destroyed main", "exit without code", "exit 7"}));
    EXPECT_FALSE(shell.has_window("main"));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(g_atomic_int_get(&view->ref_count), 1U) << "the web view outlived its window";
    g_object_unref(view);
}

// One window's web view, watched from the test: whether it was finalized, and a step to take once
// its next page has finished loading. Finalizing is seen through a piece of object data, which
// GObject lets go only when it finalizes the object (a weak reference is told already when the
// object is disposed, as destroying a widget does however many references it has left).
struct WatchedView {
    std::string label;
    GObject* view = nullptr;
    bool finalized = false;
    std::function<void()> after_load;

    explicit WatchedView(std::string window) : label(std::move(window)) {}
    WatchedView(const WatchedView&) = delete;
    WatchedView& operator=(const WatchedView&) = delete;
    void watch(Shell& shell) {
        view = G_OBJECT(gtk_bin_get_child(GTK_BIN(gtk_shell_window(shell, label))));
        g_object_set_data_full(view, "kivo-test-watch", this, &WatchedView::on_finalized);
        g_signal_connect(view, "load-changed", G_CALLBACK(&WatchedView::on_load_changed), this);
    }
    ~WatchedView() {
        if (view && !finalized) {
            g_signal_handlers_disconnect_by_data(view, this);
            g_object_steal_data(view, "kivo-test-watch");
        }
    }
    static void on_finalized(gpointer data) { static_cast<WatchedView*>(data)->finalized = true; }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* watched = static_cast<WatchedView*>(data);
        if (event == WEBKIT_LOAD_FINISHED)
            if (auto next = std::exchange(watched->after_load, nullptr))
                next();
    }
};

// Ends every page process of this program's web views with SIGKILL, as a crash would end one; the
// number ended.
int kill_page_processes() {
    int killed = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t child = 0; children >> child;) {
            std::ifstream stat_file("/proc/" + std::to_string(child) + "/stat");
            std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
            auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
                continue;
            bool page = stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProces");
            if (page && stat[close + 2] != 'Z' && ::kill(child, SIGKILL) == 0)
                ++killed;
        }
    }
    return killed;
}

// Every kind of window lets its web view go: the main window keeps one view through a reload and
// through the loss of its page's process, and that view is finalized when the window closes; the
// recorder's and the call banner's views are finalized as soon as those windows close. A reference
// the shell kept to a view would keep it alive, which the leak checker does not reliably see: an
// object that was touched last can stay within its reach through a thread's own storage.
TEST(GtkShell, EachWindowsWebViewIsFinalizedWhenTheWindowCloses) {
    BarePage bare;
    // The recorder and the call banner are small windows without a frame that stay on top.
    WindowOptions recorder;
    recorder.label = "recorder";
    recorder.page = "recorder.html";
    recorder.size = {84, 106};
    recorder.initialization_script = "window.recorderReady = true;";
    recorder.focused = false;
    recorder.resizable = false;
    recorder.decorations = false;
    recorder.transparent = true;
    recorder.always_on_top = true;
    recorder.skip_taskbar = true;
    recorder.all_workspaces = true;
    WindowOptions banner = recorder;
    banner.label = "call-banner";
    banner.page = "call-banner.html";
    banner.size = {508, 136};
    banner.initialization_script.clear();
    banner.transparent = false;
    banner.all_workspaces = false;

    auto made = make_gtk_shell(bare.options());
    ASSERT_TRUE(made) << made.error();
    auto& shell = **made;

    WatchedView main_view{"main"}, recorder_view{"recorder"}, banner_view{"call-banner"};
    std::vector<std::string> steps;
    int small_pages_loaded = 0;
    std::expected<void, std::string> failed = {};
    auto check = [&](std::expected<void, std::string> done) {
        if (!done && failed)
            failed = done;
    };
    // Once the main page is back after its loss: the recorder and the banner open, load their
    // pages and close, and their views are looked at once the loop has nothing else to do.
    auto open_and_close_the_small_windows = [&] {
        steps.push_back("main page back");
        auto close_both = [&] {
            if (++small_pages_loaded < 2)
                return;
            check(shell.close("recorder"));
            check(shell.close("call-banner"));
            g_idle_add_full(
                G_PRIORITY_LOW,
                [](gpointer data) -> gboolean {
                    (*static_cast<std::function<void()>*>(data))();
                    return G_SOURCE_REMOVE;
                },
                new std::function<void()>([&] {
                    steps.push_back(std::string("recorder view ") +
                                    (recorder_view.finalized ? "finalized" : "kept"));
                    steps.push_back(std::string("banner view ") +
                                    (banner_view.finalized ? "finalized" : "kept"));
                    check(shell.close("main"));
                }),
                [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        };
        for (auto [window, watched] :
             {std::pair{&recorder, &recorder_view}, {&banner, &banner_view}}) {
            check(shell.create_window(*window));
            watched->watch(shell);
            watched->after_load = close_both;
        }
    };
    shell.set_window_event_handler([&](WindowEvent& event) {
        if (event.label != "main" || event.kind != WindowEventKind::page_gone)
            return;
        steps.push_back("main page gone");
        main_view.after_load = open_and_close_the_small_windows;
        check(shell.reload("main"));
    });
    shell.set_setup_hook([&]() -> std::expected<void, std::string> {
        main_view.watch(shell);
        main_view.after_load = [&] {
            steps.push_back("main reloaded");
            if (kill_page_processes() == 0)
                failed = std::unexpected(std::string("no page process to end"));
        };
        return shell.reload("main");
    });
    fail_after_a_minute(shell);
    EXPECT_EQ(shell.run(), 0);
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(steps,
              (std::vector<std::string>{"main reloaded", "main page gone", "main page back",
                                        "recorder view finalized", "banner view finalized"}));
    EXPECT_TRUE(main_view.finalized) << "the main window's web view outlived its window";
}

// A right-click on the page shows nothing; on selected text, only Copy; on a text field, only the
// field's own edit entries.
constexpr std::string_view kContextMenuScript = R"JS(
addEventListener('load', () => {
  const place = (id) => {
    const box = document.getElementById(id).getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
  };
  document.getElementById('field').value = 'some words';
  getSelection().selectAllChildren(document.getElementById('chosen'));
  window.kivo.invoke('ready', { chosen: place('chosen'), words: place('words'), field: place('field'),
                                link: place('link') });
});
)JS";

struct ContextMenus {
    int asked = 0;                        // menus the engine asked to show
    std::vector<std::vector<int>> shown;  // the stock actions of each menu left to show
};

gboolean count_context_menu(GSignalInvocationHint*, guint, const GValue*, gpointer data) {
    ++static_cast<ContextMenus*>(data)->asked;
    return TRUE;
}

gboolean record_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                             WebKitHitTestResult*, gpointer data) {
    auto* menus = static_cast<ContextMenus*>(data);
    std::vector<int> actions;
    for (GList* at = webkit_context_menu_get_items(menu); at; at = at->next)
        actions.push_back(
            webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(at->data)));
    menus->shown.push_back(std::move(actions));
    return TRUE;  // seen; the test needs no menu on the screen
}

void right_click(GtkWidget* view, double x, double y) {
    GdkWindow* target = gtk_widget_get_window(view);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->button.window = GDK_WINDOW(g_object_ref(target));
        event->button.send_event = TRUE;
        event->button.time = GDK_CURRENT_TIME;
        event->button.x = x;
        event->button.y = y;
        event->button.button = GDK_BUTTON_SECONDARY;
        gdk_event_set_device(event, gdk_seat_get_pointer(seat));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

TEST(GtkShell, ARightClickShowsOnlyCopyOnASelectionAndATextFieldsEditEntries) {
    std::string hash = script_hash(kContextMenuScript);
    std::string page_html =
        "<!doctype html><body style=\"margin:0\">"
        "<p id=\"chosen\" style=\"position:absolute;left:200px;top:20px\">Chosen words</p>"
        "<p id=\"words\" style=\"position:absolute;left:20px;top:20px\">Some words</p>"
        "<a id=\"link\" href=\"https://example.org/\" "
        "style=\"position:absolute;left:20px;top:80px\">A link</a>"
        "<input id=\"field\" style=\"position:absolute;left:20px;top:140px;width:200px\">"
        "<script src=\"app.js\" integrity=\"" +
        hash + "\"></script></body>";
    std::string page_packed = brotli_compress(page_html),
                script_packed = brotli_compress(kContextMenuScript);
    EmbeddedAsset assets[] = {{"/index.html", page_packed, page_html.size()},
                              {"/app.js", script_packed, kContextMenuScript.size()}};
    ShellOptions options;
    options.content.assets = assets;
    options.content.content_security_policy = "default-src 'self'; script-src '" + hash + "'";
    options.content.script_hashes = {hash};
    WindowOptions main;
    main.label = "main";
    main.page = "index.html";
    main.size = {400, 300};
    main.commands = CommandAllowList::everything();
    options.windows = {main};
    auto made = make_gtk_shell(options);
    ASSERT_TRUE(made) << made.error();
    auto& shell = **made;

    ContextMenus menus;
    auto* view_class = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);  // its signals exist from here on
    const guint signal = g_signal_lookup("context-menu", WEBKIT_TYPE_WEB_VIEW);
    const gulong hook = g_signal_add_emission_hook(signal, 0, count_context_menu, &menus, nullptr);
    struct Clicks {
        Shell* shell;
        GtkWidget* view;
        ContextMenus* menus;
        std::vector<std::pair<double, double>> at;
        size_t next = 0;
        int polls = 0;
    } clicks{&shell, nullptr, &menus, {}};
    shell.set_setup_hook([&]() -> std::expected<void, std::string> {
        clicks.view = gtk_bin_get_child(GTK_BIN(gtk_shell_window(shell, "main")));
        g_signal_connect(clicks.view, "context-menu", G_CALLBACK(record_context_menu), &menus);
        return {};
    });
    shell.set_invoke_handler([&](InvokeCall call) {
        if (call.command != "ready")
            return false;
        for (const char* name : {"chosen", "words", "link", "field"})
            clicks.at.emplace_back(call.args[name]["x"].get<double>(),
                                   call.args[name]["y"].get<double>());
        call.responder.resolve(nullptr);
        // One click at a time: the next once the engine has asked about the last one.
        g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Clicks*>(data);
                if (c->next > static_cast<size_t>(c->menus->asked) && ++c->polls < 200)
                    return G_SOURCE_CONTINUE;
                if (c->next == c->at.size() || c->polls >= 200) {
                    c->shell->exit(0);
                    return G_SOURCE_REMOVE;
                }
                auto [x, y] = c->at[c->next++];
                right_click(c->view, x, y);
                return G_SOURCE_CONTINUE;
            },
            &clicks);
        return true;
    });
    fail_after_a_minute(shell);
    EXPECT_EQ(shell.run(), 0);
    g_signal_remove_emission_hook(signal, hook);
    g_type_class_unref(view_class);

    EXPECT_EQ(menus.asked, 4) << "the engine asked for a menu on each right-click";
    // The selected words show Copy alone; the words and the link show nothing; the field shows its
    // edit entries alone.
    ASSERT_EQ(menus.shown.size(), 2u);
    EXPECT_EQ(menus.shown.front(), std::vector<int>{WEBKIT_CONTEXT_MENU_ACTION_COPY});
    const std::set<int> editing = {
        WEBKIT_CONTEXT_MENU_ACTION_CUT,           WEBKIT_CONTEXT_MENU_ACTION_COPY,
        WEBKIT_CONTEXT_MENU_ACTION_PASTE,         WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT,
        WEBKIT_CONTEXT_MENU_ACTION_DELETE,        WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE,
        WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,  WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION};
    const auto& field = menus.shown.back();
    EXPECT_TRUE(std::ranges::find(field, WEBKIT_CONTEXT_MENU_ACTION_PASTE) != field.end());
    EXPECT_TRUE(std::ranges::find(field, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL) != field.end());
    for (int action : field)
        EXPECT_TRUE(editing.contains(action)) << "entry with stock action " << action;
    EXPECT_NE(field.front(), WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION) << "a leading separator";
    EXPECT_NE(field.back(), WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION) << "a trailing separator";
    for (size_t i = 1; i < field.size(); ++i)
        EXPECT_FALSE(field[i] == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION &&
                     field[i - 1] == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION)
            << "two separators in a row";
}

// The chooser opens over the window it is made for (the main window in kivo-desktop), not as a
// window of its own that may come up behind it.
// An X server of the test's own, on a display number it names itself, that lets in only the
// programs holding its cookie: {display, pid}, with XAUTHORITY naming the cookie's file (0600, in
// a private folder). The one entry is a wildcard (family 0xffff, no address, no display number),
// so it is written before the server names its display.
std::pair<std::string, pid_t> start_x_server() {
    // In the session's runtime folder, which goes with the session.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = std::string(runtime && *runtime ? runtime : "/tmp") + "/x-cookie-XXXXXX";
    EXPECT_NE(::mkdtemp(folder.data()), nullptr);
    std::string xauthority = folder + "/Xauthority";
    unsigned char cookie[16];
    EXPECT_EQ(RAND_bytes(cookie, sizeof cookie), 1);
    const std::string name = "MIT-MAGIC-COOKIE-1";
    std::string entry = {'\xff', '\xff', 0, 0, 0, 0, 0, static_cast<char>(name.size())};
    entry += name;
    entry += {0, static_cast<char>(sizeof cookie)};
    entry.append(reinterpret_cast<const char*>(cookie), sizeof cookie);
    int fd = ::open(xauthority.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    EXPECT_EQ(::write(fd, entry.data(), entry.size()), static_cast<ssize_t>(entry.size()));
    ::close(fd);
    ::setenv("XAUTHORITY", xauthority.c_str(), 1);
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(ends[1], 3);
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-auth", xauthority.c_str(), "-nolisten", "tcp",
                 nullptr);
        ::_exit(127);
    }
    ::close(ends[1]);
    std::string number;
    char c = 0;
    while (::read(ends[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(ends[0]);
    return {":" + number, pid};
}

// The program can be ended from within the toolkit: a fatal error (the web engine's when a web
// process dies while it starts; a Wayland display that went away) and a lost X display. The hook
// runs first, with what happened, so that the program can keep what is unsaved; after the web
// engine's launch failure, and only then, it may have the program start again in its place, though
// not a second time a moment later.
constexpr const char* kLaunchFailure =
    "readPIDFromPeer: Unexpected short read from PID socket. (This usually means the auxiliary "
    "process crashed immediately. Investigate that instead!)";

ShellOptions hooked(bool start_again) {
    ShellOptions options;
    options.on_sudden_end = [start_again](const SuddenEnd& end) {
        std::fprintf(stderr, "hook: %.*s; launch: %s; can start again: %s\n",
                     static_cast<int>(end.why.size()), end.why.data(),
                     end.kind == SuddenEndKind::web_engine_launch ? "yes" : "no",
                     end.can_start_again ? "yes" : "no");
        return start_again;
    };
    return options;
}

TEST(GtkShellDeathTest, ASuddenEndRunsTheHookFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto made = make_gtk_shell(hooked(false));
            g_error("%s", kLaunchFailure);
        },
        "hook: a fatal error in the program: readPIDFromPeer: Unexpected short read from PID "
        "socket.*; launch: yes; can start again: yes");
    // Started again, the same process (this test program, as it was started) meets the same error
    // and ends for good.
    EXPECT_DEATH(
        {
            auto made = make_gtk_shell(hooked(true));
            g_error("%s", kLaunchFailure);
        },
        "launch: yes; can start again: yes\n.*hook: a fatal error in the program: readPIDFromPeer: "
        ".*; launch: yes; can start again: no");
    EXPECT_EXIT(
        {
            auto x = start_x_server();
            pid_t server = x.second;
            ::setenv("DISPLAY", x.first.c_str(), 1);
            auto made = make_gtk_shell(hooked(true));
            if (!made)
                std::_Exit(9);
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
            for (int i = 0; i < 100; ++i) {
                gdk_display_flush(gdk_display_get_default());
                g_main_context_iteration(nullptr, FALSE);
                g_usleep(20'000);
            }
            std::_Exit(8);
        },
        ::testing::ExitedWithCode(1),
        "hook: the display went away; launch: no; can start again: no");
}

// Any other fatal message, of any library, ends the program: starting again would meet it again.
TEST(GtkShellDeathTest, OnlyTheWebEnginesLaunchFailureStartsTheProgramAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ShellOptions options = hooked(true);
            auto print = std::move(options.on_sudden_end);
            options.on_sudden_end = [print](const SuddenEnd& end) {
                if (std::getenv("KIVO_STARTED_AGAIN_AT"))
                    std::_Exit(7);  // started again: the case fails on its exit code
                return print(end);
            };
            auto made = make_gtk_shell(std::move(options));
            g_error("the toolkit gave up");
        },
        ::testing::KilledBySignal(SIGTRAP),
        "hook: a fatal error in the program: the toolkit gave up; launch: no; can start again: "
        "no");
}

// This process's command line, one argument each.
std::vector<std::string> own_command_line() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\0', at);
        args.emplace_back(text, at, end - at);
        at = end + 1;
    }
    return args;
}

// A child that ends a moment after the pipe it reads closes, as the web engine's processes end once
// their connection does: the end this process keeps of it closes when the program starts again.
pid_t leave_a_slow_child() {
    int ends[2];
    if (::pipe(ends) != 0)
        std::_Exit(10);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[1]);
        char byte;
        while (::read(ends[0], &byte, 1) > 0) {
        }
        ::usleep(300'000);
        ::_exit(0);
    }
    ::close(ends[0]);
    return child;
}

// How many of the processes the run before left still run (zombies count: nobody reaped them yet).
int left_running() {
    const char* left = std::getenv("KIVO_STARTED_AGAIN_LEFT");
    int running = 0;
    std::stringstream pids(left ? left : "");
    for (std::string pid; std::getline(pids, pid, ',');)
        running += !pid.empty() && ::kill(std::stoi(pid), 0) == 0;
    return running;
}

// Started again in place, the program is not handed its link a second time, and its web engine
// starts only once the processes the run before left have ended.
TEST(GtkShellDeathTest, StartedAgainTheProgramHasNoLinkAndNoProcessLeftOfItsPredecessor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kLink = "kivo-desktop://auth?code=handled-once";
    EXPECT_DEATH(
        {
            auto args = own_command_line();
            const bool again = std::getenv("KIVO_STARTED_AGAIN_AT") != nullptr;
            const bool has_link = std::find(args.begin(), args.end(), kLink) != args.end();
            if (!again && !has_link) {
                // Started as the desktop starts a link's handler.
                args.emplace_back(kLink);
                std::vector<char*> argv;
                for (auto& each : args)
                    argv.push_back(each.data());
                argv.push_back(nullptr);
                ::execv("/proc/self/exe", argv.data());
                std::_Exit(11);
            }
            if (!again)
                (void)leave_a_slow_child();
            ShellOptions options = hooked(true);
            options.link_schemes = {"kivo-desktop"};
            auto made = make_gtk_shell(std::move(options));
            std::fprintf(stderr, "started again: %s; link: %s; left running: %d\n",
                         again ? "yes" : "no", has_link ? "yes" : "no", left_running());
            g_error("%s", kLaunchFailure);
        },
        "started again: no; link: yes; left running: 0\n.*can start again: yes\n.*"
        "started again: yes; link: no; left running: 0\n");
}

// The processes left are waited for while they end by themselves, and killed when they do not.
TEST(EndChildren, WaitsForChildrenAndKillsThoseStillRunningAtTheirTime) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        bool ends_by_itself;
        std::chrono::milliseconds kill_after;
    };
    for (const Case& c : {Case{"ends once its pipe closes", true, 60'000ms},
                          Case{"never ends by itself", false, 0ms}}) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        pid_t child = ::fork();
        if (child == 0) {
            ::close(ends[1]);
            char byte;
            while (::read(ends[0], &byte, 1) > 0) {
            }
            if (!c.ends_by_itself)
                for (;;)
                    ::pause();
            ::_exit(0);
        }
        ::close(ends[0]);
        ::close(ends[1]);
        auto now = std::chrono::steady_clock::now();
        EXPECT_TRUE(end_children({child}, now + c.kill_after, now + c.kill_after + 60s).empty());
        EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1) << "reaped already";
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(GtkFileDialog, OpensOverItsParentWindow) {
    ::unsetenv("GTK_USE_PORTAL");  // GTK's own chooser dialog, which the test can see and answer
    BarePage bare;
    auto made = make_gtk_shell(bare.options());
    ASSERT_TRUE(made) << made.error();
    auto& shell = **made;
    auto dialog = make_gtk_file_dialog(shell, "main");

    struct Watch {
        Shell* shell = nullptr;
        GtkWindow* parent = nullptr;
        GtkWindow* transient_for = nullptr;
        std::string title{};
        int polls = 0;
        std::future<std::expected<std::optional<std::filesystem::path>, std::string>> picked{};
    } watch{&shell};
    auto& picked = watch.picked;
    shell.set_setup_hook([&]() -> std::expected<void, std::string> {
        watch.parent = gtk_shell_window(shell, "main");
        picked = std::async(std::launch::async, [&] {
            return dialog->pick_file({"Choose a chat export", {{"ZIP archives", {"*.zip"}}}, {}});
        });
        // Find the chooser once it is up, note whom it stands over, and cancel it.
        g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
                auto* w = static_cast<Watch*>(data);
                GList* toplevels = gtk_window_list_toplevels();
                for (GList* item = toplevels; item; item = item->next) {
                    if (!GTK_IS_FILE_CHOOSER_DIALOG(item->data))
                        continue;
                    auto* chooser = GTK_WINDOW(item->data);
                    w->transient_for = gtk_window_get_transient_for(chooser);
                    w->title = gtk_window_get_title(chooser) ? gtk_window_get_title(chooser) : "";
                    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
                    g_list_free(toplevels);
                    return G_SOURCE_REMOVE;
                }
                g_list_free(toplevels);
                if (++w->polls > 200) {  // ten seconds without a chooser
                    w->shell->exit(1);
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            &watch);
        // Ends the loop once the pick has come back.
        g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
                auto* w = static_cast<Watch*>(data);
                const bool back = w->picked.wait_for(std::chrono::seconds(0)) ==
                                  std::future_status::ready;
                if (back || w->polls > 200) {
                    w->shell->exit(0);
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            &watch);
        return {};
    });
    EXPECT_EQ(shell.run(), 0);
    ASSERT_TRUE(picked.valid());
    auto answer = picked.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(*answer) << "cancelled";
    ASSERT_NE(watch.parent, nullptr);
    EXPECT_EQ(watch.title, "Choose a chat export");
    EXPECT_EQ(watch.transient_for, watch.parent);
}

TEST(GtkQuestions, AsksInAWindowOfItsOwnAndAnswersOnce) {
    BarePage bare;
    auto made = make_gtk_shell(bare.options());
    ASSERT_TRUE(made) << made.error();
    auto& shell = **made;
    auto questions = make_gtk_questions(shell);

    // The member chooses "Quit anyway" in the first window and closes the second.
    struct Watch {
        Shell* shell = nullptr;
        std::vector<gint> responses{GTK_RESPONSE_ACCEPT, GTK_RESPONSE_DELETE_EVENT};
        std::vector<std::string> seen{};
        std::vector<bool> answers{};
        int polls = 0;
    } watch{&shell};
    shell.set_setup_hook([&]() -> std::expected<void, std::string> {
        for (int i = 0; i < 2; ++i)
            questions->ask({"Quit without storing a recording?", "Why, where, and what each does.",
                            "Stay open", "Quit anyway"},
                           [&watch](bool go) { watch.answers.push_back(go); });
        g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
                auto* w = static_cast<Watch*>(data);
                GList* toplevels = gtk_window_list_toplevels();
                for (GList* item = toplevels; item && !w->responses.empty(); item = item->next) {
                    if (!GTK_IS_MESSAGE_DIALOG(item->data) ||
                        !gtk_widget_get_visible(GTK_WIDGET(item->data)))
                        continue;
                    auto* dialog = GTK_DIALOG(item->data);
                    gchar* text = nullptr;
                    g_object_get(dialog, "secondary-text", &text, nullptr);
                    auto* stay = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_CANCEL);
                    auto* go = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_ACCEPT);
                    w->seen.push_back(
                        std::string(gtk_window_get_title(GTK_WINDOW(dialog))) + " | " +
                        (text ? text : "") + " | " +
                        (stay ? gtk_button_get_label(GTK_BUTTON(stay)) : "") + " | " +
                        (go ? gtk_button_get_label(GTK_BUTTON(go)) : "") + " | " +
                        (stay && gtk_widget_has_default(stay) ? "stay is the default" : ""));
                    g_free(text);
                    gint response = w->responses.front();
                    w->responses.erase(w->responses.begin());
                    gtk_dialog_response(dialog, response);
                    break;
                }
                g_list_free(toplevels);
                if (w->answers.size() == 2 || ++w->polls > 200) {
                    w->shell->exit(0);
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            &watch);
        return {};
    });
    EXPECT_EQ(shell.run(), 0);
    EXPECT_EQ(watch.answers, (std::vector<bool>{true, false}));
    ASSERT_EQ(watch.seen.size(), 2u);
    EXPECT_EQ(watch.seen[0],
              "Quit without storing a recording? | Why, where, and what each does. | Stay open | "
              "Quit anyway | stay is the default");
}

TEST(DesktopUrlOpener, RefusesEverySchemeButHttpAndHttps) {
    auto opener = make_desktop_url_opener();
    for (std::string_view url :
         {"file:///etc/passwd", "mailto:someone@example.com", "javascript:alert(1)",
          "kivo-desktop://auth?code=1", "/etc/passwd"}) {
        auto opened = opener->open_url(url);
        ASSERT_FALSE(opened) << url;
        EXPECT_EQ(opened.error(), "Only http and https links can be opened.");
    }
}

TEST(KeybinderShortcuts, RegistersTheNewNoteShortcutOnTheDisplay) {
    ASSERT_TRUE(make_gtk_shell({})) << "GTK needs the display";
    auto shortcuts = make_keybinder_shortcuts();
    shortcuts->set_handler([](const Shortcut&, ShortcutState) {});
    auto registered = shortcuts->register_shortcut(new_note_shortcut());
    ASSERT_TRUE(registered) << registered.error();
    EXPECT_EQ(new_note_shortcut().accelerator(), "<Control><Shift>space");
    shortcuts->unregister_shortcut(new_note_shortcut());
}

TEST(SecretServiceStore, RoundTripsThroughTheKeyring) {
    auto store = make_secret_service_store();
    const std::string entry = "com.kivo.desktop.test";
    ASSERT_TRUE(store->remove(entry));
    auto missing = store->read(entry);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(*missing);

    ASSERT_TRUE(store->write(entry, "first"));
    ASSERT_TRUE(store->write(entry, "  token with spaces  "));
    auto read = store->read(entry);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "  token with spaces  ") << "a second write replaces the first, byte for byte";

    // A second store object (as after a restart) reads the same entry.
    EXPECT_EQ(*make_secret_service_store()->read(entry), "  token with spaces  ");
    EXPECT_EQ(*make_secret_service_store("other")->read(entry), std::nullopt)
        << "entries are per account";

    ASSERT_TRUE(store->remove(entry));
    EXPECT_EQ(*store->read(entry), std::nullopt);
    EXPECT_TRUE(store->remove(entry)) << "removing a missing entry succeeds";
}

TEST(UnixSingleInstance, ASecondProcessHandsItsCommandLineToTheFirst) {
    auto instance = make_unix_single_instance(process_environment(), "team.kivo.desktop.test");
    std::vector<SecondLaunch> launches;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    auto role = instance->claim({{g_self}, "/"}, [&](SecondLaunch launch) {
        launches.push_back(std::move(launch));
        g_main_loop_quit(loop);
    });
    ASSERT_TRUE(role) << role.error();
    ASSERT_EQ(*role, InstanceRole::first);

    // The second launch runs this program again; it must find the first one and exit with 0.
    auto second = std::async(std::launch::async, [] {
        ProcessRequest request;
        request.program = g_self;
        request.args = {"--second-launch", "kivo-desktop://auth?code=abc&state=xyz"};
        request.timeout = std::chrono::seconds(30);
        return PosixProcessRunner().run(request);
    });
    guint guard = g_timeout_add_seconds(
        30,
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_source_remove(guard);
    g_main_loop_unref(loop);

    auto result = second.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, 0) << result->stderr_data;
    EXPECT_EQ(result->stdout_data, "handed\n");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].args,
              (std::vector<std::string>{g_self, "kivo-desktop://auth?code=abc&state=xyz"}));
}

// A raw client of an instance socket, as a misbehaving same-user program would hold one.
class RawClient {
  public:
    explicit RawClient(const std::filesystem::path& socket_path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    // Sends one byte; false once the other side has closed.
    bool dribble() { return ::send(fd_, "{", 1, MSG_NOSIGNAL) == 1; }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

std::filesystem::path instance_socket(const std::string& identifier) {
    return std::filesystem::path(*process_environment()("XDG_RUNTIME_DIR")) /
           (identifier + ".instance");
}

TEST(UnixSingleInstance, ADribblingClientNeitherHoldsOffOtherLaunchesNorOutlivesItsDeadline) {
    const std::string id = "team.kivo.desktop.test-dribble";
    auto first = make_unix_single_instance(process_environment(), id, std::chrono::milliseconds(400));
    ASSERT_EQ(*first->claim({{"kivo"}, "/"}, [](SecondLaunch) {}), InstanceRole::first);

    RawClient dribbler(instance_socket(id));
    ASSERT_TRUE(dribbler.connected());
    ASSERT_TRUE(dribbler.dribble());

    // While the dribbler holds its connection, another launch is answered at once.
    auto later = make_unix_single_instance(process_environment(), id, std::chrono::milliseconds(400));
    EXPECT_EQ(*later->claim({{"kivo", "kivo-desktop://x"}, "/"}, [](SecondLaunch) {}),
              InstanceRole::handed);

    // A byte every 50 ms does not keep the connection: it is closed at its deadline.
    auto started = std::chrono::steady_clock::now();
    bool cut_off = false;
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(20) && !cut_off) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cut_off = !dribbler.dribble();
    }
    EXPECT_TRUE(cut_off);
    EXPECT_TRUE(std::filesystem::is_socket(instance_socket(id)));
}

TEST(UnixSingleInstance, AnOversizedLaunchIsRefusedAndTheInstanceKeepsItsSocket) {
    const std::string id = "team.kivo.desktop.test-large";
    auto first = make_unix_single_instance(process_environment(), id);
    ASSERT_EQ(*first->claim({{"kivo"}, "/"}, [](SecondLaunch) {}), InstanceRole::first);

    // Three 100 KB arguments, and a link of control characters that each encode as six bytes.
    const std::string big(100'000, 'a');
    const std::string controls = "kivo-desktop://" + std::string(100'000, '\x01');
    for (const auto& args : {std::vector<std::string>{"kivo", big, big, big},
                             std::vector<std::string>{"kivo", controls}}) {
        auto later = make_unix_single_instance(process_environment(), id);
        EXPECT_EQ(*later->claim({args, "/"}, [](SecondLaunch) {}), InstanceRole::too_large);
        EXPECT_TRUE(std::filesystem::is_socket(instance_socket(id)));
    }
    auto normal = make_unix_single_instance(process_environment(), id);
    EXPECT_EQ(*normal->claim({{"kivo"}, "/"}, [](SecondLaunch) {}), InstanceRole::handed);
}

TEST(UnixSingleInstance, AnInstanceThatDoesNotAnswerIsStillRunning) {
    const std::string id = "team.kivo.desktop.test-silent";
    const auto path = instance_socket(id);
    std::filesystem::remove(path);
    // Something listens but never answers (a frozen instance): the launch must not take over.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    auto later = make_unix_single_instance(process_environment(), id, std::chrono::milliseconds(200));
    EXPECT_EQ(*later->claim({{"kivo"}, "/"}, [](SecondLaunch) {}), InstanceRole::unanswered);
    EXPECT_TRUE(std::filesystem::is_socket(path));

    // Once nothing listens, the socket left behind is stale and the launch becomes the first.
    ::close(listener);
    auto next = make_unix_single_instance(process_environment(), id, std::chrono::milliseconds(200));
    EXPECT_EQ(*next->claim({{"kivo"}, "/"}, [](SecondLaunch) {}), InstanceRole::first);
}

TEST(XdgDeepLinks, RegistersTheSchemeWithTheDesktop) {
    auto links =
        make_xdg_deep_links(process_environment(), {"kivo-desktop"},
                            {"/opt/kivo/kivo-desktop", "kivo-desktop://auth?code=1", "--flag"},
                            "/opt/kivo dir/kivo-desktop", "Kivo", "Notes; and \\ more",
                            "team.kivo.desktop.desktop");
    auto registered = links->register_schemes();
    ASSERT_TRUE(registered) << registered.error();

    auto entry_path =
        *data_home(process_environment()) / "applications" / "team.kivo.desktop.desktop";
    std::ifstream entry(entry_path);
    std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exec=\"/opt/kivo dir/kivo-desktop\" %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("MimeType=x-scheme-handler/kivo-desktop;\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Name=Kivo\nComment=Notes; and \\\\ more\n"), std::string::npos) << text;
    // The same entry is the launcher in the desktop's application menu, with the program's icon.
    EXPECT_EQ(text.find("NoDisplay"), std::string::npos) << text;
    EXPECT_NE(text.find("Icon=" + app_icon_path(process_environment())->string() + "\n"),
              std::string::npos)
        << text;
    ProcessRequest validate;
    validate.program = "desktop-file-validate";
    validate.args = {entry_path.string()};
    auto valid = PosixProcessRunner().run(validate);
    ASSERT_TRUE(valid) << valid.error();
    EXPECT_TRUE(valid->succeeded()) << valid->stdout_data << valid->stderr_data;

    ProcessRequest query;
    query.program = "xdg-mime";
    query.args = {"query", "default", "x-scheme-handler/kivo-desktop"};
    auto answer = PosixProcessRunner().run(query);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->stdout_data, "team.kivo.desktop.desktop\n");

    EXPECT_EQ(*links->current(), std::vector<std::string>{"kivo-desktop://auth?code=1"});
    std::vector<std::string> payloads;
    links->on_open_link([&](const std::string& payload) { payloads.push_back(payload); });
    links->handle_second_launch({"kivo-desktop", "KIVO-DESKTOP://auth?code=2"});
    links->handle_second_launch({"kivo-desktop"});
    links->handle_second_launch({"kivo-desktop", "https://example.com"});
    links->handle_second_launch({"kivo-desktop", "kivo-desktop://a", "kivo-desktop://b"});
    EXPECT_EQ(payloads, std::vector<std::string>{R"(["KIVO-DESKTOP://auth?code=2"])"});
}

// Writes `text` to `path`, making its folder.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

TEST(XdgDeepLinks, ReadsTheDefaultFromTheMimeAppsLists) {
    const auto root = std::filesystem::path(::testing::TempDir()) / "mimeapps-lists";
    const std::string type = "x-scheme-handler/kivo-desktop";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // under root -> text
        std::optional<std::string> expected;
        std::string desktop = "";
    };
    const std::string ours = "[Default Applications]\n" + type + "=kivo.desktop;other.desktop;\n";
    const std::string other = "[Default Applications]\n" + type + "=other.desktop\n";
    const Case cases[] = {
        {"no list", {}, std::nullopt},
        {"config home names us", {{"config/mimeapps.list", ours}}, "kivo.desktop"},
        {"config home names another", {{"config/mimeapps.list", other}}, "other.desktop"},
        {"another group does not count",
         {{"config/mimeapps.list", "[Added Associations]\n" + type + "=kivo.desktop;\n"}},
         std::nullopt},
        {"config home wins over config dirs",
         {{"config/mimeapps.list", other}, {"etc/mimeapps.list", ours}}, "other.desktop"},
        {"config dirs when config home is silent",
         {{"config/mimeapps.list", "[Default Applications]\ntext/plain=x.desktop\n"},
          {"etc/mimeapps.list", ours}},
         "kivo.desktop"},
        {"the data folders last", {{"data/applications/mimeapps.list", ours}}, "kivo.desktop"},
        {"the current desktop's own list first",
         {{"config/mimeapps.list", other}, {"config/gnome-mimeapps.list", ours}}, "kivo.desktop",
         "ubuntu:GNOME"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(root);
        for (const auto& [file, text] : c.files)
            write_text(root / file, text);
        std::map<std::string, std::string> vars{
            {"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_CONFIG_DIRS", (root / "etc").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_DATA_DIRS", (root / "share").string()},
            {"XDG_CURRENT_DESKTOP", c.desktop}};
        EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(std::string(name));
            return it == vars.end() ? std::nullopt : std::optional(it->second);
        };
        EXPECT_EQ(default_application(env, type), c.expected) << c.what;
    }
    std::filesystem::remove_all(root);
}

TEST(XdgDeepLinks, RunsXdgMimeOnlyWhenTheHandlerIsMissingOrAnother) {
    const std::string id = "team.kivo.desktop.desktop";
    const std::string type = "x-scheme-handler/kivo-desktop";
    auto links = make_xdg_deep_links(process_environment(), {"kivo-desktop"},
                                     {"/opt/kivo/kivo-desktop"}, "/opt/kivo/kivo-desktop", "Kivo",
                                     "Kivo for Linux", id);
    const auto list = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list";
    const auto fake_bin = std::filesystem::path(::testing::TempDir()) / "fake-xdg-mime";
    const auto marker = fake_bin / "ran";
    // An xdg-mime that leaves a mark and fails, so any run shows.
    write_text(fake_bin / "xdg-mime",
               "#!/bin/sh\n/usr/bin/touch '" + marker.string() + "'\nexit 1\n");
    std::filesystem::permissions(fake_bin / "xdg-mime", std::filesystem::perms::owner_all);
    const std::string real_path = std::getenv("PATH");

    write_text(list, "[Default Applications]\n" + type + "=" + id + "\n");
    ::setenv("PATH", fake_bin.c_str(), 1);
    auto registered = links->register_schemes();
    EXPECT_TRUE(registered) << registered.error();
    EXPECT_FALSE(std::filesystem::exists(marker)) << "xdg-mime ran though we are the handler";

    write_text(list, "[Default Applications]\n" + type + "=other.desktop\n");
    EXPECT_FALSE(links->register_schemes());
    EXPECT_TRUE(std::filesystem::exists(marker)) << "xdg-mime did not run for another handler";
    ::setenv("PATH", real_path.c_str(), 1);

    for (const std::string& text : {"[Default Applications]\n" + type + "=other.desktop\n",
                                    std::string()}) {
        write_text(list, text);
        registered = links->register_schemes();
        ASSERT_TRUE(registered) << registered.error();
        EXPECT_EQ(default_application(process_environment(), type), id) << text;
    }
    std::filesystem::remove_all(fake_bin);
}

// The sign-in link as the desktop hands it over: xdg-open in its generic mode (a plain window
// manager, which takes the Exec line's first word as the program's path) and GLib's gio open both
// run the registered entry's program with the link. xdg-open's generic mode cannot run a path that
// needs quotes at all, so only GLib is given one (and none with a %: GLib looks for the program
// without undoing the %%).
TEST(XdgDeepLinks, TheLinkReachesTheProgramThroughTheDesktopsOpeners) {
    const auto root = std::filesystem::path(::testing::TempDir()) / "openers";
    const auto heard = root / "heard";
    const std::string link = "kivo-desktop://auth?code=c1&state=s%201";
    struct Case {
        const char* what;
        std::string folder;
        std::vector<std::string> opener;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const Case cases[] = {
        {"xdg-open, generic mode", "bin", {"xdg-open"}, {{"XDG_CURRENT_DESKTOP", "X-Generic"}}},
        {"gio open", "bin", {"gio", "open"}, {}},
        {"gio open, a path that needs quotes", "Kivo App's $dir (1) \\ \"x\"", {"gio", "open"}, {}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(root);
        const auto program = root / c.folder / "kivo-desktop";
        // A stand-in for the program that writes down the arguments it was started with.
        write_text(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + heard.string() + ".part'\n" +
                                "mv '" + heard.string() + ".part' '" + heard.string() + "'\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        auto links =
            make_xdg_deep_links(process_environment(), {"kivo-desktop"}, {program.string()},
                                program.string(), "Kivo", "Kivo for Linux",
                                "team.kivo.desktop.desktop");
        auto registered = links->register_schemes();
        ASSERT_TRUE(registered) << c.what << ": " << registered.error();

        ProcessRequest open;
        open.program = c.opener.front();
        open.args.assign(c.opener.begin() + 1, c.opener.end());
        open.args.push_back(link);
        open.set_env = c.env;
        open.unset_env = {"BROWSER"};
        if (c.env.empty())
            open.unset_env.push_back("XDG_CURRENT_DESKTOP");
        auto opened = PosixProcessRunner().run(open);
        ASSERT_TRUE(opened) << c.what << ": " << opened.error();
        EXPECT_TRUE(opened->succeeded())
            << c.what << ": " << opened->stdout_data << opened->stderr_data;
        // gio open starts the program and returns; the program writes its file when it runs.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(heard) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(heard);
        std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(args, link + "\n") << c.what;
    }
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kivo::platform

int main(int argc, char** argv) {
    kivo::platform::g_self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (argc >= 2 && std::strcmp(argv[1], "--second-launch") == 0) {
        auto instance = kivo::platform::make_unix_single_instance(
            kivo::platform::process_environment(), "team.kivo.desktop.test");
        kivo::platform::SecondLaunch launch{{argv[0]}, "/"};
        for (int i = 2; i < argc; ++i)
            launch.args.emplace_back(argv[i]);
        auto role = instance->claim(launch, [](kivo::platform::SecondLaunch) {});
        if (!role) {
            std::fprintf(stderr, "%s\n", role.error().c_str());
            return 2;
        }
        std::printf("%s\n", *role == kivo::platform::InstanceRole::handed ? "handed" : "first");
        return *role == kivo::platform::InstanceRole::handed ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
