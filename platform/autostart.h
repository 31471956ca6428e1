#pragma once
// Start on login. On Linux an XDG autostart entry, $XDG_CONFIG_HOME/autostart/kivo-desktop.desktop,
// stands in for the per-user Run value: its Exec line names the program. The desktop's own
// switch-off of the entry (X-GNOME-Autostart-enabled=false, or Hidden=true) stands in for the
// start-up apps list's StartupApproved value.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_folders.h"

namespace kivo::platform {

inline constexpr std::string_view kAutostartFileName = "kivo-desktop.desktop";

struct AutostartEntry {
    std::string exec;           // the Exec value as written in the file (escapes left as they are)
    bool switched_off = false;  // the desktop's start-up list switched the entry off
};

class Autostart {
  public:
    virtual ~Autostart() = default;
    // The entry, nullopt when there is none; an error when it exists but cannot be read (a link,
    // not a plain file, too large, unreadable).
    virtual std::expected<std::optional<AutostartEntry>, std::string> read() = 0;
    // Drops the desktop's switch-off from the entry, if any. No entry is no error.
    virtual std::expected<void, std::string> clear_switch_off() = 0;
    // Writes the entry with this Exec value, switched on (creating the autostart folder).
    virtual std::expected<void, std::string> write(std::string_view exec) = 0;
    // Removes the entry; a missing entry is no error.
    virtual std::expected<void, std::string> remove() = 0;
};

// The Exec value that starts `program` with no arguments, as written in the file: the path as it
// is, in quotes only when it needs them (desktop_exec.h). None for a path that an entry cannot hold
// (a control character).
std::optional<std::string> autostart_exec_for(const std::filesystem::path& program);

// Whether an entry's Exec value (as written in the file) starts `program` with no arguments, its
// quoting undone and ASCII letter case aside: the value this build writes, or the quoted path an
// earlier build wrote.
bool autostart_exec_names(std::string_view exec, const std::filesystem::path& program);

// The autostart folder: $XDG_CONFIG_HOME/autostart (when absolute), else $HOME/.config/autostart.
std::optional<std::filesystem::path> autostart_dir(const EnvLookup& env);

// The real entry in `folder`.
class XdgAutostart final : public Autostart {
  public:
    explicit XdgAutostart(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::expected<std::optional<AutostartEntry>, std::string> read() override;
    std::expected<void, std::string> clear_switch_off() override;
    std::expected<void, std::string> write(std::string_view exec) override;
    std::expected<void, std::string> remove() override;

    std::filesystem::path entry_path() const { return folder_ / kAutostartFileName; }

  private:
    std::expected<std::optional<std::string>, std::string> read_text();
    std::expected<void, std::string> replace_text(const std::string& text);

    std::filesystem::path folder_;
};

// Reads an autostart entry's text: Exec and the switch-off keys of its [Desktop Entry] group.
std::optional<AutostartEntry> parse_autostart_entry(std::string_view text);

}  // namespace kivo::platform
