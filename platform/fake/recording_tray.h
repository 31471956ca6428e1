#pragma once
// A tray that keeps what it was given as data: the current menu, title, tooltip and icon, with a
// count of menu replacements, failure injection and a way to choose an item as the member would.

#include <mutex>
#include <optional>

#include "platform/tray.h"

namespace kivo::platform {

class RecordingTray final : public Tray {
  public:
    std::expected<void, std::string> set_menu(const MenuModel& menu) override {
        std::lock_guard lock(mutex_);
        if (fail_menu_)
            return std::unexpected(std::string("the menu could not be built"));
        menu_ = menu;
        ++menu_sets_;
        return {};
    }
    std::expected<void, std::string> set_title(std::string_view title) override {
        std::lock_guard lock(mutex_);
        if (fail_title_)
            return std::unexpected(std::string("the title could not be set"));
        title_ = std::string(title);
        ++title_sets_;
        return {};
    }
    std::expected<void, std::string> set_tooltip(std::string_view tooltip) override {
        std::lock_guard lock(mutex_);
        tooltip_ = std::string(tooltip);
        return {};
    }
    std::expected<void, std::string> set_icon(std::string_view icon) override {
        std::lock_guard lock(mutex_);
        icon_ = std::string(icon);
        return {};
    }
    void on_menu_activated(MenuHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    // Chooses the item with this id as the member would; false when the current menu has no enabled
    // item with it (nothing is reported then).
    bool choose(const std::string& id) {
        MenuHandler handler;
        {
            std::lock_guard lock(mutex_);
            const MenuEntry* entry = find(menu_, id);
            if (entry == nullptr || !entry->enabled || !handler_)
                return false;
            handler = handler_;
        }
        handler(id);
        return true;
    }
    // Reports an id whether or not the menu has it, as a stale or forged activation would.
    void report(const std::string& id) {
        MenuHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler)
            handler(id);
    }

    MenuModel menu() const {
        std::lock_guard lock(mutex_);
        return menu_;
    }
    int menu_sets() const {
        std::lock_guard lock(mutex_);
        return menu_sets_;
    }
    std::optional<std::string> title() const {
        std::lock_guard lock(mutex_);
        return title_;
    }
    int title_sets() const {
        std::lock_guard lock(mutex_);
        return title_sets_;
    }
    std::string tooltip() const {
        std::lock_guard lock(mutex_);
        return tooltip_;
    }
    std::string icon() const {
        std::lock_guard lock(mutex_);
        return icon_;
    }
    void fail_menu(bool on) {
        std::lock_guard lock(mutex_);
        fail_menu_ = on;
    }
    void fail_title(bool on) {
        std::lock_guard lock(mutex_);
        fail_title_ = on;
    }

  private:
    static const MenuEntry* find(const MenuModel& menu, const std::string& id) {
        for (const MenuEntry& entry : menu) {
            if (entry.kind == MenuEntry::Kind::submenu) {
                if (const MenuEntry* inner = find(entry.children, id))
                    return inner;
            } else if (entry.kind != MenuEntry::Kind::separator && entry.id == id) {
                return &entry;
            }
        }
        return nullptr;
    }

    mutable std::mutex mutex_;
    MenuModel menu_;
    int menu_sets_ = 0;
    std::optional<std::string> title_;  // absent until a title was set
    int title_sets_ = 0;
    std::string tooltip_;
    std::string icon_;
    MenuHandler handler_;
    bool fail_menu_ = false;
    bool fail_title_ = false;
};

}  // namespace kivo::platform
