/*
 * Holds audio and its commit and clear markers in order until they can be sent, and takes back
 * what a lost connection left unanswered. Items run from oldest to newest through front, the disk
 * spool and queue: outbox_push adds at the back and spills or drops old items over the memory
 * limit, and outbox_refill brings spooled ones into front. A sender asks outbox_front what may go,
 * then calls outbox_pop, which collects audio in in_flight until a commit hands it to the ledger.
 * After a socket loss requeue_inflight returns both to the head.
 */
#include "desktop/signal/outbox.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace kivo::capture {

namespace {

using transcription::CommitLedger;

// Room for the longest segment (15 s at 24 kHz) with its lead-in and what a cut carries over,
// reserved once, so the in-flight audio grows in place instead of through a chain of
// reallocations.
constexpr std::size_t kInFlightReserve = 480'000;

// Without a sink the line still reaches standard error.
void log_line(const Outbox& outbox, std::string_view line) {
    if (outbox.log)
        outbox.log(line);
    else
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void subtract_queued(Outbox& outbox, std::uint64_t samples) {
    // Clamped, since an unsigned count that went below 0 would look like a huge backlog and make
    // outbox_push drop items.
    outbox.queued_samples -= std::min(outbox.queued_samples, samples);
}

// Drops the oldest item in memory; lost audio is counted, markers and clears leave no trace.
// Returns false when nothing is left to drop.
bool drop_oldest(Outbox& outbox) {
    // front is older than queue, so it is emptied first; spooled items aren't held in memory and
    // are passed over.
    std::deque<OutboxItem>& from = outbox.front.empty() ? outbox.queue : outbox.front;
    if (from.empty())
        return false;
    OutboxItem& item = from.front();
    if (item.kind == OutboxKind::Audio) {
        subtract_queued(outbox, item.audio.size());
        outbox.dropped_samples += item.audio.size();
        outbox.backlog_dropped = true;
    }
    from.pop_front();
    return true;
}

// One step of the overflow rule; false when nothing more can be done.
bool relieve_overflow(Outbox& outbox) {
    if (!outbox.spill_dir)
        return drop_oldest(outbox);
    if (!outbox.spool) {
        auto spool = create_spool(*outbox.spill_dir);
        if (!spool) {
            log_line(outbox, "[capture] couldn't open the backlog spool: " + spool.error());
            outbox.spill_dir.reset();
            return drop_oldest(outbox);
        }
        outbox.spool.emplace(std::move(*spool));
    }
    // Items in front are older than what the spool holds, so they can't be appended to it without
    // breaking the order; with queue empty, dropping is all that's left.
    if (outbox.spool->samples > kSpoolSampleLimit || outbox.queue.empty())
        return drop_oldest(outbox);
    OutboxItem item = std::move(outbox.queue.front());
    outbox.queue.pop_front();
    if (auto written = write_spool_record(*outbox.spool, item); !written) {
        log_line(outbox, "[capture] couldn't spill the backlog: " + written.error());
        // The item returns to its old place, and without spill_dir later overflows drop instead of
        // trying the disk again. The spool itself is kept, so outbox_refill can still bring back
        // what was written before.
        outbox.queue.push_front(std::move(item));
        outbox.spill_dir.reset();
        return drop_oldest(outbox);
    }
    // A marker frees no samples, yet the step counts as progress and the loop in outbox_push goes
    // on to the next item.
    if (item.kind == OutboxKind::Audio)
        subtract_queued(outbox, item.audio.size());
    return true;
}

// Appends `samples` as audio items of at most `chunk` samples.
void append_chunked(std::vector<OutboxItem>& items, std::vector<float>& samples,
                    std::uint64_t chunk) {
    // At least 1, because a chunk of 0 would never advance the loop below.
    std::size_t size = static_cast<std::size_t>(std::max<std::uint64_t>(chunk, 1));
    if (samples.size() <= size) {
        if (!samples.empty())
            items.push_back(OutboxItem::audio_item(std::move(samples)));
        return;
    }
    // 5000 samples with a chunk of 2400 become items of 2400, 2400 and 200.
    for (std::size_t at = 0; at < samples.size(); at += size) {
        std::size_t end = std::min(samples.size(), at + size);
        items.push_back(
            OutboxItem::audio_item({samples.begin() + static_cast<std::ptrdiff_t>(at),
                                    samples.begin() + static_cast<std::ptrdiff_t>(end)}));
    }
}

}  // namespace

Outbox new_outbox(LogSink log) {
    Outbox outbox;
    outbox.log = std::move(log);
    return outbox;
}

void outbox_push(Outbox& outbox, OutboxItem item) {
    if (item.kind == OutboxKind::Audio)
        outbox.queued_samples += item.audio.size();
    outbox.queue.push_back(std::move(item));
    while (outbox.queued_samples > kOutboxMemoryLimit) {
        if (!relieve_overflow(outbox))
            break;
    }
}

std::deque<OutboxItem>& outbox_refill(Outbox& outbox) {
    if (!outbox.front.empty())
        return outbox.front;
    if (!outbox.spool)
        return outbox.queue;
    std::uint64_t batch = 0;
    // Whole records are taken until the batch is full, so the last may overshoot it; markers add
    // nothing.
    while (batch < kRefillBatchSamples) {
        auto record = read_spool_record(*outbox.spool);
        if (!record) {
            log_line(outbox, "[capture] couldn't read the backlog spool back: " + record.error());
            outbox.dropped_samples += outbox.spool->samples;
            outbox.backlog_dropped = true;
            outbox.spool.reset();
            break;
        }
        if (!*record)
            break;
        OutboxItem& item = **record;
        if (item.kind == OutboxKind::Audio) {
            // Spilling took these samples off the count, so coming back to memory puts them on
            // again.
            outbox.queued_samples += item.audio.size();
            batch += item.audio.size();
        }
        outbox.front.push_back(std::move(item));
    }
    if (outbox.spool && outbox.spool->kinds.empty())
        outbox.spool.reset();
    return outbox.front.empty() ? outbox.queue : outbox.front;
}

const OutboxItem* outbox_front(Outbox& outbox, std::uint64_t budget) {
    for (;;) {
        std::deque<OutboxItem>& from = outbox_refill(outbox);
        if (from.empty())
            return nullptr;
        const OutboxItem& head = from.front();
        if (head.kind == OutboxKind::Audio)
            return head.audio.size() > budget ? nullptr : &head;
        if (outbox.audio_since_commit)
            return &head;
        // Nothing was sent since the last commit or clear: it would be an empty commit or a
        // needless clear.
        from.pop_front();
    }
}

// A marker is handed out as found: skipping those with no audio before them is done by
// outbox_front, which therefore has to be called first.
Popped outbox_pop(Outbox& outbox, CommitLedger& ledger, std::chrono::steady_clock::time_point now) {
    std::deque<OutboxItem>& from = outbox_refill(outbox);
    if (from.empty())
        return {};
    OutboxItem item = std::move(from.front());
    from.pop_front();
    switch (item.kind) {
        case OutboxKind::Audio: {
            std::uint64_t n = item.audio.size();
            subtract_queued(outbox, n);
            outbox.audio_since_commit = true;
            if (outbox.in_flight.capacity() == 0)
                outbox.in_flight.reserve(kInFlightReserve);
            outbox.in_flight.insert(outbox.in_flight.end(), item.audio.begin(), item.audio.end());
            return {PoppedKind::Audio, n};
        }
        case OutboxKind::Clear:
            outbox.audio_since_commit = false;
            outbox.in_flight.clear();
            return {PoppedKind::Clear, 0};
        case OutboxKind::Commit: {
            // The ledger gets an exact-size copy and the in-flight buffer keeps its capacity:
            // growing a fresh buffer for every segment costs a chain of reallocations and
            // first-touch page faults on each tick.
            std::vector<float> segment(outbox.in_flight.begin(), outbox.in_flight.end());
            outbox.in_flight.clear();
            std::uint64_t m = segment.size();
            transcription::commit_sent(ledger, item.marker, std::move(segment));
            outbox.audio_since_commit = false;
            // A wait already running keeps its start, so it measures from the earliest commit.
            if (!outbox.commit_wait)
                outbox.commit_wait = now;
            return {PoppedKind::Commit, m};
        }
    }
    return {};
}

void requeue_inflight(Outbox& outbox, CommitLedger& ledger, std::uint64_t chunk,
                      SendCounters& counters) {
    outbox.commit_wait.reset();
    outbox.outage_backlog = true;
    std::vector<float> in_flight = std::move(outbox.in_flight);
    outbox.in_flight = {};
    transcription::Replay replay = transcription::take_for_replay(ledger);

    std::vector<OutboxItem> items;
    for (transcription::ReplayEntry& entry : replay.entries) {
        // Without its audio the commit would close an empty segment, so it is left out and
        // replay.lost carries the loss on.
        if (entry.audio.empty())
            continue;
        append_chunked(items, entry.audio, chunk);
        items.push_back(OutboxItem::commit_item(entry.summary));
    }
    append_chunked(items, in_flight, chunk);
    if (replay.lost)
        outbox.backlog_dropped = true;

    std::uint64_t built = 0;
    for (const OutboxItem& item : items)
        if (item.kind == OutboxKind::Audio)
            built += item.audio.size();
    outbox.queued_samples += built;
    // The audio will be sent a second time, so its first sending is taken out of the counters
    // again, clamped at 0.
    counters.samples_sent -= std::min(counters.samples_sent, built);
    counters.samples_replayed += built;
    // Only audio closed by a commit leaves committed_samples: with 6000 samples, a commit and 1000
    // more in flight, samples_sent falls by 7000, committed_samples by 6000 and commits_sent by 1.
    std::uint64_t since_marker = 0;
    for (const OutboxItem& item : items) {
        if (item.kind == OutboxKind::Audio) {
            since_marker += item.audio.size();
        } else if (item.kind == OutboxKind::Commit) {
            counters.commits_sent -= std::min<std::uint64_t>(counters.commits_sent, 1);
            counters.committed_samples -= std::min(counters.committed_samples, since_marker);
            since_marker = 0;
        }
    }
    // Walking backwards while pushing to the head keeps the order, ahead of anything already
    // waiting in front.
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        outbox.front.push_front(std::move(*it));
    // The next session has received nothing yet, so a leading marker must count as idle until
    // audio goes out.
    outbox.audio_since_commit = false;
}

bool outbox_is_empty(const Outbox& outbox) {
    return outbox.front.empty() && outbox.queue.empty() &&
           (!outbox.spool || outbox.spool->kinds.empty());
}

bool speech_left_untranscribed(const Outbox& outbox, const CommitLedger& ledger) {
    if (transcription::has_outstanding(ledger))
        return true;
    bool open_audio = outbox.audio_since_commit || !outbox.in_flight.empty();
    // Walks the waiting kinds in sending order: audio opens speech, a clear cancels it, and a
    // commit over open speech settles the answer. Audio, clear, commit gives false; audio alone
    // gives true.
    auto visit = [&](OutboxKind kind) {
        if (kind == OutboxKind::Audio) {
            open_audio = true;
        } else if (kind == OutboxKind::Commit) {
            if (open_audio)
                return true;
        } else {
            open_audio = false;
        }
        return false;
    };
    for (const OutboxItem& item : outbox.front)
        if (visit(item.kind))
            return true;
    if (outbox.spool)
        for (std::uint8_t kind : outbox.spool->kinds)
            if (visit(static_cast<OutboxKind>(kind)))
                return true;
    for (const OutboxItem& item : outbox.queue)
        if (visit(item.kind))
            return true;
    return open_audio;
}

}  // namespace kivo::capture
