#pragma once
// The per-session record of what has been committed to the speech service and what it has answered:
// commits not yet acknowledged (in send order), the service's item ids with the summary of the
// segment each came from, the audio of every segment without a transcript (kept so it can be sent
// again after a reconnect, within a budget), and the counts that end in the capture diagnostics.
// Owned by the capture thread; no locks.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kivo::transcription {

// What a commit marker carries about the segment it closes; the ledger keeps one per segment.
struct SegmentSummary {
    // Accumulated ms x rms^2 over the segment's speech; its mean speech level is
    // sqrt(energy / speech_ms).
    double energy = 0;
    std::uint32_t speech_ms = 0;
    // Start of the segment in seconds from the recording's time origin.
    double start = 0;
    // Audio samples the segment sent (between the previous commit or clear and this commit).
    std::uint64_t samples = 0;
    // 0 the microphone ("me"), 1 the call audio ("them").
    std::uint8_t side = 0;
    bool is_short = false;

    bool operator==(const SegmentSummary&) const = default;
};

inline constexpr std::uint8_t kSideMic = 0;
inline constexpr std::uint8_t kSideCall = 1;

// Per-side statistics over final transcripts whose segment summary is known.
struct SideStats {
    std::uint64_t segments = 0;
    std::uint64_t speech_ms = 0;
    // Sum of natural logarithms of the segments' mean levels, and how many were summed; the
    // diagnostics report exp(log_level_sum / levels) as the side's level.
    double log_level_sum = 0;
    std::uint64_t levels = 0;
};

struct CommitLedger {
    std::deque<SegmentSummary> pending_commits;
    std::deque<std::string> item_order;
    // The sent audio of each pending commit, parallel to pending_commits.
    std::deque<std::vector<float>> pending_audio;
    std::deque<std::string> audio_order;
    std::unordered_map<std::string, SegmentSummary> item_summaries;
    std::unordered_set<std::string> awaiting;
    std::unordered_map<std::string, std::pair<std::vector<float>, SegmentSummary>> item_audio;
    std::unordered_map<std::string, std::uint64_t> streamed_chars;
    // Samples held in pending_audio and item_audio.
    std::uint64_t held_samples = 0;
    std::uint64_t history_budget = 7'200'000;  // 300 s at 24 kHz
    std::uint64_t failed_segments = 0;
    std::uint64_t cap = 512;
    std::uint64_t lines = 0;
    std::uint64_t chars = 0;
    std::uint64_t words = 0;
    std::uint64_t delta_chars = 0;
    std::uint64_t empty_transcripts = 0;
    std::uint64_t short_empty_transcripts = 0;
    std::uint64_t rejected_commits = 0;
    std::array<SideStats, 2> empty_side;
    std::uint64_t empty_samples = 0;
    std::uint64_t empty_streamed_segments = 0;
    std::uint64_t empty_streamed_chars = 0;
    std::array<SideStats, 2> heard_side;
    // Some held audio was given up to stay within history_budget.
    bool trimmed = false;
};

// A fresh, empty ledger with the budget of 7,200,000 samples and the cap of 512 items.
CommitLedger new_item_index();

// A commit marker was sent with the segment's audio.
void commit_sent(CommitLedger& ledger, const SegmentSummary& summary, std::vector<float> audio);
// The service acknowledged the oldest pending commit as `item_id`.
void ledger_committed(CommitLedger& ledger, const std::string& item_id);
// The service rejected a commit: the oldest pending one goes.
void ledger_reject_oldest(CommitLedger& ledger);
// A partial transcript arrived.
void ledger_delta(CommitLedger& ledger, const std::optional<std::string>& item_id,
                  std::string_view delta);
// The item's outcome arrived: stop holding its audio.
void ledger_release(CommitLedger& ledger, const std::string& item_id);
// The item's transcription failed.
void ledger_failed(CommitLedger& ledger, const std::string& item_id);
// Counts a final transcript (`text` already trimmed of white space at both ends); returns the
// partial-text characters streamed for the item.
std::uint64_t ledger_completed(CommitLedger& ledger, const std::optional<std::string>& item_id,
                               std::string_view text);
std::optional<SegmentSummary> summary_of(const CommitLedger& ledger, const std::string& item_id);
// Gives up the oldest held audio, acknowledged items before pending commits, until held_samples
// is within history_budget.
void trim_inflight_history(CommitLedger& ledger);

struct ReplayEntry {
    std::vector<float> audio;
    SegmentSummary summary;
};
struct Replay {
    std::vector<ReplayEntry> entries;
    // Some held audio had been given up, or an entry has no samples.
    bool lost = false;
};
// Empties what must be sent again after a socket loss, in the order it was first sent:
// acknowledged items without a transcript, then pending commits.
Replay take_for_replay(CommitLedger& ledger);

bool has_outstanding(const CommitLedger& ledger);

// Unicode helpers the counts use: scalar values of UTF-8 text (an invalid byte counts as one), and
// maximal runs of non-White_Space characters.
std::uint64_t count_scalar_values(std::string_view text);
std::uint64_t count_words(std::string_view text);

}  // namespace kivo::transcription
