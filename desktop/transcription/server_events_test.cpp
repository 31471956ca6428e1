/*
 * Feeds JSON messages through handle_server_event and checks the four places where results show:
 * the returned outcome, the emitted events, the log and the ledger or segment store. The fixture
 * records events and log lines in order, so tests can compare sequences, and clears nothing by
 * itself between messages. The helper functions for errors are tested directly at the end.
 */
#include "desktop/transcription/server_events.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_clock.h"

namespace kivo::transcription {
namespace {

using Json = nlohmann::json;

struct Emitted {
    std::string name;
    Json payload;
};

// Holds the session state that outlives one message, while the context of references is rebuilt
// for each call. Messages handled in one test therefore build on each other, as they would in a
// session.
class ServerEventsTest : public ::testing::Test {
  protected:
    ServerEventsTest() {
        events_.emit = [this](std::string_view name, const Json& payload) {
            emitted_.push_back({std::string(name), payload});
        };
        events_.log = [this](std::string_view line) { log_.emplace_back(line); };
    }

    // Goes through text so that the parser is exercised too; handle_text is for input that is not
    // valid JSON or not an object.
    EventOutcome handle(const Json& event) { return handle_text(event.dump()); }
    EventOutcome handle_text(std::string_view text) {
        ServerEventContext context{events_, segments_, call_louder_, clock_, origin_, ledger_};
        return handle_server_event(text, context);
    }

