#pragma once
// Start on login, the settings pages and the platform stubs of the shared-screens feature: the
// bodies of `set_login_startup`, `login_startup_status`, `open_login_startup_settings`,
// `open_sound_input_settings`, `open_screen_recording_settings`, `take_screen_frames` and
// `forget_screen_frames`.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands/command.h"
#include "desktop/shell/settings_pages.h"
#include "platform/autostart.h"

namespace kivo::shell {

// The reply of both login-startup commands; always four booleans.
struct LoginStartupStatus {
    bool supported = false;          // the program knows its own path and its autostart folder
    bool enabled = false;            // start on login is in force for this program
    bool requires_approval = false;  // always false here
    bool status_unknown = false;     // always false here
};
nlohmann::ordered_json to_json(const LoginStartupStatus& status);

inline constexpr std::string_view kLoginStartupNeedsInstall =
    "Start on login requires the installed Kivo app.";
inline constexpr std::string_view kLoginStartupNeedsConfigFolder =
    "Start on login needs your settings folder, and neither XDG_CONFIG_HOME nor HOME names one.";
inline constexpr std::string_view kSharedScreensNeedMacos = "shared screens need macOS";

// In force when the entry's Exec names exactly this program (ASCII letter case aside) and the
// desktop has not switched the entry off. Never fails: a read problem is false.
bool is_login_startup_enabled(platform::Autostart& autostart, const std::filesystem::path& program);

// Without an autostart folder (none: neither XDG_CONFIG_HOME nor HOME resolves one) start on
// login cannot be offered: the status is all false and switching refuses with a sentence.
LoginStartupStatus login_startup_status(platform::Autostart* autostart,
                                        const std::optional<std::filesystem::path>& program);

// Writes or removes the entry, first clearing any switch-off the desktop made; answers the state
// read afresh, or the failure's own text.
std::expected<LoginStartupStatus, std::string> set_login_startup(
    platform::Autostart* autostart, const std::optional<std::filesystem::path>& program,
    bool enabled);

// One frame of a shared screen. Nothing on this platform adds frames; the store exists so the
// commands answer as the front end expects.
struct ScreenFrame {
    double at = 0;  // seconds from the start of the take
    std::string jpeg;
};

class ScreenFrames {
  public:
    // Removes and returns the take's frames (empty when there are none).
    std::vector<ScreenFrame> take(const std::string& id);
    void forget();
    void add(const std::string& id, ScreenFrame frame);

  private:
    std::mutex mutex_;
    std::map<std::string, std::vector<ScreenFrame>> frames_;
};

struct LoginStartupServices {
    platform::Autostart* autostart;  // none when no autostart folder resolves
    SettingsPages& settings;
    ScreenFrames& screen_frames;
    // The program's own path (platform::installed_program_path in the program).
    std::function<std::optional<std::filesystem::path>()> program_path;
};

void register_login_startup_commands(commands::CommandTable& table, LoginStartupServices services);

}  // namespace kivo::shell
