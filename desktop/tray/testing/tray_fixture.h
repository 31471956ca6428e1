/*
 * Drives a real TrayService with no shell behind it. What the service asks of the host becomes a
 * line in `calls`, or a closure in `main_queue` that waits until the test drains it, so a test can
 * look at the state before and after the main thread would have run. Commands take the path of the
 * real dispatcher and are answered before the call returns. The fixture owns the clock, the host,
 * the command table and the service, and the service and the command bodies refer to the others,
 * so their order of creation matters.
 */
#pragma once
// Test doubles for the tray: a host that records what the tray asks of the shell, a command table
// that runs bodies directly, and a fixture wiring a TrayService to them with a virtual clock.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/commands/command.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/tray/tray.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/recording_notifications.h"
#include "platform/fake/recording_tray.h"
#include "platform/fake/recording_url_opener.h"

namespace kivo::tray::testing {

// The public fields are both the switches a test sets before it acts and the answers the service
// then gets. Nothing here is locked, so a test must keep its calls on one thread.
class RecordingHost final : public TrayHost {
  public:
    platform::Tray* tray_icon() override { return has_icon ? &tray : nullptr; }
    bool run_on_main(std::function<void()> task) override {
        // A refused task is dropped, not queued, and the false answer is the caller's one sign of
        // it.
        if (refuse_posts)
            return false;
        main_queue.push_back(std::move(task));
        return true;
    }
    void emit(std::string_view event, const nlohmann::json& payload) override {
        if (throw_on_emit) {
            // The flag is cleared before the throw, so just one emit fails and the next is
            // recorded. The failed one leaves no line in `calls`.
            throw_on_emit = false;
            throw std::runtime_error("emit failed");
        }
        calls.push_back("emit " + std::string(event) + " " + payload.dump());
    }
    void show_main_window() override { calls.push_back("show_main_window"); }
    void request_quit() override { calls.push_back("request_quit"); }
    void set_main_window_capture_excluded(bool excluded) override {
        calls.push_back(std::string("capture_excluded ") + (excluded ? "on" : "off"));
    }
    void start_update_job(UpdateMode mode) override {
        // The mode is logged as its number, so expected strings change if the enumerators are
        // reordered.
        calls.push_back("update_job " + std::to_string(static_cast<int>(mode)));
    }
    void restart_to_update() override { calls.push_back("restart_to_update"); }
    UpdateMenuItem update_menu_item() override { return update; }
    std::string app_version() override { return "1.46.0"; }

    bool has_window(std::string_view label) override {
        return windows.contains(std::string(label));
    }
    void close_window(std::string_view label) override {
        calls.push_back("close " + std::string(label));
    }
    void set_window_size(std::string_view label, double width, double height) override {
        // The casts drop the fraction, so a width of 359.9 is logged as 359.
        calls.push_back("size " + std::string(label) + " " +
                        std::to_string(static_cast<int>(width)) + "x" +
                        std::to_string(static_cast<int>(height)));
    }
    void set_window_position(std::string_view label, LogicalPoint p) override {
        calls.push_back("move " + std::string(label) + " " + std::to_string(static_cast<int>(p.x)) +
                        "," + std::to_string(static_cast<int>(p.y)));
    }
    std::optional<double> window_scale_factor(std::string_view) override { return scale; }
    std::optional<LogicalPoint> cursor_position() override { return pointer; }
    std::vector<MonitorArea> monitors() override { return monitor_areas; }
    std::optional<MonitorArea> fallback_monitor(std::string_view) override { return fallback; }

    // Runs what was handed to the main thread, as the event loop would.
    int run_main_tasks() {
        int ran = 0;
        // The queue is read afresh each round, so a task posted by a running task also runs in
        // this drain and is counted. A task that keeps posting itself would never let the loop
        // end.
        while (!main_queue.empty()) {
            auto task = std::move(main_queue.front());
            // Popped before it runs, so the task may post to the queue, and one that throws is not
            // run again.
            main_queue.pop_front();
            task();
            ++ran;
        }
        return ran;
    }
    std::vector<std::string> take_calls() { return std::exchange(calls, {}); }

