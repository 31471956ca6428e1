#pragma once
// The desktop webview shell: windows by label, each showing one page of the embedded asset table,
// and the bridge between those pages and the backend. On Linux: GTK 3 + WebKitGTK 4.1
// (platform/linux/gtk_shell.h); in tests: RecordingShell (platform/fake/recording_shell.h).
//
// Pages are served on the custom scheme "kivo" with the origin "kivo://app"
// ("kivo://app/index.html"), with the configuration's Content-Security-Policy header on every
// response. Only scripts whose sha256 hash the policy lists run; inline scripts never run.
//
// The page side of the bridge: the shell injects one script into every page, before the page's own
// scripts, that defines one global object:
//
//   - window.kivo.invoke(command, args): a Promise of the value; rejects with the error text.
//   - window.kivo.event.listen(name, handler): a Promise of the unlisten function; the handler
//     gets {event, payload}.
//   - window.kivo.event.emit(name, payload): a Promise; reaches every page's listeners and the
//     backend's (Shell::listen).
//   - window.kivo.app.getVersion(): a Promise of the version text ("1.46.0").
//   - window.kivo.opener.openUrl(url): a Promise; http:// and https:// only.
//   - window.kivo.window.startDragging(): a Promise; the window manager moves the calling window
//     with the pointer, as a press on a title bar would.
//
// A page never leaves the app's own origin: the shell refuses a navigation to any other address
// (a mailto: link, a script that sets its location), and the page stays as it was.
//
// `args` is one plain object with camelCase keys (omitted: {}). Every call carries the calling
// window's label and the page's origin. The shell refuses, before the backend sees it, a call whose
// origin is not "kivo://app" ("Calls from <origin> are not allowed.") and a command that the
// calling window's allow-list does not name ("Command <name> is not allowed in the <label>
// window."). The built-in facilities (events, version, openUrl) are checked against the
// configuration's capability instead.
//
// Threads: every Shell method may be called from any thread unless it says "main thread"; window
// operations called elsewhere are posted to the main thread and their answers waited for. Handlers
// set on the shell run on the main thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/web_content.h"

namespace kivo::platform {

// The scheme and origin the embedded pages are served from.
inline constexpr std::string_view kAppScheme = "kivo";
inline constexpr std::string_view kAppOrigin = "kivo://app";

// Which of the program's own commands a window's pages may invoke.
struct CommandAllowList {
    bool all = false;
    std::set<std::string, std::less<>> commands;

    static CommandAllowList everything() { return {true, {}}; }
    static CommandAllowList only(std::initializer_list<std::string_view> names) {
        CommandAllowList list;
        for (auto name : names)
            list.commands.emplace(name);
        return list;
    }
    bool allows(std::string_view command) const { return all || commands.contains(command); }
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct WindowOptions {
    std::string label;  // "main", "recorder", "call-banner"
    std::string page;   // asset key of the page: "index.html"
    std::string title;
    LogicalSize size{800, 600};
    std::optional<LogicalSize> min_size;
    std::optional<LogicalPosition> position;  // none: the window manager places it
    // Script run in the main frame before the page's scripts (after the bridge script).
    std::string initialization_script;
    CommandAllowList commands;
    bool visible = true;
    bool focused = true;  // takes the focus when created
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool all_workspaces = false;
};

enum class WindowEventKind {
    focus_gained,
    focus_lost,
    close_requested,
    destroyed,
    // The process that ran the window's page ended (it crashed, or a signal meant for the whole
    // program ended it too). The window stays, blank, until its page is loaded again (reload).
    page_gone,
};

struct WindowEvent {
    std::string label;
    WindowEventKind kind;
    // Set by the handler of a close_requested event to keep the window open.
    bool prevent_close = false;
};

enum class RunEventKind {
    exit_requested,  // an exit was asked for; code is empty when the shell raised it by itself
    exiting,         // the event loop is ending; the process ends after the handler returns
};

struct RunEvent {
    RunEventKind kind;
    std::optional<int> code;
    // Set by the handler of an exit_requested event without a code to keep running.
    bool prevent_exit = false;
};

enum class WindowTheme { light, dark };

struct Monitor {
    std::string name;
    LogicalPosition position;  // of the monitor's top-left corner in the desktop
    LogicalSize size;
    double scale_factor = 1;
};

// What the bridge hands a page, answers and event payloads alike: JSON whose objects keep their
// keys in the order they were set, since several replies fix the order of their keys. A value
// built as nlohmann::json converts to it with its keys sorted.
using BridgeValue = nlohmann::ordered_json;

// The text the bridge writes into a page's script for `value`: compact, ASCII only (so it is a
// valid JavaScript expression whatever the text holds, invalid UTF-8 replaced), keys in the
// value's own order.
std::string bridge_text(const BridgeValue& value);

// A one-shot answer to a page's invoke. Copies share one slot: the first answer wins, later ones
// are dropped. May be called from any thread.
class Responder {
  public:
    using Sink = std::function<void(std::expected<BridgeValue, std::string>)>;
    Responder() = default;
    explicit Responder(Sink sink);

