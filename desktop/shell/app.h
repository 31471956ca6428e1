#pragma once
// The running application: its managed state, the dispatcher, the main window and quit flow, the
// sign-in link, and the setup hook that brings the other subsystems' long-lived pieces into being
// in a fixed order. `run` (desktop/lib.cpp) builds the platform services and one App, then hands
// the App's handlers to the shell.
//
// Subsystems join through SetupSteps: each step is called at its place in setup_app with the App,
// registers its managed state (dispatcher().set_managed) and its command bodies
// (register_<subsystem>_commands(app.commands(), ...)), and starts its threads. A step left empty
// does nothing: that part of Kivo is not built in yet, and its commands answer kNotAvailableYet.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/capture_state.h"
#include "desktop/shell/delays.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/process_flags.h"
#include "desktop/shell/sign_in.h"
#include "desktop/shell/unsaved_capture.h"
#include "platform/credential_store.h"
#include "platform/data_folders.h"
#include "platform/deep_link.h"
#include "platform/global_shortcut.h"
#include "platform/shell.h"
#include "platform/single_instance.h"

namespace kivo::shell {

class App;

// What the platform layer gives the application. Optional services may be missing (no display
// for shortcuts, no deep-link registration in tests).
struct PlatformServices {
    platform::Shell& shell;
    platform::CredentialStore& credentials;
    platform::DeepLinks* deep_links = nullptr;
    platform::GlobalShortcuts* shortcuts = nullptr;
    platform::EnvLookup env;
    Delays& delays;
    TaskRunners runners;
};

// The other subsystems' parts of setup, in the order setup_app calls them.
struct SetupSteps {
    // Called by install(), before the event loop: managed state made at start (the tray's model)
    // and the command bodies of subsystems that need no setup step of their own.
    std::function<void(App&)> before_setup;
    // Loads the TLS stack's crypto provider, first thing in setup (nothing before it needs TLS).
    std::function<void()> tls;
    // Empties the spill-spool folder (its private folder in the runtime folder).
    std::function<void(const std::filesystem::path& spill_dir)> purge_spool_dir;
    // Opens the capture store and registers it with its commands.
    std::function<void(App&)> capture_store;
    // Registers the signed-out Story-sources state with its commands.
    std::function<void(App&)> story_sources;
    // Starts the thread that probes for the coding-agent programs.
    std::function<void(App&)> agent_probe;
    // Loads the fired reminders and registers them.
    std::function<void(App&)> reminders;
    // Starts the reminder tick thread.
    std::function<void(App&)> reminder_tick;
    // Creates the tray icon and its first menu; a failure ends start-up.
    std::function<std::expected<void, std::string>(App&)> tray;
    // Cleans the staged-update folder and starts the update checker (or marks updates unsupported).
    std::function<void(App&)> updater;
};

class App {
  public:
    App(PlatformServices services, std::unique_ptr<capture::CaptureEngine> engine,
        ProcessFlags& flags = process_flags());
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Registers the managed state made before setup (the engine's AppState, PendingAuth), the
    // shell's command bodies, and the invoke, window-event, run-event and setup handlers on the
    // shell, and the shortcut handler.
    void install(SetupSteps steps);

    // The setup hook, on the main thread when the event loop is ready.
    std::expected<void, std::string> setup_app();
    // A later launch of the program, handed over by the single-instance service.
    void single_instance_callback(const platform::SecondLaunch& launch);
    // The open-link event: a JSON array of link texts.
    void on_link_event(const std::string& payload);

    platform::Shell& shell() { return services_.shell; }
    const platform::EnvLookup& env() const { return services_.env; }
    TaskRunner& runtime() { return services_.runners.tasks; }
    TaskRunner& blocking_pool() { return services_.runners.blocking_pool; }
    Delays& delays() { return services_.delays; }
    platform::CredentialStore& credentials() { return services_.credentials; }
    commands::CommandTable& commands() { return dispatcher_; }
    Dispatcher& dispatcher() { return dispatcher_; }
    ProcessFlags& flags() { return flags_; }
    AppState& app_state() { return app_state_; }
    PendingAuth& pending_auth() { return pending_auth_; }
    MainWindow& main_window() { return main_window_; }
    UnsavedCapture& unsaved_capture() { return unsaved_capture_; }

    // What notes_busy answers now.
    bool notes_busy() const;

  private:
    PlatformServices services_;
    ProcessFlags& flags_;
    AppState app_state_;
    PendingAuth pending_auth_;
    TokenStore tokens_;
    Dispatcher dispatcher_;
    UnsavedCapture unsaved_capture_;
    MainWindow main_window_;
    SetupSteps steps_;
};

}  // namespace kivo::shell
