/*
 * Answers the page's commands for start on login, system settings pages and captured screen
 * frames. The start-on-login functions work on the platform's autostart entry and judge its state
 * by reading it back, not by remembering what was asked. ScreenFrames keeps frames per id behind a
 * mutex until they are taken or forgotten. register_login_startup_commands ties both to the
 * command table, where a handler returns JSON or an error text.
 */
#include "desktop/shell/login_startup.h"

namespace kivo::shell {

nlohmann::ordered_json to_json(const LoginStartupStatus& status) {
    nlohmann::ordered_json json;
    json["supported"] = status.supported;
    json["enabled"] = status.enabled;
    json["requires_approval"] = status.requires_approval;
    json["status_unknown"] = status.status_unknown;
    return json;
}

// On means three things hold: an entry can be read, its exec names this program, and the desktop
// has not switched it off.
bool is_login_startup_enabled(platform::Autostart& autostart,
                              const std::filesystem::path& program) {
    auto entry = autostart.read();
    // Both levels of the result must hold a value before its fields are read; a failed read
    // therefore counts as off, not as an error.
    if (!entry || !*entry)
        return false;
    // An entry that starts some other program, such as a copy at another path, does not count as
    // this one being on.
    if (!platform::autostart_exec_names((*entry)->exec, program))
        return false;
    // The Exec line names this program; only the desktop's switch-off can now make it false.
    return !(*entry)->switched_off;
}

LoginStartupStatus login_startup_status(platform::Autostart* autostart,
                                        const std::optional<std::filesystem::path>& program) {
    // Without a program path or an autostart service there is nothing to ask, so the default
    // status goes back.
    if (!program || !autostart)
        return {};
    return {true, is_login_startup_enabled(*autostart, *program), false, false};
}

// Both preconditions are checked before anything is changed, and the missing program is reported
// first when both fail.
std::expected<LoginStartupStatus, std::string> set_login_startup(
    platform::Autostart* autostart, const std::optional<std::filesystem::path>& program,
    bool enabled) {
    if (!program)
        return std::unexpected(std::string(kLoginStartupNeedsInstall));
    if (!autostart)
        return std::unexpected(std::string(kLoginStartupNeedsConfigFolder));
    // Any earlier switch-off in the desktop's start-up list goes, whichever way the switch turns.
    (void)autostart->clear_switch_off();
    if (enabled) {
        auto exec = platform::autostart_exec_for(*program);
        if (!exec)
            return std::unexpected(std::string(
                "Start on login can’t be set for a program whose path holds control characters."));
        // A failed write ends here with its own error text, so the caller gets no status that
        // looks like success.
        if (auto written = autostart->write(*exec); !written)
            return std::unexpected(written.error());
    } else if (auto removed = autostart->remove(); !removed) {
        return std::unexpected(removed.error());
    }
    // The entry is read again rather than echoing `enabled`. If the switch-off could not be
    // cleared above, asking for true still returns enabled as false.
    return LoginStartupStatus{true, is_login_startup_enabled(*autostart, *program), false, false};
}

// Hands the frames over and drops them: after two add() calls for an id, the first take() returns
// both in the order added and the next returns an empty list.
std::vector<ScreenFrame> ScreenFrames::take(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto found = frames_.find(id);
    if (found == frames_.end())
        return {};
    // The list is moved out before erase(), which destroys the map's element.
    auto frames = std::move(found->second);
    frames_.erase(found);
    return frames;
}

void ScreenFrames::forget() {
    std::lock_guard lock(mutex_);
    frames_.clear();
}

void ScreenFrames::add(const std::string& id, ScreenFrame frame) {
    std::lock_guard lock(mutex_);
    frames_[id].push_back(std::move(frame));
}

// The handlers keep plain pointers to the autostart service, the settings opener and the frames,
// so these must outlive the table. `program_path` is copied and called anew for each command, so a
// changed path is noticed.
void register_login_startup_commands(commands::CommandTable& table, LoginStartupServices services) {
    auto program_path = services.program_path;
    auto* autostart = services.autostart;
    auto* settings = &services.settings;
    auto* frames = &services.screen_frames;

    table.set_body(
        "set_login_startup",
        [autostart, program_path](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
            // A missing or unusable argument returns its error before the autostart entry is
            // touched.
            auto enabled = args.boolean("enabled");
            if (!enabled)
                return std::unexpected(enabled.error());
            auto status = set_login_startup(autostart, program_path(), *enabled);
            if (!status)
                return std::unexpected(status.error());
            return to_json(*status);
        });
    table.set_body(
        "login_startup_status",
        [autostart, program_path](const commands::CommandArgs&,
                                  commands::CommandContext&) -> commands::CommandResult {
            return to_json(login_startup_status(autostart, program_path()));
        });
    table.set_body(
        "open_login_startup_settings",
        [settings](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
            (void)settings->open(SettingsPage::startup_apps);  // the page shows its own hint
            return nullptr;
        });
    table.set_body("open_sound_input_settings",
                   [settings](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
                       // Unlike the start-up page above, a failure to open is passed on to the
                       // caller.
                       if (auto opened = settings->open(SettingsPage::sound_input); !opened)
                           return std::unexpected(opened.error());
                       return nullptr;
                   });
    // Opens nothing and always answers with the same error text.
    table.set_body("open_screen_recording_settings",
                   [](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
                       return std::unexpected(std::string(kSharedScreensNeedMacos));
                   });
    table.set_body("take_screen_frames",
                   [frames](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto id = args.text("id");
                       if (!id)
                           return std::unexpected(id.error());
                       // Starts as an array so that an id without frames gives [] and not null.
                       nlohmann::ordered_json list = nlohmann::ordered_json::array();
                       // Reading empties the store for this id, so a repeated command gets an
                       // empty list.
                       for (const auto& frame : frames->take(*id))
                           list.push_back({{"at", frame.at}, {"jpeg", frame.jpeg}});
                       return list;
                   });
    table.set_body("forget_screen_frames",
                   [frames](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
                       frames->forget();
                       return nullptr;
                   });
}

}  // namespace kivo::shell
