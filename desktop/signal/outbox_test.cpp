/*
 * Drives the outbox and a real commit ledger through pushes, sends, acknowledgements and lost
 * sockets, and checks what is delivered, what is counted and what goes back to the head. Sending
 * follows one pattern: outbox_front settles which item is next, then outbox_pop removes it and
 * moves its audio into flight or, for a commit, into the ledger. The spilling tests run against a
 * temporary folder of their own and read the log lines the outbox writes. The last test mixes
 * these operations at random and checks after every step that the sample and commit counts still
 * add up.
 */
#include "desktop/signal/outbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <string>

namespace kivo::capture {
namespace {

namespace fs = std::filesystem;
using transcription::CommitLedger;
using transcription::new_item_index;

// A fixed time, so that commit_wait can be compared exactly with the moment given to outbox_pop.
const auto kNow = std::chrono::steady_clock::time_point(std::chrono::seconds(100));

// Tests tell markers apart by `start`; the speech figures are the same for each. `samples` stays
// unset here because the ledger fills it when the commit is sent.
CommitMarker marker_at(double start) {
    CommitMarker m;
    m.start = start;
    m.speech_ms = 700;
    m.energy = 1.5;
    return m;
}

// Recounts the audio from the items themselves, as an independent check on queued_samples.
std::uint64_t audio_in(const std::deque<OutboxItem>& items) {
    std::uint64_t n = 0;
    for (const OutboxItem& item : items)
        if (item.kind == OutboxKind::Audio)
            n += item.audio.size();
    return n;
}

// Gives the shape of a queue: a marker or clear shows as 0, so {48'000, 22'000, 0} is a segment
// cut in two followed by its marker.
std::vector<std::size_t> audio_sizes(const std::deque<OutboxItem>& items) {
    std::vector<std::size_t> sizes;
    for (const OutboxItem& item : items)
        sizes.push_back(item.kind == OutboxKind::Audio ? item.audio.size() : 0);
    return sizes;
}

// Pops whatever the head is (as a sender would after sending it).
Popped send_one(Outbox& outbox, CommitLedger& ledger, std::uint64_t budget = 96'000) {
    // The call to outbox_front has to come first: it discards markers with nothing to cover and
    // applies the budget, and only then is the head the item to pop.
    if (outbox_front(outbox, budget) == nullptr)
        return {};
    return outbox_pop(outbox, ledger, kNow);
}

TEST(Outbox, OverflowDropsTheOldestItemsWithoutASpillFolder) {
    Outbox outbox = new_outbox();
    outbox_push(outbox, OutboxItem::commit_item(marker_at(0)));
    // 150 items of 48,000 samples make exactly 7,200,000, so this fills the memory limit without
    // crossing it; reaching the limit alone must drop nothing.
    for (int i = 0; i < 150; ++i)
        outbox_push(outbox, OutboxItem::audio_item(std::vector<float>(48'000)));
    EXPECT_EQ(outbox.queued_samples, 7'200'000u);
    EXPECT_FALSE(outbox.backlog_dropped);
    EXPECT_EQ(outbox.queue.size(), 151u);

    // Ten samples over the limit. Dropping the marker at the head frees no samples, so the next
    // item, 48,000 samples of audio, goes too: 152 items become 150.
    outbox_push(outbox, OutboxItem::audio_item(std::vector<float>(10)));
    // The marker went without a trace, then one audio item.
    EXPECT_EQ(outbox.queue.size(), 150u);
    EXPECT_EQ(outbox.queue.front().kind, OutboxKind::Audio);
    EXPECT_EQ(outbox.queued_samples, 7'200'000u - 48'000u + 10u);
    EXPECT_EQ(outbox.dropped_samples, 48'000u);
    EXPECT_TRUE(outbox.backlog_dropped);
}

TEST(Outbox, FrontSkipsMarkersWithNoAudioSentAndRespectsTheBudget) {
    Outbox outbox = new_outbox();
    CommitLedger ledger = new_item_index();
    outbox_push(outbox, OutboxItem::commit_item(marker_at(0)));
    outbox_push(outbox, OutboxItem::clear_item());
    outbox_push(outbox, OutboxItem::audio_item({}));
    outbox_push(outbox, OutboxItem::audio_item(std::vector<float>(5)));
    outbox_push(outbox, OutboxItem::commit_item(marker_at(1)));

    // The budget of 0 isolates the skipping: the marker and the clear go because no audio was sent
    // before them, and the empty audio item behind them is offered.
    const OutboxItem* head = outbox_front(outbox, 0);
    ASSERT_NE(head, nullptr);  // an empty audio item fits any budget
    EXPECT_EQ(head->kind, OutboxKind::Audio);
    EXPECT_EQ(outbox.queue.size(), 3u);  // the marker and the clear were discarded
    EXPECT_TRUE(ledger.pending_commits.empty());
    EXPECT_EQ(outbox_pop(outbox, ledger, kNow).kind, PoppedKind::Audio);
    // With 5 samples at the head and a budget of 4 the answer is nullptr although items are
    // queued, so nullptr doesn't mean the outbox is empty.
    EXPECT_EQ(outbox_front(outbox, 4), nullptr);
    ASSERT_NE(outbox_front(outbox, 5), nullptr);
    EXPECT_EQ(outbox_pop(outbox, ledger, kNow).samples, 5u);
    ASSERT_NE(outbox_front(outbox, 0), nullptr);  // a marker is offered whatever the budget
    Popped commit = outbox_pop(outbox, ledger, kNow);
    EXPECT_EQ(commit.kind, PoppedKind::Commit);
    EXPECT_EQ(commit.samples, 5u);
    EXPECT_EQ(outbox.commit_wait, kNow);
    EXPECT_EQ(outbox_front(outbox, 96'000), nullptr);
    EXPECT_EQ(outbox_pop(outbox, ledger, kNow).kind, PoppedKind::Nothing);
}

TEST(Outbox, AClearEmptiesTheAudioInFlight) {
    Outbox outbox = new_outbox();
    CommitLedger ledger = new_item_index();
    outbox_push(outbox, OutboxItem::audio_item(std::vector<float>(30)));
    outbox_push(outbox, OutboxItem::clear_item());
    outbox_push(outbox, OutboxItem::audio_item(std::vector<float>(10)));
    outbox_push(outbox, OutboxItem::commit_item(marker_at(2)));
    while (send_one(outbox, ledger).kind != PoppedKind::Nothing) {
    }
    // The 30 samples sent before the clear belong to no segment, so the one commit covers just the
    // 10 sent after it.
    ASSERT_EQ(ledger.pending_commits.size(), 1u);
    EXPECT_EQ(ledger.pending_commits.front().samples, 10u);
    EXPECT_EQ(ledger.pending_commits.front().start, 2.0);
    EXPECT_EQ(ledger.pending_commits.front().speech_ms, 700u);
    EXPECT_EQ(ledger.held_samples, 10u);
}

TEST(RequeueInflight, EmptyStateOnlyMarksTheOutage) {
    Outbox outbox = new_outbox();
    CommitLedger ledger = new_item_index();
    SendCounters counters;
    outbox.commit_wait = kNow;
    outbox.audio_since_commit = true;
    // Even with nothing to put back, a lost socket ends the wait for a reply and forgets the audio
    // sent since the last commit, since neither carries over to the next connection.
    requeue_inflight(outbox, ledger, kOutboxChunkSamples, counters);
    EXPECT_TRUE(outbox.outage_backlog);
    EXPECT_FALSE(outbox.commit_wait);
    EXPECT_FALSE(outbox.audio_since_commit);
    EXPECT_TRUE(outbox.front.empty());
    EXPECT_FALSE(outbox.backlog_dropped);
    EXPECT_EQ(outbox.queued_samples, 0u);
}

TEST(RequeueInflight, PutsHeldAudioBackAheadOfEverythingInSendOrder) {
    Outbox outbox = new_outbox();
    CommitLedger ledger = new_item_index();
    SendCounters counters;
    // An acknowledged segment of 70,000 samples, a pending one of 20, then 100,000 in flight.
    for (std::size_t n : {70'000u, 20u}) {
        outbox_push(outbox, OutboxItem::audio_item(std::vector<float>(n)));
        outbox_push(outbox, OutboxItem::commit_item(marker_at(static_cast<double>(n))));
    }
    // These two items are sent separately but lie in flight as one run of 100,000 samples. The
    // requeue cuts that run afresh into 48,000, 48,000 and 4,000, so the original item boundaries
    // don't return.
    outbox_push(outbox, OutboxItem::audio_item(std::vector<float>(48'000)));
    outbox_push(outbox, OutboxItem::audio_item(std::vector<float>(52'000)));
    for (Popped p; (p = send_one(outbox, ledger)).kind != PoppedKind::Nothing;) {
        if (p.kind == PoppedKind::Audio)
            counters.samples_sent += p.samples;
        if (p.kind == PoppedKind::Commit) {
            counters.commits_sent += 1;
            counters.committed_samples += p.samples;
        }
    }
    // Acknowledges the older of the two commits, so the ledger holds one segment under an item id
    // and the other still as a pending commit; the requeue must return both, in that order.
    transcription::ledger_committed(ledger, "item_1");
    // Pushed but not sent, so it stays in `queue`, behind everything the requeue puts into
    // `front`.
    outbox_push(outbox, OutboxItem::audio_item(std::vector<float>(7)));

    requeue_inflight(outbox, ledger, kOutboxChunkSamples, counters);
    // The zeros are the two markers. The 70,000-sample segment is split at the 48,000 chunk size
    // and its marker follows the last part; the audio in flight has no marker yet.
    EXPECT_EQ(audio_sizes(outbox.front),
              (std::vector<std::size_t>{48'000, 22'000, 0, 20, 0, 48'000, 48'000, 4'000}));
    EXPECT_EQ(outbox.front[2].marker.start, 70'000.0);
    EXPECT_EQ(outbox.front[4].marker.start, 20.0);
    EXPECT_EQ(outbox.queue.size(), 1u);
    // 70,000 + 20 + 100,000 samples put back, plus the 7 that were still waiting.
    EXPECT_EQ(outbox.queued_samples, 170'027u);
    // All 170,020 samples will be counted again when they are resent, so they move from
    // samples_sent to samples_replayed, and both commits are taken back as well.
    EXPECT_EQ(counters.samples_sent, 0u);
    EXPECT_EQ(counters.samples_replayed, 170'020u);
    EXPECT_EQ(counters.commits_sent, 0u);
    EXPECT_EQ(counters.committed_samples, 0u);
    EXPECT_EQ(ledger.held_samples, 0u);
    EXPECT_FALSE(outbox.backlog_dropped);
}

TEST(RequeueInflight, ACommitWithoutAudioIsLost) {
    Outbox outbox = new_outbox();
    CommitLedger ledger = new_item_index();
    SendCounters counters;
    // Puts a commit with no audio straight into the ledger. There is nothing to send again for it,
    // so the requeue adds no marker and records a loss instead.
    transcription::commit_sent(ledger, marker_at(1), {});
    requeue_inflight(outbox, ledger, kOutboxChunkSamples, counters);
    EXPECT_TRUE(outbox.front.empty());
    EXPECT_TRUE(outbox.backlog_dropped);
}

TEST(SpeechLeftUntranscribed, FollowsAudioThroughCommitsAndClears) {
    struct Case {
        std::vector<OutboxKind> queued;
        bool expected;
    };
    using K = OutboxKind;
    // Audio counts as untranscribed whether its segment is still open or closed by a commit. A
    // clear removes it from consideration, and a commit with no audio before it counts for
    // nothing.
    for (const Case& c :
         {Case{{}, false}, Case{{K::Audio}, true}, Case{{K::Audio, K::Clear}, false},
          Case{{K::Audio, K::Commit}, true}, Case{{K::Clear, K::Commit}, false}}) {
        Outbox outbox = new_outbox();
        for (K kind : c.queued)
            outbox_push(outbox, kind == K::Audio    ? OutboxItem::audio_item({0.1f})
                                : kind == K::Commit ? OutboxItem::commit_item(marker_at(0))
                                                    : OutboxItem::clear_item());
        EXPECT_EQ(speech_left_untranscribed(outbox, new_item_index()), c.expected)
            << c.queued.size();
    }
    Outbox sent = new_outbox();
    // Audio already sent but not yet committed counts too, even with both queues empty.
    sent.in_flight = {0.1f};
    EXPECT_TRUE(speech_left_untranscribed(sent, new_item_index()));
    CommitLedger pending = new_item_index();
    transcription::commit_sent(pending, marker_at(0), {0.1f});
    EXPECT_TRUE(speech_left_untranscribed(new_outbox(), pending));
}

// Gives each test an outbox that spills into its own temporary folder and collects its diagnostic
// lines in log_.
class SpillingOutboxTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kivo-outbox-test-XXXXXX").string();
        // mkdtemp creates the folder and replaces the X characters in the buffer itself, so root_
        // can only be taken from `pattern` after this call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        outbox_ = new_outbox([this](std::string_view line) { log_.emplace_back(line); });
        outbox_.spill_dir = root_ / "kivo-capture-spool";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Counts spool files on disk, giving 0 when the spill folder doesn't exist, as SetUp only
    // names it.
    std::size_t spool_files() {
        std::size_t n = 0;
        if (fs::exists(root_ / "kivo-capture-spool"))
            for (const auto& entry : fs::directory_iterator(root_ / "kivo-capture-spool"))
                n += entry.path().extension() == ".spool";
        return n;
    }

    // Pushes audio items (48,000 samples by default) whose samples carry their item number.
    void push_numbered(int first, int count, std::size_t size = 48'000) {
        // Dividing by 1000 keeps the values small enough for the 16-bit samples of the spool while
        // neighbouring items stay 0.001 apart, well beyond the rounding error.
        for (int i = first; i < first + count; ++i)
            outbox_push(outbox_, OutboxItem::audio_item(std::vector<float>(size, i / 1000.0f)));
    }

    fs::path root_;
    Outbox outbox_;
    std::vector<std::string> log_;
    CommitLedger ledger_ = new_item_index();
};

TEST_F(SpillingOutboxTest, SpillsTheOldestAndDeliversInProductionOrder) {
    // 160 items are 7,680,000 samples, 480,000 over the limit, so the ten oldest must move to the
    // spool.
    push_numbered(0, 160);
    ASSERT_TRUE(outbox_.spool);
    EXPECT_EQ(outbox_.spool->kinds.size(), 10u);
    EXPECT_EQ(outbox_.queued_samples, 7'200'000u);
    EXPECT_FALSE(outbox_.backlog_dropped);
    EXPECT_EQ(spool_files(), 1u);
    fs::path first_spool = outbox_.spool->path;

    for (int i = 0; i < 160; ++i) {
        const OutboxItem* head = outbox_front(outbox_, 96'000);
        ASSERT_NE(head, nullptr) << i;
        // Read back through 16-bit samples.
        EXPECT_NEAR(head->audio.front(), i / 1000.0f, 1e-4) << i;
        outbox_pop(outbox_, ledger_, kNow);
        // Items 0 to 9 were the spilled ones, so fetching item 9 empties the spool; item 10
        // onwards comes from memory.
        if (i == 9) {
            EXPECT_FALSE(outbox_.spool);  // the last record was read back: the file is gone
            EXPECT_FALSE(fs::exists(first_spool));
        }
    }
    EXPECT_EQ(outbox_.queued_samples, 0u);

    // One item over the limit again: the outbox must open a new spool file after the first was
    // used up.
    push_numbered(0, 151);
    ASSERT_TRUE(outbox_.spool);
    EXPECT_NE(outbox_.spool->path, first_spool);
}

TEST_F(SpillingOutboxTest, AFailedReadDeliversWhatWasReadAndCountsTheRest) {
    push_numbered(0, 304, 24'000);  // four items of 24,000 spilled
    ASSERT_TRUE(outbox_.spool);
    ASSERT_EQ(outbox_.spool->kinds.size(), 4u);
    // Damage the second record's ciphertext: the first record is read, then the read fails.
    std::uint64_t second = 4 + 12 + 5 + 48'000 + 16;
    std::uint8_t byte = 0x5a;
    // The offset skips one whole record, whose 48,000 bytes are 24,000 samples of two bytes, and
    // the extra 40 lands inside the second.
    ASSERT_EQ(::pwrite(outbox_.spool->file.get(), &byte, 1, static_cast<off_t>(second + 40)), 1);
    // Taken now because the failed read discards the spool together with its count.
    std::uint64_t in_spool = outbox_.spool->samples;

    const OutboxItem* head = outbox_front(outbox_, 96'000);
    ASSERT_NE(head, nullptr);
    EXPECT_NEAR(head->audio.front(), 0.0f, 1e-4);
    EXPECT_FALSE(outbox_.spool);
    // Four items of 24,000 were spilled and one was read, so the other 72,000 samples count as
    // dropped.
    EXPECT_EQ(outbox_.dropped_samples, in_spool - 24'000);
    EXPECT_TRUE(outbox_.backlog_dropped);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0], "[capture] couldn't read the backlog spool back: open failed");
    EXPECT_EQ(spool_files(), 0u);
    outbox_pop(outbox_, ledger_, kNow);
    // Items 1 to 3 were lost, so item 4 follows item 0. It stayed in memory and was not rounded to
    // 16 bits, hence the tighter tolerance.
    EXPECT_NEAR(outbox_front(outbox_, 96'000)->audio.front(), 0.004f, 1e-6);

    // The spill folder is still there, so the next overflow spills again.
    push_numbered(200, 10);
    // Items 4 to 303 are still queued, 300 times 24,000 samples, which is exactly the limit, so
    // the new pushes overflow at once.
    EXPECT_TRUE(outbox_.spool);
}

TEST_F(SpillingOutboxTest, AnUnusableSpillFolderTurnsSpillingOff) {
    // An ordinary file occupies the folder's name, so no spool can be created there.
    std::ofstream(root_ / "kivo-capture-spool") << "not a folder";
    push_numbered(0, 151);
    // The failure clears spill_dir and the same overflow falls back to dropping the oldest item,
    // with one log line.
    EXPECT_FALSE(outbox_.spill_dir);
    EXPECT_TRUE(outbox_.backlog_dropped);
    EXPECT_EQ(outbox_.dropped_samples, 48'000u);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_TRUE(log_[0].starts_with("[capture] couldn't open the backlog spool: ")) << log_[0];
}

// Random producers, senders, acknowledgements, transcripts and socket losses: delivery keeps the
// production order between socket losses, and every sample is accounted for exactly once.
TEST(OutboxProperty, RandomTrafficKeepsOrderAndCounters) {
    // Fixed seeds make each run repeatable, and the seed is printed with the main failures.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        Outbox outbox = new_outbox();
        CommitLedger ledger = new_item_index();
        SendCounters counters;
        // Each sample's value is its own serial number. A run makes at most 600 times 3,000, or
        // 1,800,000 samples, which a float still represents exactly and which stays below the
        // memory limit, so nothing is dropped.
        float next_id = 1;
        std::uint64_t produced = 0, cleared = 0, released = 0, released_commits = 0;
        float last_delivered = 0;
        std::set<float> transcribed;
        int item_number = 0;

        for (int step = 0; step < 600; ++step) {
            int op = static_cast<int>(rng() % 100);
            if (op < 40) {
                std::vector<float> audio(1 + rng() % 3000);
                for (float& s : audio)
                    s = next_id++;
                produced += audio.size();
                outbox_push(outbox, OutboxItem::audio_item(std::move(audio)));
            } else if (op < 50) {
                outbox_push(outbox, OutboxItem::commit_item(marker_at(step)));
            } else if (op < 53) {
                outbox_push(outbox, OutboxItem::clear_item());
            } else if (op < 75) {
                std::uint64_t budget = 96'000;
                while (const OutboxItem* head = outbox_front(outbox, budget)) {
                    if (head->kind == OutboxKind::Audio) {
                        for (float id : head->audio) {
                            // Compares with greater-than rather than the next number, since audio
                            // removed by a clear leaves gaps after a replay.
                            ASSERT_GT(id, last_delivered) << "seed " << seed << " step " << step;
                            last_delivered = id;
                        }
                    }
                    // Must be read before the pop, which empties in_flight on a clear.
                    if (head->kind == OutboxKind::Clear)
                        cleared += outbox.in_flight.size();
                    Popped p = outbox_pop(outbox, ledger, kNow);
                    if (p.kind == PoppedKind::Audio) {
                        counters.samples_sent += p.samples;
                        budget -= p.samples;
                    } else if (p.kind == PoppedKind::Commit) {
                        counters.commits_sent += 1;
                        counters.committed_samples += p.samples;
                    }
                }
            } else if (op < 85) {
                // Also runs when no commit is pending; the sums below have to hold then as well.
                transcription::ledger_committed(ledger, "item" + std::to_string(item_number++));
            } else if (op < 95) {
                if (!ledger.audio_order.empty()) {
                    // A copy, because the release below changes the ledger that holds the original
                    // string; the audio reference is likewise used only before that call.
                    std::string id = ledger.audio_order.front();
                    const std::vector<float>& audio = ledger.item_audio.at(id).first;
                    for (float s : audio)
                        ASSERT_TRUE(transcribed.insert(s).second) << "transcribed twice";
                    released += audio.size();
                    released_commits += 1;
                    transcription::ledger_release(ledger, id);
                }
            } else {
                requeue_inflight(outbox, ledger, kOutboxChunkSamples, counters);
                // Replays restart from the oldest unconfirmed audio, still in production order.
                last_delivered = 0;
            }
            ASSERT_EQ(outbox.queued_samples, audio_in(outbox.front) + audio_in(outbox.queue));
            // Each sample produced is in exactly one place: queued, in flight, held by the ledger,
            // transcribed and released, or cleared.
            ASSERT_EQ(produced, outbox.queued_samples + outbox.in_flight.size() +
                                    ledger.held_samples + released + cleared)
                << "seed " << seed << " step " << step;
            // Cleared audio stays counted as sent, because it did go out before the clear;
            // requeued audio doesn't until it is sent again.
            ASSERT_EQ(counters.samples_sent,
                      outbox.in_flight.size() + ledger.held_samples + released + cleared);
            ASSERT_EQ(counters.committed_samples, ledger.held_samples + released);
            // Each commit sent is either pending, acknowledged and held under an item id, or
            // released.
            ASSERT_EQ(counters.commits_sent,
                      ledger.pending_commits.size() + ledger.item_audio.size() + released_commits);
        }
        EXPECT_FALSE(outbox.backlog_dropped);
    }
}

}  // namespace
}  // namespace kivo::capture
