#include "desktop/lib.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "base/record_text.h"
#include "desktop/capture/capture.h"
#include "desktop/capture/capture_commands.h"
#include "desktop/frontend/app_config.h"
#include "desktop/ingestion/agents_probe.h"
#include "desktop/ingestion/pr_lookup.h"
#include "desktop/shell/app.h"
#include "desktop/shell/capture_log.h"
#include "desktop/shell/capture_notices.h"
#include "desktop/shell/earlier_run.h"
#include "desktop/shell/login_startup.h"
#include "desktop/shell/quit_signals.h"
#include "desktop/shell/recorder_window.h"
#include "desktop/shell/runtime.h"
#include "desktop/shell/settings_pages.h"
#include "desktop/ingestion/agents_probe.h"
#include "desktop/ingestion/pr_lookup.h"
#include "desktop/ingestion/program_runner.h"
#include "desktop/shell/shell_story_sources_host.h"
#include "desktop/shell/shell_tray_host.h"
#include "desktop/shell/shell_updater_host.h"
#include "desktop/signal/spool.h"
#include "desktop/stories/agents/claude_hook.h"
#include "desktop/stories/agents/story_sidecar.h"
#include "desktop/transcription/capture_result.h"
#include "desktop/transcription/capture_journal.h"
#include "desktop/transcription/kept_copies.h"
#include "desktop/transcription/live_events.h"
#include "desktop/transcription/store.h"
#include "desktop/transcription/store_commands.h"
#include "desktop/tray/tray.h"
#include "desktop/updater/updater.h"
#include "desktop/updater/updater_commands.h"
#include "desktop/ingestion/program_runner.h"
#include "desktop/work_notes/agent_job_commands.h"
#include "desktop/work_notes/import_commands.h"
#include "desktop/work_notes/refresh_commands.h"
#include "desktop/work_notes/story_sources_commands.h"
#include "desktop/work_notes/story_sources_state.h"
#include "platform/app_icon.h"
#include "platform/autostart.h"
#include "platform/clock.h"
#include "platform/data_folders.h"
#include "platform/linux/linux_platform.h"
#include "platform/self_update.h"
#include "platform/tray.h"

