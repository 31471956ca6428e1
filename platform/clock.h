#pragma once
// Wall and monotonic time, behind an interface so that every time-out, tick and deadline can run on a
// virtual clock in tests instead of sleeping through it.

#include <chrono>
#include <cstdint>

namespace kivo::platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time: for timestamps that are stored or shown.
    virtual std::chrono::system_clock::time_point now() const = 0;
    // Monotonic time: for time-outs and intervals, immune to clock changes.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;

    // Unix milliseconds of now(); 0 when the clock reads before 1970.
    std::int64_t unix_ms() const {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
        return ms < 0 ? 0 : ms;
    }
    std::int64_t unix_seconds() const { return unix_ms() / 1000; }
};

// The real clocks.
class SystemClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now();
    }
};

Clock& system_clock();

}  // namespace kivo::platform
