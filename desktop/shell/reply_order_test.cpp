// Every reply and event whose keys have a fixed order reaches the page in that order. Each row
// makes one answer the way the page gets it: a command through the application's real dispatcher
// and its real body, its answer written by the bridge's own writer; or an event through the shell,
// as the shell records the text it hands the page. The text is read back with a reader that keeps
// its key order, and every object the row names must list exactly its keys, in order. The rows
// cover every command of the table that answers an object (or a list of them) and every event the
// backend sends with one. Each row is named after the command or the event whose answer it checks;
// every other command of the table is named among those that answer no record, so a command added
// to the table without either fails here.

#include <unistd.h>

#include <ctime>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "desktop/capture/capture.h"
#include "desktop/capture/capture_commands.h"
#include "desktop/capture/capture_test_support.h"
#include "desktop/ingestion/chat_export_fixtures.h"
#include "desktop/shell/app_fixture.h"
#include "desktop/shell/capture_state.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/shell/login_startup.h"
#include "desktop/shell/recorder_window.h"
#include "desktop/shell/shell_updater_host.h"
#include "desktop/stories/agents/story_sidecar.h"
#include "desktop/transcription/server_events.h"
#include "desktop/transcription/store.h"
#include "desktop/transcription/store_commands.h"
#include "desktop/tray/testing/tray_fixture.h"
#include "desktop/tray/tray.h"
#include "desktop/updater/update_status.h"
#include "desktop/work_notes/agent_job_commands.h"
#include "desktop/work_notes/command_test_support.h"
#include "desktop/work_notes/import_commands.h"
#include "desktop/work_notes/note_record_text.h"
#include "desktop/work_notes/refresh_commands.h"
#include "desktop/work_notes/store_test_support.h"
#include "desktop/work_notes/story_sources_commands.h"
#include "platform/fake/memory_autostart.h"
#include "platform/fake/recording_file_dialog.h"
#include "platform/fake/recording_notifications.h"
#include "platform/fake/recording_shell.h"
#include "platform/fake/recording_url_opener.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Keys = std::vector<std::string>;
using base::testing::ScopedEnv;
using work_notes::WorkNote;
using work_notes::testing::kMember;

// The keys of the object at `pointer` in `text`, in the order the text writes them.
Keys keys_in_text(const std::string& text, const std::string& pointer) {
    // ordered_json keeps members as the text lists them. Plain nlohmann::json sorts them by key,
    // so with it every order would look the same and the comparison would be worthless.
    const auto value = nlohmann::ordered_json::parse(text);
    const auto at = nlohmann::ordered_json::json_pointer(pointer);
    // A missing value or one that is not an object gives a list of one marker instead of an
    // exception. For "/skipped/0" on an empty shelf that is "<no object at /skipped/0>", which
    // matches no expected list and shows in the failure where the gap is. The empty pointer means
    // the whole document, so a reply that is a list needs "/0".
    if (!value.contains(at) || !value[at].is_object())
        return {"<no object at " + pointer + ">"};
    Keys keys;
    for (const auto& [key, member] : value[at].items())
        keys.push_back(key);
    return keys;
}

// clang-format off
const Keys kSnapshot{"signed_in", "terms_loaded", "badge",    "notes",           "skipped",
                     "room",      "capacity",     "restored", "claude_available", "codex_available"};
// A note with every field set: the record's keys, then the view's own two.
const Keys kFullNoteView{"id",          "source",         "title",        "text",
                         "summary",     "eye",            "ticked",       "ticked_at",
                         "created_at",  "occurred_at",    "seed_file",    "previewed_at",
                         "previewed_hash", "merged",      "skipped_at",   "keys",
                         "project",     "source_label",   "reference",    "imported",
                         "other_repo",  "work_keys",      "written_by",   "sections",
                         "skip_reason", "session_keys",   "tool",         "written_by_agent",
                         "needs_eye",   "text_hash"};
// Every key a take's diagnostics always carry (aec_erle_db is written only with a value).
const Keys kDiagnostics{
    "channel_mode", "model", "language", "noise_reduction", "mic_seconds", "system_seconds",
    "mic_active_seconds", "system_active_seconds", "system_audio_samples", "speech_seconds",
    "sent_seconds", "replayed_seconds", "committed_seconds", "mic_gated_seconds",
    "system_gated_seconds", "mic_gated_peak_e4", "system_gated_peak_e4", "threshold_peak_e4",
    "segments_committed", "segments_forced", "clears", "lines", "chars", "words", "delta_chars",
    "empty_transcripts", "failed_segments", "rejected_commits", "lines_dropped", "bleed_dropped",
    "reconnects", "paused_seconds", "paused_in_speech_seconds", "mic_dropped_seconds",
    "system_dropped_seconds", "backlog_dropped_seconds", "spilled_seconds", "catch_up",
    "stranded_tail", "in_person", "merge_short_segments", "speaker_turn_cuts", "speaker_cuts",
    "split_refused", "split_on_speakers", "aec_engaged", "aec_fell_back", "aec_delay_changes",
    "short_commits", "short_empty_transcripts", "empty_audio_seconds", "empty_streamed_segments",
    "empty_streamed_chars", "empty_mic_segments", "empty_mic_speech_seconds", "empty_mic_level_e4",
    "empty_system_segments", "empty_system_speech_seconds", "empty_system_level_e4",
    "heard_mic_segments", "heard_mic_speech_seconds", "heard_mic_level_e4", "heard_system_segments",
    "heard_system_speech_seconds", "heard_system_level_e4", "gain_relabelled", "mic_zero_seconds",
    "system_zero_seconds", "mic_rebuilds", "mic_warned", "system_warned", "call_side_warnings",
    "call_side_warned_then_heard", "tap_recovery", "mic_recovery", "mic_auto_select",
    "mic_pref_system", "tap_autostart_off", "clamshell", "process_input_muted", "mic_device_muted",
    "mic_builtin_seconds", "mic_bluetooth_seconds", "mic_other_seconds", "mic_low_rate_seconds",
    "output_bluetooth_seconds", "call_rendering_seconds", "mic_switches_builtin",
    "mic_switch_reverted", "mic_zero_rebuilds", "mic_error_rebuilds", "mic_route_rebuilds",
    "tap_rebuilds_route", "tap_rebuilds_zero", "tap_rebuilds_stall", "tap_rebuild_failed",
    "tap_standard_fallbacks", "tap_first_callback_ms", "call_end_measured", "call_end_holders",
    "call_end_call_apps", "call_end_tie_broken", "call_end_tied", "call_end_ended",
    "call_end_resumed", "call_end_joined", "call_end_handovers", "update_staged",
    "bundle_replaced"};
