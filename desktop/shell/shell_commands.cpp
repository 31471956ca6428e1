/*
 * Binds the shell's command names to bodies in the command table. Each body reads its arguments,
 * returns the first argument error it meets, then calls the window, the flags, the token store or
 * the capture engine and turns the outcome into a command result. The bodies run long after
 * registration and hold references, so the objects behind ShellCommandState must outlive the
 * table. Most answer on return; quit_app instead hands its outcome to a callback. The last group
 * does no work and gives fixed answers.
 */
#include "desktop/shell/shell_commands.h"

namespace kivo::shell {

namespace {

using nlohmann::json;

// Success becomes a JSON null and a failure keeps its text, so a caller tells the two apart by the
// result's error side and not by its value.
commands::CommandResult answer_void(const std::expected<void, std::string>& done) {
    if (!done)
        return std::unexpected(done.error());
    return nullptr;
}

// Here false is a successful answer, distinct from an error: a done holding false yields JSON
// false, while a done holding an error yields that text.
commands::CommandResult answer_bool(const std::expected<bool, std::string>& done) {
    if (!done)
        return std::unexpected(done.error());
    return *done;
}

// A body that reads nothing and answers `value`.
commands::CommandBody fixed(json value) {
    // The body owns the value and returns a copy of it, so the same command can be called any
    // number of times with the same answer.
    return [value = std::move(value)](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
        return value;
    };
}

// Like fixed, but each call fails with the same text.
commands::CommandBody fixed_failure(std::string text) {
    return [text = std::move(text)](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
        return std::unexpected(text);
    };
}

}  // namespace

// The state struct is taken by value, yet its members are references. A capture such as &window =
// s.main_window therefore binds to the window itself and stays valid after s is gone.
void register_shell_commands(commands::CommandTable& table, ShellCommandState s) {
    // Quitting and the main window.
    table.set_body("quit_app",
                   [&window = s.main_window](const commands::CommandArgs& args, commands::CommandContext& context) -> commands::CommandResult {
                       // `anyway`: the member chose to quit although a recording the store
                       // refuses would only be kept in the second place.
                       auto anyway = args.optional_boolean("anyway");
                       // Two layers are unpacked here: an argument that cannot be read is an
                       // error, while one that is simply absent counts as false further down.
                       if (!anyway)
                           return std::unexpected(anyway.error());
                       // Without a way to answer later the outcome could not be delivered, so the
                       // command fails before any quit has begun.
                       if (!context.answer_later)
                           return std::unexpected(std::string(kCommandFailed));
                       // Answered once the store has answered, or could not in time: the
                       // window's thread never waits for it.
                       window.quit_app(anyway->value_or(false),
                                       [answer = context.answer_later()](
                                           std::expected<void, std::string> quit) {
                                           // The quit's own error text reaches the caller
                                           // unchanged; a quit that went through answers null.
                                           answer(answer_void(quit));
                                       });
                       // This null only ends the body. The outcome of the quit travels through the
                       // answer callback taken above.
                       return nullptr;
                   });
    table.set_body("cancel_quit",
                   [&window = s.main_window](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
                       window.cancel_quit();
                       return nullptr;
                   });
    table.set_body("focus_main_window",
                   [&window = s.main_window](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
                       window.focus_main_window();
                       return nullptr;
                   });
    table.set_body(
        "set_window_theme",
        [&window = s.main_window](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
            auto theme = args.text("theme");
            if (!theme)
                return std::unexpected(theme.error());
            window.set_window_theme(*theme);
            return nullptr;
        });

    // Process flags.
    table.set_body("new_note_hotkey_live",
                   [&flags = s.flags](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
                       // The flag is read at each call, so the answer follows changes made after
                       // registration.
                       return flags.new_note_hotkey_live.load();
                   });
    table.set_body("set_capture_unsaved",
                   [&flags = s.flags](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto unsaved = args.boolean("unsaved");
                       if (!unsaved)
                           return std::unexpected(unsaved.error());
                       flags.capture_unsaved.store(*unsaved);
                       return nullptr;
                   });
    table.set_body("recorder_prompt_answered",
                   [&flags = s.flags](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
                       // A counter and not a flag: two answers in a row raise 4 to 6, so a value
                       // read earlier can still be told from the current one.
                       flags.prompt_generation.fetch_add(1);
                       return nullptr;
                   });

    // Sign-in and the token store (the token commands run on the blocking pool).
    table.set_body(
        "take_pending_auth",
        [&pending = s.pending_auth](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
            auto result = pending.take();
            // Having no pending result is a normal case and answers null, not an error.
            if (!result)
                return nullptr;
            return to_json(*result);
        });
    table.set_body("store_auth_token",
                   [&tokens = s.tokens](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto token = args.text("token");
                       if (!token)
                           return std::unexpected(token.error());
                       // The token is checked before seq, so a call with both wrong reports the
                       // token. Nothing is stored unless both were read.
                       auto seq = args.u64("seq");
                       if (!seq)
                           return std::unexpected(seq.error());
                       // The caller's seq goes to the token store untouched, here and in
                       // clear_auth_token; loading takes none.
                       return tokens.store(*token, *seq);
                   });
    table.set_body("load_auth_token",
                   [&tokens = s.tokens](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
                       return tokens.load();
                   });
    table.set_body("clear_auth_token",
                   [&tokens = s.tokens](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto seq = args.u64("seq");
                       if (!seq)
                           return std::unexpected(seq.error());
                       return tokens.clear(*seq);
                   });

    // The engine commands that need no transcription session; they never take the capture lock.
    capture::CaptureEngine& engine = *s.app_state.engine;
    // The engine pointer was dereferenced once, during registration. It must be set before this
    // function runs, and the bodies keep using that same engine object even if app_state.engine is
    // pointed elsewhere later.
    table.set_body("pause_capture", [&engine](const commands::CommandArgs&, commands::CommandContext&) {
        return answer_void(engine.pause());
    });
    table.set_body("resume_capture", [&engine](const commands::CommandArgs&, commands::CommandContext&) {
        return answer_void(engine.resume());
    });
    table.set_body("enable_system_audio_fallback", [&engine](const commands::CommandArgs&, commands::CommandContext&) {
        return answer_void(engine.enable_system_audio_fallback());
    });
    table.set_body("set_speaker_names",
                   [&engine](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto on = args.boolean("on");
                       if (!on)
                           return std::unexpected(on.error());
                       // The engine's boolean is passed on as the answer, so the caller must look
                       // at the value as well as at success.
                       return answer_bool(engine.set_speaker_names(*on));
                   });
    table.set_body("set_shared_screens",
                   [&engine](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto on = args.boolean("on");
                       if (!on)
                           return std::unexpected(on.error());
                       return answer_bool(engine.set_shared_screens(*on));
                   });
    table.set_body("cancel_catchup",
                   [&engine](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto id = args.text("id");
                       if (!id)
                           return std::unexpected(id.error());
                       return answer_void(engine.cancel_catchup(*id));
                   });

    // Answers that are fixed on this platform. Arguments are still read and checked first.
    table.set_body("app_platform", fixed("windows"));
    // The six names share one answer but each gets a body of its own. Bodies made by fixed ignore
    // whatever arguments they are given; only the longer bodies below check theirs.
    for (auto name :
         {"accessibility_trusted", "request_accessibility", "screen_capture_allowed",
          "request_screen_capture", "capture_needs_restart", "speaker_separation_ready"})
        table.set_body(name, fixed(false));
    // This one fails instead of answering false, so the caller receives a text it can show.
    table.set_body("open_accessibility_settings", fixed_failure("speaker names need macOS"));
    table.set_body("prepare_speaker_separation", fixed(nullptr));
    table.set_body("cancel_speaker_separation",
                   [](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       // The id is optional: a call without it succeeds, and only an id that
                       // cannot be read is refused.
                       auto id = args.optional_text("id");
                       if (!id)
                           return std::unexpected(id.error());
                       return nullptr;
                   });
    table.set_body("meeting_app_running",
                   [](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto zoom = args.optional_boolean("zoom");
                       if (!zoom)
                           return std::unexpected(zoom.error());
                       auto teams = args.optional_boolean("teams");
                       if (!teams)
                           return std::unexpected(teams.error());
                       // Both arguments are checked, but neither changes the answer.
                       return false;
                   });
    table.set_body("set_call_end_carry",
                   [](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       // The argument is required even though its value is not used, so a
                       // malformed call fails here too.
                       auto carry = args.boolean("carry");
                       if (!carry)
                           return std::unexpected(carry.error());
                       return nullptr;
                   });
    table.set_body("call_banner_hold",
                   [](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto held = args.boolean("held");
                       if (!held)
                           return std::unexpected(held.error());
                       return nullptr;
                   });
    table.set_body("start_slack_auth",
                   [](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto url = args.text("url");
                       if (!url)
                           return std::unexpected(url.error());
                       // A readable url still ends in an error, so this command never succeeds;
                       // reading the url first only decides which error the caller sees.
                       return std::unexpected(std::string("unsupported"));
                   });
}

}  // namespace kivo::shell
