// The webview shell on GTK 3 + WebKitGTK 4.1.
//
// Pages come from the embedded asset table through the "kivo" URI scheme, registered as secure,
// with the Content-Security-Policy header on every response. The bridge script (bridge_script.h)
// posts JSON messages through the "kivo" script-message handler; answers and events go back by
// evaluating script in the page. Everything GTK is touched on the main thread only: calls from
// other threads are posted there with g_main_context_invoke.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/bridge_message.h"
#include "platform/bridge_policy.h"
#include "platform/dev_service_link.h"
#include "platform/linux/bridge_script.h"
#include "platform/linux/gtk_shell_windows.h"
#include "platform/linux/sudden_end.h"
#include "platform/linux/linux_platform.h"

namespace kivo::platform {

namespace {

// Bounds how long another thread waits in on_main, so a busy main thread gives that caller an
// error instead of hanging it too.
constexpr auto kMainThreadWait = std::chrono::seconds(2);

// The thread that made the shell and runs the GTK main loop.
std::thread::id g_main_thread;

// The web views Kivo makes: WebKit's own, of a subtype whose construction runs WebKit's through
// run_webkit_view_constructor, so that the leak checker can tell that one step apart.
//
// WebKit keeps four small blocks (136, 32, 16 and 8 bytes, a reference cycle the engine never
// breaks) of every web view it constructs, however the view ends; a bare program that makes a
// WebKitWebView and destroys it keeps them too. They are allocated while the view's constructor
// sets up its page, in frames that have no names (the library is stripped), so the leak checker is
// told of them by the name of the function that runs that constructor and does nothing else
// (cmake/lsan.supp). The view's own object, made before that step, and all that the view allocates
// after it are not covered by that name. That each view is finalized once its window goes is
// checked by the shell's tests.
[[gnu::noinline]] void run_webkit_view_constructor(GObject* view) {
    G_OBJECT_CLASS(g_type_class_peek(WEBKIT_TYPE_WEB_VIEW))->constructed(view);
    // Keeps this frame on the stack: a call in tail position would replace it.
    asm volatile("" ::: "memory");
}

// Registers the subtype at the first call; the local static keeps it to one registration, since
// GObject refuses the same type name twice. Class and instance sizes are those of WebKit's own
// type because the subtype adds no fields. Only `constructed` is replaced, and the replacement
// calls WebKit's, without which the view's page would not be set up.
GType web_view_type() {
    static const GType type = g_type_register_static_simple(
        WEBKIT_TYPE_WEB_VIEW, "KivoWebView", sizeof(WebKitWebViewClass),
        [](gpointer type_class, gpointer) {
            G_OBJECT_CLASS(type_class)->constructed = &run_webkit_view_constructor;
        },
        sizeof(WebKitWebView), nullptr, GTypeFlags{});
    return type;
}

// Runs `task` on the main thread: at once when called there, else from an idle source of the
// default main context (g_main_context_invoke would run it on the calling thread while the loop is
// not running).
void invoke_on_main(std::function<void()> task) {
    // On the main thread the task has run before this returns, ahead of tasks already queued. From
    // other threads it runs later, and nothing here reports that it ran: on_main adds a promise
    // for that.
    if (std::this_thread::get_id() == g_main_thread) {
        task();
        return;
    }
    // The idle source owns the boxed task and deletes it through the destroy notify, so it is
    // freed whether the source ran or was removed first. G_PRIORITY_DEFAULT puts it ahead of plain
    // idle callbacks such as the one that runs the setup hook.
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Holds the windows by label and moves work between callers on other threads, the GTK main loop
// and the pages. Calls come in through on_main, with_window or invoke_on_main and touch windows_
// on the main thread; page messages come through on_message and handle_message, and answers and
// events go back as script through a Responder or deliver_event. Only the listener tables have
// locks, since other threads use them. Set the handlers before run(), which opens the configured
// windows, runs the loop and raises exiting at its end.
class GtkShell final : public Shell {
  public:
    // Must run on the thread that will run the GTK loop, as it records the calling thread as the
    // main one. The token goes into the script before a window is made, because make_window
    // injects that text. The context comes before the scheme, certificate and automation calls,
    // which all need it.
    explicit GtkShell(ShellOptions options) : options_(std::move(options)) {
        g_main_thread = std::this_thread::get_id();
        bridge_token_ = random_token();
        bridge_script_ = std::string(kBridgeScript);
        bridge_script_.replace(bridge_script_.find(kBridgeTokenPlaceholder),
                               kBridgeTokenPlaceholder.size(), bridge_token_);
        context_ = make_web_context();
        if (options_.window_icon) {
            GError* error = nullptr;
            if (!gtk_window_set_default_icon_from_file(options_.window_icon->c_str(), &error)) {
                std::fprintf(stderr, "[kivo] the window icon could not be loaded: %s\n",
                             error ? error->message : "unknown error");
                g_clear_error(&error);
            }
        }
        webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(),
                                               &GtkShell::serve_asset, this, nullptr);
        auto* security = webkit_web_context_get_security_manager(context_);
        webkit_security_manager_register_uri_scheme_as_secure(security,
                                                              std::string(kAppScheme).c_str());
        trust_dev_certificate();
        if (options_.automation) {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started",
                             G_CALLBACK(&GtkShell::on_automation_started), this);
        }
    }

    // The web context, with its data and cache in the program's own folders when they are known.
    WebKitWebContext* make_web_context() {
        // With neither folder known WebKit uses its defaults. With one known, the other is passed
        // as null, which leaves that one to WebKit.
        if (!options_.web_data_dir && !options_.web_cache_dir)
            return webkit_web_context_new();
        std::string data = options_.web_data_dir ? options_.web_data_dir->string() : "";
        std::string cache = options_.web_cache_dir ? options_.web_cache_dir->string() : "";
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.empty() ? nullptr : data.c_str(), "base-cache-directory",
            cache.empty() ? nullptr : cache.c_str(), nullptr);
        // The context holds its own reference to the manager, so ours is dropped; the caller owns
        // the returned context.
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        return context;
    }

    ~GtkShell() override {
        // Destroying a widget runs on_destroy, which must not touch the map being emptied here.
        shutting_down_ = true;
        // Moved into a local first, so each Window outlives the destroy signal of its widget,
        // which still writes to it. `content` is dropped by hand because Window has no destructor
        // that does it, and the context goes last, after the windows that use it.
        auto windows = std::move(windows_);
        for (auto& [label, window] : windows) {
            if (window->widget)
                gtk_widget_destroy(window->widget);
            g_object_unref(window->content);
        }
        g_object_unref(context_);
    }

    // The handlers are plain members without a lock and are read on the main thread, so they must
    // be set before run() or from that thread.
    void set_invoke_handler(InvokeHandler handler) override {
        invoke_handler_ = std::move(handler);
    }
    void set_window_event_handler(std::function<void(WindowEvent&)> handler) override {
        window_handler_ = std::move(handler);
    }
    void set_run_event_handler(std::function<void(RunEvent&)> handler) override {
        run_handler_ = std::move(handler);
    }
    void set_setup_hook(std::function<std::expected<void, std::string>()> hook) override {
        setup_hook_ = std::move(hook);
    }

