/*
 * Plays the part of the desktop shell in memory: windows are entries in a map, and emitted events,
 * opened links and exit codes go into lists a test can read. Calls from a page come in through
 * invoke or invoke_async, page events through page_emit, and window events through window_event.
 * Posted tasks wait in a queue until run_posted takes them. State is guarded by mutex_, but
 * handlers, hooks and tasks are called after it is released, since they may call back into the
 * shell.
 */
#include "platform/fake/recording_shell.h"

namespace kivo::platform {

RecordingShell::RecordingShell(ShellOptions options) : options_(std::move(options)) {}

// Takes no lock itself: close, focus and current_monitor call it with mutex_ held. The pointer
// leads into windows_, so it must not be used after that window is erased.
std::expected<RecordingShell::WindowState*, std::string> RecordingShell::find(
    std::string_view label) {
    // Tested before the lookup, so with the switch on even an unknown label gets this error.
    if (fail_windows_)
        return std::unexpected(std::string("the window operation failed"));
    auto it = windows_.find(label);
    if (it == windows_.end())
        return std::unexpected("no window labelled " + std::string(label));
    return &it->second;
}

// Gives nullopt when the handler has not answered by the time it returns, for example because it
// kept the responder for later. The answer and its lock are shared pointers, so such a late answer
// still has a place to go after this call has ended.
std::optional<std::expected<nlohmann::json, std::string>> RecordingShell::invoke(
    std::string_view window, std::string_view command, nlohmann::json args,
    std::string_view origin) {
    auto answer = std::make_shared<std::optional<std::expected<nlohmann::json, std::string>>>();
    auto done = std::make_shared<std::mutex>();
    invoke_async(
        window, command, std::move(args),
        [answer, done](std::expected<nlohmann::json, std::string> result) {
            std::lock_guard lock(*done);
            *answer = std::move(result);
        },
        origin);
    std::lock_guard lock(*done);
    return *answer;
}

// Checks in a fixed order: the window must exist, its allow list and the origin must admit the
// command, and only then does the handler see the call. Each refusal goes through the responder,
// so on_answer hears of it like any other answer.
Responder RecordingShell::invoke_async(
    std::string_view window, std::string_view command, nlohmann::json args,
    std::function<void(std::expected<nlohmann::json, std::string>)> on_answer,
    std::string_view origin) {
    Responder responder(std::move(on_answer));
    CommandAllowList allowed;
    InvokeHandler handler;
    {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(window);
        if (it == windows_.end()) {
            responder.reject("no window labelled " + std::string(window));
            return responder;
        }
        // Copied under the lock, so the check and the handler can run without it.
        allowed = it->second.options.commands;
        handler = invoke_handler_;
    }
    if (auto ok = check_invoke(origin, window, allowed, command); !ok) {
        responder.reject(ok.error());
        return responder;
    }
    // Missing arguments reach the handler as an empty object instead of null. The handler gets its
    // own copy of the responder; this one stays for the rejection below and for the caller.
    InvokeCall call{std::string(window), std::string(origin), std::string(command),
                    args.is_null() ? nlohmann::json::object() : std::move(args), responder};
    // A handler that returns false does not know the command, which is answered the same way as
    // having no handler.
    if (!handler || !handler(std::move(call)))
        responder.reject("Command " + std::string(command) + " not found");
    return responder;
}

void RecordingShell::page_emit(std::string_view window, std::string_view name,
                               BridgeValue payload) {
    // The matching handlers are copied first, so one of them may call listen or unlisten without
    // disturbing the loop. A handler removed by an earlier one in the same round is still called.
    std::vector<std::function<void(const PageEvent&)>> handlers;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, entry] : listeners_)
            if (entry.first == name)
                handlers.push_back(entry.second);
        // Recorded before the handlers run, so whatever they emit in reply comes later in the
        // list.
        emitted_.push_back({"", std::string(name), payload, bridge_text(payload)});
    }
    PageEvent event{std::string(window), std::string(name), nlohmann::json(payload)};
    for (auto& handler : handlers)
        handler(event);
}

// The focus flag changes before the handler runs, so a handler that asks is_focused sees the new
// state. Only the named window changes; gaining focus here does not clear the flag of the others,
// as focus does.
WindowEvent RecordingShell::window_event(std::string_view label, WindowEventKind kind) {
    WindowEvent event{std::string(label), kind};
    {
        std::lock_guard lock(mutex_);
        if (auto it = windows_.find(label); it != windows_.end()) {
            if (kind == WindowEventKind::focus_gained)
                it->second.focused = true;
            if (kind == WindowEventKind::focus_lost)
                it->second.focused = false;
        }
    }
    if (window_handler_)
        window_handler_(event);
    // The window goes only if the handler left prevent_close unset. The event is returned so that
    // a test can see what the handler decided.
    if (kind == WindowEventKind::close_requested && !event.prevent_close) {
        std::lock_guard lock(mutex_);
        windows_.erase(std::string(label));
    }
    return event;
}