// Shared by the three story_sidecar rows: the status, adding a command and setting a feature all
// answer this same object.
const Keys kSidecarStatus{"path", "server_name", "claude", "codex", "claude_command",
                          "codex_command", "hook", "codex_instructions", "claude_app_present",
                          "claude_app"};
// clang-format on
const Keys kSections{"what", "why", "decision", "reuse"};
// The status and the setter answer the same object, so both rows compare with this one list.
const Keys kLoginStartup{"supported", "enabled", "requires_approval", "status_unknown"};
// Pending and failed captures are listed with the same record.
const Keys kPendingCapture{"id", "client_capture_uuid", "created_at", "payload"};

// The commands that answer no record: null, a boolean, a number, a text, or only a failure.
const std::set<std::string_view> kAnswersNoRecord = {
    // Windows, quit, flags, the recorder window, notices, start on login, the sign-in's clear.
    "quit_app", "cancel_quit", "focus_main_window", "set_window_theme", "app_platform",
    "new_note_hotkey_live", "set_capture_unsaved", "keep_capture_draft", "clear_auth_token",
    "start_slack_auth", "set_recorder_size", "set_recorder_indicator", "ask_record_meeting",
    "clear_record_ask", "recorder_prompt_answered", "notify_call_ended", "notify_call_switching",
    "notify_record_failed", "notify_recording_switched", "notify_switch_failed",
    "notify_capture_problem", "clear_capture_problem", "open_login_startup_settings",
    "open_sound_input_settings", "open_screen_recording_settings", "forget_screen_frames",
    // The fixed answers on this platform.
    "open_accessibility_settings", "accessibility_trusted", "request_accessibility",
    "screen_capture_allowed", "request_screen_capture", "capture_needs_restart",
    "prepare_speaker_separation", "speaker_separation_ready", "cancel_speaker_separation",
    "set_call_end_carry", "meeting_app_running", "call_banner_hold",
    // The capture engine and the capture store.
    "start_capture", "capture_log", "pause_capture", "resume_capture",
    "enable_system_audio_fallback", "set_speaker_names", "set_shared_screens",
    "refresh_capture_session", "refresh_catchup_session", "cancel_catchup", "save_transcript",
    "store_capture", "load_capture", "discard_capture", "mark_capture_uploaded",
    "mark_capture_failed",
    // The tray, call detection and the updater.
    "set_meeting_reminders", "set_call_detection", "ask_about_call_in_progress", "open_call_link",
    "close_call_banner", "call_banner_remind", "call_banner_menu", "set_tray_title",
    "set_tray_title_shown", "set_tray_recording", "set_tray_agenda", "set_tray_stories",
    "set_tray_story_sources", "check_for_updates", "install_update", "update_status",
    "restart_to_update",
    // Story sources.
    "story_sources_sign_out", "story_text_hash", "story_weekly_notify",
    "story_notifications_allowed"};

// claude: --version answers; a run prints claude.out.
constexpr const char* kFakeClaude = R"sh(#!/bin/sh
d="$(dirname "$0")"
if [ "$1" = "--version" ]; then echo "2.0.1 (Claude Code)"; exit 0; fi
cat > /dev/null
cat "$d/claude.out"
)sh";

std::string claude_answer(json structured_output) {
    // The envelope is built with plain json, so its own keys come out sorted. That does no harm:
    // it is input to the command, and only the command's reply is checked for order.
    return json{{"type", "result"},
                {"subtype", "success"},
                {"is_error", false},
                {"result", ""},
                {"structured_output", std::move(structured_output)}}
        .dump();
}

// The session as the service issues it.
json session_args() {
    return {{"session",
             {{"value", "ek_0123456789abcdef01234567"},
              {"model", "gpt-4o-transcribe"},
              {"ws_url", "wss://127.0.0.1:8443/v1/realtime"},
              {"meeting_link", true}}}};
}

// Reports success for every page and opens nothing, so no settings window appears while the test
// runs.
class NoSettingsPages final : public SettingsPages {
  public:
    std::expected<void, std::string> open(SettingsPage) override { return {}; }
};

