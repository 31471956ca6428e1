/*
 * Tests set the entry and the failure messages directly, as they are public fields. Each method
 * looks at its own failure field first and returns that text, so a failed call leaves the entry as
 * it was.
 */
#pragma once
// An autostart entry kept in memory, with failure injection.

#include <optional>
#include <string>

#include "platform/autostart.h"

namespace kivo::platform {

class MemoryAutostart final : public Autostart {
  public:
    std::expected<std::optional<AutostartEntry>, std::string> read() override {
        if (fail_read)
            return std::unexpected(*fail_read);
        return entry;
    }
    std::expected<void, std::string> clear_switch_off() override {
        if (fail_clear)
            return std::unexpected(*fail_clear);
        // Without an entry this succeeds and creates none.
        if (entry)
            entry->switched_off = false;
        return {};
    }
    std::expected<void, std::string> write(std::string_view exec) override {
        if (fail_write)
            return std::unexpected(*fail_write);
        // Replaces the whole entry, so nothing of an earlier one survives a write.
        entry = AutostartEntry{std::string(exec), false};
        return {};
    }
    std::expected<void, std::string> remove() override {
        // The injected failure shows only while there is an entry; removing nothing succeeds even
        // with fail_remove set.
        if (fail_remove && entry)
            return std::unexpected(*fail_remove);
        entry.reset();
        return {};
    }

    std::optional<AutostartEntry> entry;
    std::optional<std::string> fail_read, fail_clear, fail_write, fail_remove;
};

}  // namespace kivo::platform
