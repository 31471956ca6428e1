/*
 * Holds the fixed list of commands the front end can call and answers questions about it. Each
 * entry ties a name to the kind of thread it runs on, the managed state it needs, if any, and for
 * some a lane of its own. find_command looks a name up through an index grouped by name length,
 * built from the list on first use. Two shorter lists name the commands of the recorder window and
 * the call banner. Everything handed out is a view or pointer into static data that does not
 * change, so callers may keep it for the life of the program.
 */
#include "desktop/commands/command_table.h"

#include <array>
#include <vector>

namespace kivo::commands {

namespace {

// The fields are name, kind, managed state (nullopt for none) and lane; where the lane is left
// out, the default of CommandSpec applies. Entries that name a lane are tasks or blocking-pool
// commands, not main-thread ones. to_array works out the number of entries, so adding a command
// needs no size change, but its name must fit the length limits defined after the table. Names
// must be unique, because a lookup returns the first match and a second entry would not be
// reached.
constexpr std::array kCommands = std::to_array<CommandSpec>({
    {"quit_app", CommandKind::main, std::nullopt},
    {"cancel_quit", CommandKind::main, std::nullopt},
    {"focus_main_window", CommandKind::main, std::nullopt},
    {"set_window_theme", CommandKind::main, std::nullopt},
    {"app_platform", CommandKind::main, std::nullopt},
    {"new_note_hotkey_live", CommandKind::main, std::nullopt},
    {"set_capture_unsaved", CommandKind::main, std::nullopt},
    {"keep_capture_draft", CommandKind::main, std::nullopt},
    {"capture_rescue_notice", CommandKind::main, std::nullopt},
    {"take_pending_auth", CommandKind::main, ManagedState::pending_auth},
    {"store_auth_token", CommandKind::blocking_pool, std::nullopt, Lane::sign_in},
    {"load_auth_token", CommandKind::blocking_pool, std::nullopt, Lane::sign_in},
    {"clear_auth_token", CommandKind::blocking_pool, std::nullopt, Lane::sign_in},
    {"start_slack_auth", CommandKind::task, std::nullopt},
    {"set_recorder_size", CommandKind::main, std::nullopt},
    {"set_recorder_indicator", CommandKind::main, std::nullopt},
    {"ask_record_meeting", CommandKind::main, std::nullopt},
    {"clear_record_ask", CommandKind::main, std::nullopt},
    {"recorder_prompt_answered", CommandKind::main, std::nullopt},
    {"notify_call_ended", CommandKind::main, std::nullopt},
    {"notify_call_switching", CommandKind::main, std::nullopt},
    {"notify_record_failed", CommandKind::main, std::nullopt},
    {"notify_recording_switched", CommandKind::main, std::nullopt},
    {"notify_switch_failed", CommandKind::main, std::nullopt},
    {"notify_capture_problem", CommandKind::main, std::nullopt},
    {"clear_capture_problem", CommandKind::main, std::nullopt},
    {"set_login_startup", CommandKind::main, std::nullopt},
    {"login_startup_status", CommandKind::main, std::nullopt},
    {"open_login_startup_settings", CommandKind::main, std::nullopt},
    {"open_sound_input_settings", CommandKind::main, std::nullopt},
    {"open_screen_recording_settings", CommandKind::main, std::nullopt},
    {"take_screen_frames", CommandKind::main, std::nullopt},
    {"forget_screen_frames", CommandKind::main, std::nullopt},
    {"open_accessibility_settings", CommandKind::main, std::nullopt},
    {"accessibility_trusted", CommandKind::main, std::nullopt},
    {"request_accessibility", CommandKind::main, std::nullopt},
    {"screen_capture_allowed", CommandKind::main, std::nullopt},
    {"request_screen_capture", CommandKind::main, std::nullopt},
    {"capture_needs_restart", CommandKind::main, std::nullopt},
    {"prepare_speaker_separation", CommandKind::main, std::nullopt},
    {"speaker_separation_ready", CommandKind::main, std::nullopt},
    {"cancel_speaker_separation", CommandKind::main, std::nullopt},
    {"start_capture", CommandKind::task, ManagedState::app_state, Lane::recording},
    {"stop_capture", CommandKind::task, ManagedState::app_state, Lane::recording},
    {"capture_log", CommandKind::task, std::nullopt, Lane::recording},
    {"pause_capture", CommandKind::main, ManagedState::app_state},
    {"resume_capture", CommandKind::main, ManagedState::app_state},
    {"enable_system_audio_fallback", CommandKind::main, ManagedState::app_state},
    {"set_speaker_names", CommandKind::main, ManagedState::app_state},
    {"set_shared_screens", CommandKind::main, ManagedState::app_state},
    {"refresh_capture_session", CommandKind::main, ManagedState::app_state},
    {"refresh_catchup_session", CommandKind::main, ManagedState::app_state},
    {"cancel_catchup", CommandKind::main, ManagedState::app_state},
    {"save_transcript", CommandKind::main, std::nullopt},
    {"store_capture", CommandKind::task, ManagedState::capture_store, Lane::capture_store},
    {"load_capture", CommandKind::task, ManagedState::capture_store, Lane::capture_store},
    {"pending_captures", CommandKind::task, ManagedState::capture_store, Lane::capture_store},
    {"failed_captures", CommandKind::task, ManagedState::capture_store, Lane::capture_store},
    {"discard_capture", CommandKind::task, ManagedState::capture_store, Lane::capture_store},
    {"mark_capture_uploaded", CommandKind::task, ManagedState::capture_store, Lane::capture_store},
    {"mark_capture_failed", CommandKind::task, ManagedState::capture_store, Lane::capture_store},
    {"set_meeting_reminders", CommandKind::main, ManagedState::reminder_store},
    {"set_call_detection", CommandKind::main, std::nullopt},
    {"set_call_end_carry", CommandKind::main, std::nullopt},
    {"ask_about_call_in_progress", CommandKind::main, std::nullopt},
    {"meeting_app_running", CommandKind::main, std::nullopt},
    {"list_call_apps", CommandKind::main, std::nullopt},
    {"open_call_link", CommandKind::main, std::nullopt},
    {"close_call_banner", CommandKind::main, std::nullopt},
    {"call_banner_remind", CommandKind::main, std::nullopt},
    {"call_banner_hold", CommandKind::main, std::nullopt},
    {"call_banner_menu", CommandKind::main, std::nullopt},
    {"set_tray_title", CommandKind::main, std::nullopt},
    {"set_tray_title_shown", CommandKind::main, std::nullopt},
    {"set_tray_recording", CommandKind::main, ManagedState::tray_state},
    {"set_tray_agenda", CommandKind::main, ManagedState::tray_state},
    {"set_tray_stories", CommandKind::main, ManagedState::tray_state},
    {"set_tray_story_sources", CommandKind::main, std::nullopt},
    {"check_for_updates", CommandKind::main, std::nullopt},
    {"install_update", CommandKind::main, std::nullopt},
    {"update_status", CommandKind::main, std::nullopt},
    {"restart_to_update", CommandKind::main, std::nullopt},
    {"ai_fluency_scan", CommandKind::blocking_pool, std::nullopt},
    {"story_sources_sign_in", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_sign_out", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_set_terms", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_list", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_edit", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_tick", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_untick", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_skip", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_unskip", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_delete_now", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_mark_seen", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_mark_read", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_ack_restored", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_confirm", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_upload_payload", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_mark_uploaded", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_save_seed", CommandKind::main, ManagedState::story_sources_state},
    {"story_sources_withdraw", CommandKind::main, ManagedState::story_sources_state},
    {"story_text_hash", CommandKind::main, std::nullopt},
    // Story sources' long jobs wait on gh, git and the coding agents and read transcripts and
    // exports, for minutes at worst: the blocking pool gives each a thread of its own.
    {"story_sources_refresh", CommandKind::blocking_pool, ManagedState::story_sources_state},
    {"story_sources_import_estimate", CommandKind::blocking_pool,
     ManagedState::story_sources_state},
    {"story_sources_import", CommandKind::blocking_pool, ManagedState::story_sources_state},
    {"story_sources_export_pick", CommandKind::blocking_pool, ManagedState::story_sources_state},
    {"story_sources_export_import", CommandKind::blocking_pool, ManagedState::story_sources_state},
    {"story_sources_write_up", CommandKind::blocking_pool, ManagedState::story_sources_state},
    {"story_sources_group_themes", CommandKind::blocking_pool, ManagedState::story_sources_state},
    {"story_sources_draft_story", CommandKind::blocking_pool, ManagedState::story_sources_state},
    {"story_weekly_notify", CommandKind::task, std::nullopt},
    {"story_sidecar_add_command", CommandKind::task, std::nullopt},
    {"story_sidecar_set", CommandKind::task, std::nullopt},
    {"story_sidecar_status", CommandKind::task, std::nullopt},
    {"story_notifications_allowed", CommandKind::task, std::nullopt},
});

// Must equal the length of the shortest name in the table, now quit_app with 8 characters. A
// shorter name would be put in the index, but find_command would turn it away before looking.
constexpr std::size_t kShortestName = 8;
// Must equal the length of the longest name, now open_screen_recording_settings with 30
// characters. It also sizes the index, which is written without a bounds check, so raise it before
// adding a longer name.
constexpr std::size_t kLongestName = 30;

// Indexes of the table by name length, built once.
const std::array<std::vector<const CommandSpec*>, kLongestName + 1>& by_length() {
    // A local static is initialized on the first call, and the language makes concurrent first
    // calls wait for it. The pointers stay valid because kCommands is static.
    static const auto index = [] {
        // One slot more than the longest length, so that a name of 30 characters has index 30. The
        // slots for lengths that no name has stay empty.
        std::array<std::vector<const CommandSpec*>, kLongestName + 1> built;
        // Walking the table from the top keeps its order within each length.
        for (const CommandSpec& spec : kCommands)
            built[spec.name.size()].push_back(&spec);
        return built;
    }();
    return index;
}

// Each name here is also an entry of kCommands, and nothing in this code checks that, so a renamed
// command has to be changed in both places. The array size is written out: an extra name without
// raising it does not compile, while a size too large leaves empty names at the end.
constexpr std::array<std::string_view, 6> kRecorderCommands = {
    "app_platform",
    "focus_main_window",
    "open_sound_input_settings",
    "recorder_prompt_answered",
    "set_recorder_indicator",
    "set_recorder_size",
};
// Kept apart from the recorder's list, with which it shares no name. The same rules about matching
// names and array size apply.
constexpr std::array<std::string_view, 4> kCallBannerCommands = {
    "call_banner_hold",
    "call_banner_menu",
    "call_banner_remind",
    "close_call_banner",
};

}  // namespace

// Several states can share a key: app_state and story_sources_state both answer "state". The key
// therefore cannot be turned back into a ManagedState.
std::string_view managed_state_key(ManagedState state) {
    // The switch has no default, so a compiler that checks switches over enums can warn when a new
    // ManagedState has no case here.
    switch (state) {
        case ManagedState::app_state:
        case ManagedState::story_sources_state:
            return "state";
        case ManagedState::capture_store:
            return "store";
        case ManagedState::tray_state:
            return "tray";
        case ManagedState::pending_auth:
            return "pending";
        case ManagedState::reminder_store:
            return "remindersState";
    }
    // Reached only by a value that no case covers. It gives the function a result on every path.
    return "state";
}

// The entries come in table order, not grouped by length as in the index.
std::span<const CommandSpec> command_specs() {
    return kCommands;
}

// Matches the whole name exactly, including case, and returns nullptr for a name that is not in
// the table. Only names of equal length are compared: store_auth_token has 16 characters, so it is
// checked against others of 16 such as set_window_theme, not against the whole table.
const CommandSpec* find_command(std::string_view name) {
    // The upper limit protects the array access below, since a name of 31 characters or more would
    // index past its end. The lower limit turns away empty and very short names early, without
    // building the index.
    if (name.size() < kShortestName || name.size() > kLongestName)
        return nullptr;
    for (const CommandSpec* spec : by_length()[name.size()]) {
        if (spec->name == name)
            return spec;
    }
    return nullptr;
}

// The names are listed alphabetically, and the view covers the static array itself, so no copy is
// made.
std::span<const std::string_view> recorder_window_commands() {
    return kRecorderCommands;
}
// Gives names only. To learn a command's kind or state, pass the name to find_command.
std::span<const std::string_view> call_banner_window_commands() {
    return kCallBannerCommands;
}

}  // namespace kivo::commands
