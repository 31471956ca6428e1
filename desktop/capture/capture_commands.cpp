/*
 * Binds the page's capture commands to the engine: handlers decode their arguments, call the
 * engine and hand its error text back unchanged, with a JSON null as the plain success answer.
 * Start and stop go through `run_step`, while the two refreshes call the engine directly. The stop
 * answer is built in a callback that runs inside the engine's stop, not from the value that stop
 * returns.
 */
#include "desktop/capture/capture_commands.h"

#include <nlohmann/json.hpp>

#include "desktop/transcription/capture_result.h"
#include "desktop/transcription/session_config.h"

namespace kivo::capture {

namespace {

constexpr std::chrono::milliseconds kRecheckDelay{180};

std::function<std::expected<transcription::SessionConfig, std::string>(const nlohmann::json&)>
session_reader() {
    return [](const nlohmann::json& value) { return transcription::decode_session_config(value); };
}

}  // namespace

bool valid_refusal_reason(std::string_view reason) {
    if (reason.empty() || reason.size() > 32)
        return false;
    // The reason goes into a log line as it stands, so spaces, capitals, digits and line breaks
    // fail it: "no_device" passes, "no device" stops at the space.
    for (char c : reason)
        if (c != '_' && (c < 'a' || c > 'z'))
            return false;
    return true;
}

void register_capture_commands(commands::CommandTable& table, CaptureCommandState state) {
    // The handlers outlive this call and share one state. `engine` in it is a reference, so the
    // engine must outlive the table.
    auto s = std::make_shared<CaptureCommandState>(std::move(state));

    table.set_body(
        "start_capture",
        [s](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
            auto session = args.record<transcription::SessionConfig>("session", session_reader());
            if (!session)
                return std::unexpected(session.error());
            // The step captures `session` by reference and moves it out, so `run_step` has to run
            // it before returning, and once at most.
            return s->run_step([&]() -> commands::CommandResult {
                auto started = s->engine.start(std::move(*session));
                if (!started)
                    return std::unexpected(started.error());
                if (s->recheck_after_delay)
                    s->recheck_after_delay(kRecheckDelay);
                return nullptr;
            });
        });

    table.set_body(
        "stop_capture",
        [s](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
            return s->run_step([&]() -> commands::CommandResult {
                // The take is handed over while the engine still shows it to a copy being
                // stored, so that no moment passes in which neither holds what was heard.
                std::optional<nlohmann::ordered_json> answer;
                auto result = s->engine.stop([&](transcription::CaptureResult& result) {
                    if (result.diagnostics) {
                        // Without a `staged_update_version` function the take counts as having no
                        // staged update.
                        bool staged =
                            s->staged_update_version && s->staged_update_version().has_value();
                        result.diagnostics->update_staged = staged ? 1 : 0;
                        result.diagnostics->bundle_replaced = 0;
                    }
                    // The mark comes before the JSON is written, so a take whose JSON fails is
                    // still marked as unsaved.
                    s->mark_unsaved();
                    answer = transcription::capture_result_json(result);
                    if (answer && s->take_stopped)
                        s->take_stopped(*answer);
                });
                // The engine's own error is checked first; the general sentence below is left for
                // a stop that succeeded without leaving an answer.
                if (!result)
                    return std::unexpected(result.error());
                if (!answer)
                    return std::unexpected(std::string("the capture result could not be written"));
                return std::move(*answer);
            });
        });

    table.set_body(
        "capture_log",
        [s](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
            auto reason = args.text("reason");
            if (!reason)
                return std::unexpected(reason.error());
            // A reason that fails the check is dropped silently, and the command still answers
            // null.
            if (valid_refusal_reason(*reason) && s->log_line)
                s->log_line("[app] recording not started: " + *reason);
            return nullptr;
        });

    table.set_body(
        "refresh_capture_session",
        [s](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
            auto session = args.record<transcription::SessionConfig>("session", session_reader());
            if (!session)
                return std::unexpected(session.error());
            auto refreshed = s->engine.refresh_session(std::move(*session));
            if (!refreshed)
                return std::unexpected(refreshed.error());
            return nullptr;
        });

    table.set_body(
        "refresh_catchup_session",
        [s](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
            auto id = args.text("id");
            if (!id)
                return std::unexpected(id.error());
            auto session = args.record<transcription::SessionConfig>("session", session_reader());
            if (!session)
                return std::unexpected(session.error());
            auto refreshed = s->engine.refresh_catchup_session(*id, std::move(*session));
            if (!refreshed)
                return std::unexpected(refreshed.error());
            return nullptr;
        });
}

}  // namespace kivo::capture