// The whole application on the platform fakes, with every subsystem's commands registered in its
// dispatcher as the program registers them, and the capture engine on scripted devices talking
// to an in-process speech service on a virtual clock.
class ReplyOrderTest : public ::testing::Test {
  protected:
    // state is given the address of clock and a path under dir, so both members must stay declared
    // above it.
    ReplyOrderTest() : state(data(), work_notes::StoreEnv{[](std::string_view) {}, &clock}) {
        fs::create_directories(home());
        fs::create_directories(bin());
        base::testing::write_file(bin() / "claude", kFakeClaude);
        fs::permissions(bin() / "claude", fs::perms::owner_all);
        // Lies at the path that the story_sidecar commands are handed further down.
        base::testing::write_file(companion, "#!/bin/sh\n");
        // The application is started before its command table and dispatcher are taken, because
        // all the registrations below add to these two.
        EXPECT_TRUE(app.start());
        commands::CommandTable& table = app.app->commands();
        Dispatcher& dispatcher = app.app->dispatcher();

        // The capture engine, its commands, and its events to every window.
        rig.service.answer = [](int number, const std::string& item) {
            // Each committed piece of audio gets three events for the same item: committed, a
            // delta, and completed. The delta already holds the whole transcript, so number 1
            // brings "heard 1" in both. The capture-partial-delta and capture-partial rows read
            // the events that come of these.
            const std::string heard = "heard " + std::to_string(number);
            return std::vector<std::string>{
                json{{"type", "input_audio_buffer.committed"}, {"item_id", item}}.dump(),
                json{{"type", "conversation.item.input_audio_transcription.delta"},
                     {"item_id", item},
                     {"delta", heard}}
                    .dump(),
                json{{"type", "conversation.item.input_audio_transcription.completed"},
                     {"item_id", item},
                     {"transcript", heard}}
                    .dump()};
        };
        // Built before the commands are registered, since they are given *engine. Its events go
        // through live_events() to the shell, where event_text() finds them.
        engine = std::make_unique<capture::DesktopCapture>(rig.deps(live_events()));
        capture::register_capture_commands(
            table, {.run_step =
                        [this](const auto& step) {
                            return run_capture_call(app.app->app_state(), app.flags, step);
                        },
                    .mark_unsaved = [this] { app.flags.capture_unsaved.store(true); },
                    .engine = *engine,
                    .recheck_after_delay = {},
                    .staged_update_version = [] { return std::optional<std::string>(); },
                    .log_line = {},
                    .take_stopped = {}});

        // The capture store.
        store = transcription::open_capture_store(
            dir.path() / "local", {app.credentials, store_clock, [](std::string_view) {}});
        dispatcher.set_managed(commands::ManagedState::capture_store);
        transcription::register_capture_store_commands(
            table, *store, url_opener, [this] { return std::optional(dir.path()); });

        // The tray, start on login, the recorder window.
        dispatcher.set_managed(commands::ManagedState::tray_state);
        dispatcher.set_managed(commands::ManagedState::reminder_store);
        tray::register_tray_commands(table, tray);
        // Start on login is kept in memory and the program path is a fixed text, so the
        // set_login_startup row leaves the machine's own login items alone.
        register_login_startup_commands(
            table, {&autostart, pages, frames,
                    [] { return std::optional<fs::path>("/opt/kivo/kivo-desktop"); }});
        register_recorder_commands(table, recorder);

        // Story sources and the coding agents.
        dispatcher.set_managed(commands::ManagedState::story_sources_state);
        work_notes::register_story_sources_commands(table, state, host, clock);
        work_notes::register_import_commands(
            table, state, host, clock,
            {dialog,
             [this](std::string_view name, const nlohmann::ordered_json& payload) {
                 // Sends import progress through the shell, which records it for the two
                 // story-export-progress rows.
                 app.shell.emit(name, payload);
             },
             [] { return std::optional<std::string>(); }});
        work_notes::register_agent_job_commands(
            table, state, host,
            work_notes::AgentJobServices{caches,
                                         [this] {
                                             // The search is pointed at bin() and the temporary
                                             // home, so the claude it finds is the script written
                                             // above. The system directories are kept on its path
                                             // because that script calls dirname and cat.
                                             ingestion::AgentSearch search;
                                             search.fixed_dirs = {bin().string()};
                                             search.home = home().string();
                                             search.path = "/usr/bin:/bin";
                                             search.temp_dir = dir.path().string();
                                             return search;
                                         },
                                         processes, clock, notifications, 20});
        work_notes::register_fluency_commands(table, [this] {
            ingestion::FluencyScanEnv env;
            env.home = home();
            env.config_root = home() / ".config";
            // Uses the real time and not the fake clock, because the one prompt the test writes is
            // stamped from std::time as well. Both must come from the same clock, or the prompt
            // could fall outside the days that are scanned.
            env.now_unix = static_cast<std::int64_t>(std::time(nullptr));
            return env;
        });
        // The gh lookup finds nothing here, as for the import commands above, so the refresh,
        // estimate and import rows do not depend on a gh or a network on the machine.
        work_notes::register_refresh_command(
            table, state, host, clock,
            {.home = [this] { return std::optional(home().string()); },
             .find_gh = [](const ingestion::JobDeadline&) { return std::optional<std::string>(); },
             .notify = [](const std::string&, const std::string&) {}});
        // The path is handed over as a function that reads the member when it is called.
        stories::register_story_sidecar_commands(table, [this] { return companion; });
    }
    ~ReplyOrderTest() override {
        // A recording a failed row left running ends before the service and the clock go.
        rig.run.let_run_out();
        // The capture commands were registered with *engine, so no command of theirs may be
        // invoked after this point.
        engine.reset();
    }

    fs::path data() const { return dir.path() / "data"; }
    fs::path home() const { return dir.path() / "home"; }
    fs::path bin() const { return dir.path() / "bin"; }
    json account() const {
        return {{"tenantId", kMember.tenant_id}, {"memberId", kMember.member_id}};
    }
    // Adds the member's two ids to `args`. update() overwrites keys that are already there, so a
    // tenantId or memberId passed in gives way to the account's own; the other keys stay.
    json with_account(json args) const {
        args.update(account());
        return args;
    }

    // The front-end events of the capture engine, to every window, as the program sends them.
    transcription::LiveEvents live_events() {
        // The first function records the event in the shell under its name; the second drops the
        // text it is given. The engine is built with one such object and the test makes another
        // for the service events it feeds in by hand, so both end up in the same record.
        return {[this](std::string_view name, const nlohmann::ordered_json& payload) {
                    app.shell.emit(name, payload);
                },
                [](std::string_view) {}};
    }

