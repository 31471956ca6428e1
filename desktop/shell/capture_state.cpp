/*
 * Runs engine starts and stops one at a time and turns a thrown exception into a fixed failure
 * text. Whatever the call itself returns, success or failure, passes through unchanged; only an
 * exception is replaced and logged.
 */
#include "desktop/shell/capture_state.h"

#include <exception>

#include "desktop/shell/capture_log.h"
#include "desktop/shell/process_flags.h"

namespace kivo::shell {

namespace {

// Keeps `capture_active` set for exactly the lifetime of one engine call, also when it throws.
class ActiveMark {
  public:
    explicit ActiveMark(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
    ~ActiveMark() { flag_.store(false); }
    ActiveMark(const ActiveMark&) = delete;
    ActiveMark& operator=(const ActiveMark&) = delete;

  private:
    std::atomic<bool>& flag_;
};

}  // namespace

commands::CommandResult run_capture_call(AppState& state, ProcessFlags& flags,
                               const std::function<commands::CommandResult()>& call) {
    std::lock_guard lock(state.capture_lock);
    // Declared after the lock and so destroyed before it: the flag drops before a waiting call can
    // raise it again.
    ActiveMark active(flags.capture_active);
    try {
        return call();
    } catch (const std::exception& e) {
        log_line(std::string("[capture] a capture start or stop failed: ") + e.what());
    } catch (...) {
        log_line("[capture] a capture start or stop failed with an unknown error");
    }
    return std::unexpected(std::string(kCaptureStepFailed));
}

}  // namespace kivo::shell