// Windows are opened before the setup hook, so the hook can already work with them. If one cannot
// be created, the hook does not run.
std::expected<void, std::string> RecordingShell::start() {
    if (auto opened = open_windows(); !opened)
        return opened;
    return run_setup();
}

// Stops at the first failure; windows made before it stay open.
std::expected<void, std::string> RecordingShell::open_windows() {
    for (const auto& options : options_.windows)
        if (auto made = create_window(options); !made)
            return made;
    return {};
}

std::expected<void, std::string> RecordingShell::run_setup() {
    if (setup_hook_)
        return setup_hook_();
    return {};
}

// Runs tasks until the queue is empty, including those that a running task posts, and returns how
// many ran. A task that posts itself again each time would keep this from returning.
std::size_t RecordingShell::run_posted() {
    std::size_t ran = 0;
    while (true) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty())
                return ran;
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        task();
        ++ran;
    }
}

std::vector<RecordingShell::Emitted> RecordingShell::emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
}

std::vector<RecordingShell::Emitted> RecordingShell::emitted_named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Emitted> out;
    for (const auto& e : emitted_)
        if (e.name == name)
            out.push_back(e);
    return out;
}

std::vector<int> RecordingShell::exit_requests() const {
    std::lock_guard lock(mutex_);
    return exits_;
}

std::optional<RecordingShell::WindowState> RecordingShell::window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> RecordingShell::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

// Affects create_window and whatever goes through find. The plain lookups has_window and window
// still answer, so a test can inspect the state while operations fail.
void RecordingShell::fail_window_operations(bool on) {
    std::lock_guard lock(mutex_);
    fail_windows_ = on;
}

void RecordingShell::set_invoke_handler(InvokeHandler handler) {
    std::lock_guard lock(mutex_);
    invoke_handler_ = std::move(handler);
}
void RecordingShell::set_window_event_handler(std::function<void(WindowEvent&)> handler) {
    window_handler_ = std::move(handler);
}
void RecordingShell::set_run_event_handler(std::function<void(RunEvent&)> handler) {
    run_handler_ = std::move(handler);
}
void RecordingShell::set_setup_hook(std::function<std::expected<void, std::string>()> hook) {
    setup_hook_ = std::move(hook);
}

std::expected<void, std::string> RecordingShell::create_window(const WindowOptions& options) {
    std::lock_guard lock(mutex_);
    if (fail_windows_)
        return std::unexpected(std::string("the window could not be created"));
    if (windows_.contains(options.label))
        return std::unexpected("a window labelled " + options.label + " already exists");
    WindowState state;
    state.options = options;
    state.visible = options.visible;
    // A window created hidden does not start with the focus, even if its options ask for it.
    state.focused = options.visible && options.focused;
    state.size = options.size;
    if (options.position)
        state.position = *options.position;
    windows_.emplace(options.label, std::move(state));
    return {};
}

bool RecordingShell::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.contains(label);
}

std::expected<void, std::string> RecordingShell::show(std::string_view label) {
    return with_window(label, [](WindowState& w) { w.visible = true; });
}
// A hidden window loses the focus, and show does not give it back.
std::expected<void, std::string> RecordingShell::hide(std::string_view label) {
    return with_window(label, [](WindowState& w) {
        w.visible = false;
        w.focused = false;
    });
}
std::expected<void, std::string> RecordingShell::reload(std::string_view label) {
    return with_window(label, [](WindowState& w) { ++w.reloads; });
}
// Removes the window at once, without a close_requested event, so no handler can prevent it;
// window_event is the way to test that.
std::expected<void, std::string> RecordingShell::close(std::string_view label) {
    std::lock_guard lock(mutex_);
    if (auto window = find(label); !window)
        return std::unexpected(window.error());
    windows_.erase(std::string(label));
    return {};
}
std::expected<void, std::string> RecordingShell::unminimize(std::string_view label) {
    return with_window(label, [](WindowState& w) { w.minimized = false; });
}
std::expected<void, std::string> RecordingShell::focus(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto window = find(label);
    if (!window)
        return std::unexpected(window.error());
    // Reached only once the label is found, so an unknown label leaves the focus where it was.
    // Clearing all flags first keeps the focus on one window.
    for (auto& [name, other] : windows_)
        other.focused = false;
    (*window)->focused = true;
    return {};
}
std::expected<void, std::string> RecordingShell::set_theme(std::string_view label,
                                                           WindowTheme theme) {
    return with_window(label, [theme](WindowState& w) { w.theme = theme; });
}
std::expected<void, std::string> RecordingShell::set_size(std::string_view label,
                                                          LogicalSize size) {
    return with_window(label, [size](WindowState& w) { w.size = size; });
}
std::expected<void, std::string> RecordingShell::set_position(std::string_view label,
                                                              LogicalPosition position) {
    return with_window(label, [position](WindowState& w) { w.position = position; });
}
std::expected<bool, std::string> RecordingShell::is_visible(std::string_view label) {
    return with_window(label, [](WindowState& w) { return w.visible; });
}
std::expected<bool, std::string> RecordingShell::is_minimized(std::string_view label) {
    return with_window(label, [](WindowState& w) { return w.minimized; });
}
std::expected<bool, std::string> RecordingShell::is_focused(std::string_view label) {
    return with_window(label, [](WindowState& w) { return w.focused; });
}
// The first monitor's scale counts for each window, wherever it stands, and 1.0 is used without
// monitors. The label must still exist.
std::expected<double, std::string> RecordingShell::scale_factor(std::string_view label) {
    return with_window(label, [this](WindowState&) {
        return monitors_.empty() ? 1.0 : monitors_.front().scale_factor;
    });
}
std::expected<LogicalPosition, std::string> RecordingShell::outer_position(std::string_view label) {
    return with_window(label, [](WindowState& w) { return w.position; });
}
std::expected<LogicalSize, std::string> RecordingShell::outer_size(std::string_view label) {
    return with_window(label, [](WindowState& w) { return w.size; });
}
// Windows have no frame here, so the inner size equals the outer one.
std::expected<LogicalSize, std::string> RecordingShell::inner_size(std::string_view label) {
    return with_window(label, [](WindowState& w) { return w.size; });
}
// Goes by the window's top left corner alone. The left and top edges belong to a monitor, the
// right and bottom ones do not: with two monitors 1920 wide side by side, x = 1919 is on the first
// and x = 1920 on the second. A corner outside them all gives the first in the list.
std::expected<Monitor, std::string> RecordingShell::current_monitor(std::string_view label) {
    std::lock_guard lock(mutex_);
    auto window = find(label);
    if (!window)
        return std::unexpected(window.error());
    if (monitors_.empty())
        return std::unexpected(std::string("no monitor"));
    auto at = (*window)->position;
    for (const auto& m : monitors_)
        if (at.x >= m.position.x && at.x < m.position.x + m.size.width && at.y >= m.position.y &&
            at.y < m.position.y + m.size.height)
            return m;
    return monitors_.front();
}