    // The answer to `command` as the bridge writes it into the page's script, its tasks run.
    std::string wire(std::string_view command, json args = json::object()) {
        // Stays as it is when no answer comes. Neither this text nor one that begins with
        // "refused: " is valid JSON, so the check in the test's loop stops on both and prints
        // them.
        std::string text = "<no answer>";
        platform::InvokeCall call{
            "main", "kivo://app", std::string(command), std::move(args),
            platform::Responder([&](std::expected<platform::BridgeValue, std::string> answer) {
                // Writes into the local above by reference, so the answer has to arrive before
                // wire() returns.
                text = answer ? platform::bridge_text(*answer) : "refused: " + answer.error();
            })};
        EXPECT_TRUE(app.app->dispatcher().invoke(std::move(call))) << command;
        // Runs the tasks the command has queued. Without it, a command that answers from a task
        // would still read "<no answer>".
        app.drain();
        return text;
    }
    // The text of the `index`th event `name` the page got (from the end when negative).
    std::string event_text(std::string_view name, int index = 0) {
        const auto emitted = app.shell.emitted_named(name);
        // A negative index counts from the end: with three events, -1 gives 3 - 1 = 2, the last
        // one. An index outside the list gives "<no NAME>", which is not JSON and so fails the
        // row. Events of earlier rows stay in the record, so index 0 reads the first of the whole
        // test and -1 the newest.
        const auto at = index < 0 ? static_cast<int>(emitted.size()) + index : index;
        return at >= 0 && at < static_cast<int>(emitted.size()) ? emitted[at].text
                                                                : "<no " + std::string(name) + ">";
    }

    // Before sign-in: a plain note and one of every field on the Skipped shelf, so that every key
    // of a note view is written.
    void seed_store() {
        // The notes are saved under data() for kMember, the same directory and member that state
        // and account() use. The call has to come before the story_sources_sign_in row, whose
        // reply must already show them.
        const std::int64_t now = clock.unix_seconds();
        WorkNote plain = work_notes::testing::make_note("plain", now);
        // The test hashes this same sentence for the story_sources_mark_read row, so the two
        // literals have to change together.
        plain.text = "We made the builds fast. It took a week.";
        plain.written_by = work_notes::WrittenBy::member;
        // The upload row expects an object under /notes/0/sections, so this note needs its
        // sections filled in.
        plain.sections = stories::NoteSections{"We made the builds fast.", "It took a week.",
                                               "We made the builds fast.", "It took a week."};
        // A second note that is not skipped: the tick and untick rows work on it, and the theme
        // and draft rows need it beside plain.
        WorkNote other = work_notes::testing::make_note("other", now);
        other.title = "Another card";
        // Each optional field is given a value, because kFullNoteView lists the keys of a complete
        // note and is compared exactly. A new field of the note needs a value here and its key in
        // that list.
        WorkNote full = work_notes::testing::make_note("full", now);
        full.text = "A note for [client] with every field.";
        full.summary = {{"email", 1}};
        // Marks "[client]" in the text above: "A note for " is 11 characters long and the
        // bracketed word 8, so the span starts at 11 and ends at 19, one past the last character.
        // Changing the start of the sentence moves it.
        full.eye = {{11, 19}};
        full.ticked_at = "2023-11-14T22:00:00Z";
        full.seed_file = "seed.json";
        full.previewed_at = "2023-11-14T22:00:00Z";
        full.previewed_hash = "0123";
        full.merged = work_notes::Merged{"main", "2023-11-14T21:00:00Z"};
        // A number in Unix seconds from the fake clock, unlike the times above, which are text.
        full.skipped_at = now;
        full.keys = {"k-1"};
        full.project = "kivo";
        full.source_label = "PR";
        full.reference = "PR #7";
        full.work_keys = {"k-2"};
        full.written_by = work_notes::WrittenBy::agent;
        full.sections = stories::NoteSections{"w", "y", "d", "r"};
        full.skip_reason = "upkeep";
        full.session_keys = {"s-1"};
        full.tool = "Codex";
        full.written_by_agent = work_notes::AgentKind::codex;
        work_notes::WorkNotesStore store =
            work_notes::open_store(data(), kMember, work_notes::StoreEnv{});
        store.file.notes = {plain, other};
        // full is the only entry on this shelf, which is why the sign-in row can find it at
        // /skipped/0.
        store.file.skipped = {full};
        store.file.setup_text_swept = true;
        // Without the saved file the story rows would have no notes to work on.
        ASSERT_TRUE(work_notes::save_store(store));
    }

    // Declared first because the environment values, the companion path and the store directories
    // are all built from it, and destroyed last for the same reason.
    base::testing::TempDir dir;
    // This and the next three variables lead code that looks up a home or a settings directory
    // into the temporary one, so that the coding agents' real files on the machine are neither
    // read nor changed.
    ScopedEnv home_env{"HOME", (dir.path() / "home").string()};
    ScopedEnv profile_env{"USERPROFILE", std::nullopt};
    ScopedEnv config_env{"XDG_CONFIG_HOME", (dir.path() / "home" / ".config").string()};
    ScopedEnv codex_env{"CODEX_HOME", (dir.path() / "home" / ".codex").string()};
    fs::path companion = dir.path() / "bin" / "kivo-desktop-mcp";
    testing::AppFixture app;
    // The clock for story sources and the tray. state keeps a pointer to it, so it must be
    // declared before state and outlive it.
    platform::FakeClock clock;
    work_notes::StorySourcesState state;
    work_notes::testing::QuietHost host;
    platform::RecordingFileDialog dialog;
    ingestion::AgentCaches caches;
    platform::PosixProcessRunner processes;
    platform::RecordingNotifications notifications;
    platform::RecordingUrlOpener url_opener;
    // The capture store runs on a clock of its own, apart from the one for story sources.
    platform::FakeClock store_clock;
    std::unique_ptr<transcription::CaptureStore> store;
    // Declared above tray, which is built from this host together with clock, notifications and
    // url_opener.
    tray::testing::RecordingHost tray_host;
    tray::TrayService tray{{tray_host, clock, notifications, url_opener, std::nullopt}};
    platform::MemoryAutostart autostart;
    NoSettingsPages pages;
    ScreenFrames frames;
    // Runs on the application's own shell, flags and delays, so the recorder-hover row can drive
    // it by advancing app.delays.
    RecorderWindow recorder{{app.shell, app.flags, *app.engine, app.delays, app.clock,
                             platform::CommandAllowList::everything()}};
    // Must stay above engine, which is built on its devices and clock and has to go first.
    capture::testing::VirtualCapture rig;
    std::unique_ptr<capture::DesktopCapture> engine;
};

