#pragma once
// One item waiting to go out on the realtime transcription socket.

#include <cstdint>
#include <vector>

#include "desktop/signal/commit_ledger.h"

namespace kivo::capture {

// What a commit marker carries: the segment's side, start (`start`, seconds on the capture clock),
// short flag, speech milliseconds and speech energy. `samples` is filled by the ledger when the
// commit is sent.
using CommitMarker = transcription::SegmentSummary;

// The kind is also the first byte of the item's spool encoding.
enum class OutboxKind : std::uint8_t { Audio = 0, Commit = 1, Clear = 2 };

struct OutboxItem {
    OutboxKind kind = OutboxKind::Audio;
    // Mono 24 kHz samples of an audio item.
    std::vector<float> audio;
    // The facts of a commit marker.
    CommitMarker marker;

    static OutboxItem audio_item(std::vector<float> samples) {
        return {OutboxKind::Audio, std::move(samples), {}};
    }
    static OutboxItem commit_item(const CommitMarker& marker) {
        return {OutboxKind::Commit, {}, marker};
    }
    static OutboxItem clear_item() { return {OutboxKind::Clear, {}, {}}; }
};

}  // namespace kivo::capture
