/*
 * Decides what to do about a recording's microphone from its frame count and error flag. The
 * functions do no I/O and read no clock: the caller passes the time, carries out the returned
 * action and keeps the MicWatchdog between calls.
 */
#include "desktop/capture/health.h"

namespace kivo::capture {

std::string describe(const MicAction& action) {
    switch (action.kind) {
        case MicActionKind::Keep:
            return "Keep";
        case MicActionKind::Retry:
            return "Retry";
        case MicActionKind::Reopen:
            return action.stalled ? "Reopen { stalled: true }" : "Reopen { stalled: false }";
        case MicActionKind::GiveUp:
            return action.stalled ? "GiveUp { stalled: true }" : "GiveUp { stalled: false }";
    }
    return "Keep";
}

MicWatchdog new_mic_watchdog(std::chrono::steady_clock::time_point live_at) {
    MicWatchdog dog;
    dog.last_progress = live_at;
    dog.next_retry = live_at + kMicRetry;
    return dog;
}

MicAction mic_watchdog(MicWatchdog& dog, std::chrono::steady_clock::time_point now, bool open,
                       std::uint64_t frames, bool error, bool paused) {
    if (!open) {
        if (now >= dog.next_retry) {
            dog.next_retry = now + kMicRetry;
            return {MicActionKind::Retry, false};
        }
        return {};
    }
    // Any difference counts, so a frame counter that starts again after a reopen is progress too.
    bool moved = frames != dog.last_frames;
    // A pause refreshes last_progress, so paused time never adds up to a stall. An error is acted
    // on even while paused.
    if (!error && (moved || paused)) {
        // The caller sets reopened; only frames arriving after that clear the run of reopens.
        if (moved && dog.reopened) {
            dog.reopened = false;
            dog.reopens = 0;
        }
        dog.last_frames = frames;
        dog.last_progress = now;
        return {};
    }
    if (!error && now - dog.last_progress < kMicStall)
        return {};
    // Gives the reopened microphone a full stall period of its own.
    dog.last_progress = now;
    bool stalled = !error;
    if (dog.reopens >= kMicReopensBeforeGivingUp)
        return {MicActionKind::GiveUp, stalled};
    ++dog.reopens;
    ++dog.reopens_total;
    return {MicActionKind::Reopen, stalled};
}

}  // namespace kivo::capture