    // A sent commit of `seconds` of microphone or call audio starting at `start`, acknowledged as
    // `id`.
    void committed(const std::string& id, std::uint8_t side, double start) {
        SegmentSummary summary;
        summary.side = side;
        summary.start = start;
        summary.speech_ms = 1'000;
        // Mean square times milliseconds: a level of 0.01 held for 1,000 ms. on_completed turns it
        // back into 0.01, the level_e4=100 in the log.
        summary.energy = 1'000 * 0.01 * 0.01;
        // The send has to come before the acknowledgement, because the id is given to a commit
        // that is already pending. The 24,000 samples are one second at 24 kHz.
        commit_sent(ledger_, summary, std::vector<float>(24'000, 0.1f));
        handle(Json{{"type", "input_audio_buffer.committed"}, {"item_id", id}});
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : emitted_)
            out.push_back(e.name);
        return out;
    }

    LiveEvents events_;
    std::vector<Emitted> emitted_;
    std::vector<std::string> log_;
    SegmentStore segments_;
    std::atomic<bool> call_louder_{false};
    platform::FakeClock clock_;
    // Reads clock_, so it must stay declared after it: members are initialized in declaration
    // order.
    std::chrono::steady_clock::time_point origin_ = clock_.steady_now();
    CommitLedger ledger_ = new_item_index();
};

TEST_F(ServerEventsTest, DeltaThenCompletedBecomeEventsAndALine) {
    committed("item_1", kSideCall, 4.25);
    EXPECT_TRUE(ledger_.pending_commits.empty());
    handle(Json{{"type", "conversation.item.input_audio_transcription.delta"},
                {"item_id", "item_1"},
                {"delta", "Hel"}});
    // The empty delta leaves no trace: one delta event is expected and delta_chars stays at 3,
    // from "Hel".
    handle(Json{{"type", "conversation.item.input_audio_transcription.delta"},
                {"item_id", "item_1"},
                {"delta", ""}});
    // The no-break space in front and the plain space at the end are both trimmed, in the event
    // and in the stored segment.
    auto outcome = handle(Json{{"type", "conversation.item.input_audio_transcription.completed"},
                               {"item_id", "item_1"},
                               {"transcript", "\u00a0Hello there "}});
    EXPECT_EQ(outcome, EventOutcome::Completed);
    ASSERT_EQ(names(), (std::vector<std::string>{"capture-partial-delta", "capture-partial"}));
    EXPECT_EQ(emitted_[0].payload,
              (Json{{"item_id", "item_1"}, {"speaker", "them"}, {"delta", "Hel"}}));
    // The time 4.25 and the speaker "them" come from the summary of the sent commit, although
    // call_louder_ is false and the clock has not moved.
    EXPECT_EQ(
        emitted_[1].payload,
        (Json{{"speaker", "them"}, {"text", "Hello there"}, {"at", 4.25}, {"item_id", "item_1"}}));
    ASSERT_EQ(segments_.segments.size(), 1u);
    EXPECT_EQ(segments_.segments[0], (TranscriptSegment{"them", "Hello there", 4.25}));
    EXPECT_EQ(ledger_.delta_chars, 3u);
    EXPECT_FALSE(has_outstanding(ledger_));
}

TEST_F(ServerEventsTest, UnknownItemUsesTheLouderSideAndArrivalTime) {
    call_louder_ = true;
    // The item was never committed, so the time is the clock's distance from origin_: 12,500 ms
    // becomes 12.5.
    clock_.advance(std::chrono::milliseconds(12'500));
    handle(Json{{"type", "conversation.item.input_audio_transcription.completed"},
                {"item_id", "gone"},
                {"transcript", "late"}});
    ASSERT_EQ(segments_.segments.size(), 1u);
    EXPECT_EQ(segments_.segments[0], (TranscriptSegment{"them", "late", 12.5}));
}

TEST_F(ServerEventsTest, EmptyCompletedRetiresAndLogs) {
    committed("item_1", kSideMic, 1);
    handle(Json{{"type", "conversation.item.input_audio_transcription.completed"},
                {"item_id", "item_1"},
                {"transcript", "   "}});
    ASSERT_EQ(names(), (std::vector<std::string>{"capture-partial-retired"}));
    EXPECT_EQ(emitted_[0].payload, (Json{{"item_id", "item_1"}}));
    ASSERT_EQ(log_.size(), 1u);
    // audio_ms is 24,000 samples x 1000 / 24000 = 1000. No delta came before the completion, so
    // streamed_chars is 0.
    EXPECT_EQ(log_[0],
              "[capture] empty segment side=me audio_ms=1000 speech_ms=1000 level_e4=100 short=0 "
              "streamed_chars=0");
    EXPECT_TRUE(segments_.segments.empty());
}

TEST_F(ServerEventsTest, RefusalIsReportedAndLeavesTheLedger) {
    committed("item_1", kSideMic, 1);
    // A copy, to compare with after the refusal: an account error must not remove audio that is
    // still waiting for its transcript.
    const auto awaiting_before = ledger_.awaiting;
    auto outcome = handle(
        Json{{"type", "error"},
             {"error", {{"type", "insufficient_quota"}, {"code", nullptr}, {"message", "pay"}}}});
    EXPECT_EQ(outcome, EventOutcome::Refused);
    ASSERT_EQ(names(), (std::vector<std::string>{"capture-provider-refusal"}));
    // The null code appears as an empty string in the payload but as "-" in the log line, since
    // the two are read by different helpers.
    EXPECT_EQ(emitted_[0].payload,
              (Json{{"provider", "openai"}, {"type", "insufficient_quota"}, {"code", ""}}));
    EXPECT_EQ(log_, (std::vector<std::string>{
                        "[capture] realtime error event: type=insufficient_quota code=- param=-"}));
    EXPECT_EQ(ledger_.awaiting, awaiting_before);

    emitted_.clear();
    log_.clear();
    // Here the code marks the refusal, while the 80-character type shows the cut to 64 in the
    // payload.
    outcome =
        handle(Json{{"type", "conversation.item.input_audio_transcription.failed"},
                    {"item_id", "item_1"},
                    {"error", {{"code", "invalid_api_key"}, {"type", std::string(80, 'x')}}}});
    EXPECT_EQ(outcome, EventOutcome::Refused);
    ASSERT_EQ(names(),
              (std::vector<std::string>{"capture-provider-refusal", "capture-partial-retired"}));
    EXPECT_EQ(emitted_[0].payload["type"], std::string(64, 'x'));
    EXPECT_EQ(log_, (std::vector<std::string>{
                        "[capture] one segment refused for kivo's account — held for replay"}));
    // Not counted as failed and still outstanding, which is what lets the segment be sent again.
    EXPECT_EQ(ledger_.failed_segments, 0u);
    EXPECT_TRUE(has_outstanding(ledger_));
}

TEST_F(ServerEventsTest, FailedSegmentsAndTheirCodes) {
    struct Case {
        Json error;
        std::string code;
    };
    // In order: a text code wins over the type, a code that is not text gives "unknown" despite a
    // usable type, a missing code falls back to the type, and an empty error gives "unknown".
    const Case cases[] = {
        {Json{{"code", "audio_unintelligible"}, {"type", "t"}}, "audio_unintelligible"},
        {Json{{"code", 5}, {"type", "t"}}, "unknown"},
        {Json{{"type", "server_error"}}, "server_error"},
        {Json::object(), "unknown"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "item_" + std::to_string(++n);
        committed(id, kSideMic, n);
        log_.clear();
        handle(Json{{"type", "conversation.item.input_audio_transcription.failed"},
                    {"item_id", id},
                    {"error", c.error}});
        EXPECT_EQ(log_,
                  (std::vector<std::string>{
                      "[capture] transcription failed for one segment (code=" + c.code + ")"}));
    }
    // One failure per row of the table, so this number has to follow when rows are added.
    EXPECT_EQ(ledger_.failed_segments, 4u);
    EXPECT_EQ(names().back(), "capture-partial-retired");
}

TEST_F(ServerEventsTest, RejectedCommitDropsTheOldestPending) {
    // Two pending commits, so the test can tell dropping one from clearing the list. Neither is
    // acknowledged, which keeps both pending.
    commit_sent(ledger_, SegmentSummary{}, std::vector<float>(10, 0.1f));
    commit_sent(ledger_, SegmentSummary{}, std::vector<float>(10, 0.1f));
    handle(Json{{"type", "error"},
                {"error",
                 {{"type", "invalid_request_error"},
                  {"param", "input_audio_buffer"},
                  {"message", "too small"}}}});
    EXPECT_EQ(ledger_.pending_commits.size(), 1u);
    EXPECT_EQ(ledger_.rejected_commits, 1u);
    // The buffer is named just in the message this time, and that is enough to drop the second
    // commit.
    handle(
        Json{{"type", "error"}, {"error", {{"message", "buffer input_audio_buffer too small"}}}});
    EXPECT_EQ(ledger_.pending_commits.size(), 0u);
    // An error that does not mention the buffer leaves the count at 2. None of the three is a
    // refusal, so no event is emitted and they appear in the log alone.
    handle(Json{{"type", "error"}, {"error", {{"message", "something else"}}}});
    EXPECT_EQ(ledger_.rejected_commits, 2u);
    EXPECT_TRUE(emitted_.empty());
}

// Covers malformed text, an array, an unhandled type, a missing type, and an acknowledgement
// without an item id, which has nothing to attach to a commit.
TEST_F(ServerEventsTest, IgnoredInput) {
    for (std::string_view text :
         {"not json", "[1,2]", R"({"type":"session.created"})", R"({"delta":"x"})",
          R"({"type":"input_audio_buffer.committed"})"}) {
        EXPECT_EQ(handle_text(text), EventOutcome::None) << text;
    }
    EXPECT_TRUE(emitted_.empty());
    EXPECT_TRUE(log_.empty());
}

TEST(ServerEventHelpers, ErrorFieldsAndSummary) {
    Json event{{"type", "error"}, {"error", {{"type", "a"}, {"code", 3}, {"param", nullptr}}}};
    EXPECT_EQ(error_field(event, "type"), "a");
    EXPECT_EQ(error_field(event, "code"), "-");
    EXPECT_EQ(error_summary(event), "type=a code=- param=-");
    // The marker is found inside a longer code, so extra text around it does not hide a refusal.
    EXPECT_EQ(
        classify_refusal(Json{{"type", "error"}, {"error", {{"code", "x_billing_hard_limit_y"}}}}),
        EventOutcome::Refused);
    // The same error member that would refuse the account in an "error" event is ignored under
    // another type.
    EXPECT_EQ(classify_refusal(
                  Json{{"type", "session.created"}, {"error", {{"code", "invalid_api_key"}}}}),
              EventOutcome::None);
    // A rate limit is not among the markers, so there is no payload.
    EXPECT_FALSE(refusal_payload(Json{{"type", "error"}, {"error", {{"code", "rate_limit"}}}}));
}

}  // namespace
}  // namespace kivo::transcription