namespace kivo {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Ends the process at once, taking no lock on the way (not even standard I/O's, which a thread
// blocked in a write may hold): the end at a deadline must come whatever the rest does.
[[noreturn]] void end_now(int code) {
    ::_exit(code);
}

[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    // Detached short-lived threads (a sleeping watchdog, a notification) may still hold the
    // application; ending here, without running destructors under them, keeps their wake-up
    // harmless.
    std::_Exit(code);
}

// Starts this program again once the current process has ended: a forked child waits for its
// parent to be gone (the single-instance socket with it), then becomes the new program. Only
// async-signal-safe calls run in the child.
void relaunch_after_exit(const std::string& program) {
    pid_t parent = ::getpid();
    const char* path = program.c_str();
    char* const argv[] = {const_cast<char*>(path), nullptr};
    pid_t child = ::fork();
    if (child != 0)
        return;
    ::setsid();
    while (::kill(parent, 0) == 0) {
        struct timespec pause {
            0, 50'000'000
        };
        ::nanosleep(&pause, nullptr);
    }
    ::execv(path, argv);
    ::_exit(127);
}

[[noreturn]] void fatal(const std::string& message, int code = 101) {
    std::fprintf(stderr, "kivo-desktop: %s\n", message.c_str());
    end_process(code);
}

// Builds the generated application context on a thread of its own with an 8 MiB stack: the embedded
// tables are large and their construction must not depend on the main thread's stack.
frontend::AppConfig build_config_on_big_stack() {
    struct Job {
        std::optional<frontend::AppConfig> config;
        std::string failure;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    auto body = [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
            job->config = frontend::build_app_config();
        } catch (const std::exception& e) {
            job->failure = e.what();
        } catch (...) {
            job->failure = "unknown error";
        }
        return nullptr;
    };
    int made = pthread_create(&thread, &attr, body, &job);
    pthread_attr_destroy(&attr);
    if (made != 0)
        fatal("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.config)
        fatal("the generated application context failed during its creation: " + job.failure, 101);
    return std::move(*job.config);
}

std::string own_program_path(const std::string& fallback) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? fallback : path.string();
}

std::string working_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// The program's icon from the asset table, written where the desktop looks for it. nullopt (and a
// log line) when that fails: the windows and the tray then go without an image.
std::optional<std::filesystem::path> install_icon(const platform::EnvLookup& env,
                                                  const platform::WebContent& content) {
    auto path = platform::app_icon_path(env);
    if (!path)
        return std::nullopt;
    auto image = platform::load_asset(content.assets, "/icons/kivo-256.png");
    if (!image || !*image) {
        shell::warn_line("[kivo] the program's icon is missing from its assets");
        return std::nullopt;
    }
    auto installed = platform::install_app_icon(*path, (*image)->content);
    if (!installed) {
        shell::warn_line("[kivo] the program's icon could not be written: " + installed.error());
        return std::nullopt;
    }
    return *installed;
}

}  // namespace

void run(int argc, char** argv) {
    // Everything this program and its web view write (notes, captures, logs, local storage, cache)
    // is the member's alone, whatever umask the session gave: folders 0700, files 0600.
    ::umask(::umask(0) | 077);
    std::vector<std::string> args(argv, argv + argc);
    bool automation = false;
    for (std::size_t i = 1; i < args.size(); ++i)
        automation = automation || args[i] == "--automation";
    auto env = platform::process_environment();

    // Single instance first: a second launch hands over its command line and ends at once, before
    // any window or service is made.
    shell::App* running = nullptr;
    std::vector<platform::SecondLaunch> early_launches;
    auto single_instance =
        platform::make_unix_single_instance(env, std::string(platform::kAppIdentifier));
    auto role =
        single_instance->claim({args, working_folder()}, [&](platform::SecondLaunch launch) {
            if (running != nullptr)
                running->single_instance_callback(launch);
            else
                early_launches.push_back(std::move(launch));
        });
    if (role && *role == platform::InstanceRole::handed) {
        // Said on the terminal, so that a start that seems to do nothing says why.
        std::fprintf(stderr, "[kivo] Kivo is already running; showing its window\n");
        end_process(0);
    }
    if (role && *role == platform::InstanceRole::too_large) {
        std::fprintf(stderr,
                     "[kivo] Kivo is already running, but this launch's command line is too "
                     "large to hand to it.\n");
        end_process(1);
    }
    if (role && *role == platform::InstanceRole::unanswered) {
        std::fprintf(stderr, "[kivo] Kivo is already running but did not answer this launch; "
                             "try again in a moment.\n");
        end_process(1);
    }
    if (!role)
        std::fprintf(stderr, "[kivo] could not check for a running Kivo: %s\n",
                     role.error().c_str());

    // What earlier builds left in other folders moves into this build's.
    for (const auto& problem : platform::move_earlier_folders(env))
        shell::warn_line("[kivo] " + problem);
    for (const auto& problem : platform::make_folders_private(env))
        shell::warn_line("[kivo] " + problem);

    // 6. The generated application context.
    frontend::AppConfig config = build_config_on_big_stack();
    auto icon = install_icon(env, config.content);

    // 2. The shell and its services.
    auto url_opener = platform::make_desktop_url_opener();
    platform::ShellOptions options;
    options.identity = config.identity;
    options.content = config.content;
    platform::WindowOptions main_window = config.main_window;
    main_window.commands = platform::CommandAllowList::everything();
    options.windows.push_back(main_window);
    options.automation = automation;
    options.url_opener = url_opener.get();
    options.web_data_dir = platform::web_view_data_dir(env);
    options.web_cache_dir = platform::web_view_cache_dir(env);
    options.window_icon = icon;
    options.link_schemes = config.deep_link_schemes;
    // The display's end (a logout) or a fatal error of the toolkit or the web engine ends the program
    // at once: what the page has not saved is kept first (MainWindow::on_sudden_end). After the web
    // engine's launch failure Kivo starts again in its place, unless a quit was asked for. `running`
    // is the App once it exists.
    options.on_sudden_end = [&running](const platform::SuddenEnd& end) {
        if (running != nullptr)
            return running->main_window().on_sudden_end(end);
        shell::log_line("[kivo] " + std::string(end.why) +
                        (end.can_start_again ? " — starting Kivo again" : " — ending"));
        return end.can_start_again;
    };
    // 7. The application.
    auto made_shell = platform::make_gtk_shell(std::move(options));
    if (!made_shell)
        fatal("error while building Kivo: " + made_shell.error(), 1);
    platform::Shell& window_shell = **made_shell;
    auto credentials = platform::make_secret_service_store("bearer");
    auto deep_links = platform::make_xdg_deep_links(
        env, config.deep_link_schemes, args,
        own_program_path(args.empty() ? "kivo-desktop" : args[0]), config.identity.name,
        config.identity.description,
        std::string(platform::kAppIdentifier) + ".desktop");
    auto shortcuts = platform::make_keybinder_shortcuts();
    auto notifications = platform::make_libnotify_notifications(config.identity.name);
    shell::Runtime runtime;
    shell::ThreadDelays delays;

    // 3-5. The capture engine's state, the pending sign-in, the handlers.
    // The capture engine: PulseAudio devices, the realtime socket, events to every window.
    auto engine = capture::make_desktop_capture(transcription::LiveEvents{
        [&window_shell](std::string_view name, const nlohmann::ordered_json& payload) {
            window_shell.emit(name, payload);
        },
        [](std::string_view line) { shell::log_line(line); }});
    capture::DesktopCapture& capture_engine = *engine;
    shell::App app({window_shell, *credentials, deep_links.get(), shortcuts.get(), env, delays,
                    runtime.runners()},
                   std::move(engine));
    // A logout's SIGTERM, Ctrl+C and a closed terminal quit as the tray's Quit does: a recording is
    // stopped and kept, unsaved notes are saved, then the program exits 0. What the page has not
    // saved goes into the capture store first, at once: at a logout the page, the display and the
    // sound server are being ended at the same moment.
    auto quit_signals = shell::watch_quit_signals([&app](int signal) {
        shell::log_line(signal == SIGINT   ? "[quit] interrupted (SIGINT) — quitting"
                        : signal == SIGHUP ? "[quit] hung up (SIGHUP) — quitting"
                                           : "[quit] asked to end (SIGTERM) — quitting");
        app.main_window().end_requested_by_system();
    });
    if (!quit_signals)
        shell::warn_line("[quit] " + quit_signals.error());

    std::unique_ptr<transcription::CaptureStore> capture_store;
    // Where a recording the store refuses is sealed, apart from the store and from each other: the
    // data folder (which also holds the room kept in advance), the state folder, the cache folder,
    // and last the runtime folder, which a logout empties.
    transcription::KeptCopyFolders kept_copy_folders;
    for (const auto& folder : {platform::local_app_data_dir(env), platform::log_dir(env),
                               platform::web_view_cache_dir(env)})
        if (folder)
            kept_copy_folders.push_back({*folder / "kept-captures", true});
    if (env("XDG_RUNTIME_DIR"))
        if (auto runtime = platform::private_folder(env, "kivo-kept-captures"))
            kept_copy_folders.push_back({*runtime, false});
    std::unique_ptr<transcription::KeptCopies> kept_copies;
    shell::SetupSteps steps;
    // 1. The TLS stack's crypto provider (OpenSSL loads its default provider once, here). Setup
    // runs after the first page load, and nothing before it uses TLS or the store's cipher.
    steps.tls = [] { OPENSSL_init_ssl(0, nullptr); };
    steps.purge_spool_dir = [](const std::filesystem::path& spill_dir) {
        capture::purge_spool_dir(spill_dir);
    };
    steps.capture_store = [&](shell::App& app) {
        capture_store = transcription::open_capture_store(
            platform::local_app_data_dir(app.env()),
            {app.credentials(), platform::system_clock(), transcription::log_to_stderr,
             [&](std::string_view notice) {
                 if (auto shown = notifications->show("Kivo", notice); !shown)
                     shell::log_line("[kivo] could not show a notification: " + shown.error());
             }});
        app.dispatcher().set_managed(commands::ManagedState::capture_store);
        // Sealed with the store's key, never through the store itself, so that a store whose
        // write hangs never holds up a kept copy.
        kept_copies = std::make_unique<transcription::KeptCopies>(
            capture_store->seal(), kept_copy_folders,
            [](std::string_view line) { shell::log_line(line); });
        auto now_utc = [] {
            return base::format_utc_timestamp(platform::system_clock().unix_seconds());
        };
        // What the page leaves unsaved goes into the store from the backend's copy.
        app.unsaved_capture().set_hooks({
            .peek_take = [&capture_engine]() -> std::optional<nlohmann::json> {
                auto take = capture_engine.peek();
                if (!take)
                    return std::nullopt;
                return transcription::capture_result_json(*take);
            },
            .take_mark = [&capture_engine] { return capture_engine.lines_mark(); },
            .stop_take = [&app, &capture_engine]() -> std::optional<nlohmann::json> {
                std::optional<nlohmann::json> take;
                (void)shell::run_capture_call(
                    app.app_state(), app.flags(), [&]() -> commands::CommandResult {
                        if (!capture_engine.is_recording())
                            return nullptr;
                        auto result =
                            capture_engine.stop([&](transcription::CaptureResult& result) {
                                take = transcription::capture_result_json(result);
                                if (take)
                                    app.unsaved_capture().take_stopped(*take);
                            });
                        if (!result)
                            return std::unexpected(result.error());
                        return nullptr;
                    });
                return take;
            },
            .store = [&capture_store](std::string_view uuid, std::string_view payload)
                -> std::expected<void, transcription::StoreFault> {
                return capture_store->put_capture_unless_fuller(uuid, payload);
            },
            .stored = [&capture_store](std::string_view uuid) -> std::optional<std::string> {
                auto row = capture_store->load_capture(uuid);
                if (!row || !*row)
                    return std::nullopt;
                return std::move(**row);
            },
            .keep_aside =
                [&kept_copies, now_utc](std::string_view uuid, std::string_view payload) {
                    return kept_copies->keep(uuid, payload, now_utc());
                },
            .forget_aside = [&kept_copies](std::string_view uuid) { kept_copies->forget(uuid); },
            .mark_aside_delivered =
                [&kept_copies, now_utc](std::string_view uuid) {
                    return kept_copies->mark_delivered(uuid, now_utc());
                },
            .settle_delivered =
                [&capture_store](std::string_view uuid) {
                    return capture_store->discard_capture(uuid).has_value();
                },
            .reserve = [&kept_copies](std::uint64_t bytes) { kept_copies->reserve(bytes); },
            .can_seal = [&kept_copies] { return kept_copies->can_seal(); },
            .now_utc = now_utc,
            .now_ms = [] { return platform::system_clock().unix_ms(); },
            .log_line = [](std::string_view line) { shell::log_line(line); },
        });
        // Recordings an earlier run kept sealed because the store refused them are held again, and
        // stored as soon as the store takes them; so are those it was still writing in their
        // journals when it ended without saving them (a crash, a kill, a power cut). Read on the
        // store's lane: a stalled data folder or a huge journal never holds up the window.
        // The running take's lines are journaled when the engine says a line came, never by
        // asking it on a clock: a recording wakes nothing here while nobody speaks.
        transcription::CaptureJournalOptions told_only;
        told_only.poll_every = std::nullopt;
        auto journals = std::make_shared<transcription::CaptureJournals>(
            capture_store->seal(), kept_copy_folders,
            [](std::string_view line) { shell::log_line(line); }, told_only);
        capture_engine.set_lines_changed(
            [journaled = std::weak_ptr<transcription::CaptureJournals>(journals)] {
                if (auto journal = journaled.lock())
                    journal->take_changed();
            });
        shell::adopt_earlier_run(
            runtime.capture_store_lane(), app.unsaved_capture(),
            {.recover_journals = [journals] { return journals->recover(); },
             .find_kept_copies =
                 [&kept_copies] {
                     return kept_copies->find([](std::string_view line) { shell::log_line(line); });
                 },
             .journals = journals,
             .still_held = [&app] { app.main_window().try_held_later(); }});
        transcription::register_capture_store_commands(
            app.commands(), *capture_store, *url_opener,
            [env] { return platform::downloads_dir(env); },
            {.try_store = [&app] { (void)app.unsaved_capture().store_held(false); },
             .list = [&app] { return app.unsaved_capture().held_copies(); },
             .hand_over =
                 [&app](std::string_view uuid) {
                     return app.unsaved_capture().hand_over_held(uuid);
                 },
             .discard = [&app](std::string_view uuid) { app.unsaved_capture().discard(uuid); }});
    };
    // Story sources (step 4): signed out, holding the data folder when there is one.
    std::unique_ptr<tray::TrayService> tray_service;
    // The coding agents' caches live until the process ends: probe threads may still be running
    // when setup's objects go away.
    static ingestion::AgentCaches agent_caches;
    platform::PosixProcessRunner child_programs;
    auto start_agent_probe = [&window_shell] {
        std::thread([&window_shell] {
            try {
                ingestion::agents_probe_thread(
                    agent_caches, ingestion::process_agent_search(),
                    platform::system_clock().unix_seconds(),
                    [&window_shell] { window_shell.emit(ingestion::kAgentsEvent, nullptr); });
            } catch (const std::exception& e) {
                shell::log_line(std::string("[stories] agents probe failed: ") + e.what());
            }
        }).detach();
    };
    shell::ShellStorySourcesHost story_sources_host({
        .set_tray_story_seed =
            [&](bool shown) {
                if (tray_service)
                    tray_service->set_tray_story_seed(shown);
            },
        .start_agent_probe = start_agent_probe,
        .remove_stop_hook = [&]() -> std::expected<void, std::string> {
            auto home = platform::home_dir(env);
            if (!home)
                return {};
            return stories::remove_stop_hook(*home);
        },
        .agents =
            [] {
                auto found = ingestion::agents_available(agent_caches);
                return work_notes::AgentAvailability{found.claude, found.codex};
            },
    });
    std::unique_ptr<work_notes::StorySourcesState> story_sources;
    auto file_dialog = platform::make_gtk_file_dialog(window_shell, std::string(shell::kMainWindow));
    steps.story_sources = [&](shell::App& app) {
        story_sources = std::make_unique<work_notes::StorySourcesState>(
            platform::roaming_app_data_dir(app.env()),
            work_notes::StoreEnv{[](std::string_view line) { shell::log_line(line); },
                                 &platform::system_clock()});
        app.dispatcher().set_managed(commands::ManagedState::story_sources_state);
        work_notes::register_story_sources_commands(app.commands(), *story_sources,
                                                    story_sources_host, platform::system_clock());
        work_notes::register_agent_job_commands(
            app.commands(), *story_sources, story_sources_host,
            work_notes::AgentJobServices{agent_caches, ingestion::process_agent_search,
                                         child_programs, platform::system_clock(),
                                         *notifications});
        work_notes::register_fluency_commands(
            app.commands(), [&child_programs] { return ingestion::fluency_scan_env(child_programs); });
        work_notes::register_refresh_command(
            app.commands(), *story_sources, story_sources_host, platform::system_clock(),
            {.home = [] { return work_notes::home_dir_text(); },
             .find_gh =
                 [](const ingestion::JobDeadline& deadline) {
                     return ingestion::ready_gh(ingestion::inherited_path(), &deadline);
                 },
             .notify = [&](const std::string& title,
                           const std::string& body) { (void)notifications->show(title, body); }});
        work_notes::register_import_commands(
            app.commands(), *story_sources, story_sources_host, platform::system_clock(),
            {*file_dialog,
             [&window_shell](std::string_view name, const nlohmann::ordered_json& payload) {
                 window_shell.emit(name, payload);
             },
             [] { return ingestion::find_gh(ingestion::inherited_path()); }});
        start_agent_probe();
    };

    // The tray: its model and fired reminders (steps 6 and 7), then the icon and its first menu
    // (11).
    shell::ShellTrayHost tray_host(window_shell, app.main_window());
    steps.reminders = [&](shell::App& app) {
        auto data = platform::roaming_app_data_dir(app.env());
        tray_service = std::make_unique<tray::TrayService>(tray::TrayServices{
            tray_host, platform::system_clock(), *notifications, *url_opener,
            data ? std::optional(*data / "meeting-reminders-fired.json") : std::nullopt});
        app.dispatcher().set_managed(commands::ManagedState::tray_state);
        app.dispatcher().set_managed(commands::ManagedState::reminder_store);
        tray::register_tray_commands(app.commands(), *tray_service);
    };
    steps.reminder_tick = [&](shell::App&) { tray_service->start_reminder_ticks(); };
    steps.tray = [&](shell::App&) -> std::expected<void, std::string> {
        auto tray_icon =
            platform::create_tray(tray::kTrayIconId, icon ? icon->string() : std::string());
        if (!tray_icon)
            return std::unexpected(tray_icon.error());
        // The name panels show for the icon (in their lists of tray icons, and as its tooltip).
        (void)(*tray_icon)->set_tooltip(config.identity.name);
        tray_host.set_tray_icon(std::move(*tray_icon));
        return tray_service->setup();
    };
    // The updater: its commands, the staging folder and the background checker (step 12), the
    // tray's update item, and the exit that waits for a restart in progress.
    shell::ShellUpdaterHost updater_host(app);
    updater::UpdaterSettings update_settings = updater::release_updater_settings();
    update_settings.app_version = config.identity.version;
    updater::Updater updater(update_settings,
                             {updater_host, updater_host, updater_host, updater_host, updater_host,
                              app.app_state().install_lock});
    updater_host.set_tray_refresh([&] {
        if (tray_service)
            tray_service->refresh_tray_menu();
    });
    tray_host.set_updater({
        .start_update_job =
            [&](tray::UpdateMode mode) {
                updater.start_update_job(static_cast<updater::UpdateMode>(mode));
            },
        .restart_to_update = [&] { updater.restart_to_update(); },
        .update_menu_item =
            [&] {
                auto state = updater.current_update_status();
                auto item = updater::update_menu_item(state);
                return tray::UpdateMenuItem{item.label, item.id, item.enabled,
                                            state.kind == updater::UpdateStateKind::up_to_date};
            },
    });
    // The recorder window with its record ask, and the desktop notifications with the
    // capture-problem notices.
    shell::RecorderWindow recorder({window_shell, app.flags(), capture_engine, delays,
                                    platform::system_clock(), config.recorder_commands});
    shell::CaptureNotices notices({window_shell, *notifications, runtime.notices_lane(),
                                   capture_engine, delays, platform::system_clock()});
    auto questions = platform::make_gtk_questions(window_shell);
    app.main_window().set_hooks(
        {.show_recorder_window = [&recorder] { (void)recorder.show(std::nullopt); },
         .wait_for_restart = [&] { updater.wait_for_restart(); },
         .end_at_once = [](int code) { end_now(code); },
         .questions = questions.get(),
         .stop_quit_signals = [] { return shell::stop_watching_quit_signals(); },
         .tell_member =
             [&notifications](std::string_view text) {
                 if (auto shown = notifications->show("Kivo", text); !shown)
                     shell::log_line("[kivo] could not show a notification: " + shown.error());
             }});
    // Start on login, the settings pages and the shared-screens stubs.
    std::unique_ptr<platform::XdgAutostart> autostart;
    if (auto folder = platform::autostart_dir(env))
        autostart = std::make_unique<platform::XdgAutostart>(*folder);
    shell::DesktopSettingsPages settings_pages(env);
    shell::ScreenFrames screen_frames;
    steps.before_setup = [&](shell::App& app) {
        capture::register_capture_commands(app.commands(),
                                           {[&app](const auto& step) {
                                                return shell::run_capture_call(app.app_state(),
                                                                               app.flags(), step);
                                            },
                                            [&app] { app.flags().capture_unsaved.store(true); },
                                            capture_engine,
                                            [&app](std::chrono::milliseconds delay) {
                                                app.main_window().recheck_after_delay(delay);
                                            },
                                            [&updater] { return updater.staged_update_version(); },
                                            [](std::string_view line) { shell::log_line(line); },
                                            [&app](const nlohmann::ordered_json& take) {
                                                app.unsaved_capture().take_stopped(take);
                                            }});
        stories::register_story_sidecar_commands(app.commands());
        shell::register_recorder_commands(app.commands(), recorder);
        shell::register_notice_commands(app.commands(), notices);
        updater::register_updater_commands(app.commands(), updater);
        shell::register_login_startup_commands(app.commands(),
                                               {autostart.get(), settings_pages, screen_frames,
                                                [] { return platform::installed_program_path(); }});
    };
    steps.updater = [&](shell::App&) { updater.start_updater(); };
    app.install(std::move(steps));

    running = &app;
    for (auto& launch : early_launches)
        window_shell.post([&app, launch] { app.single_instance_callback(launch); });

    // 8. The event loop; setup_app runs once it is ready.
    int code = window_shell.run();
    if (updater_host.restart_requested())
        relaunch_after_exit(own_program_path(args.empty() ? "kivo-desktop" : args[0]));
    end_process(code);
}

}  // namespace kivo