    // The options are copied into the task because it may outlive the caller's wait: after a
    // timeout it stays queued and still makes the window.
    std::expected<void, std::string> create_window(const WindowOptions& options) override {
        return on_main<void>(
            [this, options]() -> std::expected<void, std::string> { return make_window(options); });
    }
    bool has_window(std::string_view label) override {
        // A lookup that times out answers false, the same as a missing window.
        auto found =
            on_main<bool>([this, label = std::string(label)]() -> std::expected<bool, std::string> {
                return windows_.contains(label);
            });
        return found && *found;
    }
    std::expected<void, std::string> show(std::string_view label) override {
        return with_window<void>(label, [](Window& w) -> std::expected<void, std::string> {
            gtk_widget_show_all(w.widget);
            gtk_window_present(GTK_WINDOW(w.widget));
            return {};
        });
    }
    std::expected<void, std::string> hide(std::string_view label) override {
        return with_window<void>(label, [](Window& w) -> std::expected<void, std::string> {
            gtk_widget_hide(w.widget);
            return {};
        });
    }
    // Destroys the window without asking: no close_requested is raised, only destroyed from
    // on_destroy. `w` stays valid through the call because on_destroy frees the Window from a
    // later idle callback.
    std::expected<void, std::string> close(std::string_view label) override {
        return with_window<void>(label, [](Window& w) -> std::expected<void, std::string> {
            gtk_widget_destroy(w.widget);
            return {};
        });
    }
    std::expected<void, std::string> reload(std::string_view label) override {
        // Answers still due to the old page are dropped once the new load commits, see
        // on_load_changed.
        return with_window<void>(label, [](Window& w) -> std::expected<void, std::string> {
            // Loading the page's address again also brings a page whose process ended back to life.
            webkit_web_view_load_uri(w.view, page_uri(w.options).c_str());
            return {};
        });
    }
    std::expected<void, std::string> unminimize(std::string_view label) override {
        return with_window<void>(label, [](Window& w) -> std::expected<void, std::string> {
            gtk_window_deiconify(GTK_WINDOW(w.widget));
            return {};
        });
    }
    std::expected<void, std::string> focus(std::string_view label) override {
        return with_window<void>(label, [](Window& w) -> std::expected<void, std::string> {
            gtk_window_present_with_time(GTK_WINDOW(w.widget), GDK_CURRENT_TIME);
            gtk_widget_grab_focus(GTK_WIDGET(w.view));
            return {};
        });
    }
    std::expected<void, std::string> set_theme(std::string_view label, WindowTheme theme) override {
        // GTK 3 has one theme preference for the whole program; the one window that asks sets it.
        return with_window<void>(label, [theme](Window&) -> std::expected<void, std::string> {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                         theme == WindowTheme::dark ? TRUE : FALSE, nullptr);
            return {};
        });
    }
    std::expected<void, std::string> set_size(std::string_view label, LogicalSize size) override {
        return with_window<void>(label, [size](Window& w) -> std::expected<void, std::string> {
            // GTK sizes a window that cannot be resized from its content's request, so the web
            // view asks for the new size too; otherwise such a window keeps the view's natural size.
            if (!gtk_window_get_resizable(GTK_WINDOW(w.widget)))
                gtk_widget_set_size_request(GTK_WIDGET(w.view), static_cast<int>(size.width),
                                            static_cast<int>(size.height));
            // The casts cut fractions toward zero: 320.9 becomes 320.
            gtk_window_resize(GTK_WINDOW(w.widget), static_cast<int>(size.width),
                              static_cast<int>(size.height));
            return {};
        });
    }
    std::expected<void, std::string> set_position(std::string_view label,
                                                  LogicalPosition at) override {
        return with_window<void>(label, [at](Window& w) -> std::expected<void, std::string> {
            gtk_window_move(GTK_WINDOW(w.widget), static_cast<int>(at.x), static_cast<int>(at.y));
            return {};
        });
    }
    std::expected<bool, std::string> is_visible(std::string_view label) override {
        return with_window<bool>(label, [](Window& w) -> std::expected<bool, std::string> {
            return gtk_widget_get_visible(w.widget) != FALSE;
        });
    }
    std::expected<bool, std::string> is_minimized(std::string_view label) override {
        // Reads the flag that on_state keeps up to date from window-state events.
        return with_window<bool>(
            label, [](Window& w) -> std::expected<bool, std::string> { return w.minimized; });
    }
    std::expected<bool, std::string> is_focused(std::string_view label) override {
        return with_window<bool>(label, [](Window& w) -> std::expected<bool, std::string> {
            return gtk_window_has_toplevel_focus(GTK_WINDOW(w.widget)) != FALSE;
        });
    }
    std::expected<double, std::string> scale_factor(std::string_view label) override {
        return with_window<double>(label, [](Window& w) -> std::expected<double, std::string> {
            return static_cast<double>(gtk_widget_get_scale_factor(w.widget));
        });
    }
    std::expected<LogicalPosition, std::string> outer_position(std::string_view label) override {
        return with_window<LogicalPosition>(
            label, [](Window& w) -> std::expected<LogicalPosition, std::string> {
                int x = 0, y = 0;
                gtk_window_get_position(GTK_WINDOW(w.widget), &x, &y);
                return LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
            });
    }
    std::expected<LogicalSize, std::string> outer_size(std::string_view label) override {
        return with_window<LogicalSize>(
            label, [](Window& w) -> std::expected<LogicalSize, std::string> {
                if (auto* gdk = gtk_widget_get_window(w.widget)) {
                    GdkRectangle frame{};
                    gdk_window_get_frame_extents(gdk, &frame);
                    int scale = gdk_window_get_scale_factor(gdk);
                    return LogicalSize{static_cast<double>(frame.width) / scale,
                                       static_cast<double>(frame.height) / scale};
                }
                // Before the window is realized there is no GDK window to ask for its frame, so
                // the size without the frame is answered.
                int width = 0, height = 0;
                gtk_window_get_size(GTK_WINDOW(w.widget), &width, &height);
                return LogicalSize{static_cast<double>(width), static_cast<double>(height)};
            });
    }
    std::expected<LogicalSize, std::string> inner_size(std::string_view label) override {
        return with_window<LogicalSize>(
            label, [](Window& w) -> std::expected<LogicalSize, std::string> {
                int width = 0, height = 0;
                gtk_window_get_size(GTK_WINDOW(w.widget), &width, &height);
                return LogicalSize{static_cast<double>(width), static_cast<double>(height)};
            });
    }
    std::expected<Monitor, std::string> current_monitor(std::string_view label) override {
        return with_window<Monitor>(label, [](Window& w) -> std::expected<Monitor, std::string> {
            auto* gdk = gtk_widget_get_window(w.widget);
            auto* display = gdk_display_get_default();
            // Falls back in order: the monitor the window is on, the primary one when the window
            // isn't realized yet, then monitor 0, as a display can have no primary monitor set.
            // Only when all of these give null does the call fail.
            auto* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                                : gdk_display_get_primary_monitor(display);
            if (!monitor)
                monitor = gdk_display_get_monitor(display, 0);
            if (!monitor)
                return std::unexpected(std::string("no monitor"));
            return describe(monitor);
        });
    }
    std::expected<Monitor, std::string> primary_monitor() override {
        return on_main<Monitor>([]() -> std::expected<Monitor, std::string> {
            auto* display = gdk_display_get_default();
            auto* monitor = gdk_display_get_primary_monitor(display);
            if (!monitor)
                monitor = gdk_display_get_monitor(display, 0);
            if (!monitor)
                return std::unexpected(std::string("no monitor"));
            return describe(monitor);
        });
    }
    std::vector<Monitor> monitors() override {
        auto all =
            on_main<std::vector<Monitor>>([]() -> std::expected<std::vector<Monitor>, std::string> {
                std::vector<Monitor> out;
                auto* display = gdk_display_get_default();
                for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
                    out.push_back(describe(gdk_display_get_monitor(display, i)));
                return out;
            });
        // A timeout gives an empty list, the same as a display without monitors.
        return all ? *all : std::vector<Monitor>{};
    }
    std::expected<LogicalPosition, std::string> cursor_position() override {
        return on_main<LogicalPosition>([]() -> std::expected<LogicalPosition, std::string> {
            auto* seat = gdk_display_get_default_seat(gdk_display_get_default());
            auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer)
                return std::unexpected(std::string("no pointer"));
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            return LogicalPosition{static_cast<double>(x), static_cast<double>(y)};
        });
    }

    // An event no page listens to is dropped here, on the caller's thread: frequent ones (the
    // recording level, several times a second) would otherwise wake the main thread for nothing.
    void emit(std::string_view name, const BridgeValue& payload) override {
        if (!page_listens(name))
            return;
        // Each window is checked again in deliver_event, since page_listens only says that some
        // page listens, and that may change before the task runs. The payload is copied, so the
        // caller's own may go at once.
        invoke_on_main([this, name = std::string(name), payload] {
            for (auto& [label, window] : windows_)
                deliver_event(*window, name, payload);
        });
    }
    void emit_to(std::string_view label, std::string_view name,
                 const BridgeValue& payload) override {
        if (!page_listens(name))
            return;
        // The label is looked up when the task runs, so a window closed in between is skipped
        // without an error.
        invoke_on_main([this, label = std::string(label), name = std::string(name), payload] {
            if (auto it = windows_.find(label); it != windows_.end())
                deliver_event(*it->second, name, payload);
        });
    }
    // Registers a handler for events that pages emit: the "emit" branch of handle_message calls it
    // on the main thread, while the shell's own emit and emit_to don't reach it. The returned id
    // is what unlisten takes; ids count up from 1 and aren't reused.
    std::uint64_t listen(std::string_view name,
                         std::function<void(const PageEvent&)> handler) override {
        std::lock_guard lock(listeners_mutex_);
        auto id = next_listener_++;
        backend_listeners_[id] = {std::string(name), std::move(handler)};
        return id;
    }
    void unlisten(std::uint64_t id) override {
        std::lock_guard lock(listeners_mutex_);
        backend_listeners_.erase(id);
    }

    const AppIdentity& identity() const override { return options_.identity; }

    // Serves both the program and the pages' open_url message. The address check comes first, so a
    // link it refuses is neither signed nor handed to the opener.
    std::expected<void, std::string> open_url(std::string_view url) override {
        if (!is_web_url(url))
            return std::unexpected(std::string("Only http and https links can be opened."));
        if (!options_.url_opener)
            return std::unexpected(std::string("Links cannot be opened here."));
        return options_.url_opener->open_url(signed_for_dev_service(url));
    }

    // Opens the configured windows, then runs the loop until end_loop quits it; call it on the
    // thread that made the shell. An exit asked for earlier returns its code with no window
    // opened, and a window that can't be made gives 1 without an exiting event.
    int run() override {
        if (exit_code_)
            return *exit_code_;
        for (const auto& options : options_.windows)
            if (auto made = make_window(options); !made) {
                std::fprintf(stderr, "[kivo] could not open the %s window: %s\n",
                             options.label.c_str(), made.error().c_str());
                return 1;
            }
        // Set before the loop starts, since on_load_changed starts the setup, on_destroy asks to
        // exit and end_loop quits the loop only while this is set.
        running_ = true;
        // Start-up work waits until the first page has loaded: the page's files are served on
        // this thread, so anything run before competes with them. A page that never finishes
        // loading (its web process died) starts it after kSetupFallback all the same.
        setup_fallback_ = g_timeout_add(
            static_cast<guint>(kSetupFallback.count()),
            [](gpointer data) -> gboolean {
                auto* self = static_cast<GtkShell*>(data);
                // Cleared first because this source ends itself through G_SOURCE_REMOVE; left set,
                // it would make schedule_setup remove the source while it is being dispatched.
                self->setup_fallback_ = 0;
                self->schedule_setup();
                return G_SOURCE_REMOVE;
            },
            this);
        // An exit before this point only recorded its code, so starting the loop now would leave
        // nothing to stop it.
        if (!exit_code_)
            gtk_main();
        running_ = false;
        // From here a task queued for the main thread has no loop to run it, so exit() called from
        // the exiting handler or later ends the process itself.
        loop_ended_ = true;
        RunEvent ending{RunEventKind::exiting, exit_code_};
        if (run_handler_)
            run_handler_(ending);
        return exit_code_.value_or(0);
    }

    void exit(int code) override {
        if (loop_ended_) {
            // Flushed by hand, because _Exit needn't write out buffered streams and runs no
            // destructors or atexit handlers.
            std::fflush(nullptr);
            std::_Exit(code);
        }
        // The handler hears the request and its code, but prevent_exit isn't read here: this exit
        // goes through, while the one on_destroy raises when the last window goes can be refused.
        invoke_on_main([this, code] {
            RunEvent request{RunEventKind::exit_requested, code};
            if (run_handler_)
                run_handler_(request);
            end_loop(code);
        });
    }

    void post(std::function<void()> task) override { invoke_on_main(std::move(task)); }

    // The GTK window of `label`, or null. Main thread only.
    GtkWindow* gtk_window_of(std::string_view label) {
        auto it = windows_.find(label);
        return it == windows_.end() || !it->second->widget ? nullptr
                                                           : GTK_WINDOW(it->second->widget);
    }

  private:
    static constexpr std::chrono::milliseconds kSetupFallback{5000};

    // Runs the setup hook once, from an idle callback, so that the page's first paint goes first.
    void schedule_setup() {
        // Later loads, such as a reload, come here too; the flag keeps the hook to one run.
        if (setup_scheduled_)
            return;
        setup_scheduled_ = true;
        // A page loaded in time cancels the timer; when the timer itself made this call, the field
        // is already 0.
        if (setup_fallback_ != 0) {
            g_source_remove(setup_fallback_);
            setup_fallback_ = 0;
        }
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto* self = static_cast<GtkShell*>(data);
                // A failed hook ends the loop with code 1, so run() returns 1 unless an exit code
                // was recorded before. With no hook set, the idle callback does nothing.
                if (self->setup_hook_) {
                    auto setup = self->setup_hook_();
                    if (!setup) {
                        std::fprintf(stderr, "[kivo] start-up failed: %s\n", setup.error().c_str());
                        self->end_loop(1);
                    }
                }
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // One window and what the shell keeps about its page. Signal handlers get its raw address, so
    // it lives on the heap and must outlast the signals of its widgets. `widget` is null once the
    // window is destroyed, and `view` belongs to the widget and goes with it, so check `widget`
    // before using either from outside a signal. `content` is a reference of its own and must be
    // released by hand.
    struct Window {
        WindowOptions options;
        GtkWidget* widget = nullptr;
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr;
        bool minimized = false;
        std::uint64_t page_serial = 0;                // advances with every page load
        std::set<std::string, std::less<>> listened;  // event names the page listens to
        GtkShell* shell = nullptr;
    };

    static Monitor describe(GdkMonitor* monitor) {
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        const char* model = gdk_monitor_get_model(monitor);
        return Monitor{model ? model : "",
                       {static_cast<double>(area.x), static_cast<double>(area.y)},
                       {static_cast<double>(area.width), static_cast<double>(area.height)},
                       static_cast<double>(gdk_monitor_get_scale_factor(monitor))};
    }

    static bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

    // Runs `work` on the main thread and returns its answer; from another thread it waits at most
    // two seconds.
    template <typename T>
    std::expected<T, std::string> on_main(std::function<std::expected<T, std::string>()> work) {
        // On the main thread this must not wait: the thread would block on a task that only it can
        // run.
        if (on_main_thread())
            return work();
        // Shared with the task, so that the promise is still there when a late task sets it after
        // the caller gave up. The timeout doesn't cancel the work, which may still take effect, so
        // `work` must own what it uses.
        auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
        auto future = promise->get_future();
        invoke_on_main([promise, work = std::move(work)] { promise->set_value(work()); });
        if (future.wait_for(kMainThreadWait) != std::future_status::ready)
            return std::unexpected(std::string("the main thread did not answer in time"));
        return future.get();
    }

    // Looks the label up inside the main-thread task, so the window can't go between the lookup
    // and `work`. A label still in the map with a null widget, as during the destroyed event,
    // counts as no window. The Window reference is good only within `work`.
    template <typename T>
    std::expected<T, std::string> with_window(
        std::string_view label, std::function<std::expected<T, std::string>(Window&)> work) {
        return on_main<T>([this, label = std::string(label),
                           work = std::move(work)]() -> std::expected<T, std::string> {
            auto it = windows_.find(label);
            if (it == windows_.end() || !it->second->widget)
                return std::unexpected("no window labelled " + label);
            return work(*it->second);
        });
    }

    // Records the exit code and stops the loop if it is running. The first code wins: an exit(3)
    // followed by the end_loop(1) of a failed setup still makes run() return 3. Before the loop
    // has started only the code is kept, and run() finds it.
    void end_loop(int code) {
        if (!exit_code_)
            exit_code_ = code;
        if (running_ && gtk_main_level() > 0)
            gtk_main_quit();
    }

    // Builds the window from the inside out: the content manager with its scripts and message
    // handler, then the view, then the GTK window around it. Signals are connected before the load
    // starts, so no message or load event is missed, and the Window enters windows_ at the very
    // end, once it is complete. Main thread only; a label can be used again after its window is
    // destroyed.
    std::expected<void, std::string> make_window(const WindowOptions& options) {
        if (windows_.contains(options.label))
            return std::unexpected("a window labelled " + options.label + " already exists");
        auto window = std::make_unique<Window>();
        window->options = options;
        window->shell = this;

        window->content = webkit_user_content_manager_new();
        auto* bridge =
            webkit_user_script_new(bridge_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        // The bridge goes in before the window's own script, so that window.kivo is in place when
        // that script runs. The manager keeps its own reference, so ours is dropped.
        webkit_user_content_manager_add_script(window->content, bridge);
        webkit_user_script_unref(bridge);
        if (!options.initialization_script.empty()) {
            auto* init = webkit_user_script_new(
                options.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(window->content, init);
            webkit_user_script_unref(init);
        }
        // This name must match the one the bridge script posts to,
        // window.webkit.messageHandlers.kivo, and the detail in the signal name below.
        webkit_user_content_manager_register_script_message_handler(window->content, "kivo");
        g_signal_connect(window->content, "script-message-received::kivo",
                         G_CALLBACK(&GtkShell::on_message), window.get());

        // Only the first configured window is handed to an automation session.
        bool automated = options_.automation && !options_.windows.empty() &&
                         options_.windows.front().label == options.label;
        auto* settings = webkit_settings_new();
        webkit_settings_set_enable_developer_extras(settings, TRUE);
        webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
        // Given at construction because WebKit takes the context, the content manager and the
        // automation flag as construct-only properties, which can't be set later.
        window->view = WEBKIT_WEB_VIEW(
            g_object_new(web_view_type(), "web-context", context_, "user-content-manager",
                         window->content, "settings", settings, "is-controlled-by-automation",
                         automated ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        g_signal_connect(window->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed),
                         window.get());
        g_signal_connect(window->view, "context-menu", G_CALLBACK(&GtkShell::on_context_menu),
                         nullptr);
        g_signal_connect(window->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy),
                         nullptr);
        // A page or an automation session closing the view asks as the close button does.
        g_signal_connect(window->view, "close", G_CALLBACK(&GtkShell::on_view_close), window.get());
        g_signal_connect(window->view, "web-process-terminated",
                         G_CALLBACK(&GtkShell::on_web_process_terminated), window.get());
        // The view's background and the window's visual further down must both allow transparency;
        // an opaque one would show behind the clear parts of the page.
        if (options.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(window->view, &clear);
        }

        window->widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        auto* gtk_window = GTK_WINDOW(window->widget);
        gtk_window_set_title(gtk_window, options.title.c_str());
        gtk_window_set_default_size(gtk_window, static_cast<int>(options.size.width),
                                    static_cast<int>(options.size.height));
        if (options.min_size) {
            GdkGeometry hints{};
            hints.min_width = static_cast<int>(options.min_size->width);
            hints.min_height = static_cast<int>(options.min_size->height);
            gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (options.position)
            gtk_window_move(gtk_window, static_cast<int>(options.position->x),
                            static_cast<int>(options.position->y));
        gtk_window_set_resizable(gtk_window, options.resizable);
        // A fixed-size window takes its size from its content's request, not from the default
        // size, so the view has to ask for it; set_size does the same later.
        if (!options.resizable)
            gtk_widget_set_size_request(GTK_WIDGET(window->view),
                                        static_cast<int>(options.size.width),
                                        static_cast<int>(options.size.height));
        gtk_window_set_decorated(gtk_window, options.decorations);
        gtk_window_set_keep_above(gtk_window, options.always_on_top);
        gtk_window_set_skip_taskbar_hint(gtk_window, options.skip_taskbar);
        gtk_window_set_skip_pager_hint(gtk_window, options.skip_taskbar);
        // A window that does not take the focus when shown still takes clicks.
        gtk_window_set_focus_on_map(gtk_window, options.focused);
        if (options.all_workspaces)
            gtk_window_stick(gtk_window);
        if (options.transparent) {
            auto* screen = gtk_widget_get_screen(window->widget);
            // A screen without an alpha visual gives null, and the window then keeps its usual
            // one.
            if (auto* visual = gdk_screen_get_rgba_visual(screen))
                gtk_widget_set_visual(window->widget, visual);
            gtk_widget_set_app_paintable(window->widget, TRUE);
        }
        // The container takes over the view's floating reference, so the view goes with the
        // window.
        gtk_container_add(GTK_CONTAINER(window->widget), GTK_WIDGET(window->view));
        g_signal_connect(window->widget, "delete-event", G_CALLBACK(&GtkShell::on_delete),
                         window.get());
        g_signal_connect(window->widget, "destroy", G_CALLBACK(&GtkShell::on_destroy),
                         window.get());
        g_signal_connect(window->widget, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in),
                         window.get());
        g_signal_connect(window->widget, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out),
                         window.get());
        g_signal_connect(window->widget, "window-state-event", G_CALLBACK(&GtkShell::on_state),
                         window.get());

        webkit_web_view_load_uri(window->view, page_uri(options).c_str());
        if (options.visible)
            gtk_widget_show_all(window->widget);
        else
            gtk_widget_show(GTK_WIDGET(window->view));
        // `window` is empty after this. The signals still point at the right Window, because
        // moving the unique_ptr doesn't move the object.
        windows_.emplace(options.label, std::move(window));
        return {};
    }

    // The address a window's page is loaded from: the asset key under the app's origin.
    static std::string page_uri(const WindowOptions& options) {
        // Leading slashes go so that exactly one follows the origin: "//index.html" and
        // "index.html" both end up as "/index.html" after it.
        std::string page = options.page;
        while (page.starts_with('/'))
            page.erase(0, 1);
        return std::string(kAppOrigin) + "/" + page;
    }

    // --- the custom scheme ---

    static void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
        // Answers one request for a page file. The request has to be finished on each way out,
        // with an error or a response, or the page would go on waiting for it.
        auto* self = static_cast<GtkShell*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // The handler is registered for the scheme as a whole, so an address under another host of
        // the same scheme comes here too and gets "not found".
        if (origin_of(uri ? uri : "") != kAppOrigin) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const char* path = webkit_uri_scheme_request_get_path(request);
        // An absent path and "/" both mean the start page; "/a/b.js" is used as the key unchanged,
        // leading slash included.
        std::string key = path && *path && std::string_view(path) != "/" ? path : "/index.html";
        // Two failures are told apart: an error from load_asset is passed on with its own text,
        // and an empty optional means there is no such asset.
        auto asset = load_asset(self->options_.content.assets, key);
        if (!asset || !*asset) {
            GError* error =
                g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s",
                            asset ? ("no asset " + key).c_str() : asset.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto served = std::move(**asset);
        auto size = static_cast<gint64>(served.content.size());
        // g_bytes_new copies the content, so the stream stays readable after `served` goes at the
        // end of this function; WebKit may read it later.
        auto* bytes = g_bytes_new(served.content.data(), served.content.size());
        auto* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        auto* response = webkit_uri_scheme_response_new(stream, size);
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    self->options_.content.content_security_policy.c_str());
        soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // --- the bridge ---

    static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer data) {
        // Entry point for what the page posts. Values other than strings are dropped. A message
        // read as JSON is handled, an unreadable one that comes with an id is rejected so that the
        // page's promise settles, and whatever else the reader returns gets no answer.
        auto* window = static_cast<Window*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value))
            return;
        char* chars = jsc_value_to_string(value);
        std::string text(chars);
        g_free(chars);
        auto read = read_bridge_message(text, window->shell->bridge_token_);
        if (auto* message = std::get_if<nlohmann::json>(&read))
            window->shell->handle_message(*window, *message, text);
        else if (auto* unreadable = std::get_if<UnreadableMessage>(&read))
            window->shell->responder_for(*window, unreadable->id)
                .reject("Kivo could not read this request from the page.");
    }

    // The origin of a call: the page's own origin as WebKit reports it, unless the message came
    // from a frame that claims another one.
    static std::string caller_origin(Window& window, const nlohmann::json& message) {
        // A claim equal to the page's own origin is taken as that origin. With no claim the
        // permission checks get "an unknown origin", and with a different one they get the claim
        // itself, which also puts it into their view of who called.
        const char* uri = webkit_web_view_get_uri(window.view);
        std::string page_origin = origin_of(uri ? uri : "");
        std::string claimed = message.value("origin", std::string());
        return claimed == page_origin ? page_origin
                                      : (claimed.empty() ? "an unknown origin" : claimed);
    }

    // `text` is the message as the page posted it.
    void handle_message(Window& window, const nlohmann::json& message, std::string_view text) {
        // Not from the bridge script of the top frame: not answered at all.
        auto token = message.find("token");
        if (token == message.end() || !token->is_string() ||
            token->get<std::string>() != bridge_token_)
            return;
        // From here each path must settle `responder` or pass it on, as the page's promise stays
        // pending until then.
        auto id = message["id"].get<std::uint64_t>();
        std::string kind = message.value("kind", std::string());
        std::string origin = caller_origin(window, message);
        Responder responder = responder_for(window, id);
        // Checks a permission and rejects the call itself when it is refused, so the branches
        // below act only on true and must not answer on false.
        auto builtin = [&](std::string_view permission) {
            auto allowed = check_builtin(origin, window.options.label, options_.content.capability,
                                         permission);
            if (!allowed)
                responder.reject(allowed.error());
            return allowed.has_value();
        };
        // A missing or non-string field reads as empty text, so the branches need no type check
        // and the JSON library doesn't throw.
        auto text_field = [&](const char* key) {
            auto it = message.find(key);
            return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
        };

        if (kind == "invoke") {
            std::string command = text_field("cmd");
            if (auto allowed =
                    check_invoke(origin, window.options.label, window.options.commands, command);
                !allowed) {
                responder.reject(allowed.error());
                return;
            }
            auto args = message.contains("args") ? message["args"] : nlohmann::json::object();
            // The call takes a copy of the responder, so the handler can keep it and answer later
            // from another thread, while a false return, taken to mean an unknown command, is
            // still rejected here.
            InvokeCall call{window.options.label, origin, command, std::move(args), responder};
            if (!invoke_handler_ || !invoke_handler_(std::move(call)))
                responder.reject("Command " + command + " not found");
        } else if (kind == "listen") {
            if (builtin("plugin:event|listen")) {
                // Noted before the answer goes out, so the page already counts as listening when
                // its listen() call resolves.
                note_listening(window, text_field("name"));
                responder.resolve(nullptr);
            }
        } else if (kind == "unlisten") {
            if (builtin("plugin:event|unlisten")) {
                note_not_listening(window, text_field("name"));
                responder.resolve(nullptr);
            }
        } else if (kind == "emit") {
            if (builtin("plugin:event|emit")) {
                std::string name = text_field("name");
                // Other pages get the payload with its keys in the page's own order.
                BridgeValue payload = read_emit_payload(text);
                // The sending page gets the event too if it listens. Pages come first, then the
                // program's own handlers, and the answer last.
                for (auto& [label, other] : windows_)
                    deliver_event(*other, name, payload);
                // Handlers are copied out and run without the lock, so one of them may call listen
                // or unlisten; under the lock that would deadlock on the non-recursive mutex.
                std::vector<std::function<void(const PageEvent&)>> handlers;
                {
                    std::lock_guard lock(listeners_mutex_);
                    for (auto& [listener_id, entry] : backend_listeners_)
                        if (entry.first == name)
                            handlers.push_back(entry.second);
                }
                PageEvent event{window.options.label, name, nlohmann::json(payload)};
                for (auto& handler : handlers)
                    handler(event);
                responder.resolve(nullptr);
            }
        } else if (kind == "version") {
            if (builtin("plugin:app|version"))
                responder.resolve(options_.identity.version);
        } else if (kind == "open_url") {
            if (builtin("plugin:opener|open_url")) {
                auto opened = open_url(text_field("url"));
                if (opened)
                    responder.resolve(nullptr);
                else
                    responder.reject(opened.error());
            }
        } else if (kind == "start_dragging") {
            if (builtin("plugin:window|start_dragging")) {
                auto started = begin_move_drag(window);
                if (started)
                    responder.resolve(nullptr);
                else
                    responder.reject(started.error());
            }
        } else {
            responder.reject("unknown bridge message " + kind);
        }
    }

    // Hands the window to the window manager's move, starting where the pointer is now; the page
    // asks while its primary button is held, so the move follows that button until release.
    static std::expected<void, std::string> begin_move_drag(Window& window) {
        // Before it is realized the widget has no GDK window to move.
        if (!window.widget || !gtk_widget_get_realized(window.widget))
            return std::unexpected(std::string("The window is not shown."));
        auto* seat = gdk_display_get_default_seat(gtk_widget_get_display(window.widget));
        auto* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer)
            return std::unexpected(std::string("no pointer"));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gdk_window_begin_move_drag_for_device(gtk_widget_get_window(window.widget), pointer, 1, x,
                                              y, GDK_CURRENT_TIME);
        return {};
    }

    // Answers go back to the page that asked; a page that was reloaded or closed meanwhile is
    // not answered.
    Responder responder_for(Window& window, std::uint64_t id) {
        // Captures the label, serial and id instead of the Window, which may be freed before the
        // answer comes. The answer may be given on another thread, as the window lookup and the
        // script run through invoke_on_main.
        std::string label = window.options.label;
        std::uint64_t serial = window.page_serial;
        return Responder(
            [this, label, serial, id](std::expected<BridgeValue, std::string> result) {
                // For id 7 a success calls settle(7,true, and an error settle(7,false, each
                // followed by the value as bridge_text writes it. The && makes the script do
                // nothing in a page without the bridge.
                std::string script = "window.__kivoBridge&&window.__kivoBridge.settle(" +
                                     std::to_string(id) + "," +
                                     (result ? "true," + bridge_text(*result)
                                             : "false," + bridge_text(result.error())) +
                                     ")";
                invoke_on_main([this, label, serial, script = std::move(script)] {
                    auto it = windows_.find(label);
                    // The bridge script counts ids from 1 in each new page. If the old page made
                    // call 3 under serial 1 and was then reloaded, the window is at serial 2, and
                    // the late answer is dropped here instead of settling the new page's own call
                    // 3.
                    if (it == windows_.end() || it->second->page_serial != serial)
                        return;
                    evaluate(*it->second, script);
                });
            });
    }

    // Which events some page listens to, counted over the windows, for threads that emit.
    bool page_listens(std::string_view name) {
        std::lock_guard lock(listened_mutex_);
        return listened_anywhere_.contains(name);
    }
    void note_listening(Window& window, const std::string& name) {
        std::lock_guard lock(listened_mutex_);
        // The multiset holds a name once for each window that listens. A page that listens twice
        // must not count twice, as its one unlisten would then leave an entry behind and emit
        // would go on waking the main thread.
        if (window.listened.insert(name).second)
            listened_anywhere_.insert(name);
    }
    void note_not_listening(Window& window, const std::string& name) {
        std::lock_guard lock(listened_mutex_);
        // Erasing by iterator takes one entry, erasing by name would take all of them. With two
        // windows listening to "level", one stopping leaves one entry, so page_listens still says
        // yes. The find can't miss, because both sets change together under the lock.
        if (window.listened.erase(name) != 0)
            listened_anywhere_.erase(listened_anywhere_.find(name));
    }
    void forget_listening(Window& window) {
        // For a page that went without unlistening: gives back this window's entries, one per
        // name, so the counts match the pages still there. A second call finds nothing to do.
        std::lock_guard lock(listened_mutex_);
        for (const auto& name : window.listened)
            listened_anywhere_.erase(listened_anywhere_.find(name));
        window.listened.clear();
    }

    void deliver_event(Window& window, const std::string& name, const BridgeValue& payload) {
        // Reads `listened` without the lock, since it is changed only on the main thread and this
        // runs there too. The lock is for listened_anywhere_, which other threads read.
        if (!window.listened.contains(name))
            return;
        evaluate(window, "window.__kivoBridge&&window.__kivoBridge.event(" + bridge_text(name) +
                             "," + bridge_text(payload) + ")");
    }

    static void evaluate(Window& window, const std::string& script) {
        // Starts the script and returns; without a callback its result and errors are not seen
        // here.
        webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    // --- window signals ---

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* window = static_cast<Window*>(data);
        if (event == WEBKIT_LOAD_COMMITTED) {
            // At commit the old document is gone: the new serial makes its responders drop their
            // answers, and its listeners are forgotten because the new page has to listen again.
            // Waiting for the load to finish would be too late, since the new page's scripts may
            // already have sent messages by then.
            ++window->page_serial;
            window->shell->forget_listening(*window);
        }
        if (event == WEBKIT_LOAD_FINISHED && window->shell->running_)
            window->shell->schedule_setup();
    }

    // A page never leaves the app's own pages, whatever it does: a link it did not take, a script
    // that sets its location or a form would replace the whole app with what the engine makes of
    // that address (an error page for a mailto: link), with no way back short of a restart. Frames of
    // the app's own pages load as they ask.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        // FALSE leaves the decision to WebKit's default handling; only navigations are judged
        // here.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view target = uri ? uri : "";
        if (origin_of(target) == kAppOrigin)
            return FALSE;
        // This cancels the load, and the TRUE below tells WebKit that the decision has been made.
        webkit_policy_decision_ignore(decision);
        // Only the scheme is said: the rest of an address may be the member's own.
        auto colon = target.find(':');
        // A target that starts with "mailto:" is said as "a mailto:", one without a colon as "an
        // unreadable".
        std::string said = colon == std::string_view::npos
                               ? "an unreadable"
                               : "a " + std::string(target.substr(0, colon + 1));
        std::fprintf(stderr, "[kivo] the page stays: it was kept from leaving for %s address\n",
                     said.c_str());
        return TRUE;
    }

    // A right-click shows a text field's own edit menu, Copy on selected text, and nothing else.
    // The engine's other entries (Back, Forward, Stop, Reload, Inspect Element, opening or saving
    // links and images) never show: the page is not a browser, and a reload would restart it under
    // a recording.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult* hit, gpointer) {
        // Editable is tested first, so selected text inside a text field gets the full edit menu
        // and not Copy alone. Returning TRUE suppresses the menu, which is also done when the
        // filtering leaves it empty.
        if (webkit_hit_test_result_context_is_editable(hit))
            keep_only(menu, is_editing_action);
        else if (webkit_hit_test_result_context_is_selection(hit))
            keep_only(menu, is_copy_action);
        else
            return TRUE;
        return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
    }

    static bool is_copy_action(WebKitContextMenuAction action) {
        return action == WEBKIT_CONTEXT_MENU_ACTION_COPY;
    }

    static bool is_editing_action(WebKitContextMenuAction action) {
        // Works as a list of what is allowed: an action not named here is dropped, so a kind of
        // entry the engine adds stays hidden until it is listed.
        switch (action) {
            case WEBKIT_CONTEXT_MENU_ACTION_CUT:
            case WEBKIT_CONTEXT_MENU_ACTION_COPY:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
            case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
            case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
            case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
            case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
            case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
            case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
            case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
            case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
            case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
            case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
                return true;
            default:
                return false;
        }
    }

    // Removes every entry but those `wanted` keeps, then the separators left leading, trailing or
    // two in a row.
    static void keep_only(WebKitContextMenu* menu, bool (*wanted)(WebKitContextMenuAction)) {
        // Takes a fresh snapshot at each call: removing an item changes the menu's list, so that
        // list can't be walked while removing, and the second pass must not meet items the first
        // one removed.
        auto entries = [menu] {
            std::vector<WebKitContextMenuItem*> items;
            for (GList* at = webkit_context_menu_get_items(menu); at; at = at->next)
                items.push_back(WEBKIT_CONTEXT_MENU_ITEM(at->data));
            return items;
        };
        for (auto* item : entries())
            if (!webkit_context_menu_item_is_separator(item) &&
                !wanted(webkit_context_menu_item_get_stock_action(item)))
                webkit_context_menu_remove(menu, item);
        // Copy, separator, Reload, separator, Paste, separator, filtered for editing, is by now
        // Copy, separator, separator, Paste, separator. The second separator goes because
        // last_separator is set, Paste clears that, and the final separator is still in
        // last_separator after the loop and goes too, leaving Copy, separator, Paste. A leading
        // separator goes because after_entry is still false.
        bool after_entry = false;
        WebKitContextMenuItem* last_separator = nullptr;
        for (auto* item : entries()) {
            if (!webkit_context_menu_item_is_separator(item)) {
                after_entry = true;
                last_separator = nullptr;
            } else if (!after_entry || last_separator) {
                webkit_context_menu_remove(menu, item);
            } else {
                last_separator = item;
            }
        }
        if (last_separator)
            webkit_context_menu_remove(menu, last_separator);
    }

    void raise_window_event(Window& window, WindowEvent& event) {
        (void)window;
        // The event is passed by reference so that the handler can set prevent_close, which
        // on_delete and on_view_close read afterwards.
        if (window_handler_)
            window_handler_(event);
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        WindowEvent event{window->options.label, WindowEventKind::close_requested};
        window->shell->raise_window_event(*window, event);
        // TRUE stops GTK's default, which is to destroy the window; with FALSE the window goes and
        // on_destroy follows.
        return event.prevent_close ? TRUE : FALSE;
    }

    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        WindowEvent event{window->options.label, WindowEventKind::close_requested};
        window->shell->raise_window_event(*window, event);
        // Unlike delete-event, the view's close signal doesn't end the window by itself, so it is
        // destroyed here. The widget is checked because the handler may already have closed the
        // window.
        if (!event.prevent_close && window->widget)
            gtk_widget_destroy(window->widget);
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto* window = static_cast<Window*>(data);
        auto* self = window->shell;
        // The program's own shutdown ends the page's process on purpose.
        if (self->shutting_down_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
            return;
        // The page's listeners ended with its process, and no commit comes to clear them until a
        // new load. The window itself stays, and the app can bring the page back with reload().
        self->forget_listening(*window);
        WindowEvent event{window->options.label, WindowEventKind::page_gone};
        self->raise_window_event(*window, event);
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        auto* self = window->shell;
        // Cleared before the handler runs, so with_window refuses this label and the widget isn't
        // destroyed a second time.
        window->widget = nullptr;
        if (self->shutting_down_)
            return;
        std::string label = window->options.label;
        WindowEvent event{label, WindowEventKind::destroyed};
        self->raise_window_event(*window, event);
        // Freed later: the signal is still running on this window's objects.
        if (auto it = self->windows_.find(label); it != self->windows_.end()) {
            // `it` was looked up after the handler ran, since the handler may have changed
            // windows_. The names this page listened to are given back while the Window still
            // exists.
            self->forget_listening(*it->second);
            // Out of the map but still allocated: the idle callback releases `content` and deletes
            // the Window after the signal has returned. The label is free for a new window once
            // the entry is erased.
            auto* doomed = it->second.release();
            self->windows_.erase(it);
            g_idle_add_full(
                G_PRIORITY_DEFAULT_IDLE,
                [](gpointer p) -> gboolean {
                    auto* w = static_cast<Window*>(p);
                    g_object_unref(w->content);
                    delete w;
                    return G_SOURCE_REMOVE;
                },
                doomed, nullptr);
        }
        // Checked after the removal, so the last window finds the map empty. While the loop isn't
        // running, no exit is asked for.
        if (self->windows_.empty() && self->running_) {
            // The last window went away: the shell itself asks to exit, and the app may say no.
            RunEvent request{RunEventKind::exit_requested, std::nullopt};
            if (self->run_handler_)
                self->run_handler_(request);
            // When refused, the loop runs on without a window, and create_window can open a new
            // one.
            if (!request.prevent_exit)
                self->end_loop(0);
        }
    }

    static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        WindowEvent event{window->options.label, WindowEventKind::focus_gained};
        window->shell->raise_window_event(*window, event);
        return FALSE;
    }

    static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
        auto* window = static_cast<Window*>(data);
        WindowEvent event{window->options.label, WindowEventKind::focus_lost};
        window->shell->raise_window_event(*window, event);
        return FALSE;
    }

    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        // The state is a bit mask, so a window both maximized and iconified still counts as
        // minimized.
        static_cast<Window*>(data)->minimized =
            (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }

    // --- the local service stand-in's certificate (development runs) ---

    // scripts/run starts the stand-in with a fresh self-signed certificate and names it in
    // KIVO_DEV_TRUSTED_CERT; the web view trusts it for the service's host only while the
    // configured service origin is a loopback origin.
    void trust_dev_certificate() {
        const char* file = std::getenv("KIVO_DEV_TRUSTED_CERT");
        if (!file || !*file)
            return;
        auto trusted = dev_trusted_certificate(options_.content.service_origin, file);
        if (!trusted) {
            std::fprintf(stderr,
                         "[kivo] KIVO_DEV_TRUSTED_CERT is ignored: the service origin \"%s\" is "
                         "not a local one\n",
                         options_.content.service_origin.c_str());
            return;
        }
        GError* error = nullptr;
        GTlsCertificate* certificate = g_tls_certificate_new_from_file(trusted->file.c_str(), &error);
        // Reported and skipped: the program still starts, with the usual certificate checks.
        if (!certificate) {
            std::fprintf(stderr, "[kivo] couldn't load the development certificate %s: %s\n",
                         trusted->file.c_str(), error ? error->message : "unknown error");
            g_clear_error(&error);
            return;
        }
        // The exception holds for this certificate on this host within this context; others are
        // checked as usual. The context keeps its own reference, so ours is dropped.
        webkit_web_context_allow_tls_certificate_for_host(context_, certificate,
                                                          trusted->host.c_str());
        g_object_unref(certificate);
    }

    // A link to the local service stand-in carries the run's signature, made with the key whose
    // file scripts/run names in KIVO_DEV_SERVICE_KEY_FILE (platform/dev_service_link.h). Without a
    // readable key the link goes out as it is, and the stand-in's page says why it refuses it.
    std::string signed_for_dev_service(std::string_view url) const {
        const char* file = std::getenv("KIVO_DEV_SERVICE_KEY_FILE");
        // The service origin has to be a loopback one as well, so a key named in the environment
        // has no effect on links while another service is configured.
        if (!file || !*file || !loopback_https_host(options_.content.service_origin))
            return std::string(url);
        auto key = read_dev_service_key(file);
        if (!key) {
            std::fprintf(stderr, "[kivo] KIVO_DEV_SERVICE_KEY_FILE is ignored: %s\n",
                         key.error().c_str());
            return std::string(url);
        }
        auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return sign_dev_service_link(options_.content.service_origin, url, *key, now.count());
    }

    // --- automation (WebKitWebDriver) ---

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        auto* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->options_.identity.name.c_str());
        // Parts that don't parse stay 0: "1.4.2" gives 1, 4 and 2, and "2.0" gives 2, 0 and 0.
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(self->options_.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(&GtkShell::on_create_automated_view), self);
    }

    static WebKitWebView* on_create_automated_view(WebKitAutomationSession*, gpointer data) {
        // The session is given the existing view of the first configured window instead of a new
        // one. It has to be the window make_window marked as controlled by automation, because
        // WebKit expects such a view here. Null when that window isn't open.
        auto* self = static_cast<GtkShell*>(data);
        if (self->options_.windows.empty())
            return nullptr;
        auto it = self->windows_.find(self->options_.windows.front().label);
        if (it == self->windows_.end())
            return nullptr;
        return it->second->view;
    }

    static std::string random_token() {
        std::random_device source;
        std::string token;
        for (int i = 0; i < 4; ++i)
            token += fmt_hex(source());
        return token;
    }
    static std::string fmt_hex(unsigned value) {
        // Room for eight digits and the final null. The padding keeps each draw at full width, 42
        // becoming "0000002a", so the token from four draws has 32 characters whatever their
        // values.
        char text[9];
        std::snprintf(text, sizeof text, "%08x", value);
        return text;
    }

    ShellOptions options_;
    std::string bridge_token_;   // 128 random bits, hex
    std::string bridge_script_;  // kBridgeScript with the token written in
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;  // main thread only
    InvokeHandler invoke_handler_;
    std::function<void(WindowEvent&)> window_handler_;
    std::function<void(RunEvent&)> run_handler_;
    std::function<std::expected<void, std::string>()> setup_hook_;
    // Id of the pending fallback timer; 0 means there is none.
    guint setup_fallback_ = 0;
    bool setup_scheduled_ = false;
    std::mutex listened_mutex_;
    // One entry for each window and name, guarded by listened_mutex_.
    std::multiset<std::string, std::less<>> listened_anywhere_;
    std::mutex listeners_mutex_;
    std::map<std::uint64_t, std::pair<std::string, std::function<void(const PageEvent&)>>>
        backend_listeners_;
    std::uint64_t next_listener_ = 1;
    // Empty until an exit is decided; the first code stays.
    std::optional<int> exit_code_;
    bool running_ = false;
    // Set once the loop is over; exit() then ends the process directly.
    bool loop_ended_ = false;
    // Set by the destructor, so that on_destroy and on_web_process_terminated neither touch the
    // map nor call the handlers.
    bool shutting_down_ = false;
};

}  // namespace

GtkWindow* gtk_shell_window(Shell& shell, std::string_view label) {
    // A Shell of another kind gives null, which GTK takes as no parent window.
    auto* gtk = dynamic_cast<GtkShell*>(&shell);
    return gtk ? gtk->gtk_window_of(label) : nullptr;
}

std::expected<std::unique_ptr<Shell>, std::string> make_gtk_shell(ShellOptions options) {
    // gtk_init_check returns false where gtk_init would end the program, so a missing display
    // becomes an error the caller can report. It has to come before GtkShell is made, whose
    // constructor already uses GTK and WebKit.
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("cannot open the display"));
    // Read here because `options` is moved into the shell below.
    if (options.on_sudden_end)
        watch_sudden_end(options.on_sudden_end, options.link_schemes);
    return std::unique_ptr<Shell>(new GtkShell(std::move(options)));
}

}  // namespace kivo::platform
