#pragma once
// Test doubles for running whole capture sessions on a virtual clock: an in-process realtime
// speech service (answers every commit with "heard <n>"), its connector, a waiter that moves the
// virtual clock and feeds the scripted devices for the time that passed, and an event recorder.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/capture/capture_session.h"
#include "desktop/transcription/capture_result.h"
#include "desktop/transcription/live_events.h"
#include "desktop/transcription/realtime_link.h"
#include "desktop/transcription/realtime_socket.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/scripted_audio.h"

namespace kivo::capture::testing {

class FakeService {
  public:
    struct Channel;

    // What one channel answers a commit with (default: committed + completed "heard <n>").
    std::function<std::vector<std::string>(int number, const std::string& item)> answer;
    // Throws from the capture thread at this commit number (a fault inside the session).
    std::optional<int> throw_at_commit;
    // The next connects fail with this text; or wait until released.
    std::optional<std::string> refuse_connects;
    bool hold_connects = false;

    std::unique_ptr<transcription::RealtimeChannel> open();
    // Ends every open socket as the network would: sends fail, the read side ends.
    void drop_all();
    void release_connects();
    bool wait_connect_entered(std::chrono::milliseconds limit);

    int connects() const;
    int commits() const;
    // Every commit number that was answered.
    std::vector<int> answered() const;

    mutable std::mutex mutex;
    std::condition_variable cv;
    int connect_calls = 0;

  private:
    friend struct Channel;
    std::vector<std::weak_ptr<Channel>> channels_;
    int connects_ = 0;
    int commits_ = 0;
    std::vector<int> answered_;
};

class FakeConnector final : public transcription::RealtimeConnector {
  public:
    explicit FakeConnector(FakeService& service) : service_(service) {}
    std::expected<std::unique_ptr<transcription::RealtimeChannel>, transcription::ConnectError>
    connect(const transcription::SessionConfig& config, std::chrono::milliseconds timeout) override;

  private:
    FakeService& service_;
};

// Moves the virtual clock to each deadline (feeding the devices for the time passed) while it is
// below the test's horizon; at the horizon time stands still until the test moves it.
class VirtualRun {
  public:
    explicit VirtualRun(platform::FakeClock& clock) : clock_(clock) {}
    // Called with the virtual milliseconds since the run began, before and after each step.
    std::function<void(std::int64_t from_ms, std::int64_t to_ms)> feed;

    std::unique_ptr<transcription::LinkWaiter> waiter();
    // Lets virtual time run up to `ms` since the run began and waits (real time) until it got
    // there.
    void run_to(std::int64_t ms);
    std::int64_t now_ms() const;
    // The whole process stood still for `ms` (a laptop asleep): time jumps, nothing is fed.
    void jump(std::int64_t ms);
    // From now on time runs on past the horizon (without feeding): a stopping session drains.
    void let_run_out() { running_out_.store(true); }
    std::chrono::steady_clock::time_point origin() const { return origin_; }

    std::optional<transcription::ServerMessage> wait(
        transcription::RealtimeChannel* socket, std::chrono::steady_clock::time_point deadline);

  private:
    platform::FakeClock& clock_;
    std::chrono::steady_clock::time_point origin_ = clock_.steady_now();
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::int64_t horizon_ms_ = 0;
    std::atomic<bool> running_out_{false};
    // Sessions holding a waiter of this run: none left means time can no longer move.
    std::atomic<int> sessions_{0};
    class Waiter;
};

class Recorder {
  public:
    transcription::LiveEvents events();
    std::vector<std::string> log() const;
    std::vector<nlohmann::json> payloads(std::string_view name) const;
    std::vector<std::string> warnings() const;
    std::vector<std::string> states() const;
    bool logged(std::string_view part) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    std::vector<std::string> log_;
};

// The outside world of one engine on a virtual clock: a microphone and speakers at 48 kHz that the
// run feeds with bursts (the microphone 1.5 s of speech, 1 s of pause; the call 1 s, 1.5 s and
// quieter), the in-process speech service and its connector.
struct VirtualCapture {
    VirtualCapture();
    // What an engine in this world is made with; its events go to `events`.
    CaptureDeps deps(transcription::LiveEvents events);

    platform::FakeClock clock;
    platform::ScriptedAudioHost audio;
    std::shared_ptr<platform::ScriptedDevice> mic;
    std::shared_ptr<platform::ScriptedDevice> speakers;
    FakeService service;
    FakeConnector connector{service};
    VirtualRun run{clock};
};

// The lines of a capture result's transcript, parsed.
std::vector<nlohmann::json> transcript_lines(const transcription::CaptureResult& result);

// Mono speech-like audio: bursts of a tone separated by silences.
std::vector<float> bursts(std::uint32_t rate, std::int64_t from_ms, std::int64_t to_ms,
                          std::int64_t on_ms, std::int64_t off_ms, float amplitude = 0.2f);

}  // namespace kivo::capture::testing
