#pragma once
// For tests that call commands through a dispatcher on real threads: the answer to one call, as
// the bridge writes it for the page, waited for from the test's thread.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace kivo::shell::testing {

// How long a test waits for what happens at once when the code is right: only work stuck behind
// other work misses it.
inline constexpr std::chrono::seconds kAtOnce{30};
using Deadline = std::chrono::steady_clock::time_point;
inline Deadline at_once() {
    return std::chrono::steady_clock::now() + kAtOnce;
}

class AwaitedAnswer {
  public:
    static std::shared_ptr<AwaitedAnswer> make() { return std::make_shared<AwaitedAnswer>(); }

    // The responder of a call whose answer `self` receives; it keeps `self` alive.
    static platform::Responder responder(const std::shared_ptr<AwaitedAnswer>& self) {
        return platform::Responder([self](std::expected<platform::BridgeValue, std::string> got) {
            std::lock_guard lock(self->mutex_);
            self->text_ = got ? platform::bridge_text(*got) : "refused: " + got.error();
            self->changed_.notify_all();
        });
    }
    // The answer once it has come, or none when it has not come by `deadline`.
    std::optional<std::string> wait(Deadline deadline) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [&] { return text_.has_value(); });
        return text_;
    }
    bool answered() {
        std::lock_guard lock(mutex_);
        return text_.has_value();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> text_;
};

}  // namespace kivo::shell::testing
