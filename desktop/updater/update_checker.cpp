/*
 * Decides when a scheduled update check is due and supplies the real, stoppable wait between
 * wakes.
 */
#include "desktop/updater/update_checker.h"

namespace kivo::updater {

bool scheduled_check_due(std::optional<std::chrono::system_clock::time_point> last_success,
                         std::chrono::system_clock::time_point now) {
    if (!last_success || now < *last_success)
        return true;
    // The cast drops fractions, so 21,599.999 s is not yet due and 21,600 s is.
    return std::chrono::duration_cast<std::chrono::seconds>(now - *last_success) >= kCheckInterval;
}

bool ThreadSleeper::sleep_for(std::chrono::seconds duration, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Only the timeout or a stop ends this wait, as the predicate stays false through spurious
    // wake-ups.
    wake_.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace kivo::updater
