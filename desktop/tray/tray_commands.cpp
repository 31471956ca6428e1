// The tray's command bodies. Each reads its arguments in the order of the command's parameters and
// returns at the first refusal, before anything changes.

#include "desktop/commands/command.h"
#include "desktop/tray/tray.h"

namespace kivo::tray {
namespace {

using commands::CommandArgs;
using commands::CommandContext;
using commands::CommandResult;

// Turns a service result into a command answer. Error text passes through unchanged as the
// refusal, and success becomes a JSON null.
CommandResult answer(std::expected<void, std::string> done) {
    if (!done)
        return std::unexpected(done.error());
    return nullptr;
}

}  // namespace

// The bodies keep a reference to `tray`, so the service must outlive the last call made through
// the table. An optional argument comes back in two layers: the outer one says whether it was well
// formed, the inner one is empty when the key was left out.
void register_tray_commands(commands::CommandTable& table, TrayService& tray) {
    table.set_body(
        "set_tray_agenda", [&tray](const CommandArgs& args, CommandContext&) -> CommandResult {
            // The list is read as a whole before the service sees it, so one bad row refuses the
            // call: with a good row "a" and a row "b" whose title is null, "a" is not kept either.
            auto items = args.record<std::vector<AgendaItem>>("items", read_agenda_items);
            if (!items)
                return std::unexpected(items.error());
            // An absent `more` is fine and ends up as 0 in the state, while -1 and 1.5 are
            // refused.
            auto more = args.optional_u64("more");
            if (!more)
                return std::unexpected(more.error());
            // Passed on empty when absent, which leaves the earlier signed-in state as it was.
            auto signed_in = args.optional_boolean("signedIn");
            if (!signed_in)
                return std::unexpected(signed_in.error());
            // An error here comes from the menu build, after the agenda was stored, so a failed
            // answer does not mean the rows were rejected.
            return answer(tray.set_tray_agenda(*items, *more, *signed_in));
        });

    table.set_body(
        "set_tray_recording", [&tray](const CommandArgs& args, CommandContext&) -> CommandResult {
            // Null and a missing key both read as no recording, which is how the front end clears
            // the row.
            auto recording = args.optional_record<TrayRecording>("recording", read_tray_recording);
            if (!recording)
                return std::unexpected(recording.error());
            return answer(tray.set_tray_recording(std::move(*recording)));
        });

    table.set_body("set_tray_stories",
                   [&tray](const CommandArgs& args, CommandContext&) -> CommandResult {
                       // Required, and numbers are not converted: 1 is refused as an integer.
                       auto enabled = args.boolean("enabled");
                       if (!enabled)
                           return std::unexpected(enabled.error());
                       return answer(tray.set_tray_stories(*enabled));
                   });

    table.set_body("set_tray_story_sources",
                   [&tray](const CommandArgs& args, CommandContext&) -> CommandResult {
                       auto label = args.optional_text("label");
                       if (!label)
                           return std::unexpected(label.error());
                       // The menu is rebuilt later on the main thread, so a build error cannot
                       // reach the caller and the answer is null.
                       tray.set_tray_story_sources(std::move(*label));
                       return nullptr;
                   });

    table.set_body("set_meeting_reminders",
                   [&tray](const CommandArgs& args, CommandContext&) -> CommandResult {
                       // An empty list is valid and clears the reminders. One malformed entry
                       // refuses the push and leaves the previous list and its stamp in place.
                       auto reminders = args.record<std::vector<MeetingReminder>>(
                           "reminders", read_meeting_reminders);
                       if (!reminders)
                           return std::unexpected(reminders.error());
                       tray.set_meeting_reminders(std::move(*reminders));
                       return nullptr;
                   });

    table.set_body("set_tray_title",
                   [&tray](const CommandArgs& args, CommandContext&) -> CommandResult {
                       // A null or absent title clears the text beside the icon.
                       auto title = args.optional_text("title");
                       if (!title)
                           return std::unexpected(title.error());
                       return answer(tray.set_tray_title(std::move(*title)));
                   });

    table.set_body("set_tray_title_shown",
                   [&tray](const CommandArgs& args, CommandContext&) -> CommandResult {
                       auto shown = args.boolean("shown");
                       if (!shown)
                           return std::unexpected(shown.error());
                       return answer(tray.set_tray_title_shown(*shown));
                   });

    // Captures nothing, as the list of apps does not depend on the service's state.
    table.set_body("list_call_apps", [](const CommandArgs&, CommandContext&) -> CommandResult {
        return call_apps_json();
    });

    table.set_body("open_call_link",
                   [&tray](const CommandArgs& args, CommandContext&) -> CommandResult {
                       auto url = args.text("url");
                       if (!url)
                           return std::unexpected(url.error());
                       // Only the argument's type is checked above. The service decides whether
                       // the link may open and answers "not a call link" for one such as a file:
                       // URL.
                       return answer(tray.open_call_link(*url));
                   });

    table.set_body("set_call_detection",
                   [&tray](const CommandArgs& args, CommandContext&) -> CommandResult {
                       auto enabled = args.boolean("enabled");
                       if (!enabled)
                           return std::unexpected(enabled.error());
                       // Read before detection is switched, so a malformed list cannot leave
                       // `enabled` applied on its own. An absent list reaches the service as empty
                       // optional, distinct from a list with no entries.
                       auto muted = args.optional_texts("muted");
                       if (!muted)
                           return std::unexpected(muted.error());
                       tray.set_call_detection(*enabled, std::move(*muted));
                       return nullptr;
                   });

    table.set_body("ask_about_call_in_progress",
                   [&tray](const CommandArgs& args, CommandContext&) -> CommandResult {
                       auto id = args.text("id");
                       if (!id)
                           return std::unexpected(id.error());
                       // The service returns nothing, so the caller gets null whatever the id was.
                       tray.ask_about_call_in_progress(*id);
                       return nullptr;
                   });

    table.set_body("close_call_banner",
                   [&tray](const CommandArgs& args, CommandContext&) -> CommandResult {
                       // The key is "gen", and leaving it out passes an empty generation on to the
                       // service.
                       auto generation = args.optional_u64("gen");
                       if (!generation)
                           return std::unexpected(generation.error());
                       tray.close_call_banner(*generation);
                       return nullptr;
                   });

    table.set_body("call_banner_remind",
                   [&tray](const CommandArgs& args, CommandContext&) -> CommandResult {
                       auto generation = args.optional_u64("gen");
                       if (!generation)
                           return std::unexpected(generation.error());
                       tray.call_banner_remind(*generation);
                       return nullptr;
                   });

    table.set_body("call_banner_menu",
                   [&tray](const CommandArgs& args, CommandContext&) -> CommandResult {
                       auto open = args.boolean("open");
                       if (!open)
                           return std::unexpected(open.error());
                       tray.call_banner_menu(*open);
                       return nullptr;
                   });
}

}  // namespace kivo::tray