    void resolve(BridgeValue value) const;
    void reject(std::string error) const;
    void answer(std::expected<BridgeValue, std::string> result) const;
    bool answered() const;

  private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

// One call from a page, as the backend receives it.
struct InvokeCall {
    std::string window;   // label of the calling window
    std::string origin;   // the calling page's origin ("kivo://app")
    std::string command;  // the name as the page sent it
    nlohmann::json args;  // the argument object ({} when the page gave none)
    Responder responder;
};

// Returns false when `command` is not a command of the program; the shell then answers
// "Command <name> not found". Runs on the main thread.
using InvokeHandler = std::function<bool(InvokeCall call)>;

// An event a page emitted with window.kivo.event.emit.
struct PageEvent {
    std::string window;
    std::string name;
    nlohmann::json payload;
};

class UrlOpener;

// What a shell is made with.
// The program is being ended from within the toolkit: the connection to the display was lost (its
// server ended, as at a logout), or the toolkit or the web engine hit an error it treats as fatal.
// The web engine's is one that nothing in the program can catch: a page's process that dies while
// the engine is still starting it (a kill, a crash at its start) ends the whole program.
enum class SuddenEndKind {
    display_lost,       // the X display went away (a logout)
    web_engine_launch,  // the web engine could not start a process of its own (the page's died
                        // first)
    fatal_error,        // any other error the toolkit, the web engine or a library treats as fatal
};
struct SuddenEnd {
    std::string_view why;
    SuddenEndKind kind = SuddenEndKind::fatal_error;
    // Only after the web engine's launch failure: the program can start again in this same process
    // (its command line without the links it was started with, a fresh window, what the previous
    // run left on disk), and does when the hook answers true. Never twice within
    // kStartAgainSpacing, so that an engine that cannot start at all does not start the program
    // over and over. Any other fatal error, and a lost display, end the program for good.
    bool can_start_again = false;
};
inline constexpr std::chrono::seconds kStartAgainSpacing{60};
// A start in place is over within this time of the fatal error: the hook's keeping and the new
// program's wait for the processes the old one left share it (the hook ends the program itself
// when its part runs past it).
inline constexpr std::chrono::seconds kStartAgainWithin{14};

struct ShellOptions {
    AppIdentity identity;
    WebContent content;
    // Created when the event loop starts, before the setup hook runs (the main window).
    std::vector<WindowOptions> windows;
    // Allows WebKit automation (WebKitWebDriver) and hands the first window's web view to the
    // automation session. Off unless the program was started with --automation.
    bool automation = false;
    // Serves window.kivo.opener.openUrl; nullptr refuses every URL.
    UrlOpener* url_opener = nullptr;
    // Where the web views keep their data (local storage, cookies) and their cache; the web
    // engine's defaults when absent.
    std::optional<std::filesystem::path> web_data_dir;
    std::optional<std::filesystem::path> web_cache_dir;
    // The image every window shows as its icon; none when absent or unreadable.
    std::optional<std::filesystem::path> window_icon;
    // Called when the program is about to be ended from within the toolkit (SuddenEnd). It runs
    // once, on the thread that noticed it, and the program ends or starts again as soon as it
    // returns; nothing else of the toolkit runs meanwhile, so it must touch no window.
    std::function<bool(const SuddenEnd&)> on_sudden_end;
    // The link schemes of the program's command line ("kivo-desktop"): a link is handled once, so a
    // start in place leaves the links it was started with off its command line.
    std::vector<std::string> link_schemes;
};

class Shell {
  public:
    virtual ~Shell() = default;

