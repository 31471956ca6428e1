/*
 * Each successful call to show adds a title and body to a list that the test reads back, in the
 * order they were shown. One lock covers the list and the failure switch.
 */
#pragma once
// Records notifications instead of showing them.

#include <mutex>
#include <vector>

#include "platform/notifications.h"

namespace kivo::platform {

class RecordingNotifications final : public Notifications {
public:
    struct Shown {
        std::string title;
        std::string body;
    };

    std::expected<void, std::string> show(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex_);
        // A refused notification is not recorded, so shown() holds only those that succeeded.
        if (fail_)
            return std::unexpected(std::string("notifications are not available"));
        shown_.push_back({std::string(title), std::string(body)});
        return {};
    }
    // Returns a copy, which later calls to show do not change.
    std::vector<Shown> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }
    void fail(bool on) {
        std::lock_guard lock(mutex_);
        fail_ = on;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    bool fail_ = false;
};

}  // namespace kivo::platform