// The first monitor passed to set_monitors counts as the primary one.
std::expected<Monitor, std::string> RecordingShell::primary_monitor() {
    std::lock_guard lock(mutex_);
    if (monitors_.empty())
        return std::unexpected(std::string("no monitor"));
    return monitors_.front();
}
std::vector<Monitor> RecordingShell::monitors() {
    std::lock_guard lock(mutex_);
    return monitors_;
}
std::expected<LogicalPosition, std::string> RecordingShell::cursor_position() {
    std::lock_guard lock(mutex_);
    return cursor_;
}

// Only records the event, with an empty label because it is meant for no single window. Handlers
// added with listen are not called; page_emit does that.
void RecordingShell::emit(std::string_view name, const BridgeValue& payload) {
    std::lock_guard lock(mutex_);
    emitted_.push_back({"", std::string(name), payload, bridge_text(payload)});
}
void RecordingShell::emit_to(std::string_view label, std::string_view name,
                             const BridgeValue& payload) {
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(label), std::string(name), payload, bridge_text(payload)});
}
std::uint64_t RecordingShell::listen(std::string_view name,
                                     std::function<void(const PageEvent&)> handler) {
    std::lock_guard lock(mutex_);
    // Ids come from a counter, so handlers for the same name live side by side and each can be
    // removed alone.
    auto id = next_listener_++;
    listeners_[id] = {std::string(name), std::move(handler)};
    return id;
}
void RecordingShell::unlisten(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

std::expected<void, std::string> RecordingShell::open_url(std::string_view url) {
    // A refused address is not recorded, so opened_urls lists only web links.
    if (!is_web_url(url))
        return std::unexpected(std::string("Only http and https links can be opened."));
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    return {};
}

// Does not wait for events: it starts, works through the posted tasks and returns. The last exit
// code wins, so exit(3) followed by exit(0) gives 0, as does no exit at all. A failed start gives
// 1 and leaves the tasks in the queue.
int RecordingShell::run() {
    if (auto started = start(); !started)
        return 1;
    run_posted();
    std::lock_guard lock(mutex_);
    return exits_.empty() ? 0 : exits_.back();
}

// Sends both events in order and then records the code, whatever the handler did with the request.
// Nothing stops here, so tasks still queued go on running in run_posted.
void RecordingShell::exit(int code) {
    RunEvent request{RunEventKind::exit_requested, code};
    if (run_handler_)
        run_handler_(request);
    RunEvent ending{RunEventKind::exiting, code};
    if (run_handler_)
        run_handler_(ending);
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
}

void RecordingShell::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
}

void RecordingShell::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}
void RecordingShell::set_cursor(LogicalPosition at) {
    std::lock_guard lock(mutex_);
    cursor_ = at;
}
// An unknown label is ignored, and the failure switch has no effect here, as this stands for the
// member's action and not for a call by the program.
void RecordingShell::set_minimized(std::string_view label, bool minimized) {
    std::lock_guard lock(mutex_);
    if (auto it = windows_.find(label); it != windows_.end())
        it->second.minimized = minimized;
}

}  // namespace kivo::platform
