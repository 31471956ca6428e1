#pragma once
// Opening the desktop's own settings pages (start-up apps, sound input) for the Preferences and the
// recorder: the settings program of the desktop is started, detached, without a shell.

#include <expected>
#include <string>

#include "platform/data_folders.h"

namespace kivo::shell {

enum class SettingsPage { startup_apps, sound_input };

class SettingsPages {
  public:
    virtual ~SettingsPages() = default;
    // Starts the page and returns without waiting for it; an error says why it could not start.
    virtual std::expected<void, std::string> open(SettingsPage page) = 0;
};

// Starts the first settings program of the page that is found on PATH (absolute entries only):
// for sound input "gnome-control-center sound", else "pavucontrol --tab=4"; for start-up apps
// "gnome-session-properties", else "gnome-tweaks". A detached thread waits for each child, so none
// is left behind as a zombie.
class DesktopSettingsPages final : public SettingsPages {
  public:
    explicit DesktopSettingsPages(platform::EnvLookup env = platform::process_environment())
        : env_(std::move(env)) {}
    std::expected<void, std::string> open(SettingsPage page) override;

  private:
    platform::EnvLookup env_;
};

}  // namespace kivo::shell
