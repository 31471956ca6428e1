/*
 * Drives the segmenter with synthetic chunks of constant level and checks when it commits, cuts or
 * clears a segment, which side it names and what audio it hands on. events feeds a list of pieces
 * through segmenter_step and writes the decisions as strings stamped with the elapsed time, so a
 * scenario reads as a timeline. A Segmenter carries its state from step to step, so the tests read
 * its fields after the run to check totals. Output k belongs to the chunk that ends at (k + 1) *
 * 50 ms.
 */
#include "desktop/signal/segmenter.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::capture {
namespace {

constexpr std::size_t kChunk = 1200;  // 50 ms at 24 kHz
constexpr float kSpeech = 0.2f;

// A stretch of one kind of sound. events divides the length by 50 and drops the remainder, so 120
// ms would give two chunks.
struct Piece {
    char who;  // 'm' microphone speech, 'c' call speech, 's' silence
    int ms;
};

// Speech dips to a breath every 500 ms (the sixth chunk of every ten): a level that never moves
// would become the noise floor.
MixedChunk chunk_of(char who, int index_in_piece = 0) {
    // Chunks 5, 15, 25 and so on of a speech piece get 0.01 instead of 0.2, so 1000 ms of speech
    // hold 900 ms at full level. Expected speech totals below depend on this.
    float level = who == 's' ? 0.0f : index_in_piece % 10 == 5 ? 0.01f : kSpeech;
    MixedChunk chunk;
    chunk.mix.assign(kChunk, level);
    chunk.mic_rms = who == 'm' ? level : 0.0f;
    chunk.call_rms = who == 'c' ? level : 0.0f;
    return chunk;
}

SegmenterConfig config_with(std::uint32_t merge_ms, std::uint32_t turn_ms = 0) {
    SegmenterConfig config;
    config.merge_speech_ms = merge_ms;
    config.turn_confirm_ms = turn_ms;
    return config;
}

std::string side(bool far) {
    return far ? "them" : "me";
}

// Runs the pieces in 50 ms chunks and describes what happened, e.g. "1900 commit me short".
std::vector<std::string> events(Segmenter& s, const std::vector<Piece>& pieces,
                                std::vector<SegmenterOutput>* outputs = nullptr) {
    std::vector<std::string> out;
    int t = 0;
    for (const Piece& p : pieces) {
        for (int i = 0; i < p.ms / 50; ++i) {
            t += 50;
            SegmenterOutput o = segmenter_step(s, chunk_of(p.who, i));
            if (o.turn_far_side)
                out.push_back(std::to_string(t) + " cut " + side(*o.turn_far_side));
            switch (o.decision) {
                case SegmentDecision::Commit:
                    out.push_back(std::to_string(t) + " commit " + side(o.far_side) +
                                  (o.short_commit ? " short" : ""));
                    break;
                case SegmentDecision::ForcedCommit:
                    out.push_back(std::to_string(t) + " forced " + side(o.far_side));
                    break;
                case SegmentDecision::Clear:
                    out.push_back(std::to_string(t) + " clear");
                    break;
                case SegmentDecision::None:
                    break;
            }
            if (outputs)
                outputs->push_back(std::move(o));
        }
    }
    return out;
}

using Events = std::vector<std::string>;

// Without merging, 600 ms of quiet commits 2000 ms of speech (2000 + 600 = 2600), whereas 400 ms
// of speech waits for 1500 ms of quiet (400 + 1500 = 1900) and is marked short. With merging at
// 1500, a segment of 1000 ms is held through a 700 ms pause: the same side extends it, while the
// other side cuts it with its first chunk, at 1000 + 700 + 50 = 1750.
TEST(Segmenter, ScenarioTable) {
    struct Case {
        const char* name;
        std::uint32_t merge_ms;
        std::vector<Piece> pieces;
        Events expected;
    };
    const Case cases[] = {
        {"silence is streamed, then cleared at the close", 0, {{'s', 2000}}, {"1500 clear"}},
        {"short speech commits as short at the close",
         0,
         {{'m', 400}, {'s', 1500}},
         {"1900 commit me short"}},
        {"speech after silence carries the pre-roll",
         0,
         {{'s', 2000}, {'m', 150}, {'s', 1500}},
         {"1500 clear", "3650 commit me short"}},
        {"commit at a pause", 0, {{'m', 2000}, {'s', 600}}, {"2600 commit me"}},
        {"merge waits for the close", 1500, {{'m', 1000}, {'s', 1500}}, {"2500 commit me"}},
        {"merge joins the same side",
         1500,
         {{'m', 1000}, {'s', 700}, {'m', 1000}, {'s', 600}},
         {"3300 commit me"}},
        {"merge cut when the other side speaks",
         1500,
         {{'m', 1000}, {'s', 700}, {'c', 1000}, {'s', 1500}},
         {"1750 cut me", "4200 commit them"}},
        {"forced commit at the length limit", 0, {{'m', 15100}}, {"15000 forced me"}},
        {"call speech is labelled them", 0, {{'c', 1000}, {'s', 600}}, {"1600 commit them"}},
    };
    for (const Case& c : cases) {
        Segmenter s = new_segmenter(config_with(c.merge_ms), 24000, 9600);
        EXPECT_EQ(events(s, c.pieces), c.expected) << c.name;
    }
}

// Output 29 ends at 1500 ms, where the silent segment is cleared, and the ten silent chunks after
// it release no audio. Output 40 is the first speech chunk.
TEST(Segmenter, StreamsAtOnceThenKeepsOnlyThePreroll) {
    Segmenter s = new_segmenter(config_with(0), 24000, 9600);
    std::vector<SegmenterOutput> out;
    events(s, {{'s', 2000}, {'m', 100}}, &out);
    EXPECT_EQ(out[0].audio.size(), kChunk);
    EXPECT_EQ(out[29].decision, SegmentDecision::Clear);
    EXPECT_TRUE(out[29].audio.empty());
    EXPECT_TRUE(s.counters.cleared_segments == 1);
    for (std::size_t i = 30; i < 40; ++i)
        EXPECT_TRUE(out[i].audio.empty()) << i;
    // Speech resumes: 400 ms of pre-roll, then the chunk; sent_ms counts both.
    EXPECT_TRUE(out[40].starts_segment);
    EXPECT_EQ(out[40].audio.size(), 9600u + kChunk);
    EXPECT_EQ(out[40].audio.front(), 0.0f);
    EXPECT_EQ(out[40].audio.back(), kSpeech);
    EXPECT_EQ(out[41].audio.size(), kChunk);
    EXPECT_FALSE(out[41].starts_segment);
    // 400 ms of pre-roll plus two speech chunks of 50 ms; what was streamed before the clear is
    // not included.
    EXPECT_EQ(s.sent_ms, 500u);
}

// 15100 ms make 302 chunks. Output 299 reaches the limit at 15000 ms, and output 300 opens the
// next segment without waiting for silence, which leaves two chunks, 100 ms, in it.
TEST(Segmenter, ForcedCommitContinuesInAFreshOpenSegment) {
    Segmenter s = new_segmenter(config_with(0), 24000, 9600);
    std::vector<SegmenterOutput> out;
    events(s, {{'m', 15100}}, &out);
    EXPECT_EQ(s.counters.forced_commits, 1u);
    EXPECT_EQ(s.last_speech_ms, 13500u);  // 30 breaths of 50 ms
    EXPECT_GT(s.last_energy, 0.0);
    EXPECT_EQ(out[300].audio.size(), kChunk);
    EXPECT_TRUE(out[300].starts_segment);
    EXPECT_EQ(s.segment_ms, 100u);
}

// A gap ends what is open: speech is committed without a pause, and the segmenter stands open
// again with an empty segment.
TEST(Segmenter, AGapCommitsAndStartsFresh) {
    Segmenter s = new_segmenter(config_with(0), 24000, 9600);
    events(s, {{'m', 300}});
    MixedChunk gap;
    gap.gap = true;
    SegmenterOutput out = segmenter_step(s, gap);
    EXPECT_EQ(out.decision, SegmentDecision::Commit);
    EXPECT_TRUE(out.starts_segment);
    EXPECT_EQ(out.backdate_ms, 0u);
    EXPECT_FALSE(s.closed);
    EXPECT_EQ(s.segment_ms, 0u);

    // Closed with a pre-roll: the gap empties it and counts its frames as gated.
    Segmenter quiet = new_segmenter(config_with(0), 24000, 9600);
    MixedChunk hum = chunk_of('s');
    hum.mic_rms = 0.001f;
    hum.mix.assign(kChunk, 0.001f);
    // 40 chunks are 2000 ms: the segment is cleared at 1500, and the ten chunks after that fill
    // the pre-roll to its limit of 9600 samples, the 400 ms counted below.
    for (int i = 0; i < 40; ++i)
        segmenter_step(quiet, hum);
    ASSERT_TRUE(quiet.closed);
    std::uint64_t gated_before = quiet.counters.gated_mic_ms;
    SegmenterOutput after = segmenter_step(quiet, gap);
    EXPECT_EQ(after.decision, SegmentDecision::None);
    EXPECT_EQ(quiet.preroll_count, 0u);
    EXPECT_EQ(quiet.preroll_total_ms, 0u);
    EXPECT_EQ(quiet.counters.gated_mic_ms, gated_before + 400);
    EXPECT_FALSE(quiet.closed);
}

TEST(Segmenter, AnEmptyChunkChangesNothing) {
    Segmenter s = new_segmenter(config_with(0), 24000, 9600);
    events(s, {{'m', 300}});
    std::uint32_t segment_ms = s.segment_ms;
    SegmenterOutput out = segmenter_step(s, MixedChunk{});
    EXPECT_EQ(out.decision, SegmentDecision::None);
    EXPECT_TRUE(out.audio.empty());
    EXPECT_EQ(s.segment_ms, segment_ms);
}

// The end of input is decided by content: 300 ms of speech is committed though no pause came, 300
// ms of silence is cleared, and an already closed segment gives no decision but loses its
// pre-roll.
TEST(Segmenter, FinishCommitsOrClearsTheOpenSegment) {
    Segmenter speaking = new_segmenter(config_with(0), 24000, 9600);
    events(speaking, {{'m', 300}});
    EXPECT_EQ(segmenter_finish(speaking).decision, SegmentDecision::Commit);

    Segmenter silent = new_segmenter(config_with(0), 24000, 9600);
    events(silent, {{'s', 300}});
    EXPECT_EQ(segmenter_finish(silent).decision, SegmentDecision::Clear);

    Segmenter closed = new_segmenter(config_with(0), 24000, 9600);
    events(closed, {{'s', 2000}});
    EXPECT_EQ(segmenter_finish(closed).decision, SegmentDecision::None);
    EXPECT_EQ(closed.preroll_total_ms, 0u);
}

// The squared microphone levels sum to 0.04 + 0.09 + 0.04 + 0.09 = 0.26 and the call's to 0.065 in
// both patterns, so the patterns differ only in whether the call rises with the microphone.
TEST(Segmenter, GainStaysOneUntilBothSidesSpokeAloneAndCorrelationCapsIt) {
    auto mixed_chunk = [](float mic, float call) {
        MixedChunk c;
        c.mix.assign(kChunk, mic + call);
        c.mic_rms = mic;
        c.call_rms = call;
        return c;
    };
    // One segment: call levels move against the microphone's, at a quarter of its energy.
    const float mic[] = {0.2f, 0.3f, 0.2f, 0.3f};
    const float call_against[] = {0.15f, 0.1f, 0.15f, 0.1f};
    const float call_along[] = {0.1f, 0.15f, 0.1f, 0.15f};
    auto verdict = [&](Segmenter& s, const float* call) {
        // Ends what is open first, so that the verdict rests on these four chunks and not on
        // earlier speech.
        segmenter_finish(s);
        for (int i = 0; i < 4; ++i)
            segmenter_step(s, mixed_chunk(mic[i], call[i]));
        return segment_far_side(s);
    };

    Segmenter fresh = new_segmenter(config_with(0), 24000, 9600);
    EXPECT_TRUE(verdict(fresh, call_against));  // gain 1: a quarter of the energy is enough

    // Learn a call side that is 16 times louder by energy than the microphone when each is alone.
    Segmenter learned = new_segmenter(config_with(0), 24000, 9600);
    // 70 chunks with 7 breaths leave 63 * 50 = 3150 ms of speech, just past the 3000 ms asserted
    // below; 60 chunks would give 2700 and fall short.
    for (int i = 0; i < 70; ++i)
        segmenter_step(learned, mixed_chunk(i % 10 == 5 ? 0.001f : 0.1f, 0.0f));
    EXPECT_EQ(segment_far_side(learned), false);
    for (int i = 0; i < 70; ++i)
        segmenter_step(learned, mixed_chunk(0.0f, i % 10 == 5 ? 0.001f : 0.4f));
    ASSERT_GE(learned.mic_ms, 3000u);
    ASSERT_GE(learned.call_ms, 3000u);
    EXPECT_FALSE(verdict(learned, call_against));  // the learned gain says this is the member
    EXPECT_TRUE(verdict(learned, call_along));     // correlated levels cap the gain at 1
}

// The call starts at 1000 ms and needs 200 ms to be confirmed, so outputs 20 to 22 are held back,
// and output 23, ending at 1200 ms, releases the four chunks together as the start of the new
// segment.
TEST(Segmenter, TurnMachineryCutsWhenTheOtherSideIsConfirmed) {
    Segmenter s = new_segmenter(config_with(0, 200), 24000, 9600);
    std::vector<SegmenterOutput> out;
    Events e = events(s, {{'m', 1000}, {'c', 300}}, &out);
    ASSERT_EQ(e, (Events{"1200 cut me"}));
    EXPECT_EQ(s.counters.turn_cuts, 1u);
    const SegmenterOutput& cut = out[23];
    EXPECT_EQ(cut.backdate_ms, 150u);  // four held chunks, the last one not back-dated
    EXPECT_EQ(cut.audio.size(), 4 * kChunk);
    EXPECT_TRUE(cut.starts_segment);
    EXPECT_TRUE(out[20].audio.empty());  // held while the turn was unconfirmed
    // Describes the microphone segment that was cut: 20 chunks less two breaths, 18 * 50 ms. The
    // verdict after it is on the open segment, now the call's.
    EXPECT_EQ(s.last_speech_ms, 900u);
    EXPECT_TRUE(segment_far_side(s));
}

}  // namespace
}  // namespace kivo::capture
