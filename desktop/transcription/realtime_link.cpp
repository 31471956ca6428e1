/*
 * Keeps one transcription socket going over a recording. Outbox items go out within a budget per
 * tick and move to the ledger once sent; replies read while waiting for the next tick settle the
 * ledger's commits. An empty socket_ means disconnected, so code that may have lost it checks
 * again before use, and reconnecting is retried with a growing count of attempts. A refusal by the
 * service outlasts the socket: it affects the retry delay and holds back the "live" and "offline"
 * states until a segment completes.
 */
#include "desktop/transcription/realtime_link.h"

#include <thread>

#include <fmt/format.h>

#include "desktop/transcription/realtime_messages.h"

namespace kivo::transcription {

using std::chrono::steady_clock;

std::optional<ServerMessage> SteadyWaiter::wait(RealtimeChannel* socket,
                                                steady_clock::time_point deadline) {
    const auto left = deadline - clock_.steady_now();
    if (left <= steady_clock::duration::zero())
        return std::nullopt;
    // Rounds up, so 0.4 ms left becomes 1 ms. Rounding down would give a wait of zero and let the
    // caller's loop spin until the deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
    // Sleeping out the time keeps the tick pace while there is no connection.
    if (socket == nullptr) {
        std::this_thread::sleep_for(wait);
        return std::nullopt;
    }
    return socket->next_message(wait);
}

RealtimeLink::RealtimeLink(LinkDeps deps, SessionConfig config)
    : deps_(std::move(deps)), config_(std::move(config)) {}

// Makes a single attempt. The caller gets one of two fixed texts, while the detail of a failure
// goes only to the log.
std::expected<void, std::string> RealtimeLink::connect_first() {
    auto opened = deps_.connector.connect(config_, kFirstConnectTimeout);
    if (!opened) {
        if (opened.error().timed_out) {
            deps_.events.write_log("[capture] realtime transcription connect timed out");
            return std::unexpected(std::string(kStartTimeoutError));
        }
        deps_.events.write_log("[capture] realtime transcription connect failed: " +
                               opened.error().text);
        return std::unexpected(std::string(kStartConnectionError));
    }
    socket_ = std::move(*opened);
    connected_at_ = now();
    last_keepalive_ = connected_at_;
    return {};
}

// Only stores the session; the running socket is untouched and the next reconnect attempt merges
// it. A second call before that replaces the first.
void RealtimeLink::set_pending_session(SessionConfig fresh) {
    std::lock_guard lock(pending_mutex_);
    pending_ = std::move(fresh);
}

void RealtimeLink::reconnect_if_due(TranscriptionState& state) {
    if (socket_ || now() < reconnect_.next_attempt)
        return;
    // Announced once per outage, as offline_shown_ stays set until went_live clears it. A refusal
    // is not reported as being offline.
    if (reconnect_.attempts >= 8 && !offline_shown_ && !reconnect_.refused) {
        offline_shown_ = true;
        emit_capture_state(deps_.events, "offline", kOfflineMessage);
    }
    {
        // The lock ends with this block, so a slow connect below does not hold up
        // set_pending_session. The merged settings stay in config_ for later attempts too.
        std::lock_guard lock(pending_mutex_);
        if (pending_) {
            config_ = merge_refreshed_session(config_, *pending_);
            pending_.reset();
        }
    }
    auto opened = deps_.connector.connect(config_, kReconnectTimeout);
    if (opened) {
        deps_.events.write_log(fmt::format(
            "[capture] transcription WS reconnected after {} attempt(s)", reconnect_.attempts));
        socket_ = std::move(*opened);
        went_live(state);
        return;
    }
    if (opened.error().timed_out)
        deps_.events.write_log("[capture] reconnect timed out");
    else
        deps_.events.write_log("[capture] reconnect failed: " + opened.error().text);
    // Stops at the maximum, since wrapping to 0 would make a long outage look like a first
    // failure.
    if (reconnect_.attempts < std::numeric_limits<std::uint32_t>::max())
        ++reconnect_.attempts;
    // The clock is read again here, so the delay counts from the end of the failed attempt and not
    // from its start.
    reconnect_.next_attempt = now() + backoff_delay(reconnect_.attempts, reconnect_.refused);
    deps_.events.send("capture-session-needed", nullptr);
}

void RealtimeLink::went_live(TranscriptionState& state) {
    ++state.reconnects;
    connected_at_ = now();
    last_keepalive_ = connected_at_;
    // The timer belongs to the old connection. Left running, it could make after_tick drop the new
    // socket at once as stalled.
    state.outbox.commit_wait.reset();
    offline_shown_ = false;
    // After a refusal an open socket proves little, so "live" waits until handle_text sees a
    // completed segment.
    if (!reconnect_.refused)
        emit_capture_state(deps_.events, "live", "");
}

void RealtimeLink::lose_socket(TranscriptionState& state, std::string_view reason) {
    const auto at = now();
    // The flag tells whether the connection lasted at least kHealthySocketAge, measured from the
    // latest successful connect.
    on_socket_lost(deps_.events, socket_, state, reconnect_,
                   at - connected_at_ >= kHealthySocketAge, reason, at);
}

void RealtimeLink::after_tick(TranscriptionState& state) {
    // Warns once per link; finish passes the flag on when it draws up the closing notices.
    if (state.outbox.backlog_dropped && !gap_warned_) {
        gap_warned_ = true;
        auto notice = gap_notice(reconnect_.refused || reconnect_.refused_since_caught_up);
        emit_capture_warning(deps_.events, notice.kind, notice.text);
    }
    if (socket_) {
        const auto at = now();
        const bool commit_stalled =
            state.outbox.commit_wait && at - *state.outbox.commit_wait >= kCommitReplyTimeout;
        const bool keepalive_due = at - last_keepalive_ >= kKeepaliveInterval;
        // A stalled commit goes first: the socket is given up anyway, so a ping would be
        // pointless.
        if (commit_stalled) {
            lose_socket(state, "no reply to a commit");
        } else if (keepalive_due) {
            last_keepalive_ = at;
            if (!socket_->send_ping())
                lose_socket(state, "keepalive failed");
        }
    }
    // Checked again because the steps above may have lost the socket.
    if (socket_ && !send_outbox(state, kTickSendBudget))
        lose_socket(state, "send failed");
    // Caught up means nothing queued and nothing awaiting a reply. The memory of a refusal is
    // cleared only here, and only once the refusal itself is over.
    if (socket_ && capture::outbox_is_empty(state.outbox) && !has_outstanding(state.ledger)) {
        state.outbox.outage_backlog = false;
        if (!reconnect_.refused)
            reconnect_.refused_since_caught_up = false;
    }
}

// Returns true when the queue, the budget or the deadline ends the sending, and false only when a
// send fails or there is no socket. Without a budget the limit is the largest 64-bit value.
bool RealtimeLink::send_outbox(TranscriptionState& state, std::optional<std::uint64_t> budget,
                               std::optional<steady_clock::time_point> deadline) {
    std::uint64_t left = budget.value_or(std::numeric_limits<std::uint64_t>::max());
    while (socket_) {
        // Looked at between items, so a send already under way is not cut short.
        if (deadline && now() >= *deadline)
            return true;
        const capture::OutboxItem* item = capture::outbox_front(state.outbox, left);
        if (item == nullptr)
            return true;
        std::string message;
        switch (item->kind) {
            case capture::OutboxKind::Audio:
                message = append_message(item->audio);
                break;
            case capture::OutboxKind::Commit:
                message = kCommitMessage;
                break;
            case capture::OutboxKind::Clear:
                message = kClearMessage;
                break;
        }
        if (!socket_->send_text(message))
            return false;
        // Popped only after the send succeeded, so a failed item is still at the front of the
        // outbox for the next connection.
        const capture::Popped popped = capture::outbox_pop(state.outbox, state.ledger, now());
        switch (popped.kind) {
            case capture::PoppedKind::Audio:
                state.send.samples_sent += popped.samples;
                // Held at 0 because the type is unsigned: with 1,000 left, an item of 4,000 would
                // otherwise wrap to a huge budget.
                left = popped.samples >= left ? 0 : left - popped.samples;
                break;
            case capture::PoppedKind::Commit:
                state.send.commits_sent += 1;
                state.send.committed_samples += popped.samples;
                break;
            case capture::PoppedKind::Clear:
            case capture::PoppedKind::Nothing:
                break;
        }
    }
    return false;
}

// An empty result only leads back to the clock check. If a message costs the socket, the next wait
// gets a null pointer and sleeps until the tick.
void RealtimeLink::wait_for_tick(TranscriptionState& state, steady_clock::time_point tick_at) {
    while (now() < tick_at) {
        auto message = deps_.waiter.wait(socket_.get(), tick_at);
        if (!message)
            continue;
        handle_message(state, *message);
    }
}

void RealtimeLink::handle_message(TranscriptionState& state, const ServerMessage& message) {
    switch (message.kind) {
        case MessageKind::Text:
            handle_text(state, message.text);
            break;
        case MessageKind::Close:
        case MessageKind::EndOfStream:
            lose_socket(state, "closed");
            break;
        case MessageKind::ReadError:
            deps_.events.write_log("[capture] ws error: " + message.text);
            lose_socket(state, "error");
            break;
        case MessageKind::Binary:
            break;
    }
}

void RealtimeLink::handle_text(TranscriptionState& state, std::string_view text) {
    // The event changes the ledger through the context, so the counts are saved first and compared
    // afterwards to see what it did.
    const std::size_t pending_before = state.ledger.pending_commits.size();
    const std::uint64_t failed_before = state.ledger.failed_segments;
    ServerEventContext context{deps_.events, deps_.segments, deps_.call_louder,
                               deps_.clock,  deps_.origin,   state.ledger};
    const EventOutcome outcome = handle_server_event(text, context);
    if (outcome == EventOutcome::Refused) {
        // Both flags are set before lose_socket, which hands reconnect_ on and so has to find the
        // refusal in it.
        reconnect_.refused = true;
        reconnect_.refused_since_caught_up = true;
        lose_socket(state, "account refused");
    } else if (outcome == EventOutcome::Completed && reconnect_.refused) {
        // A completed segment ends the refusal, but refused_since_caught_up stays set until
        // after_tick finds the backlog gone.
        reconnect_.refused = false;
        reconnect_.attempts = 0;
        deps_.events.write_log("[capture] transcription is available again");
        emit_capture_state(deps_.events, "live", "");
    }
    const std::size_t pending_after = state.ledger.pending_commits.size();
    // Each drop in the count restarts the timer, so going from 3 pending to 2 allows the full
    // timeout again. It limits the silence between replies, not the time for all of them.
    if (pending_after == 0)
        state.outbox.commit_wait.reset();
    else if (pending_after < pending_before)
        state.outbox.commit_wait = now();
    if (state.ledger.failed_segments > failed_before && !failed_warned_) {
        failed_warned_ = true;
        auto notice = failed_notice();
        emit_capture_warning(deps_.events, notice.kind, notice.text);
    }
}

// Sends what is left, waits for outstanding replies, closes the socket and reports what the
// transcript lacks. Without a socket it goes straight to the notices.
LinkStop RealtimeLink::finish(TranscriptionState& state) {
    LinkStop stop;
    // Recorded now because the socket is gone by the time the notices are built.
    stop.connected_at_stop = socket_ != nullptr;
    if (socket_) {
        const auto bound = now() + kDrainBound;
        // Running into the time limit counts as success here, so the log line appears only when a
        // send failed.
        if (!send_outbox(state, std::nullopt, bound))
            deps_.events.write_log("[capture] stop: the final flush failed — the tail may be lost");
        // The wait lasts at most kDrainWait and never past the bound that the sending has already
        // used part of.
        const auto deadline = std::min(now() + kDrainWait, bound);
        while (socket_ && has_outstanding(state.ledger)) {
            auto message = deps_.waiter.wait(socket_.get(), deadline);
            // A timeout, a close or an error ends the waiting, as does a binary message.
            if (!message || message->kind != MessageKind::Text)
                break;
            ServerEventContext context{deps_.events, deps_.segments, deps_.call_louder,
                                       deps_.clock,  deps_.origin,   state.ledger};
            // Goes past handle_text on purpose of the stop: a refusal is noted without dropping
            // the socket or planning a retry, and no "live" state is sent.
            const EventOutcome outcome = handle_server_event(message->text, context);
            if (outcome == EventOutcome::Refused) {
                reconnect_.refused = true;
                reconnect_.refused_since_caught_up = true;
            } else if (outcome == EventOutcome::Completed && reconnect_.refused) {
                reconnect_.refused = false;
                reconnect_.attempts = 0;
            }
        }
        if (socket_)
            socket_->close();
        socket_.reset();
    }
    NoticeInputs inputs;
    inputs.failed_count = state.ledger.failed_segments;
    inputs.audio_lost = state.outbox.backlog_dropped;
    // Evaluated after the drain, so segments whose text arrived during it no longer count as
    // missing.
    inputs.untranscribed_at_stop = capture::speech_left_untranscribed(state.outbox, state.ledger);
    inputs.connected_at_stop = stop.connected_at_stop;
    inputs.resent = state.outbox.outage_backlog;
    inputs.gap_warned = gap_warned_;
    inputs.failed_warned = failed_warned_;
    inputs.refused = reconnect_.refused || reconnect_.refused_since_caught_up;
    stop.notices = transcript_notices(inputs);
    for (const auto& notice : stop.notices)
        emit_capture_warning(deps_.events, notice.kind, notice.text);
    return stop;
}

}  // namespace kivo::transcription
