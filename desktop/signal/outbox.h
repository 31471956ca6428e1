#pragma once
// The outbox of unsent audio: everything a capture session still has to send on the realtime
// transcription socket, in the order it was produced (audio chunks, commit markers that close a
// speech segment, clears that discard an abandoned one). Producers never block and memory is
// bounded: beyond 7,200,000 queued samples (300 s) the oldest items move to an encrypted spill
// spool when the outbox has a spill folder, or are dropped and the loss remembered.
//
// Popped audio stays "in flight" until the commit that closes its segment hands it to the commit
// ledger, so that after a lost socket everything the service may not have transcribed goes back to
// the head of the outbox. Capture thread only; no locks.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/signal/commit_ledger.h"
#include "desktop/signal/outbox_item.h"
#include "desktop/signal/spool.h"

namespace kivo::capture {

// Where diagnostic lines go ("[capture] ..."); the session passes the capture log writer.
using LogSink = std::function<void(std::string_view line)>;

inline constexpr std::uint64_t kOutboxMemoryLimit = 7'200'000;   // 300 s at 24 kHz
inline constexpr std::uint64_t kSpoolSampleLimit = 345'599'999;  // spill only up to four hours
inline constexpr std::uint64_t kRefillBatchSamples = 48'000;
inline constexpr std::uint64_t kOutboxChunkSamples = 48'000;

struct Outbox {
    std::deque<OutboxItem> queue;
    // Delivered before everything else: items read back from the spool and items put back after
    // a lost socket.
    std::deque<OutboxItem> front;
    std::optional<Spool> spool;
    // Absent: no spool is ever created and overflow drops items. A failed spill or spool creation
    // makes it absent for the rest of the session.
    std::optional<std::filesystem::path> spill_dir;
    // The moment from which a reply to a commit is awaited.
    std::optional<std::chrono::steady_clock::time_point> commit_wait;
    // Audio popped (sent) since the last commit or clear.
    std::vector<float> in_flight;
    // Audio samples in `front` and `queue` (the spool counts its own).
    std::uint64_t queued_samples = 0;
    std::uint64_t dropped_samples = 0;
    bool audio_since_commit = false;
    bool backlog_dropped = false;
    bool outage_backlog = false;
    LogSink log;
};

// An empty outbox without a spill folder; `log` receives its diagnostic lines (standard error
// when none is given).
Outbox new_outbox(LogSink log = {});

// Appends an item and applies the overflow rule.
void outbox_push(Outbox& outbox, OutboxItem item);

// The head item, still queued, or nullptr: when nothing is queued or the head is audio with more
// samples than `budget`. A commit marker or clear at the head with no audio sent since the last
// one is discarded on the way.
const OutboxItem* outbox_front(Outbox& outbox, std::uint64_t budget);

enum class PoppedKind { Nothing, Audio, Commit, Clear };
struct Popped {
    PoppedKind kind = PoppedKind::Nothing;
    // Audio: its samples; commit: the samples the commit covers; clear: 0.
    std::uint64_t samples = 0;
};

// Removes the head item after it was sent. A commit hands the audio sent since the last commit or
// clear to the ledger and starts the commit-reply wait at `now` when none is running.
Popped outbox_pop(Outbox& outbox, transcription::CommitLedger& ledger,
                  std::chrono::steady_clock::time_point now);

// The queue items are delivered from (`front` when it holds anything, else `queue`), refilling
// `front` from the spool first when it is empty.
std::deque<OutboxItem>& outbox_refill(Outbox& outbox);

// The session's send counters, which the sender raises and a requeue corrects.
struct SendCounters {
    std::uint64_t samples_sent = 0;
    std::uint64_t samples_replayed = 0;
    std::uint64_t commits_sent = 0;
    std::uint64_t committed_samples = 0;
};

// After a lost socket: puts everything the service may not have transcribed (the ledger's held
// items and pending commits, then the audio in flight) back at the head, in the order it was
// first sent, as audio items of at most `chunk` samples, each held segment followed by its
// marker; corrects the counters so each sample is counted once when sent again.
void requeue_inflight(Outbox& outbox, transcription::CommitLedger& ledger, std::uint64_t chunk,
                      SendCounters& counters);

// Whether the outbox or the spool hold anything at all.
bool outbox_is_empty(const Outbox& outbox);

// End-of-recording check: some captured speech has neither a transcript nor been discarded by a
// clear (the ledger has a pending or awaiting item, or queued audio is followed by a commit or
// still open at the end).
bool speech_left_untranscribed(const Outbox& outbox, const transcription::CommitLedger& ledger);

}  // namespace kivo::capture
