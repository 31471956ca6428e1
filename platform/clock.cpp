/*
 * Provides one shared real clock, built on the first call.
 */
#include "platform/clock.h"

namespace kivo::platform {

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

}  // namespace kivo::platform
