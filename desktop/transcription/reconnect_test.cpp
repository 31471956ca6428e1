/*
 * Checks the backoff schedule, the choice of notices at stop, and the effects of losing a socket.
 * The first two are tables run through functions that keep no state. The socket test drives
 * on_socket_lost three times on the same state, so its later indexes into the log and the emitted
 * events depend on what the earlier calls added.
 */
#include "desktop/transcription/reconnect.h"

#include <gtest/gtest.h>

namespace kivo::transcription {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, Schedule) {
    // The cases sit on both sides of each change of rule: 7 is the last linear step (3,500 ms), 8
    // starts the doubling at 5,000, and 11 would be 40,000 but is held at 30,000. The largest
    // 32-bit count shows that the shift stays bounded.
    const std::pair<std::uint32_t, long long> cases[] = {
        {0, 500},     {1, 500},     {2, 1'000},   {3, 1'500},    {4, 2'000},
        {5, 2'500},   {6, 3'000},   {7, 3'500},   {8, 5'000},    {9, 10'000},
        {10, 20'000}, {11, 30'000}, {16, 30'000}, {400, 30'000}, {0xffffffffu, 30'000},
    };
    for (const auto& [attempts, ms] : cases)
        EXPECT_EQ(backoff_delay(attempts, false).count(), ms) << attempts;
    // A refusal overrides the attempt count: 3 attempts would otherwise give 1,500 ms. The
    // comparison converts between seconds and milliseconds.
    EXPECT_EQ(backoff_delay(3, true), 120s);
}

TEST(TranscriptNotices, Table) {
    struct Case {
        const char* name;
        NoticeInputs in;
        std::vector<std::string> kinds;
    };
    // Starts from default inputs and lets the lambda set the flags a case is about, so a row shows
    // just what differs from a recording with nothing to report.
    auto with = [](auto change) {
        NoticeInputs in;
        change(in);
        return in;
    };
    const Case cases[] = {
        {"nothing", {}, {}},
        {"stopped while down",
         with([](auto& i) { i.untranscribed_at_stop = true; }),
         {"transcription-gap"}},
        {"stopped while down after a refusal",
         with([](auto& i) { i.untranscribed_at_stop = i.refused = true; }),
         {"transcription-unavailable"}},
        {"tail on a healthy socket",
         with([](auto& i) { i.untranscribed_at_stop = i.connected_at_stop = true; }),
         {"transcription-tail"}},
        {"tail while re-sending is a gap",
         with([](auto& i) { i.untranscribed_at_stop = i.connected_at_stop = i.resent = true; }),
         {"transcription-gap"}},
        {"lost audio", with([](auto& i) { i.audio_lost = true; }), {"transcription-gap"}},
        {"lost audio already warned",
         with([](auto& i) { i.audio_lost = i.gap_warned = true; }),
         {}},
        {"failed after a warned gap",
         with([](auto& i) {
             i.audio_lost = i.gap_warned = true;
             i.failed_count = 2;
         }),
         {"transcription-failed"}},
        {"failed already warned",
         with([](auto& i) {
             i.failed_count = 2;
             i.failed_warned = true;
         }),
         {}},
        {"both",
         with([](auto& i) {
             i.untranscribed_at_stop = true;
             i.failed_count = 1;
         }),
         {"transcription-gap", "transcription-failed"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> kinds;
        for (const auto& notice : transcript_notices(c.in))
            kinds.push_back(notice.kind);
        // Comparing whole vectors checks the order as well as the kinds, so the gap notice has to
        // come before the failed one.
        EXPECT_EQ(kinds, c.kinds) << c.name;
    }
    EXPECT_EQ(transcript_notices(with([](auto& i) { i.audio_lost = true; }))[0].text,
              kGapNoticeText);
}

// A channel that accepts whatever is sent and receives nothing. The loss test needs a non-null
// socket to drop, not any traffic.
class NullChannel final : public RealtimeChannel {
  public:
    bool send_text(std::string_view) override { return true; }
    bool send_ping() override { return true; }
    std::optional<ServerMessage> next_message(std::chrono::milliseconds) override {
        return std::nullopt;
    }
    void close() override {}
};

TEST(SocketLoss, RequeuesSchedulesAndAsksForASession) {
    std::vector<std::pair<std::string, nlohmann::json>> emitted;
    std::vector<std::string> log;
    LiveEvents events{[&](std::string_view name, const nlohmann::json& payload) {
                          emitted.emplace_back(name, payload);
                      },
                      [&](std::string_view line) { log.emplace_back(line); }};
    TranscriptionState state = new_transcription_state(24'000, 24'000);
    // 60,000 samples exceed one requeue chunk of 48,000, so the segment has to come back split in
    // two, 48,000 and 12,000.
    commit_sent(state.ledger, SegmentSummary{}, std::vector<float>(60'000, 0.1f));
    std::unique_ptr<RealtimeChannel> socket = std::make_unique<NullChannel>();
    ReconnectState reconnect;
    // One more failure makes 5 attempts, still in the linear range, so the expected delay is 5 x
    // 500 = 2,500 ms.
    reconnect.attempts = 4;
    const auto now = std::chrono::steady_clock::time_point{} + 100s;

    on_socket_lost(events, socket, state, reconnect, false, "closed", now);
    EXPECT_FALSE(socket);
    EXPECT_EQ(reconnect.attempts, 5u);
    EXPECT_EQ(reconnect.next_attempt, now + 2'500ms);
    // One loss writes two log lines, the second from emit_capture_state, which also sends the
    // capture-state event. The session request adds an event but no line.
    EXPECT_EQ(
        log,
        (std::vector<std::string>{
            "[capture] transcription socket lost (closed) — reconnecting",
            "[capture] state=reconnecting: Reconnecting to transcription — still recording."}));
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].first, "capture-state");
    EXPECT_EQ(emitted[0].second["state"], "reconnecting");
    EXPECT_EQ(emitted[1].first, "capture-session-needed");
    EXPECT_TRUE(emitted[1].second.is_null());
    // The held segment is back at the head as chunks of at most 48,000 samples, then its commit.
    ASSERT_EQ(state.outbox.front.size(), 3u);
    EXPECT_EQ(state.outbox.front[0].audio.size(), 48'000u);
    EXPECT_EQ(state.outbox.front[1].audio.size(), 12'000u);
    EXPECT_EQ(state.outbox.front[2].kind, capture::OutboxKind::Commit);
    EXPECT_TRUE(state.outbox.outage_backlog);

    // A second report of the same loss changes nothing.
    on_socket_lost(events, socket, state, reconnect, false, "error", now);
    EXPECT_EQ(reconnect.attempts, 5u);
    EXPECT_EQ(emitted.size(), 2u);

    // A socket that lived 30 s restarts the count; a refused account waits two minutes.
    socket = std::make_unique<NullChannel>();
    reconnect.refused = true;
    // The long-lived socket resets the count to 0, yet the wait is 120 s because the refusal
    // branch does not consult the count. The repeated report added nothing, so this loss starts at
    // index 2 in both the events and the log.
    on_socket_lost(events, socket, state, reconnect, true, "account refused", now);
    EXPECT_EQ(reconnect.attempts, 0u);
    EXPECT_EQ(reconnect.next_attempt, now + 120s);
    EXPECT_EQ(emitted[2].second["state"], "unavailable");
    EXPECT_EQ(log[2],
              "[capture] transcription socket lost (account refused) — account refused, next try "
              "in 120s");
}

}  // namespace
}  // namespace kivo::transcription
