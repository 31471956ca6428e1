#pragma once
// What the updater needs from the rest of the program, each through a narrow interface so the
// shell, the tray and the capture engine plug in without the updater knowing them, and tests pass
// fakes.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kivo::updater {

// Broadcasts a named event with its payload to every window. A failure to emit is the emitter's to
// swallow: the updater never learns of it.
class EventEmitter {
  public:
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  protected:
    ~EventEmitter() = default;
};

// The tray: rebuilds its menu from the current state (the menu builder reads the update state
// itself, through Updater::current_update_status and update_menu_item).
class TrayMenuRefresher {
  public:
    virtual void refresh_tray_menu() = 0;

  protected:
    ~TrayMenuRefresher() = default;
};

// The capture engine's recording flag; may be asked from any thread.
class RecordingProbe {
  public:
    virtual bool is_recording() const = 0;

  protected:
    ~RecordingProbe() = default;
};

// The shell's process flags the updater reads, and the forced quit it sets before a restart.
class ProcessFlags {
  public:
    virtual bool quit_forced() const = 0;
    virtual bool capture_unsaved() const = 0;  // the front end holds notes not yet saved
    virtual bool capture_active() const = 0;   // a capture start or stop is in flight
    virtual void force_quit() = 0;             // sets QUIT_FORCED; never cleared

  protected:
    ~ProcessFlags() = default;
};

// The shell's services.
class UpdaterShell {
  public:
    virtual void show_main_window() = 0;
    // Ends the program through the normal exit sequence (an exit request with a code, which the
    // quit flow never holds back) and starts it again once it has exited.
    virtual void request_restart() = 0;
    // Runs `job` off the calling thread where blocking work runs (it waits on the network for as
    // long as a download takes).
    virtual void run_task(std::function<void()> job) = 0;
    // Appends one line to the capture log.
    virtual void append_capture_log(std::string_view line) = 0;

  protected:
    ~UpdaterShell() = default;
};

}  // namespace kivo::updater
