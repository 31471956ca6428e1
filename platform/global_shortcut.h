#pragma once
// System-wide keyboard shortcuts (keybinder-3.0 on X11). On Linux:
// platform/linux/keybinder_shortcuts.h; in tests: DirectGlobalShortcuts
// (platform/fake/direct_global_shortcuts.h), which a test presses by hand.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kivo::platform {

// A shortcut as modifiers and one physical key, written as an accelerator: "<Control><Shift>space".
struct Shortcut {
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    std::string key;  // the key's name as GDK spells it: "space", "n"

    std::string accelerator() const;
    bool operator==(const Shortcut&) const = default;
};

// Ctrl+Shift+Space: the new-note shortcut.
inline Shortcut new_note_shortcut() {
    return {true, true, false, false, "space"};
}

enum class ShortcutState { pressed, released };

class GlobalShortcuts {
  public:
    virtual ~GlobalShortcuts() = default;
    // The handler of every shortcut; set once before registering. Runs on the main thread.
    virtual void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) = 0;
    // Fails when the shortcut cannot be grabbed (another program holds it, or no X11 display).
    virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
    virtual void unregister_shortcut(const Shortcut& shortcut) = 0;
};

}  // namespace kivo::platform
