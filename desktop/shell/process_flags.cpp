/*
 * Holds the process's one set of flags and weighs them with the capture engine's state to tell
 * whether work would be lost.
 */
#include "desktop/shell/process_flags.h"

#include "desktop/shell/capture_state.h"

namespace kivo::shell {

ProcessFlags& process_flags() {
    // Built on the first call; C++ makes that initialization thread-safe.
    static ProcessFlags flags;
    return flags;
}

bool notes_busy(const ProcessFlags& flags, const capture::CaptureEngine& engine) {
    bool forced = flags.quit_forced.load();
    bool unsaved = flags.capture_unsaved.load() || flags.capture_held.load();
    bool recording = engine.is_recording();
    bool active = flags.capture_active.load();
    return !forced && (unsaved || recording || active);
}

}  // namespace kivo::shell
