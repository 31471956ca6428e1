#pragma once
// The microphone watchdog of a recording: notices a microphone that stopped delivering (4 s
// without a new frame) or reported an error, and answers whether to keep it, reopen it, give up on
// it for now, or try a closed one again (every 5 s).

#include <chrono>
#include <cstdint>
#include <string>

namespace kivo::capture {

inline constexpr std::chrono::seconds kMicStall{4};
inline constexpr std::chrono::seconds kMicRetry{5};
inline constexpr std::uint32_t kMicReopensBeforeGivingUp = 3;

enum class MicActionKind { Keep, Reopen, GiveUp, Retry };

struct MicAction {
    MicActionKind kind = MicActionKind::Keep;
    // The reason is a stall (no new frame for 4 s) rather than the device's error callback.
    bool stalled = false;
    bool operator==(const MicAction&) const = default;
};

// "Reopen { stalled: true }", "Retry", ... as the capture log shows an action.
std::string describe(const MicAction& action);

struct MicWatchdog {
    std::chrono::steady_clock::time_point last_progress{};
    std::chrono::steady_clock::time_point next_retry{};
    std::uint64_t last_frames = 0;
    // Reopens since the microphone last delivered after one; all reopens of the session.
    std::uint32_t reopens = 0;
    std::uint32_t reopens_total = 0;
    bool reopened = false;
};

MicWatchdog new_mic_watchdog(std::chrono::steady_clock::time_point live_at);

MicAction mic_watchdog(MicWatchdog& dog, std::chrono::steady_clock::time_point now, bool open,
                       std::uint64_t frames, bool error, bool paused);

}  // namespace kivo::capture
