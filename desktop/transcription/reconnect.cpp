/*
 * Reacts to a dropped transcription socket and works out which notices explain audio missing from
 * the transcript. on_socket_lost clears the socket first, so a second report of the same loss
 * stops at the null check; it then requeues the in-flight audio and sets next_attempt from
 * backoff_delay or from the fixed refusal wait. The notice functions keep no state and turn flags
 * gathered by the caller into pairs of kind and text.
 */
#include "desktop/transcription/reconnect.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kivo::transcription {

std::chrono::milliseconds backoff_delay(std::uint32_t attempts, bool refused) {
    using std::chrono::milliseconds;
    if (refused)
        return kRefusedBackoff;
    if (attempts < 8)
        return milliseconds(500LL * std::max<std::uint32_t>(attempts, 1));
    // Capping the shift at 8 keeps it in range for huge counts: 400 attempts give 5,000 << 8 =
    // 1,280,000 ms, which the next line cuts to 30,000, while 9 attempts give one doubling, 10,000
    // ms.
    const std::uint32_t doublings = std::min<std::uint32_t>(attempts - 8, 8);
    return milliseconds(std::min<long long>(5'000LL << doublings, 30'000));
}

void on_socket_lost(const LiveEvents& events, std::unique_ptr<RealtimeChannel>& socket,
                    TranscriptionState& state, ReconnectState& reconnect, bool lived_30s,
                    std::string_view reason, std::chrono::steady_clock::time_point now) {
    if (!socket)
        return;
    socket.reset();
    capture::requeue_inflight(state.outbox, state.ledger, kRequeueChunkSamples, state.send);
    if (lived_30s)
        reconnect.attempts = 0;
    else if (reconnect.attempts < std::numeric_limits<std::uint32_t>::max())
        ++reconnect.attempts;
    if (reconnect.refused) {
        reconnect.next_attempt = now + kRefusedBackoff;
        events.write_log(fmt::format(
            "[capture] transcription socket lost ({}) — account refused, next try in {}s", reason,
            kRefusedBackoff.count()));
        emit_capture_state(events, "unavailable", kUnavailableMessage);
    } else {
        reconnect.next_attempt = now + backoff_delay(reconnect.attempts, false);
        events.write_log(
            fmt::format("[capture] transcription socket lost ({}) — reconnecting", reason));
        emit_capture_state(events, "reconnecting", kReconnectingMessage);
    }
    events.send("capture-session-needed", nullptr);
}

TranscriptNotice gap_notice(bool refused) {
    if (refused)
        return {"transcription-unavailable", std::string(kUnavailableNoticeText)};
    return {"transcription-gap", std::string(kGapNoticeText)};
}

TranscriptNotice failed_notice() {
    return {"transcription-failed", std::string(kFailedNoticeText)};
}

std::vector<TranscriptNotice> transcript_notices(const NoticeInputs& in) {
    std::vector<TranscriptNotice> notices;
    // Audio still untranscribed at stop gets a notice even if gap_warned is set. It is narrowed to
    // the tail when the socket was up, nothing had been resent and the account was not refused.
    if (in.untranscribed_at_stop) {
        if (in.connected_at_stop && !in.resent && !in.refused)
            notices.push_back({"transcription-tail", std::string(kTailNoticeText)});
        else
            notices.push_back(gap_notice(in.refused));
    } else if (in.audio_lost && !in.gap_warned) {
        notices.push_back(gap_notice(in.refused));
    }
    if (in.failed_count > 0 && !in.failed_warned)
        notices.push_back(failed_notice());
    return notices;
}

}  // namespace kivo::transcription
