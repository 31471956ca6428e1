#pragma once
// Global shortcuts that a test presses by hand.

#include <algorithm>
#include <vector>

#include "platform/global_shortcut.h"

namespace kivo::platform {

class DirectGlobalShortcuts final : public GlobalShortcuts {
  public:
    void set_handler(std::function<void(const Shortcut&, ShortcutState)> handler) override {
        handler_ = std::move(handler);
    }
    std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override {
        if (taken_)
            return std::unexpected(std::string("the shortcut ") + shortcut.accelerator() +
                                   " is already taken by another program");
        registered_.push_back(shortcut);
        return {};
    }
    void unregister_shortcut(const Shortcut& shortcut) override {
        std::erase(registered_, shortcut);
    }

    // Presses (or releases) `shortcut`; only registered shortcuts reach the handler.
    void press(const Shortcut& shortcut, ShortcutState state = ShortcutState::pressed) {
        if (handler_ && std::ranges::find(registered_, shortcut) != registered_.end())
            handler_(shortcut, state);
    }
    // Makes every registration fail, as when another program holds the keys.
    void taken_by_another_program(bool on) { taken_ = on; }
    const std::vector<Shortcut>& registered() const { return registered_; }

  private:
    std::function<void(const Shortcut&, ShortcutState)> handler_;
    std::vector<Shortcut> registered_;
    bool taken_ = false;
};

}  // namespace kivo::platform
