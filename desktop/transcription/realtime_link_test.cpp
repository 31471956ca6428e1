/*
 * Runs the link against two kinds of peer: a local TLS test server over real sockets, and a
 * scripted connector that needs no network; time in both cases is the harness's virtual clock. A
 * test queues segments or raw outbox items in state_, turns the session loop with iterate or with
 * direct calls of after_tick and wait_for_tick, and then compares what the peer received with the
 * recorded events, the log and the counters in state_. The server works concurrently with the
 * test, so tests often wait for it to catch up before they read its side.
 */
#include "desktop/transcription/realtime_link.h"

#include <algorithm>
#include <deque>

#include <gtest/gtest.h>

#include "desktop/transcription/realtime_messages.h"
#include "desktop/transcription/realtime_test_server.h"
#include "desktop/transcription/realtime_test_support.h"

namespace kivo::transcription {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::CommitInfo;
using testing::EventRecorder;
using testing::RealtimeTestServer;
using steady = std::chrono::steady_clock;

std::int16_t pcm_of(float value) {
    return static_cast<std::int16_t>(value * 32767.0f);
}

// Matches a whole line, not a part of one, so the expected text has to be complete.
bool contains(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Makes no link of its own, so a test can first script a connector and then pass it to make_link.
class LinkFixture : public ::testing::Test, public testing::LinkHarness {};

class RealtimeLinkTest : public LinkFixture {
  protected:
    // Connects before each test body. A failed ASSERT here makes gtest skip the body, so the tests
    // may use link_ without checking it.
    void SetUp() override {
        // The server is quiet once it has read all the audio the link sent (replays included)
        // and written every reply; a commit still on its way is covered by the waiter's grace.
        waiter_.set_quiet([this] {
            // A replay reaches the server as audio once more, so the two counters are added:
            // 84,000 samples sent and 60,000 replayed mean 144,000 to read.
            return server_.writes_pending() == 0 &&
                   server_.samples().size() ==
                       state_.send.samples_sent + state_.send.samples_replayed;
        });
        make_link(*connector_, server_.url());
        ASSERT_TRUE(link_->connect_first());
    }

    std::unique_ptr<RealtimeConnector> connector_ = make_beast_connector({.send_timeout = 1s});
    RealtimeTestServer server_{testing::tls_server_options()};
};

TEST_F(RealtimeLinkTest, SpeechBecomesPartialsAndATranscriptLine) {
    // 30,000 samples are 1.25 s at 24 kHz, well inside one tick's send budget. The 1.5 and
    // kSideCall come back below as "at" and "them".
    testing::queue_segment(state_, 0.25f, 30'000, 1.5, kSideCall);
    ASSERT_TRUE(iterate_until([&] { return segment_texts().size() == 1; }));

    const auto samples = server_.samples();
    ASSERT_EQ(samples.size(), 30'000u);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(),
                            [](std::int16_t s) { return s == pcm_of(0.25f); }));
    const auto deltas = recorder_.named("capture-partial-delta");
    ASSERT_EQ(deltas.size(), 1u);
    EXPECT_EQ(deltas[0].payload,
              (Json{{"item_id", "item_1"}, {"speaker", "them"}, {"delta", "heard"}}));
    const auto finals = recorder_.named("capture-partial");
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].payload,
              (Json{{"speaker", "them"}, {"text", "heard 1"}, {"at", 1.5}, {"item_id", "item_1"}}));
    // The single commit covers all the audio, so the sent and committed counts are equal.
    EXPECT_EQ(state_.send.samples_sent, 30'000u);
    EXPECT_EQ(state_.send.commits_sent, 1u);
    EXPECT_EQ(state_.send.committed_samples, 30'000u);

    // The only transcript has already arrived, so the stop has nothing to report as missing.
    LinkStop stop = link_->finish(state_);
    EXPECT_TRUE(stop.connected_at_stop);
    EXPECT_TRUE(stop.notices.empty());
    EXPECT_TRUE(server_.wait_until([&] { return server_.close_frames() == 1; }));
    // Searches inside each line, unlike contains, so the credential text is found wherever it
    // stands.
    for (const auto& line : recorder_.log)
        EXPECT_EQ(line.find("ek_test"), std::string::npos) << line;
}

TEST_F(RealtimeLinkTest, ADropReconnectsAndReplaysOnlyWhatWasNotTranscribed) {
    testing::queue_segment(state_, 0.1f, 24'000, 1);
    ASSERT_TRUE(iterate_until([&] { return segment_texts().size() == 1; }));

    // With answers off, the second commit stays unanswered, and its segment is what the link has
    // to replay after the drop.
    server_.set_answer_commits(false);
    testing::queue_segment(state_, 0.2f, 60'000, 3);
    // Waits until the server has the whole second segment, so the drop can't cut it short and
    // leave only two commits in total.
    ASSERT_TRUE(iterate_until([&] { return server_.commits().size() == 2; }));
    server_.drop_connections();
    ASSERT_TRUE(iterate_until([&] { return !link_->connected(); }));
    // Read after the iteration that noticed the loss, so it can be a little later than the loss
    // itself. That is why the check of next_attempt below is only an upper bound.
    const auto lost_at = clock_.steady_now();

    EXPECT_TRUE(
        contains(recorder_.log, "[capture] transcription socket lost (closed) — reconnecting"));
    EXPECT_EQ(recorder_.states(), (std::vector<std::string>{"reconnecting"}));
    EXPECT_EQ(recorder_.named("capture-session-needed").size(), 1u);
    EXPECT_EQ(link_->reconnect_state().attempts, 1u);
    EXPECT_LE(link_->reconnect_state().next_attempt - lost_at, 500ms);

    // Turned on again before the reconnect, so the replayed commit gets its transcript.
    server_.set_answer_commits(true);
    ASSERT_TRUE(iterate_until([&] { return segment_texts().size() == 2; }));
    EXPECT_EQ(server_.handshakes(), 2);
    EXPECT_EQ(recorder_.states(), (std::vector<std::string>{"reconnecting", "live"}));
    EXPECT_TRUE(
        contains(recorder_.log, "[capture] transcription WS reconnected after 1 attempt(s)"));
    EXPECT_GE(clock_.steady_now() - lost_at, 500ms);

    // The second socket carried segment two again, and nothing of segment one.
    const auto commits = server_.commits();
    // Segment one, segment two without an answer, and segment two again on the second connection.
    ASSERT_EQ(commits.size(), 3u);
    EXPECT_EQ(commits[2].connection, 2);
    EXPECT_EQ(commits[2].samples, std::vector<std::int16_t>(60'000, pcm_of(0.2f)));
    // The server numbers commits across connections. Commit 2 was never answered, so the replay's
    // text is "heard 3" and "heard 2" doesn't appear.
    EXPECT_EQ(segment_texts(), (std::vector<std::string>{"heard 1", "heard 3"}));
    EXPECT_EQ(state_.send.samples_replayed, 60'000u);
    EXPECT_EQ(state_.reconnects, 1u);
}

TEST_F(RealtimeLinkTest, ARefusalWaitsTwoMinutesAndTheHeldSegmentComesBack) {
    // Refuses the first commit for lack of quota and transcribes each later one, so the same audio
    // fails once and then succeeds.
    server_.set_commit_script([](const CommitInfo& commit) -> std::vector<std::string> {
        if (commit.number == 1)
            return {
                Json{{"type", "conversation.item.input_audio_transcription.failed"},
                     {"item_id", commit.item_id},
                     {"error", {{"type", "insufficient_quota"}, {"code", "insufficient_quota"}}}}
                    .dump()};
        return {Json{{"type", "conversation.item.input_audio_transcription.completed"},
                     {"item_id", commit.item_id},
                     {"transcript", "heard " + std::to_string(commit.number)}}
                    .dump()};
    });
    testing::queue_segment(state_, 0.3f, 24'000, 2);
    ASSERT_TRUE(iterate_until([&] { return !link_->connected(); }));
    const auto lost_at = clock_.steady_now();
    EXPECT_EQ(recorder_.named("capture-provider-refusal").size(), 1u);
    EXPECT_EQ(recorder_.named("capture-partial-retired").size(), 1u);
    EXPECT_EQ(recorder_.states(), (std::vector<std::string>{"unavailable"}));
    EXPECT_TRUE(link_->reconnect_state().refused);
    // The loss came within the last tick before `lost_at`.
    EXPECT_GT(link_->reconnect_state().next_attempt, lost_at + 119s);
    EXPECT_LE(link_->reconnect_state().next_attempt, lost_at + 120s);

    // No attempt before the two minutes are up; the virtual clock runs them.
    while (clock_.steady_now() + 120ms < lost_at + 120s)
        iterate();
    // The last iteration starts before lost_at + 119.88 s. With the loss at most one tick before
    // lost_at, no attempt was due by then.
    EXPECT_EQ(server_.handshakes(), 1);
    // Steps the loop without after_tick, which holds the send pump, so the state between the
    // reconnect and the first transcript can be checked. Five ticks are 600 ms, enough to pass the
    // due time.
    for (int i = 0; i < 5 && !link_->connected(); ++i) {
        link_->reconnect_if_due(state_);
        if (!link_->connected())
            link_->wait_for_tick(state_, clock_.steady_now() + 120ms);
    }
    ASSERT_TRUE(link_->connected());
    // The client can see the connection before the server has counted the handshake, so the count
    // is awaited.
    EXPECT_TRUE(server_.wait_until([&] { return server_.handshakes() == 2; }));
    // Still refused until a transcript comes back: the reconnect does not announce "live".
    EXPECT_EQ(recorder_.states(), (std::vector<std::string>{"unavailable"}));

    ASSERT_TRUE(iterate_until([&] { return segment_texts().size() == 1; }));
    EXPECT_EQ(segment_texts(), (std::vector<std::string>{"heard 2"}));
    // The second commit carries the refused segment's own 24,000 samples: the refusal held the
    // audio instead of dropping it.
    EXPECT_EQ(server_.commits()[1].samples, std::vector<std::int16_t>(24'000, pcm_of(0.3f)));
    EXPECT_TRUE(contains(recorder_.log, "[capture] transcription is available again"));
    EXPECT_EQ(recorder_.states(), (std::vector<std::string>{"unavailable", "live"}));
    EXPECT_FALSE(link_->reconnect_state().refused);
    EXPECT_EQ(link_->reconnect_state().attempts, 0u);
}

TEST_F(RealtimeLinkTest, StopWithASilentServerDrainsEightSecondsAndCloses) {
    server_.set_answer_commits(false);
    // Nothing is sent before the stop, so finish has to flush both segments itself and then wait
    // for replies that don't come.
    testing::queue_segment(state_, 0.1f, 12'000, 1);
    testing::queue_segment(state_, 0.2f, 12'000, 2);
    const auto stopped_at = clock_.steady_now();
    LinkStop stop = link_->finish(state_);
    // The drain lasts its full 8 s, and flush and drain together stay under the 10 s bound.
    EXPECT_GE(clock_.steady_now() - stopped_at, 8s);
    EXPECT_LT(clock_.steady_now() - stopped_at, 10s);
    EXPECT_TRUE(server_.wait_until([&] { return server_.close_frames() == 1; }));
    EXPECT_EQ(server_.commits().size(), 2u);
    // Two unanswered segments give one notice, not one each, and that notice is also emitted as
    // the one capture-warning.
    ASSERT_EQ(stop.notices.size(), 1u);
    EXPECT_EQ(stop.notices[0].kind, "transcription-tail");
    EXPECT_EQ(recorder_.named("capture-warning").size(), 1u);
}

TEST_F(RealtimeLinkTest, StopFlushesAndWaitsForTheLastTranscript) {
    // No iteration runs before finish, so the audio, the commit and the transcript all pass within
    // that call.
    testing::queue_segment(state_, 0.1f, 12'000, 1);
    LinkStop stop = link_->finish(state_);
    EXPECT_TRUE(stop.notices.empty());
    EXPECT_EQ(segment_texts(), (std::vector<std::string>{"heard 1"}));
    EXPECT_TRUE(server_.wait_until([&] { return server_.close_frames() == 1; }));
}

TEST_F(RealtimeLinkTest, EachTickSendsAtMostFourSecondsOfAudioInQueueOrder) {
    server_.set_answer_commits(false);
    // 6 s of audio against a budget of 4 s: the first tick takes two chunks, exactly 96,000
    // samples, and the second takes the last 48,000 and the commit.
    queue_audio(state_.outbox, std::vector<float>(144'000, 0.1f));  // three chunks of 48,000
    capture::outbox_push(state_.outbox, capture::OutboxItem::commit_item(SegmentSummary{}));
    capture::outbox_push(state_.outbox, capture::OutboxItem::clear_item());
    link_->after_tick(state_);
    EXPECT_EQ(state_.send.samples_sent, 96'000u);
    link_->after_tick(state_);
    EXPECT_EQ(state_.send.samples_sent, 144'000u);
    ASSERT_TRUE(server_.wait_until([&] { return server_.messages().size() == 4; }));
    std::vector<std::string> types;
    for (const auto& message : server_.messages())
        types.push_back(Json::parse(message)["type"]);
    // The clear after the commit closes nothing and is never sent.
    EXPECT_EQ(types,
              (std::vector<std::string>{"input_audio_buffer.append", "input_audio_buffer.append",
                                        "input_audio_buffer.append", "input_audio_buffer.commit"}));
}

TEST_F(RealtimeLinkTest, EachAcknowledgementRestartsTheCommitReplyWait) {
    server_.set_answer_commits(false);
    testing::queue_segment(state_, 0.1f, 12'000, 1);
    testing::queue_segment(state_, 0.2f, 12'000, 2);
    iterate();
    ASSERT_TRUE(server_.wait_until([&] { return server_.commits().size() == 2; }));
    // Moves the clock on and handles messages, but doesn't run the commit-reply check, which
    // belongs to after_tick.
    link_->wait_for_tick(state_, clock_.steady_now() + 10s);
    // Automatic answers are off, so the acknowledgement of the first commit is sent by hand. It
    // takes one entry off pending_commits and leaves the second commit waiting.
    server_.send_to_all(
        Json{{"type", "input_audio_buffer.committed"}, {"item_id", "item_1"}}.dump());
    ASSERT_TRUE(iterate_until([&] { return state_.ledger.pending_commits.size() == 1; }));
    link_->wait_for_tick(state_, clock_.steady_now() + 10s);
    link_->after_tick(state_);
    EXPECT_TRUE(link_->connected());  // 20 s after the commits, but only 10 s after the last answer
    // Now 15 s have passed since the acknowledgement, which is the limit, and the second commit is
    // still unanswered.
    link_->wait_for_tick(state_, clock_.steady_now() + 5s);
    link_->after_tick(state_);
    EXPECT_FALSE(link_->connected());
}

TEST_F(RealtimeLinkTest, ACommitWithoutReplyDropsTheSocket) {
    server_.set_answer_commits(false);
    testing::queue_segment(state_, 0.1f, 12'000, 1);
    iterate();
    ASSERT_TRUE(server_.wait_until([&] { return server_.commits().size() == 1; }));
    // The iteration above adds at most one 120 ms tick, so the commit is at most 14.12 s old here,
    // under the 15 s limit. The further second below brings it to 15 s or just over.
    link_->wait_for_tick(state_, clock_.steady_now() + 14s);
    link_->after_tick(state_);
    EXPECT_TRUE(link_->connected());  // keepalive pings still go out meanwhile
    link_->wait_for_tick(state_, clock_.steady_now() + 1s);
    link_->after_tick(state_);
    EXPECT_FALSE(link_->connected());
    EXPECT_TRUE(
        contains(recorder_.log,
                 "[capture] transcription socket lost (no reply to a commit) — reconnecting"));
}

// A connector whose outcomes the test scripts; it records when each attempt was made.
class ScriptedConnector final : public RealtimeConnector {
  public:
    explicit ScriptedConnector(const platform::Clock& clock) : clock_(clock) {}

    // Accepts every send but ends at its first read, so the link loses this socket as soon as it
    // listens.
    class Channel final : public RealtimeChannel {
      public:
        bool send_text(std::string_view) override { return true; }
        bool send_ping() override { return true; }
        // Returns at once instead of waiting out the timeout: first the end of the stream, then
        // nothing.
        std::optional<ServerMessage> next_message(std::chrono::milliseconds) override {
            if (ended)
                return std::nullopt;
            ended = true;
            return ServerMessage{MessageKind::EndOfStream, {}};
        }
        void close() override {}
        bool ended = false;
    };

    std::expected<std::unique_ptr<RealtimeChannel>, ConnectError> connect(
        const SessionConfig& config, std::chrono::milliseconds) override {
        // Recorded before the outcome is chosen, so failed attempts count too. Attempts and
        // credentials get one entry per call and share an index, where 0 is the first connect.
        attempts.push_back(clock_.steady_now());
        credentials.push_back(config.value);
        // An empty script means failure, so a test lists only the outcomes up to the last one that
        // matters.
        if (outcomes.empty())
            return std::unexpected(ConnectError{false, "connect: Connection refused"});
        auto outcome = outcomes.front();
        outcomes.pop_front();
        if (outcome == Outcome::Connect)
            return std::make_unique<Channel>();
        // Both failures carry the same text; only the flag tells a timeout from a refusal.
        return std::unexpected(
            ConnectError{outcome == Outcome::TimeOut, "connect: Connection refused"});
    }

    enum class Outcome { Connect, Fail, TimeOut };
    std::deque<Outcome> outcomes;
    std::vector<steady::time_point> attempts;
    std::vector<std::string> credentials;

  private:
    const platform::Clock& clock_;
};

TEST_F(LinkFixture, FailingReconnectsFollowTheBackoffAndAnnounceOfflineOnce) {
    ScriptedConnector connector(clock_);
    // Only the first connect succeeds. Its channel ends at once, and every reconnect after that
    // fails.
    connector.outcomes = {ScriptedConnector::Outcome::Connect};
    make_link(connector, "wss://transcribe.invalid/");
    ASSERT_TRUE(link_->connect_first());
    SessionConfig fresh = testing::test_session("wss://transcribe.invalid/");
    fresh.value = "ek_fresh";
    // Parked before the loss, so the first reconnect, attempts[1], must already use it.
    link_->set_pending_session(fresh);
    // 15 attempts are the first connect and 14 reconnects, which leave 13 waits between
    // reconnects.
    while (connector.attempts.size() < 15)
        iterate();

    std::vector<long long> waits;
    // Starts at 2 because the gap between attempts 0 and 1 also holds the time before the loss.
    for (std::size_t i = 2; i < connector.attempts.size(); ++i)
        waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                            connector.attempts[i] - connector.attempts[i - 1])
                            .count());
    // Ticks come every 120 ms, so each attempt happens on the first tick at or after its time.
    const long long expected[] = {1'000,  1'500,  2'000,  2'500,  3'000,  3'500, 5'000,
                                  10'000, 20'000, 30'000, 30'000, 30'000, 30'000};
    ASSERT_EQ(waits.size(), std::size(expected));
    for (std::size_t i = 0; i < waits.size(); ++i) {
        // A 1,000 ms delay falls between the ticks at 960 and 1,080 ms, so the attempt comes at
        // 1,080, inside [1,000, 1,120).
        EXPECT_GE(waits[i], expected[i]) << i;
        EXPECT_LT(waits[i], expected[i] + 120) << i;
    }
    const auto states = recorder_.states();
    EXPECT_EQ(std::count(states.begin(), states.end(), "offline"), 1);
    // One request for the loss and one for each of the 14 failed reconnects.
    EXPECT_EQ(recorder_.named("capture-session-needed").size(), 15u);
    EXPECT_EQ(connector.credentials[1], "ek_fresh");
    EXPECT_TRUE(contains(recorder_.log, "[capture] reconnect failed: connect: Connection refused"));
}

TEST_F(LinkFixture, FirstConnectErrors) {
    ScriptedConnector connector(clock_);
    connector.outcomes = {ScriptedConnector::Outcome::Fail, ScriptedConnector::Outcome::TimeOut};
    make_link(connector, "wss://transcribe.invalid/");
    // Both calls use the same link: a failed first connect leaves it able to try again.
    EXPECT_EQ(link_->connect_first().error(), kStartConnectionError);
    EXPECT_EQ(link_->connect_first().error(), kStartTimeoutError);
    // Compares the whole log, so each failure writes exactly one line. The timeout line leaves out
    // the connector's text.
    EXPECT_EQ(recorder_.log,
              (std::vector<std::string>{
                  "[capture] realtime transcription connect failed: connect: Connection refused",
                  "[capture] realtime transcription connect timed out"}));
}

}  // namespace
}  // namespace kivo::transcription
