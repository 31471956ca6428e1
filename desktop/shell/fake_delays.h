#pragma once
// Delays on a virtual clock for tests: work runs on the test's thread when the test moves the clock
// past its deadline, in deadline order.

#include <map>
#include <mutex>
#include <utility>

#include "desktop/shell/delays.h"
#include "platform/fake/fake_clock.h"

namespace kivo::shell {

class VirtualDelays final : public Delays {
  public:
    explicit VirtualDelays(platform::FakeClock& clock) : clock_(clock) {}

    void after(std::chrono::milliseconds delay, std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        waiting_.emplace(std::make_pair(clock_.steady_now() + delay, next_++), std::move(work));
    }

    // Moves the clock forward by `by`, running every piece of work that falls due on the way (also
    // work that those pieces schedule within the span).
    void advance(std::chrono::milliseconds by) {
        auto end = clock_.steady_now() + by;
        while (true) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (waiting_.empty() || waiting_.begin()->first.first > end)
                    break;
                auto due = waiting_.begin()->first.first;
                work = std::move(waiting_.begin()->second);
                waiting_.erase(waiting_.begin());
                clock_.advance(std::chrono::duration_cast<std::chrono::milliseconds>(
                    due - clock_.steady_now()));
            }
            work();
        }
        clock_.advance(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_.steady_now()));
    }

    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }

  private:
    platform::FakeClock& clock_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>>
        waiting_;
    std::uint64_t next_ = 0;
};

}  // namespace kivo::shell
