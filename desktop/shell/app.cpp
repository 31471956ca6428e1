#include "desktop/shell/app.h"

#include "desktop/shell/call_audio_sweep.h"
#include "desktop/shell/capture_log.h"
#include "desktop/shell/shell_commands.h"

namespace kivo::shell {

namespace {

// Where the sign-in token is kept when the credential store refuses it: the private data folder.
std::optional<std::filesystem::path> token_file(const platform::EnvLookup& env) {
    auto folder = platform::local_app_data_dir(env);
    if (!folder)
        return std::nullopt;
    return *folder / kTokenFileName;
}

}  // namespace

App::App(PlatformServices services, std::unique_ptr<capture::CaptureEngine> engine, ProcessFlags& flags)
    : services_(std::move(services)),
      flags_(flags),
      app_state_(std::move(engine)),
      tokens_(services_.credentials, token_file(services_.env)),
      dispatcher_(services_.runners),
      unsaved_capture_(flags_.capture_held),
      main_window_(services_.shell, flags_, *app_state_.engine, services_.delays, unsaved_capture_,
                   services_.runners.capture_store) {}

bool App::notes_busy() const {
    return shell::notes_busy(flags_, *app_state_.engine);
}

void App::install(SetupSteps steps) {
    steps_ = std::move(steps);
    dispatcher_.set_managed(commands::ManagedState::app_state);
    dispatcher_.set_managed(commands::ManagedState::pending_auth);
    register_shell_commands(dispatcher_,
                            {main_window_, flags_, app_state_, pending_auth_, tokens_});
    register_unsaved_capture_commands(dispatcher_, unsaved_capture_,
                                      &services_.runners.capture_store);

    auto& shell = services_.shell;
    shell.set_invoke_handler(
        [this](platform::InvokeCall call) { return dispatcher_.invoke(std::move(call)); });
    shell.set_window_event_handler(
        [this](platform::WindowEvent& event) { main_window_.on_window_event(event); });
    shell.set_run_event_handler(
        [this](platform::RunEvent& event) { main_window_.on_run_event(event); });
    // Calls the page makes before start-up has registered their commands wait for it.
    dispatcher_.hold_until_ready();
    shell.set_setup_hook([this] {
        auto setup = setup_app();
        dispatcher_.release_held();
        return setup;
    });
    if (services_.shortcuts) {
        services_.shortcuts->set_handler(
            [this](const platform::Shortcut& shortcut, platform::ShortcutState state) {
                main_window_.on_shortcut(shortcut, state);
            });
    }
    if (steps_.before_setup)
        steps_.before_setup(*this);
}

std::expected<void, std::string> App::setup_app() {
    if (steps_.tls)
        steps_.tls();
    // 1. Spill spool: a private 0700 folder in the runtime folder, emptied without following links.
    if (steps_.purge_spool_dir) {
        if (auto spool = platform::private_folder(services_.env, "kivo-capture-spool"))
            steps_.purge_spool_dir(*spool);
    }
    // 2. Leftover call-audio holds.
    if (auto local = platform::local_app_data_dir(services_.env))
        sweep_call_audio_holds(*local / "call-audio");
    // 3-7. The capture store, Story sources, the agent probe, the fired reminders and their tick.
    for (auto* step : {&steps_.capture_store, &steps_.story_sources, &steps_.agent_probe,
                       &steps_.reminders, &steps_.reminder_tick}) {
        if (*step)
            (*step)(*this);
    }
    // 8-10. The link scheme, links that arrive while running, and links the program started with.
    if (auto* links = services_.deep_links) {
        // Registering runs xdg-mime, a shell script that can take seconds on a busy desktop: the
        // window and its controls do not wait for it.
        services_.runners.blocking_pool.post([links] {
            if (auto registered = links->register_schemes(); !registered)
                warn_line("[kivo] could not register the kivo-desktop:// link: " +
                          registered.error());
        });
        links->on_open_link([this](const std::string& payload) { on_link_event(payload); });
        if (auto current = links->current(); current && !current->empty()) {
            handle_auth_links(*current, pending_auth_,
                              [this](std::string_view name, const nlohmann::ordered_json& payload) {
                                  services_.shell.emit(name, payload);
                              });
        }
    }
    // 11. The tray icon and its first menu.
    if (steps_.tray) {
        if (auto tray = steps_.tray(*this); !tray)
            return tray;
    }
    // 12. The updater.
    if (steps_.updater)
        steps_.updater(*this);
    // 13. The new-note shortcut.
    if (auto* shortcuts = services_.shortcuts) {
        if (auto registered = shortcuts->register_shortcut(platform::new_note_shortcut()))
            flags_.new_note_hotkey_live.store(true);
        else
            warn_line("[kivo] could not register the new-note hotkey: " + registered.error());
    } else {
        warn_line(
            "[kivo] could not register the new-note hotkey: global shortcuts are not available");
    }
    return {};
}

void App::on_link_event(const std::string& payload) {
    auto links = read_link_event(payload);
    if (!links)
        return;
    handle_auth_links(*links, pending_auth_,
                      [this](std::string_view name, const nlohmann::ordered_json& event) {
                          services_.shell.emit(name, event);
                      });
}

void App::single_instance_callback(const platform::SecondLaunch& launch) {
    if (services_.deep_links)
        services_.deep_links->handle_second_launch(launch.args);
    main_window_.show_main_window();
}

}  // namespace kivo::shell