TEST_F(ReplyOrderTest, RepliesAndEventsKeepTheirKeyOrderOnTheWire) {
    // Comes before any row runs, as the rows name the notes plain, other and full by their ids.
    seed_store();
    const std::string hash =
        work_notes::story_text_hash("A title", "We made the builds fast. It took a week.");

    // A Claude export of two chats, one padded so that reading it reports progress.
    const fs::path export_file = dir.path() / "claude export.zip";
    // The first chat belongs to project p1, listed below as "Billing", and the second to none. So
    // the export has a project for /info/projects/0 to show and an unfiled chat as well.
    json chats =
        json::array({ingestion::testing::claude_chat("c1", "2023-10-01T10:00:00Z", 5, "p1"),
                     ingestion::testing::claude_chat("c2", "2023-10-02T10:00:00Z", 5)});
    // Asks for 5 * 1024 * 1024 = 5,242,880 of noise. Both story-export-progress rows need at least
    // one event, and with a much smaller padding they could find none.
    chats[0]["padding"] = ingestion::testing::noise(5 * 1024 * 1024);
    ingestion::testing::write_claude_export(export_file, chats,
                                            json::array({{{"uuid", "p1"}, {"name", "Billing"}}}));

    // One recent prompt for the AI-fluency scan, with a time, a session and a short text.
    const std::time_t hour_ago = std::time(nullptr) - 3600;
    // The stamp takes 20 characters and a closing zero, so 32 is enough.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&hour_ago));
    // Lies under home(), where the fluency scan has been told to look. The record is a single line
    // and ends with a newline, as a .jsonl file needs.
    base::testing::write_file(
        home() / ".claude" / "projects" / "kivo" / "s.jsonl",
        json{{"type", "user"},
             {"timestamp", stamp},
             {"sessionId", "S1"},
             {"message", {{"role", "user"}, {"content", "fix the login bug"}}}}
                .dump() +
            "\n");

    // The realtime service's events that the recording below does not bring.
    transcription::SegmentStore segments;
    // This and the other locals here feed the server context. The rows take them by reference,
    // which works because they run at the end of this same function.
    std::atomic<bool> call_louder{false};
    transcription::CommitLedger ledger = transcription::new_item_index();
    const transcription::LiveEvents events = live_events();
    transcription::ServerEventContext server{
        events, segments, call_louder, rig.clock, rig.clock.steady_now(), ledger};

    // One reply or event to check. wire_text does its work when the loop at the end calls it, not
    // when the table is built, so the side effects come in the order of the rows.
    struct Row {
        // The name of a command or an event. Where one event has two rows, a few words follow its
        // name, as in "story-export-progress of the pick"; such a name is not found in the command
        // table.
        std::string reply;
        std::function<std::string()> wire_text;
        std::vector<std::pair<std::string, Keys>> objects;  // JSON pointer, keys in order
    };
    // The order of the rows matters: they share one application, and many use what an earlier one
    // left behind. The token stored by one row is loaded by a later one, the recording started for
    // capture-state feeds the rows after it, and full is unskipped before it is edited, then
    // skipped and deleted. Move or remove a row only after checking what the later ones need.
    const std::vector<Row> rows = {
        // The shell: sign-in, the token store, start on login, the screen stubs.
        {"take_pending_auth",
         [&] {
             // Puts a sign-in in place first, so that the command has one to take and does not
             // answer without a record.
             app.app->pending_auth().put({"the-code", "the-state"});
             return wire("take_pending_auth");
         },
         {{"", {"code", "state"}}}},
        {"auth-token",
         [&] {
             // The link comes in as JSON text holding a list of addresses. The event must carry
             // the same two keys in the same order as the take_pending_auth reply.
             app.app->on_link_event(R"(["kivo-desktop://auth?code=c&state=s"])");
             return event_text("auth-token");
         },
         {{"", {"code", "state"}}}},
        {"store_auth_token",
         [&] {
             // Also leaves a token behind for the load_auth_token row.
             return wire("store_auth_token", {{"token", "t"}, {"seq", 1}});
         },
         {{"", {"stored", "stale", "seq"}}}},
        {"load_auth_token", [&] { return wire("load_auth_token"); }, {{"", {"token", "seq"}}}},
        {"login_startup_status",
         [&] { return wire("login_startup_status"); },
         {{"", kLoginStartup}}},
        {"set_login_startup",
         [&] {
             return wire("set_login_startup", {{"enabled", true}});
         },
         {{"", kLoginStartup}}},
        {"take_screen_frames",
         [&] {
             // The frame is filed under the id that the command then asks for. The reply is a list
             // of frames, hence the pointer "/0".
             frames.add("take-1", ScreenFrame{1.5, "/9j/4AAQ"});
             return wire("take_screen_frames", {{"id", "take-1"}});
         },
         {{"/0", {"at", "jpeg"}}}},

        // The recorder window.
        {"recorder-prompt",
         [&] {
             (void)recorder.show(std::nullopt);
             (void)recorder.show(make_record_ask("Record this call?", "Zoom", "Take notes", "k"));
             // The second show above supplies an ask with a text for each of the four keys.
             return event_text("recorder-prompt");
         },
         {{"", {"question", "sub", "take", "key"}}}},
        {"recorder-hover",
         [&] {
             // Puts the cursor one step inside the window's corner, so that the next look at its
             // position finds it over the window. Without a known position the cursor is left
             // where it is.
             const auto at = app.shell.outer_position("recorder");
             if (at)
                 app.shell.set_cursor({at->x + 1, at->y + 1});
             // Ten steps of 10 ms let 100 ms of scripted delay pass. The posted work runs after
             // each step, so that a timer which sets itself again from that work can come due in
             // the next one.
             for (int tick = 0; tick < 10; ++tick) {
                 app.delays.advance(10ms);
                 app.shell.run_posted();
             }
             return event_text("recorder-hover");
         },
         {{"", {"inside"}}}},

        // A recording from start to stop, and what the speech service's events become.
        {"capture-state",
         [&] {
             (void)wire("start_capture", session_args());
             // Lets the recording run on the virtual clock far enough to bring speech and its
             // transcripts. The three rows that follow issue no command and only read events
             // recorded by then, so a shorter run could leave them without one.
             rig.run.run_to(6'000);
             return event_text("capture-state");
         },
         {{"", {"state", "message"}}}},
        {"capture-mic", [&] { return event_text("capture-mic"); }, {{"", {"class"}}}},
        {"capture-partial-delta",
         [&] { return event_text("capture-partial-delta"); },
         {{"", {"item_id", "speaker", "delta"}}}},
        {"capture-partial",
         [&] { return event_text("capture-partial"); },
         {{"", {"speaker", "text", "at", "item_id"}}}},
        {"stop_capture",  // the CaptureResult with its diagnostics
         [&] {
             // Lets the scripted run come to its end before the stop is asked for.
             rig.run.let_run_out();
             // The comparison with kDiagnostics is exact, so this recording has to finish without
             // a value for aec_erle_db, whose key would otherwise be written too.
             return wire("stop_capture");
         },
         {{"", {"transcript_jsonl", "duration_seconds", "speakers", "diagnostics"}},
          {"/diagnostics", kDiagnostics}}},
        {"capture-warning",
         [&] {
             // Called directly, with the same kind of events object the engine uses, so the
             // warning takes the usual way to the shell without a silent microphone having to be
             // acted out.
             transcription::emit_capture_warning(events, "mic-silent", "We can't hear you.");
             return event_text("capture-warning");
         },
         {{"", {"kind", "message"}}}},
        {"capture-provider-refusal",
         [&] {
             (void)transcription::handle_server_event(
                 json{
                     {"type", "conversation.item.input_audio_transcription.failed"},
                     {"item_id", "item_9"},
                     {"error", {{"type", "invalid_request_error"}, {"code", "insufficient_quota"}}}}
                     .dump(),
                 server);
             // The failed event above also names item_9, and the capture-partial-retired row reads
             // what that leaves. It takes the newest event with -1, since the recording may have
             // retired items before.
             return event_text("capture-provider-refusal");
         },
         {{"", {"provider", "type", "code"}}}},
        {"capture-partial-retired",
         [&] { return event_text("capture-partial-retired", -1); },
         {{"", {"item_id"}}}},

        // The capture store and the page's unsaved capture.
        {"pending_captures",
         [&] {
             (void)wire("store_capture", {{"uuid", "c-1"}, {"payload", R"({"title":"Standup"})"}});
             // The payload is passed as a text that holds JSON, not as an object. The capture
             // stored here is the one the next row marks as failed.
             return wire("pending_captures");
         },
         {{"/0", kPendingCapture}}},
        {"failed_captures",
         [&] {
             (void)wire("mark_capture_failed", {{"uuid", "c-1"}});
             // Reads c-1 again after the mark, now from the failed list.
             return wire("failed_captures");
         },
         {{"/0", kPendingCapture}}},
        {"capture_rescue_notice",
         [&] {
             (void)wire(
                 "keep_capture_draft",
                 {{"draft",
                   {{"uuid", "c-2"}, {"head", {{"title", "Standup"}}}, {"notes", "Ship on Friday."}}}});
             app.app->unsaved_capture().set_hooks(
                 {.peek_take =
                      [] {
                          // Reports a take with an empty transcript without asking the engine,
                          // whose recording has already been stopped. The store hook below answers
                          // success and writes nothing, and the time is a fixed text, so the
                          // notice comes out the same on each run.
                          return std::optional<json>(json{{"transcript_jsonl", ""}});
                      },
                  .take_mark = {},
                  .stop_take = {},
                  .store = [](std::string_view, std::string_view)
                      -> std::expected<void, transcription::StoreFault> { return {}; },
                  .stored = {},
                  .keep_aside = {},
                  .forget_aside = {},
                  .mark_aside_delivered = {},
                  .settle_delivered = {},
                  .reserve = {},
                  .can_seal = {},
                  .now_utc = [] { return std::string("2026-12-16T07:23:51Z"); },
                  .now_ms = {},
                  .log_line = {}});
             (void)app.app->unsaved_capture().store_now(true);
             // store_now has to run first, as it is what leaves a notice for this command to
             // report.
             return wire("capture_rescue_notice");
         },
         {{"", {"stopped_at", "stored"}}}},

        // The tray's table of call apps.
        {"list_call_apps",
         [&] { return wire("list_call_apps"); },
         {{"/0", {"id", "name", "kind"}}}},

        // Story sources.
        {"story_sources_sign_in",
         [&] {
             // The first of the story rows, because the rest need a signed-in member. Its reply is
             // also the one that shows full on the Skipped shelf with its sections, merge and
             // marked span, before later rows change or delete that note.
             return wire("story_sources_sign_in",
                         with_account({{"ready", true}, {"generation", 1}}));
         },
         {{"", kSnapshot},
          {"/skipped/0", kFullNoteView},
          {"/skipped/0/sections", kSections},
          {"/skipped/0/merged", {"into", "at"}},
          {"/skipped/0/eye/0", {"start", "end"}}}},
        {"story_sources_set_terms",
         [&] {
             // The list of terms is empty, so none of the notes can be held back for a matching
             // term in the rows that follow.
             json terms = {{"version", "v1"},
                           {"salt", "s"},
                           {"max_ngram", 1},
                           {"terms", json::array()},
                           {"keep_code_paths", false}};
             return wire("story_sources_set_terms", with_account({{"terms", terms}}));
         },
         {{"", kSnapshot}}},
        {"story_sources_list", [&] { return wire("story_sources_list"); }, {{"", kSnapshot}}},
        {"story_sources_mark_seen",
         [&] {
             return wire("story_sources_mark_seen", {{"ids", {"plain"}}});
         },
         {{"", kSnapshot}}},
        {"story_sources_mark_read",
         [&] {
             // Sends the hash of the title and text next to the id, so the mark applies to the
             // wording that was read and not just to the note.
             return wire("story_sources_mark_read",
                         {{"items", json::array({{{"id", "plain"}, {"hash", hash}}})}});
         },
         {{"", {"read", "snapshot"}}, {"/snapshot", kSnapshot}}},
        {"story_sources_confirm",
         [&] {
             // No note has the id "gone". It is there to be refused, so that /outcome/refused/0
             // exists and its keys can be checked.
             return wire("story_sources_confirm", with_account({{"ids", {"plain", "gone"}}}));
         },
         {{"", {"outcome", "snapshot"}},
          {"/outcome", {"confirmed", "refused"}},
          {"/outcome/refused/0", {"id", "reason", "hits"}},
          {"/snapshot", kSnapshot}}},
        {"story_sources_upload_payload",
         [&] {
             // Follows the confirm row and asks for the same note. /notes/0 has to be there, so a
             // plain that was held back would fail this row with the "no object" marker.
             return wire("story_sources_upload_payload", with_account({{"ids", {"plain"}}}));
         },
         {{"", {"notes", "refused"}},
          {"/notes/0",
           {"hash", "source", "title", "body", "occurred_at", "redaction_summary", "previewed_at",
            "written_by", "sections"}},
          {"/notes/0/sections", kSections}}},
        {"story_sources_tick",
         [&] {
             return wire("story_sources_tick", {{"id", "other"}});
         },
         {{"", {"outcome", "snapshot"}},
          {"/outcome", {"ticked", "hits", "needs_eye", "clipped"}},
          {"/snapshot", kSnapshot}}},
        {"story_sources_untick",
         [&] {
             // Undoes the tick of the row before.
             return wire("story_sources_untick", {{"id", "other"}});
         },
         {{"", kSnapshot}}},
        {"story_sources_unskip",
         [&] {
             // Takes full off the Skipped shelf for the edit and write-up rows. The unknown id
             // "gone" goes along and must not keep the command from answering.
             return wire("story_sources_unskip", {{"ids", {"full", "gone"}}});
         },
         {{"", {"cleared", "snapshot"}}, {"/snapshot", kSnapshot}}},
        {"story_sources_edit",
         [&] {
             return wire("story_sources_edit",
                         {{"id", "full"}, {"title", "Edited"}, {"text", "We edited it."}});
         },
         {{"", kSnapshot}}},
        {"story_sources_write_up",
         [&] {
             // The script prints this file when it is run, so it must be written before the
             // command. Each of the agent rows writes it anew with an answer of the shape its own
             // command expects.
             base::testing::write_file(
                 bin() / "claude.out",
                 claude_answer({{"title", "Faster builds"},
                                {"what_happened", "We cut the build from 9 to 3 minutes."}}));
             return wire("story_sources_write_up", with_account({{"id", "full"}}));
         },
         {{"", kSnapshot}}},
        {"story_sources_skip",
         [&] {
             // Puts full back on the Skipped shelf after the edit and the write-up.
             return wire("story_sources_skip", {{"ids", {"full"}}});
         },
         {{"", kSnapshot}}},
        {"story_sources_delete_now",
         [&] {
             // The last use of full; the later rows name only plain and other.
             return wire("story_sources_delete_now", {{"id", "full"}});
         },
         {{"", kSnapshot}}},
        {"story_sources_ack_restored",
         [&] { return wire("story_sources_ack_restored"); },
         {{"", kSnapshot}}},
        {"story_sources_save_seed",
         [&] {
             return wire("story_sources_save_seed",
                         {{"title", "Cache"}, {"whatHappened", "Added a cache."}});
         },
         {{"", kSnapshot}}},
        {"story_sources_refresh",
         [&] {
             // The gh lookup finds nothing, yet the reply must still be the whole snapshot.
             return wire("story_sources_refresh", {{"prompts", false}});
         },
         {{"", kSnapshot}}},
        {"story_sources_import_estimate",
         [&] {
             // Asks for pull requests although there is no gh, so the reply must keep its prs and
             // gh keys in that case too.
             return wire("story_sources_import_estimate",
                         {{"days", 7}, {"sessions", true}, {"prs", true}, {"otherRepos", false}});
         },
         {{"", {"sessions", "prs", "other_repo_prs", "total", "room", "gh"}}}},
        {"story_sources_import",
         [&] {
             // Takes the same choices as the estimate, with the account added.
             return wire(
                 "story_sources_import",
                 with_account(
                     {{"days", 7}, {"sessions", true}, {"prs", true}, {"otherRepos", false}}));
         },
         {{"", {"outcome", "snapshot"}},
          {"/outcome",
           {"added", "prs", "sessions", "full", "more", "gh", "covered_back_to", "room",
            "other_repo_prs", "total", "prs_left", "cut_short"}},
          {"/snapshot", kSnapshot}}},
        {"story_sources_export_pick",
         [&] {
             // Sets the file that the dialog will return, before the command opens it. The import
             // row further down passes no file, as it works on the one picked here.
             dialog.script(std::optional<fs::path>(export_file));
             return wire("story_sources_export_pick");
         },
         {{"", {"name", "info", "error", "keep", "room"}},
          {"/info", {"vendor", "format", "projects", "projects_linked"}},
          {"/info/projects/0", {"id", "name"}}}},
        {"story-export-progress of the pick",
         [&] { return event_text("story-export-progress"); },
         {{"", {"read", "total", "step"}}}},
        {"story_sources_export_import",
         [&] {
             // Read as Unix seconds, the range runs from 1970 to 2096 and so takes in both chats
             // of October 2023. includeUnfiled covers the second chat, which belongs to no
             // project.
             return wire("story_sources_export_import", with_account({{"from", 0},
                                                                      {"to", 4'000'000'000},
                                                                      {"projects", nullptr},
                                                                      {"includeUnfiled", true}}));
         },
         {{"", {"outcome", "export_error", "snapshot"}},
          {"/outcome",
           {"vendor", "added", "full", "more", "conversations", "short", "unreadable", "room"}},
          {"/snapshot", kSnapshot}}},
        {"story-export-progress of the import",
         [&] { return event_text("story-export-progress", -1); },
         {{"", {"read", "total"}}}},
        {"story_sources_group_themes",
         [&] {
             // The theme names the same two ids that the command is given. The reply is a list of
             // themes, so the first is checked at "/0".
             base::testing::write_file(
                 bin() / "claude.out",
                 claude_answer({{"themes", json::array({{{"name", "Fast builds"},
                                                         {"value", "Builds take minutes."},
                                                         {"ids", {"plain", "other"}}}})}}));
             return wire("story_sources_group_themes", with_account({{"ids", {"plain", "other"}}}));
         },
         {{"/0", {"name", "value", "ids"}}}},
        {"story_sources_draft_story",
         [&] {
             // The one claim repeats the body word for word, so it has its support in the text.
             base::testing::write_file(bin() / "claude.out",
                                       claude_answer({{"title", "Fast builds"},
                                                      {"body", "We made the builds fast."},
                                                      {"claims", {"We made the builds fast."}}}));
             return wire("story_sources_draft_story", with_account({{"ids", {"plain", "other"}}}));
         },
         {{"", {"title", "body", "claims"}}}},
        {"ai_fluency_scan",
         [&] {
             // The scan covers 30 days and finds the prompt written above, stamped an hour ago.
             return wire("ai_fluency_scan", {{"days", 30}});
         },
         {{"", {"aggregate", "withheld", "insights", "available_tools"}},
          {"/aggregate",
           {"period_start", "period_end", "tools", "sessions_count", "active_days", "profile"}},
          {"/aggregate/profile",
           {"avg_prompt_words", "prompts_per_session", "steering_pct", "peak_hour", "night_owl",
            "commit_count", "archetype", "archetype_blurb", "working_style", "muscle"}},
          {"/withheld", {"raw_messages", "source_files", "code_diffs"}},
          {"/insights",
           {"archetype", "archetype_blurb", "working_style", "muscle", "prompt_count",
            "avg_prompt_words", "prompts_per_session", "steering_pct", "cryptic_prompt",
            "peak_hour", "night_owl", "commit_count"}}}},
        {"story_sidecar_status",
         [&] { return wire("story_sidecar_status"); },
         {{"", kSidecarStatus}}},
        {"story_sidecar_add_command",
         [&] {
             return wire("story_sidecar_add_command", {{"agent", "claude"}});
         },
         {{"", kSidecarStatus}}},
        {"story_sidecar_set",
         [&] {
             return wire("story_sidecar_set", {{"feature", "codex_instructions"}, {"on", true}});
         },
         {{"", kSidecarStatus}}},
        {"story_sources_mark_uploaded",
         [&] {
             // Comes after the theme and draft rows, which still work on plain.
             return wire("story_sources_mark_uploaded", with_account({{"ids", {"plain"}}}));
         },
         {{"", kSnapshot}}},
        {"story_sources_withdraw",
         [&] { return wire("story_sources_withdraw", account()); },
         {{"", kSnapshot}}},

        // The updater.
        {"update-status",
         [&] {
             // Made for this row alone on top of the running application, so that the event goes
             // out the way the updater sends it.
             ShellUpdaterHost updater_host(*app.app);
             // Each argument has a value, the error and the notes included, so that all six keys
             // have something to carry. The row reads the newest event with -1, in case the
             // application has sent an earlier one.
             updater_host.emit(
                 "update-status",
                 updater::update_status_payload(
                     updater::UpdateState{updater::UpdateStateKind::ready, "1.47.0"}, "1.46.0",
                     true, std::string("No room left."), std::string("What changed.")));
             return event_text("update-status", -1);
         },
         {{"", {"state", "version", "current_version", "manual", "error", "notes"}}}},
    };
    // Every command of the table has its row above or answers no record.
    std::set<std::string_view> with_rows;
    // Rows named after an event are passed over, as find_command knows only commands. The set
    // holds views of the names inside rows, which stays unchanged until the end of the test.
    for (const Row& row : rows)
        if (commands::find_command(row.reply) != nullptr)
            with_rows.insert(row.reply);
    // Each command must be in exactly one of the two places. The first check catches one that is
    // in neither, such as a command just added to the table; the second catches one that gained a
    // row but was left in the other list.
    for (const auto& spec : commands::command_specs()) {
        const bool has_row = with_rows.contains(spec.name);
        const bool no_record = kAnswersNoRecord.contains(spec.name);
        EXPECT_TRUE(has_row || no_record)
            << spec.name << " has no row here and is not named among the commands that answer "
            << "no record";
        EXPECT_FALSE(has_row && no_record)
            << spec.name << " has a row here and is also named among the commands that answer "
            << "no record";
    }
    // The reverse check: a command that was renamed or removed must also leave the list.
    for (const auto name : kAnswersNoRecord)
        EXPECT_NE(commands::find_command(name), nullptr) << name << " is no command of the table";

    for (const Row& row : rows) {
        // Puts the name of the row into each failure message below, since all rows share the same
        // few checks.
        SCOPED_TRACE(row.reply);
        // Runs the row. Its side effects on the application happen here.
        const std::string text = row.wire_text();
        // Stops the whole test at the first text that is not JSON, such as "<no answer>" or a
        // refusal. keys_in_text would throw on it, and later rows may depend on this one. A wrong
        // key order, by contrast, is only noted below, and the remaining rows still run.
        ASSERT_TRUE(nlohmann::ordered_json::accept(text)) << text;
        // One text may hold several objects to check, each found by its pointer. The lists are
        // compared whole, so a missing, extra or moved key fails alike.
        for (const auto& [pointer, keys] : row.objects)
            EXPECT_EQ(keys_in_text(text, pointer), keys) << "at \"" << pointer << "\" of " << text;
    }
}

}  // namespace
}  // namespace kivo::shell
