#pragma once
// The capture session's side of the realtime transcription link: the first connect, the send pump
// of the outbox (audio, commits, clears), the server events, the keepalive and the commit-reply
// watch, reconnects with backoff after a lost socket, the gap and failed warnings, and at the end
// of the recording the final flush and drain and the transcript notices.
//
// The session loop calls, on every iteration: reconnect_if_due, then (after its mixer tick)
// after_tick, then wait_for_tick until its next 120 ms tick. Capture thread only, except
// set_pending_session, which the command thread calls.

#include <atomic>
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/transcription/live_events.h"
#include "desktop/transcription/pipeline_state.h"
#include "desktop/transcription/realtime_socket.h"
#include "desktop/transcription/reconnect.h"
#include "desktop/transcription/server_events.h"
#include "desktop/transcription/session_config.h"
#include "platform/clock.h"

namespace kivo::transcription {

inline constexpr std::chrono::seconds kFirstConnectTimeout{10};
inline constexpr std::chrono::seconds kReconnectTimeout{4};
inline constexpr std::chrono::seconds kKeepaliveInterval{15};
inline constexpr std::chrono::seconds kCommitReplyTimeout{15};
inline constexpr std::chrono::seconds kDrainWait{8};
inline constexpr std::chrono::seconds kDrainBound{10};
inline constexpr std::uint64_t kTickSendBudget = 96'000;  // 4 s of audio per tick

inline constexpr std::string_view kStartConnectionError =
    "Couldn't start transcription — check your connection.";
inline constexpr std::string_view kStartTimeoutError =
    "Couldn't start transcription — connection timed out.";

// How the link waits for the socket. Production waits in real time on the socket until the
// deadline; tests run the same waits on a virtual clock.
class LinkWaiter {
  public:
    virtual ~LinkWaiter() = default;
    // The next server message, or nullopt once `deadline` (on the link's clock) has come. With no
    // socket it only waits.
    virtual std::optional<ServerMessage> wait(RealtimeChannel* socket,
                                              std::chrono::steady_clock::time_point deadline) = 0;
};

class SteadyWaiter final : public LinkWaiter {
  public:
    explicit SteadyWaiter(const platform::Clock& clock) : clock_(clock) {}
    std::optional<ServerMessage> wait(RealtimeChannel* socket,
                                      std::chrono::steady_clock::time_point deadline) override;

  private:
    const platform::Clock& clock_;
};

struct LinkDeps {
    RealtimeConnector& connector;
    const platform::Clock& clock;
    LinkWaiter& waiter;
    LiveEvents events;
    SegmentStore& segments;
    const std::atomic<bool>& call_louder;
    // The recording's time origin, for transcripts whose segment is no longer known.
    std::chrono::steady_clock::time_point origin;
};

// What the end of the recording found.
struct LinkStop {
    bool connected_at_stop = false;
    std::vector<TranscriptNotice> notices;
};

class RealtimeLink {
  public:
    RealtimeLink(LinkDeps deps, SessionConfig config);

    // The recording's first connect, bounded to 10 s. The error is the member-facing start error.
    std::expected<void, std::string> connect_first();

    // Parks a fresh session for the next connect attempt; a later one replaces an earlier one.
    void set_pending_session(SessionConfig fresh);

    // With no socket and the next attempt due: one reconnect attempt (bounded to 4 s).
    void reconnect_if_due(TranscriptionState& state);
    // After the mixer tick: the gap warning, keepalive and commit-reply checks, the send pump
    // (96,000 samples of audio at most) and the caught-up check.
    void after_tick(TranscriptionState& state);
    // Handles server messages as they arrive until `tick_at`.
    void wait_for_tick(TranscriptionState& state, std::chrono::steady_clock::time_point tick_at);

    // The end of the recording: with a socket, the final flush and a drain of at most 8 s (the
    // whole bounded to 10 s) and a close frame; then the transcript notices, each also emitted as
    // a capture-warning.
    LinkStop finish(TranscriptionState& state);

    bool connected() const { return socket_ != nullptr; }
    const SessionConfig& config() const { return config_; }
    const ReconnectState& reconnect_state() const { return reconnect_; }
    bool gap_warned() const { return gap_warned_; }
    bool failed_warned() const { return failed_warned_; }

    // Sends outbox items in order until nothing fits `budget` (no budget: everything), or until
    // `deadline` passes. False when a send failed; the item stays queued.
    bool send_outbox(TranscriptionState& state, std::optional<std::uint64_t> budget,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  private:
    void handle_message(TranscriptionState& state, const ServerMessage& message);
    void handle_text(TranscriptionState& state, std::string_view text);
    void lose_socket(TranscriptionState& state, std::string_view reason);
    void went_live(TranscriptionState& state);
    std::chrono::steady_clock::time_point now() const { return deps_.clock.steady_now(); }

    LinkDeps deps_;
    SessionConfig config_;
    std::mutex pending_mutex_;
    std::optional<SessionConfig> pending_;
    std::unique_ptr<RealtimeChannel> socket_;
    ReconnectState reconnect_;
    std::chrono::steady_clock::time_point connected_at_{};
    std::chrono::steady_clock::time_point last_keepalive_{};
    bool offline_shown_ = false;
    bool gap_warned_ = false;
    bool failed_warned_ = false;
};

}  // namespace kivo::transcription
