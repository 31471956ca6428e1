#pragma once
// A shell without windows on screen: it keeps each window's state, records emitted events, exit
// requests and posted tasks, and lets a test play a page (invoke, emit) or the desktop (window
// events). Page calls go through the same origin and allow-list checks as the real shell.

#include <deque>
#include <map>
#include <mutex>
#include <type_traits>

#include "platform/bridge_policy.h"
#include "platform/shell.h"
#include "platform/url_opener.h"

namespace kivo::platform {

class RecordingShell final : public Shell {
  public:
    struct WindowState {
        WindowOptions options;
        bool visible = true;
        bool minimized = false;
        bool focused = false;
        WindowTheme theme = WindowTheme::light;
        LogicalPosition position;
        LogicalSize size;
        int reloads = 0;
    };
    struct Emitted {
        std::string target;  // "" for every window
        std::string name;
        nlohmann::json payload;
        std::string text;  // the payload as the bridge writes it for the page, in its key order
    };

    explicit RecordingShell(ShellOptions options = {});

    // --- what a test drives ---
    // Plays a page calling window.kivo.invoke in `window` from `origin`; returns the answer when it
    // came synchronously (main commands), or nullopt when the call is still running.
    std::optional<std::expected<nlohmann::json, std::string>> invoke(
        std::string_view window, std::string_view command,
        nlohmann::json args = nlohmann::json::object(), std::string_view origin = kAppOrigin);
    // As invoke, but hands back the responder's answer slot so a test can wait for a task.
    Responder invoke_async(
        std::string_view window, std::string_view command, nlohmann::json args,
        std::function<void(std::expected<nlohmann::json, std::string>)> on_answer,
        std::string_view origin = kAppOrigin);
    // Plays a page's window.kivo.event.emit: other pages get the payload in its own key order.
    void page_emit(std::string_view window, std::string_view name, BridgeValue payload);
    // Plays the desktop; returns the event after the handler saw it (prevent_close set or not).
    WindowEvent window_event(std::string_view label, WindowEventKind kind);
    // Runs the setup hook as run() would, after creating the configured windows.
    std::expected<void, std::string> start();
    // The two halves of start(), for a page that calls in before setup (the desktop shell runs
    // setup once the first page has loaded).
    std::expected<void, std::string> open_windows();
    std::expected<void, std::string> run_setup();
    // Runs every posted task, including those the tasks post; returns how many ran.
    std::size_t run_posted();

    std::vector<Emitted> emitted() const;
    std::vector<Emitted> emitted_named(std::string_view name) const;
    std::vector<int> exit_requests() const;  // codes of exits that went through
    std::optional<WindowState> window(std::string_view label) const;
    std::vector<std::string> opened_urls() const;
    // Makes every window operation on `label` fail (to test that callers drop such failures).
    void fail_window_operations(bool on);

    // --- Shell ---
    void set_invoke_handler(InvokeHandler handler) override;
    void set_window_event_handler(std::function<void(WindowEvent&)> handler) override;
    void set_run_event_handler(std::function<void(RunEvent&)> handler) override;
    void set_setup_hook(std::function<std::expected<void, std::string>()> hook) override;
    std::expected<void, std::string> create_window(const WindowOptions& options) override;
    bool has_window(std::string_view label) override;
    std::expected<void, std::string> show(std::string_view label) override;
    std::expected<void, std::string> hide(std::string_view label) override;
    std::expected<void, std::string> close(std::string_view label) override;
    std::expected<void, std::string> reload(std::string_view label) override;
    std::expected<void, std::string> unminimize(std::string_view label) override;
    std::expected<void, std::string> focus(std::string_view label) override;
    std::expected<void, std::string> set_theme(std::string_view label, WindowTheme theme) override;
    std::expected<void, std::string> set_size(std::string_view label, LogicalSize size) override;
    std::expected<void, std::string> set_position(std::string_view label,
                                                  LogicalPosition position) override;
    std::expected<bool, std::string> is_visible(std::string_view label) override;
    std::expected<bool, std::string> is_minimized(std::string_view label) override;
    std::expected<bool, std::string> is_focused(std::string_view label) override;
    std::expected<double, std::string> scale_factor(std::string_view label) override;
    std::expected<LogicalPosition, std::string> outer_position(std::string_view label) override;
    std::expected<LogicalSize, std::string> outer_size(std::string_view label) override;
    std::expected<LogicalSize, std::string> inner_size(std::string_view label) override;
    std::expected<Monitor, std::string> current_monitor(std::string_view label) override;
    std::expected<Monitor, std::string> primary_monitor() override;
    std::vector<Monitor> monitors() override;
    std::expected<LogicalPosition, std::string> cursor_position() override;
    void emit(std::string_view name, const BridgeValue& payload) override;
    void emit_to(std::string_view label, std::string_view name,
                 const BridgeValue& payload) override;
    std::uint64_t listen(std::string_view name,
                         std::function<void(const PageEvent&)> handler) override;
    void unlisten(std::uint64_t id) override;
    const AppIdentity& identity() const override { return options_.identity; }
    std::expected<void, std::string> open_url(std::string_view url) override;
    int run() override;
    void exit(int code) override;
    void post(std::function<void()> task) override;

    // Test setters for what the desktop would report.
    void set_monitors(std::vector<Monitor> monitors);
    void set_cursor(LogicalPosition at);
    void set_minimized(std::string_view label, bool minimized);

  private:
    std::expected<WindowState*, std::string> find(std::string_view label);  // mutex_ held
    // Runs `change` on the window under the lock; its result (or nothing) is the answer.
    template <typename Change>
    auto with_window(std::string_view label, Change change)
        -> std::expected<std::invoke_result_t<Change, WindowState&>, std::string> {
        std::lock_guard lock(mutex_);
        auto window = find(label);
        if (!window)
            return std::unexpected(window.error());
        if constexpr (std::is_void_v<std::invoke_result_t<Change, WindowState&>>) {
            change(**window);
            return {};
        } else {
            return change(**window);
        }
    }

    ShellOptions options_;
    mutable std::recursive_mutex mutex_;
    std::map<std::string, WindowState, std::less<>> windows_;
    std::vector<Emitted> emitted_;
    std::vector<int> exits_;
    std::vector<std::string> opened_;
    std::deque<std::function<void()>> posted_;
    std::map<std::uint64_t, std::pair<std::string, std::function<void(const PageEvent&)>>>
        listeners_;
    std::uint64_t next_listener_ = 1;
    std::vector<Monitor> monitors_{{"Fake-1", {0, 0}, {1920, 1080}, 1}};
    LogicalPosition cursor_{};
    bool fail_windows_ = false;
    InvokeHandler invoke_handler_;
    std::function<void(WindowEvent&)> window_handler_;
    std::function<void(RunEvent&)> run_handler_;
    std::function<std::expected<void, std::string>()> setup_hook_;
};

}  // namespace kivo::platform
