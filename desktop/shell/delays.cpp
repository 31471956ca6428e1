#include "desktop/shell/delays.h"

#include <thread>

#include "desktop/shell/capture_log.h"

namespace kivo::shell {

void ThreadDelays::after(std::chrono::milliseconds delay, std::function<void()> work) {
    // A thread that cannot be made ends the program (std::system_error escapes): delayed work that
    // silently never runs would leave a quit waiting for ever.
    std::thread([delay, work = std::move(work)] {
        std::this_thread::sleep_for(delay);
        try {
            work();
        } catch (const std::exception& e) {
            log_line(std::string("[kivo] delayed work failed: ") + e.what());
        }
    }).detach();
}

}  // namespace kivo::shell
