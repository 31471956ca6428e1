#pragma once
// The background checker's schedule: the first check 60 s after start-up, then a wake every 600 s
// that checks when no scheduled check has succeeded yet, when 21,600 s have passed since the last
// success, or when the wall clock reads earlier than that success.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kivo::updater {

inline constexpr std::chrono::seconds kFirstCheckDelay{60};
inline constexpr std::chrono::seconds kWakeInterval{600};
inline constexpr std::chrono::seconds kCheckInterval{21'600};

// Whether a scheduled check is due at `now`, given the wall-clock time of the last success.
bool scheduled_check_due(std::optional<std::chrono::system_clock::time_point> last_success,
                         std::chrono::system_clock::time_point now);

// The checker's waits, so tests run the schedule on a virtual clock.
class Sleeper {
  public:
    virtual ~Sleeper() = default;
    // Waits `duration`; false when `stop` was requested (then the checker ends).
    virtual bool sleep_for(std::chrono::seconds duration, std::stop_token stop) = 0;
};

// Real waits that end early when the program stops the checker.
class ThreadSleeper final : public Sleeper {
  public:
    bool sleep_for(std::chrono::seconds duration, std::stop_token stop) override;

  private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
};

}  // namespace kivo::updater
