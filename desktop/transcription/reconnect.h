#pragma once
// What happens when the transcription socket is lost: the untranscribed audio goes back to the
// front of the outbox, the next connect is scheduled with a backoff (two minutes while the service
// refuses the account), the front end hears "reconnecting" or "unavailable" and is asked for a
// fresh session. And, when the recording ends, the notices that tell the member which parts of the
// conversation are missing from the transcript and why.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/transcription/live_events.h"
#include "desktop/transcription/pipeline_state.h"
#include "desktop/transcription/realtime_socket.h"

namespace kivo::transcription {

struct ReconnectState {
    // Losses and failed attempts since the last loss of a socket that lived 30 s (or since a
    // refusal ended); saturates.
    std::uint32_t attempts = 0;
    bool refused = false;
    // Set with `refused`; cleared only once the session has caught up while not refused.
    bool refused_since_caught_up = false;
    std::chrono::steady_clock::time_point next_attempt{};
};

inline constexpr std::chrono::seconds kRefusedBackoff{120};
inline constexpr std::chrono::seconds kHealthySocketAge{30};
inline constexpr std::uint64_t kRequeueChunkSamples = 48'000;

// 120 s while refused; else max(n, 1) x 500 ms below 8, then 5 s doubling up to 30 s.
std::chrono::milliseconds backoff_delay(std::uint32_t attempts, bool refused);

inline constexpr std::string_view kReconnectingMessage =
    "Reconnecting to transcription — still recording.";
inline constexpr std::string_view kUnavailableMessage =
    "Transcription is unavailable right now. It’s on Kivo’s side, not your connection. Kivo is "
    "still "
    "recording and will keep trying.";
inline constexpr std::string_view kOfflineMessage =
    "You’re offline — Kivo is still recording and will catch the transcript up when the connection "
    "is "
    "back.";

// Drops the socket (no close frame), puts everything sent and not transcribed back at the head of
// the outbox, counts the attempt (0 after a socket that lived 30 s), schedules the next connect,
// tells the front end and asks it for a fresh session. A loss of a socket already dropped does
// nothing.
void on_socket_lost(const LiveEvents& events, std::unique_ptr<RealtimeChannel>& socket,
                    TranscriptionState& state, ReconnectState& reconnect, bool lived_30s,
                    std::string_view reason, std::chrono::steady_clock::time_point now);

struct TranscriptNotice {
    std::string kind;
    std::string text;
    bool operator==(const TranscriptNotice&) const = default;
};

inline constexpr std::string_view kGapNoticeText =
    "Kivo was offline for a while during this recording, so part of the conversation isn’t in the "
    "transcript. Everything either side of the gap is there.";
inline constexpr std::string_view kUnavailableNoticeText =
    "Kivo’s transcription service was unavailable for part of this recording, so part of the "
    "conversation isn’t in the transcript. This was on Kivo’s side, not your connection.";
inline constexpr std::string_view kTailNoticeText =
    "The last few seconds of this recording didn’t finish transcribing before it stopped, so they "
    "may "
    "be missing from the transcript.";
inline constexpr std::string_view kFailedNoticeText =
    "A few moments of this recording couldn’t be transcribed, so they’re missing from the "
    "transcript. "
    "Everything around them is there.";

struct NoticeInputs {
    std::uint64_t failed_count = 0;
    bool audio_lost = false;
    bool untranscribed_at_stop = false;
    bool connected_at_stop = false;
    bool resent = false;
    bool gap_warned = false;
    bool failed_warned = false;
    bool refused = false;
};

// At most two notices, in order: the gap, unavailable or tail notice, then the failed one.
std::vector<TranscriptNotice> transcript_notices(const NoticeInputs& in);

// The gap notice of a session that lost audio: "transcription-unavailable" when refused.
TranscriptNotice gap_notice(bool refused);
TranscriptNotice failed_notice();

}  // namespace kivo::transcription