    platform::RecordingTray tray;
    bool has_icon = true;
    bool refuse_posts = false;
    bool throw_on_emit = false;
    UpdateMenuItem update;
    std::set<std::string> windows;
    std::optional<double> scale = 1.0;
    std::optional<LogicalPoint> pointer;
    std::vector<MonitorArea> monitor_areas;
    std::optional<MonitorArea> fallback;
    std::deque<std::function<void()>> main_queue;
    std::vector<std::string> calls;
};

// Registers bodies in the real dispatcher and calls them through it, with task runners inline so
// every answer is in when a call returns.
class DirectCommandTable final : public commands::CommandTable {
  public:
    // Both runner arguments are the same inline runner. It is declared before `dispatcher_`
    // because members are built in that order.
    DirectCommandTable() : dispatcher_(runner_, runner_) {
        dispatcher_.set_managed(commands::ManagedState::tray_state);
        dispatcher_.set_managed(commands::ManagedState::reminder_store);
    }
    void set_body(std::string_view name, commands::CommandBody body) override {
        names_.insert(std::string(name));
        dispatcher_.set_body(name, std::move(body));
    }
    commands::CommandResult call(const std::string& name,
                              const nlohmann::json& args = nlohmann::json::object()) {
        std::optional<commands::CommandResult> answer;
        // The responder writes to the local `answer` by reference. That holds only because the
        // inline runner finishes the body before `invoke` returns.
        platform::InvokeCall invoke{
            "main", "kivo://app", name, args,
            platform::Responder([&](commands::CommandResult a) { answer = std::move(a); })};
        if (!dispatcher_.invoke(std::move(invoke)))
            return std::unexpected("Command " + name + " not found");
        // A body that returned without answering shows up as this text and not as a success.
        return answer ? *answer : std::unexpected(std::string("<no answer>"));
    }
    std::set<std::string> names() const { return names_; }

  private:
    class InlineRunner final : public shell::TaskRunner {
      public:
        void post(std::function<void()> work) override { work(); }
    };
    InlineRunner runner_;
    shell::Dispatcher dispatcher_;
    std::set<std::string> names_;
};

// Unix ms the fake clock starts at.
inline constexpr std::int64_t kStartMs = 1'700'000'000'000;

// The constructor creates the service but does not call `setup()`, so a derived fixture must do it
// before it expects a menu.
class TrayFixture : public ::testing::Test {
  protected:
    TrayFixture() { make_service(std::nullopt); }

    void make_service(std::optional<std::filesystem::path> fired_path) {
        // The old service goes first, which stops its ticks before a second one shares the host
        // and the clock.
        service.reset();
        service = std::make_unique<TrayService>(
            TrayServices{host, clock, notifications, opener, std::move(fired_path)});
        // Bodies registered earlier hold a reference to the service just destroyed, so they are
        // registered again for the new one.
        register_tray_commands(commands, *service);
    }
    void advance_ms(std::int64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }
    std::int64_t now_ms() const { return clock.unix_ms(); }
    commands::CommandResult call(const std::string& name,
                              const nlohmann::json& args = nlohmann::json::object()) {
        return commands.call(name, args);
    }
    // Ids of the current menu's entries, separators as "-".
    std::vector<std::string> menu_ids() const {
        std::vector<std::string> ids;
        for (const auto& entry : host.tray.menu())
            ids.push_back(entry.kind == platform::MenuEntry::Kind::separator ? "-" : entry.id);
        return ids;
    }
    // The current menu's item with this id.
    std::optional<platform::MenuEntry> menu_entry(const std::string& id) const {
        // Answers a copy, so the entry stays usable after the menu is rebuilt.
        for (const auto& entry : host.tray.menu())
            if (entry.id == id && entry.kind != platform::MenuEntry::Kind::separator)
                return entry;
        return std::nullopt;
    }

    platform::FakeClock clock{
        std::chrono::system_clock::time_point{std::chrono::milliseconds{kStartMs}}};
    RecordingHost host;
    platform::RecordingNotifications notifications;
    platform::RecordingUrlOpener opener;
    DirectCommandTable commands;
    // Declared last so that it is destroyed first, while the host, clock and command table still
    // exist.
    std::unique_ptr<TrayService> service;
};

}  // namespace kivo::tray::testing
