/*
 * Drives the ledger through its free functions and checks the containers and counters they leave
 * behind. The audio cases follow a segment's life: commit_sent queues a summary with its audio,
 * ledger_committed moves the pair under an item id, and a release, a failure or a replay lets the
 * audio go. The sample total is checked beside the containers because trimming relies on it
 * matching the audio really held.
 */
#include "desktop/signal/commit_ledger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kivo::transcription {
namespace {

// The samples field stays 0 here, so a test that finds it set knows commit_sent took it from the
// audio's size. The level comes out as sqrt(40 / 1000) = 0.2.
SegmentSummary summary(double start, std::uint8_t side = kSideMic, bool is_short = false) {
    SegmentSummary s;
    s.start = start;
    s.side = side;
    s.is_short = is_short;
    s.energy = 0.04 * 1000;  // level 0.2 over 1000 ms
    s.speech_ms = 1000;
    return s;
}

std::vector<float> samples(std::size_t n, float value = 0.1f) {
    return std::vector<float>(n, value);
}

TEST(CommitLedger, StartsEmptyWithItsLimits) {
    CommitLedger ledger = new_item_index();
    EXPECT_TRUE(ledger.pending_commits.empty());
    EXPECT_TRUE(ledger.item_summaries.empty());
    EXPECT_EQ(ledger.held_samples, 0u);
    EXPECT_EQ(ledger.history_budget, 7'200'000u);
    EXPECT_EQ(ledger.cap, 512u);
    EXPECT_FALSE(ledger.trimmed);
    EXPECT_FALSE(has_outstanding(ledger));
}

TEST(CommitLedger, AcknowledgementsPairWithTheOldestCommit) {
    CommitLedger ledger = new_item_index();
    ledger_committed(ledger, "ghost");  // nothing pending: no change
    EXPECT_TRUE(ledger.item_summaries.empty());
    EXPECT_TRUE(ledger.awaiting.empty());

    commit_sent(ledger, summary(1.0), samples(100));
    commit_sent(ledger, summary(2.0), samples(200));
    commit_sent(ledger, summary(3.0), samples(300));
    EXPECT_EQ(ledger.held_samples, 600u);
    EXPECT_EQ(ledger.pending_commits[1].samples, 200u);

    ledger_reject_oldest(ledger);  // the service refused the first commit
    EXPECT_EQ(ledger.rejected_commits, 1u);
    EXPECT_EQ(ledger.held_samples, 500u);
    // With the first commit gone, the oldest is the one starting at 2.0, which an index counted
    // from the beginning would miss.
    ledger_committed(ledger, "item_b");
    ASSERT_TRUE(summary_of(ledger, "item_b"));
    EXPECT_EQ(summary_of(ledger, "item_b")->start, 2.0);
    EXPECT_EQ(ledger.item_audio.at("item_b").first.size(), 200u);
    EXPECT_TRUE(ledger.awaiting.contains("item_b"));
    EXPECT_EQ(ledger.held_samples, 500u);  // moved, not copied

    ledger_release(ledger, "item_b");
    EXPECT_FALSE(ledger.awaiting.contains("item_b"));
    EXPECT_EQ(ledger.held_samples, 300u);
    EXPECT_TRUE(ledger.audio_order.empty());
    EXPECT_TRUE(summary_of(ledger, "item_b"));  // kept for labelling late events
}

TEST(CommitLedger, ReplacingAnItemsAudioStopsCountingTheOldAudio) {
    CommitLedger ledger = new_item_index();
    commit_sent(ledger, summary(1.0), samples(100));
    commit_sent(ledger, summary(2.0), samples(250));
    ledger_committed(ledger, "same");
    ledger_committed(ledger, "same");  // the service named a second commit with the same id
    EXPECT_EQ(ledger.item_audio.at("same").first.size(), 250u);
    // The id keeps a single place in audio_order, and the total goes 350 - 100 = 250. If the
    // replaced audio were still counted, 100 samples would remain that no release could subtract.
    EXPECT_EQ(ledger.audio_order.size(), 1u);
    EXPECT_EQ(ledger.held_samples, 250u);
    ledger_release(ledger, "same");
    EXPECT_EQ(ledger.held_samples, 0u);
}

TEST(CommitLedger, CapsPendingCommitsAndRememberedItems) {
    CommitLedger ledger = new_item_index();
    for (int i = 0; i < 513; ++i)
        commit_sent(ledger, summary(i), samples(10));
    EXPECT_EQ(ledger.pending_commits.size(), 512u);
    // The 513th commit pushes out the one that started at 0, together with its 10 samples: 512 x
    // 10 = 5120.
    EXPECT_EQ(ledger.pending_commits.front().start, 1.0);
    EXPECT_EQ(ledger.held_samples, 5120u);

    CommitLedger acked = new_item_index();
    for (int i = 0; i < 513; ++i) {
        commit_sent(acked, summary(i), samples(1));
        ledger_committed(acked, "item" + std::to_string(i));
    }
    // Summaries make room by forgetting the oldest id, the reverse of what awaiting does at the
    // same cap.
    EXPECT_FALSE(summary_of(acked, "item0"));
    EXPECT_TRUE(summary_of(acked, "item1"));
    EXPECT_EQ(acked.item_order.size(), 512u);
    EXPECT_EQ(acked.awaiting.size(), 512u);  // insertions stop at the cap
    EXPECT_FALSE(acked.awaiting.contains("item512"));
}

TEST(CommitLedger, TrimsOldestHeldAudioFirstAndReportsTheLoss) {
    CommitLedger ledger = new_item_index();
    commit_sent(ledger, summary(1.0), samples(3'600'000));
    ledger_committed(ledger, "first");
    commit_sent(ledger, summary(2.0), samples(3'600'000));
    ledger_committed(ledger, "second");
    EXPECT_EQ(ledger.held_samples, 7'200'000u);
    EXPECT_FALSE(ledger.trimmed);

    commit_sent(ledger, summary(3.0), samples(10));
    EXPECT_TRUE(ledger.trimmed);
    // The entry survives with no samples, so a replay can still report that a segment was there.
    EXPECT_TRUE(ledger.item_audio.at("first").first.empty());
    EXPECT_EQ(ledger.item_audio.at("second").first.size(), 3'600'000u);
    EXPECT_EQ(ledger.held_samples, 3'600'010u);

    Replay replay = take_for_replay(ledger);
    EXPECT_TRUE(replay.lost);
    ASSERT_EQ(replay.entries.size(), 3u);
    EXPECT_EQ(replay.entries[0].summary.start, 1.0);
    EXPECT_TRUE(replay.entries[0].audio.empty());
    EXPECT_EQ(replay.entries[1].audio.size(), 3'600'000u);
    EXPECT_EQ(replay.entries[2].summary.start, 3.0);
    EXPECT_EQ(ledger.held_samples, 0u);
    EXPECT_TRUE(ledger.awaiting.empty());
    EXPECT_TRUE(summary_of(ledger, "first"));
}

TEST(CommitLedger, PendingAudioIsTrimmedOnlyAfterAcknowledgedItems) {
    CommitLedger ledger = new_item_index();
    ledger.history_budget = 100;
    commit_sent(ledger, summary(1.0), samples(60));
    // 120 samples exceed the budget of 100 and no acknowledged item exists to give up, so the
    // older pending commit loses its audio while keeping its place in the queue.
    commit_sent(ledger, summary(2.0), samples(60));
    EXPECT_TRUE(ledger.trimmed);
    EXPECT_TRUE(ledger.pending_audio[0].empty());
    EXPECT_EQ(ledger.pending_audio[1].size(), 60u);
    EXPECT_EQ(ledger.held_samples, 60u);
}

TEST(CommitLedger, CountsFinalTranscripts) {
    CommitLedger ledger = new_item_index();
    commit_sent(ledger, summary(1.0, kSideCall, true), samples(480));
    ledger_committed(ledger, "a");
    ledger_delta(ledger, std::string("a"), "héllo");
    ledger_delta(ledger, std::nullopt, "xy");
    // The total takes both deltas, 5 + 2, and counts é as one character although it is two bytes;
    // only the delta with an id can be traced back to an item.
    EXPECT_EQ(ledger.delta_chars, 7u);

    EXPECT_EQ(ledger_completed(ledger, std::string("a"), ""), 5u);
    EXPECT_EQ(ledger.empty_transcripts, 1u);
    EXPECT_EQ(ledger.short_empty_transcripts, 1u);
    EXPECT_EQ(ledger.empty_samples, 480u);
    EXPECT_EQ(ledger.empty_streamed_segments, 1u);
    EXPECT_EQ(ledger.empty_streamed_chars, 5u);
    EXPECT_EQ(ledger.empty_side[kSideCall].segments, 1u);
    EXPECT_NEAR(std::exp(ledger.empty_side[kSideCall].log_level_sum), 0.2, 1e-6);

    // Two words separated by two spaces and followed by a line break.
    EXPECT_EQ(ledger_completed(ledger, std::nullopt, "ab  cd\n"), 0u);
    // Both spaces and the line break count towards chars, 2 + 2 + 2 + 1 = 7, but the double space
    // doesn't make an extra word.
    EXPECT_EQ(ledger.lines, 1u);
    EXPECT_EQ(ledger.words, 2u);
    EXPECT_EQ(ledger.chars, 7u);

    ledger_completed(ledger, std::nullopt, "");
    EXPECT_EQ(ledger.empty_transcripts, 2u);
    EXPECT_EQ(ledger.lines, 1u);

    commit_sent(ledger, summary(2.0), samples(10));
    ledger_committed(ledger, "b");
    ledger_completed(ledger, std::string("b"), "déjà\u3000vu");
    EXPECT_EQ(ledger.heard_side[kSideMic].segments, 1u);
    EXPECT_EQ(ledger.heard_side[kSideMic].speech_ms, 1000u);
    // The ideographic space U+3000 separates words like a plain one: 2 + 2 = 4 words and 7 + (4 +
    // 1 + 2) = 14 characters.
    EXPECT_EQ(ledger.words, 4u);
    EXPECT_EQ(ledger.chars, 14u);
}

TEST(CommitLedger, FailedItemsAreReleasedAndCounted) {
    CommitLedger ledger = new_item_index();
    commit_sent(ledger, summary(1.0), samples(50));
    ledger_committed(ledger, "x");
    ledger_delta(ledger, std::string("x"), "abc");
    ledger_failed(ledger, "x");
    EXPECT_EQ(ledger.failed_segments, 1u);
    // A failure frees the 50 samples and forgets the streamed count, so nothing of the item is
    // left to wait for or to replay.
    EXPECT_EQ(ledger.held_samples, 0u);
    EXPECT_TRUE(ledger.streamed_chars.empty());
    EXPECT_FALSE(has_outstanding(ledger));
}

TEST(UnicodeCounts, WordsAndScalarValues) {
    struct Case {
        std::string text;
        std::uint64_t chars;
        std::uint64_t words;
    };
    // A no-break space divides words as a tab does, and the two invalid bytes count as two
    // characters that together form a word: 2 + 1 + 2 = 5 characters, 2 words.
    for (const Case& c : {Case{"", 0, 0}, Case{"one", 3, 1}, Case{" a\tb\u00a0c ", 7, 3},
                          Case{"日本語 テキスト", 8, 2}, Case{"\xff\xfe ok", 5, 2}}) {
        EXPECT_EQ(count_scalar_values(c.text), c.chars) << c.text;
        EXPECT_EQ(count_words(c.text), c.words) << c.text;
    }
}

}  // namespace
}  // namespace kivo::transcription
