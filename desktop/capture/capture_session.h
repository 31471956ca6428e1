#pragma once
// One recording's session loop, run on its capture thread: opens the microphone and the call
// audio, connects the live transcription, claims the start, then every 120 ms mixes, checks the
// devices' health and keeps the link going until the engine asks it to stop; then flushes, drains
// and leaves the session's diagnostics behind.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/transcription/capture_result.h"
#include "desktop/transcription/live_events.h"
#include "desktop/transcription/realtime_link.h"
#include "desktop/transcription/realtime_socket.h"
#include "desktop/transcription/server_events.h"
#include "desktop/transcription/session_config.h"
#include "platform/audio.h"
#include "platform/clock.h"

namespace kivo::capture {

// Why nothing could be recorded, in the Linux member's terms: no sound server answers, or it has no
// microphone to give.
inline constexpr std::string_view kNoSoundServerError =
    "No audio was captured: no sound server is running, so Kivo can’t reach a microphone. Start "
    "PipeWire or PulseAudio (systemctl --user start pipewire-pulse, or pulseaudio --start), then "
    "record again.";
inline constexpr std::string_view kNoMicrophoneError =
    "No audio was captured: no microphone was found. Plug one in, or choose it as the input in "
    "Settings › Sound, then record again.";
inline constexpr std::string_view kMicUnavailableMessage =
    "Kivo can’t hear your microphone, so your side of the conversation isn’t being transcribed. "
    "Check that the right input is chosen in Settings › Sound.";
inline constexpr std::string_view kSystemSilentMessage =
    "Can’t hear the other side of the call — only your microphone is being recorded. Kivo listens "
    "to the sound your computer plays on your default output; if the call plays through another "
    "device, choose it as the output in Settings › Sound, then record again.";
inline constexpr std::string_view kDigitalSilenceMessage =
    "kivo hasn’t heard any sound from the call for two minutes, so the other side isn’t being "
    "transcribed. If people are talking, the call is probably playing on another device. Your "
    "recording keeps running.";
inline constexpr std::string_view kRecoveredMessage = "kivo can hear the call again.";

inline constexpr std::chrono::milliseconds kTickPeriod{120};

// Who decides the outcome of a start: the session once it has connected (Claimed), or the engine
// once it stopped waiting (Abandoned). Each side moves it only from Waiting, so exactly one wins.
enum class StartClaim : std::uint8_t { Waiting = 0, Claimed = 1, Abandoned = 2 };

// What the engine and one capture thread share.
struct SessionShared {
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> heard{false};
    // Why nothing was heard (kNoSoundServerError or kNoMicrophoneError); written by the session
    // before it reports, read once its thread has ended.
    std::string_view no_audio_error = kNoMicrophoneError;
    std::atomic<StartClaim> claim{StartClaim::Waiting};
    transcription::SegmentStore segments;
    // Whether the recording reads as in person so far (the stop's diagnostics decide at the end).
    std::atomic<bool> in_person{false};
    // Which of the engine's sessions this is, counted from 1 (lines_mark tells sessions apart).
    std::uint64_t serial = 0;

    std::mutex diagnostics_mutex;
    std::optional<transcription::CaptureDiagnostics> diagnostics;

    // The one-shot start report, and whether the thread has ended.
    std::mutex report_mutex;
    std::condition_variable report_cv;
    std::optional<std::expected<void, std::string>> report;
    bool ended = false;
    // The session failed inside its thread (guarded by report_mutex); stop answers the failure,
    // and the page keeps the lines it was sent live.
    bool failed = false;

    void send_report(std::expected<void, std::string> value);
};

// What the engine shares with every session it starts.
struct EngineShared {
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    std::mutex pending_mutex;
    std::optional<transcription::SessionConfig> pending;
};

// The outside world of a session; tests hand in scripted devices, a fake link and a virtual clock.
struct CaptureDeps {
    platform::AudioHost& audio;
    transcription::RealtimeConnector& connector;
    const platform::Clock& clock;
    std::function<std::unique_ptr<transcription::LinkWaiter>()> make_waiter;
    transcription::LiveEvents events;
};

// Runs the session to its end. Never throws: a failure before the start report becomes the
// report; a failure after it ends the session and sets `failed`.
void run_capture_session(const CaptureDeps& deps, transcription::SessionConfig config,
                         std::chrono::steady_clock::time_point started_at,
                         std::shared_ptr<SessionShared> shared,
                         std::shared_ptr<EngineShared> engine);

// emit + log helpers of the capture events.
void announce_mic(const transcription::LiveEvents& events, std::uint32_t rate);

}  // namespace kivo::capture
