#pragma once
// The capture engine: the one object through which the desktop program records. It runs at most one
// session at a time on a capture thread of its own, waits up to 12 s for that session to go live,
// and at stop joins the thread and turns the transcript it kept into the capture result.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "desktop/capture/capture_session.h"
#include "desktop/capture/capture_engine.h"
#include "desktop/transcription/capture_result.h"
#include "desktop/transcription/session_config.h"

namespace kivo::capture {

inline constexpr std::chrono::seconds kStartWait{12};
inline constexpr std::string_view kAlreadyRecording = "already recording";
inline constexpr std::string_view kNoSession =
    "no transcription session — could not start recording";
inline constexpr std::string_view kNotRecording = "not recording";
// A session that failed inside its thread; the page keeps the lines it already received live.
inline constexpr std::string_view kThreadPanicked = "capture thread panicked";
inline constexpr std::string_view kEmptySession = "empty transcription session";
inline constexpr std::string_view kNoCatchUp = "no catch-up running";

// How start waits for the session's first report: returns once `ready` holds or the wait is over
// (12 s in production, a virtual clock in tests). Called with `lock` held on the report's mutex.
using StartWait =
    std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       const std::function<bool()>& ready)>;

StartWait real_start_wait(std::chrono::milliseconds limit = kStartWait);

class DesktopCapture final : public CaptureEngine {
  public:
    DesktopCapture(CaptureDeps deps, StartWait start_wait = real_start_wait());
    ~DesktopCapture() override;

    std::expected<void, std::string> start(transcription::SessionConfig session);
    // Ends the session and answers its result. `before_release` sees the result first, while the
    // stopping session is still readable by peek: whoever takes the result over from here (the
    // backend's copy of the page's capture) has it before peek answers nothing, so a copy stored
    // in between still holds what was heard.
    std::expected<transcription::CaptureResult, std::string> stop(
        const std::function<void(transcription::CaptureResult&)>& before_release = {});
    // The running session's transcript so far as a capture result (no diagnostics), without
    // stopping it, its speakers named as the stop will name them ("Room" for an in-person
    // recording's microphone); while a stop is ending the session, its transcript as it stands.
    // None when nothing records or stops.
    std::optional<transcription::CaptureResult> peek();
    // A value that changes whenever what peek answers may have changed, apart from the take's
    // clock: a line came, the recording came to read as in person, another session began. None
    // when nothing records or stops. It costs a lock and two loads, where peek copies and sorts
    // every line: a caller that polls the transcript asks this first.
    std::optional<std::uint64_t> lines_mark();
    // Called on the recording's thread whenever lines_mark moves within a session (a line came,
    // the room's name); for sessions started after the call.
    void set_lines_changed(std::function<void()> changed);
    std::expected<void, std::string> refresh_session(transcription::SessionConfig session);
    std::expected<void, std::string> refresh_catchup_session(std::string_view id,
                                                             transcription::SessionConfig session);

    bool is_recording() const override { return recording_.load(); }
    std::expected<void, std::string> pause() override;
    std::expected<void, std::string> resume() override;
    std::expected<void, std::string> enable_system_audio_fallback() override { return {}; }
    std::expected<bool, std::string> set_speaker_names(bool) override { return false; }
    std::expected<bool, std::string> set_shared_screens(bool) override { return false; }
    std::expected<void, std::string> cancel_catchup(std::string_view) override {
        return std::unexpected(std::string(kNoCatchUp));
    }

  private:
    struct RunningSession {
        std::thread thread;
        std::shared_ptr<SessionShared> shared;
        std::chrono::steady_clock::time_point started;
    };

    CaptureDeps deps_;
    StartWait start_wait_;
    std::shared_ptr<EngineShared> engine_ = std::make_shared<EngineShared>();
    std::mutex running_mutex_;
    std::optional<RunningSession> running_;
    // The session a stop is ending, readable until the stop has its result.
    struct StoppingSession {
        std::shared_ptr<SessionShared> shared;
        std::chrono::steady_clock::time_point started;
    };
    std::optional<StoppingSession> stopping_;
    // Sessions a timed-out start left to close down by themselves; the engine outlives them.
    std::vector<std::shared_ptr<SessionShared>> abandoned_;
    std::atomic<bool> recording_{false};
    std::uint64_t sessions_begun_ = 0;   // guarded by running_mutex_
    std::function<void()> lines_changed_;  // guarded by running_mutex_
};

// The engine of the desktop program: PulseAudio devices, the realtime websocket over TLS, the
// system clock. `events` carries the front-end events and the capture log lines.
std::unique_ptr<DesktopCapture> make_desktop_capture(transcription::LiveEvents events);

// The kept lines of a session's segments: time-ordered (stable), blank and non-speech segments
// dropped, runs of three or more identical lines of a speaker collapsed to their first.
std::vector<transcription::TranscriptSegment> keep_lines(
    std::vector<transcription::TranscriptSegment> segments);

}  // namespace kivo::capture