    // Handlers. Set them before run().
    virtual void set_invoke_handler(InvokeHandler handler) = 0;
    virtual void set_window_event_handler(std::function<void(WindowEvent&)> handler) = 0;
    virtual void set_run_event_handler(std::function<void(RunEvent&)> handler) = 0;
    // Called once on the main thread when the event loop is ready and the configured windows exist
    // (the desktop shell waits until the first page has loaded, or a few seconds when it does not).
    // An error ends run() with exit code 1 after writing the text to standard error.
    virtual void set_setup_hook(std::function<std::expected<void, std::string>()> hook) = 0;

    // Windows. A label names at most one window.
    virtual std::expected<void, std::string> create_window(const WindowOptions& options) = 0;
    virtual bool has_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> show(std::string_view label) = 0;
    virtual std::expected<void, std::string> hide(std::string_view label) = 0;
    virtual std::expected<void, std::string> close(std::string_view label) = 0;
    // Loads the window's page again from the start, as at creation (after page_gone, say).
    virtual std::expected<void, std::string> reload(std::string_view label) = 0;
    virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
    virtual std::expected<void, std::string> focus(std::string_view label) = 0;
    virtual std::expected<void, std::string> set_theme(std::string_view label,
                                                       WindowTheme theme) = 0;
    virtual std::expected<void, std::string> set_size(std::string_view label, LogicalSize size) = 0;
    virtual std::expected<void, std::string> set_position(std::string_view label,
                                                          LogicalPosition position) = 0;
    virtual std::expected<bool, std::string> is_visible(std::string_view label) = 0;
    virtual std::expected<bool, std::string> is_minimized(std::string_view label) = 0;
    virtual std::expected<bool, std::string> is_focused(std::string_view label) = 0;
    virtual std::expected<double, std::string> scale_factor(std::string_view label) = 0;
    virtual std::expected<LogicalPosition, std::string> outer_position(std::string_view label) = 0;
    virtual std::expected<LogicalSize, std::string> outer_size(std::string_view label) = 0;
    virtual std::expected<LogicalSize, std::string> inner_size(std::string_view label) = 0;
    virtual std::expected<Monitor, std::string> current_monitor(std::string_view label) = 0;
    virtual std::expected<Monitor, std::string> primary_monitor() = 0;
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::expected<LogicalPosition, std::string> cursor_position() = 0;

    // Events to pages: `payload` reaches every listener of `name` in every window (emit) or in
    // the window `label` (emit_to). Dropped silently for a window that does not exist.
    virtual void emit(std::string_view name, const BridgeValue& payload) = 0;
    virtual void emit_to(std::string_view label, std::string_view name,
                         const BridgeValue& payload) = 0;
    // Events from pages. Returns an id for unlisten.
    virtual std::uint64_t listen(std::string_view name,
                                 std::function<void(const PageEvent&)> handler) = 0;
    virtual void unlisten(std::uint64_t id) = 0;

    virtual const AppIdentity& identity() const = 0;
    std::string_view version() const { return identity().version; }

    // Opens an http(s) URL in the member's browser; any other scheme is refused.
    virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

    // Runs the event loop on the calling (main) thread until the program exits; returns the exit
    // code.
    virtual int run() = 0;
    // Asks the program to exit with `code`. The run-event handler sees it first (it may not prevent
    // an exit that carries a code). Before run() the exit is kept and run() returns `code` at once;
    // after the loop ended the process ends at once with `code`.
    virtual void exit(int code) = 0;
    // Runs `task` on the main thread (g_main_context_invoke); from the main thread it runs at once.
    virtual void post(std::function<void()> task) = 0;
};

}  // namespace kivo::platform
