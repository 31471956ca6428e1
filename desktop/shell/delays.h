#pragma once
// Delayed work: a watchdog, a re-check. Each piece runs once on a short-lived thread of its own
// after its delay; nothing cancels it, so delayed work checks a generation counter when it wakes.

#include <chrono>
#include <functional>

namespace kivo::shell {

class Delays {
  public:
    virtual ~Delays() = default;
    virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

// A detached thread per piece of work that sleeps through the delay.
class ThreadDelays final : public Delays {
  public:
    void after(std::chrono::milliseconds delay, std::function<void()> work) override;
};

}  // namespace kivo::shell
