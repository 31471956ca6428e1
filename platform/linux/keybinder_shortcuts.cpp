// Global shortcuts through keybinder-3.0 (an X11 key grab on the root window). keybinder reports
// presses only; a release never reaches the handler.

#include <keybinder.h>

#include <map>

#include "platform/linux/linux_platform.h"

namespace kivo::platform {

namespace {

class KeybinderShortcuts final : public GlobalShortcuts {
  public:
    KeybinderShortcuts() = default;
    ~KeybinderShortcuts() override {
        for (auto& [accelerator, shortcut] : bound_)
            keybinder_unbind_all(accelerator.c_str());
    }

    void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) override {
        handler_ = std::move(handler);
    }

    std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override {
        auto accelerator = shortcut.accelerator();
        if (bound_.contains(accelerator))
            return {};
        // Set up on the first grab rather than at start: it talks to the X server, and the first
        // shortcut is registered only once the window's page has loaded.
        if (!initialised_) {
            keybinder_init();
            initialised_ = true;
        }
        if (!keybinder_bind(accelerator.c_str(), &KeybinderShortcuts::on_key, this))
            return std::unexpected("the shortcut " + accelerator + " could not be registered");
        bound_.emplace(accelerator, shortcut);
        return {};
    }

    void unregister_shortcut(const Shortcut& shortcut) override {
        auto accelerator = shortcut.accelerator();
        if (bound_.erase(accelerator))
            keybinder_unbind_all(accelerator.c_str());
    }

  private:
    static void on_key(const char* keystring, void* data) {
        auto* self = static_cast<KeybinderShortcuts*>(data);
        auto it = self->bound_.find(keystring ? keystring : "");
        if (it != self->bound_.end() && self->handler_)
            self->handler_(it->second, ShortcutState::pressed);
    }

    std::function<void(const Shortcut&, ShortcutState)> handler_;
    std::map<std::string, Shortcut> bound_;
    bool initialised_ = false;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_keybinder_shortcuts() {
    return std::make_unique<KeybinderShortcuts>();
}

}  // namespace kivo::platform
