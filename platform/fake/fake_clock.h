#pragma once
// A clock that only moves when a test moves it.

#include <mutex>

#include "platform/clock.h"

namespace kivo::platform {

class FakeClock final : public Clock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point start =
                           std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}})
        : wall_(start) {}

    std::chrono::system_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    // Moves both clocks forward together.
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex_);
        wall_ += by;
        steady_ += by;
    }
    // Sets the wall clock alone, as when the member changes the system time.
    void set_wall(std::chrono::system_clock::time_point to) {
        std::lock_guard lock(mutex_);
        wall_ = to;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point steady_{};
};

}  // namespace kivo::platform
