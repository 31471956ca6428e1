#pragma once
// The notification-area icon and its menu (libayatana-appindicator3 on Linux).
//
// The menu is handed over as plain data and replaced whole on every change; choosing an item
// reports its id to the menu-activation handler on the main thread. Every call is made on the main
// thread.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::platform {

struct MenuEntry {
    enum class Kind { item, check, separator, submenu };

    Kind kind = Kind::item;
    std::string id;  // reported back when the item is chosen
    std::string
        label;  // shown exactly as written: the tray escapes the toolkit's mnemonic character
    bool enabled = true;
    bool checked = false;             // check items only
    std::string accelerator;          // "Alt+Space", "CmdOrCtrl+,", "CmdOrCtrl+Q"; empty for none
    std::vector<MenuEntry> children;  // submenus only

    static MenuEntry separator() {
        MenuEntry entry;
        entry.kind = Kind::separator;
        return entry;
    }
    static MenuEntry item(std::string id, std::string label, bool enabled = true,
                          std::string accelerator = {}) {
        MenuEntry entry;
        entry.id = std::move(id);
        entry.label = std::move(label);
        entry.enabled = enabled;
        entry.accelerator = std::move(accelerator);
        return entry;
    }
    static MenuEntry check(std::string id, std::string label, bool checked, bool enabled = true) {
        MenuEntry entry = item(std::move(id), std::move(label), enabled);
        entry.kind = Kind::check;
        entry.checked = checked;
        return entry;
    }
    static MenuEntry submenu(std::string label, std::vector<MenuEntry> children) {
        MenuEntry entry;
        entry.kind = Kind::submenu;
        entry.label = std::move(label);
        entry.children = std::move(children);
        return entry;
    }

    bool operator==(const MenuEntry&) const = default;
};

using MenuModel = std::vector<MenuEntry>;

class Tray {
  public:
    using MenuHandler = std::function<void(const std::string& id)>;

    virtual ~Tray() = default;

    // Replaces the whole menu. On an error the icon keeps the menu it had.
    virtual std::expected<void, std::string> set_menu(const MenuModel& menu) = 0;
    // The short text beside the icon, where the desktop shows one; the empty text clears it.
    virtual std::expected<void, std::string> set_title(std::string_view title) = 0;
    virtual std::expected<void, std::string> set_tooltip(std::string_view tooltip) = 0;
    // An icon name from the theme or an absolute path to an image file.
    virtual std::expected<void, std::string> set_icon(std::string_view icon) = 0;
    // Called on the main thread with the id of the chosen item, after the menu has closed.
    virtual void on_menu_activated(MenuHandler handler) = 0;
};

// The desktop's tray icon with the given id and icon: a theme icon name, or an image file. A file
// inside an icon-theme folder (<root>/hicolor/<size>/apps/<name>.png) reaches the panel as that
// theme root and icon name. Needs GTK initialised; main thread only.
std::expected<std::unique_ptr<Tray>, std::string> create_tray(std::string_view id,
                                                              std::string_view icon);

}  // namespace kivo::platform
