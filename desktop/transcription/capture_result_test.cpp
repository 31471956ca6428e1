/*
 * Pins the exact text and the unit conversions of the capture result. Most diagnostics tests go
 * through the build helper, which fills in only the counters a test cares about, and then check
 * single fields; the serialization tests compare whole strings, so a moved key or a differently
 * written number fails them. The expected key order is kept here as a separate list, so changing
 * the writer means changing this list too.
 */
#include "desktop/transcription/capture_result.h"

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

namespace kivo::transcription {
namespace {

// The diagnostics keys in the order the front end and the service expect them.
constexpr const char* kDiagnosticsKeys =
    "channel_mode model language noise_reduction mic_seconds system_seconds mic_active_seconds "
    "system_active_seconds system_audio_samples speech_seconds sent_seconds replayed_seconds "
    "committed_seconds mic_gated_seconds system_gated_seconds mic_gated_peak_e4 "
    "system_gated_peak_e4 threshold_peak_e4 segments_committed segments_forced clears lines chars "
    "words delta_chars empty_transcripts failed_segments rejected_commits lines_dropped "
    "bleed_dropped reconnects paused_seconds paused_in_speech_seconds mic_dropped_seconds "
    "system_dropped_seconds backlog_dropped_seconds spilled_seconds catch_up stranded_tail "
    "in_person merge_short_segments speaker_turn_cuts speaker_cuts split_refused split_on_speakers "
    "aec_engaged aec_fell_back aec_erle_db aec_delay_changes short_commits short_empty_transcripts "
    "empty_audio_seconds empty_streamed_segments empty_streamed_chars empty_mic_segments "
    "empty_mic_speech_seconds empty_mic_level_e4 empty_system_segments empty_system_speech_seconds "
    "empty_system_level_e4 heard_mic_segments heard_mic_speech_seconds heard_mic_level_e4 "
    "heard_system_segments heard_system_speech_seconds heard_system_level_e4 gain_relabelled "
    "mic_zero_seconds system_zero_seconds mic_rebuilds mic_warned system_warned call_side_warnings "
    "call_side_warned_then_heard tap_recovery mic_recovery mic_auto_select mic_pref_system "
    "tap_autostart_off clamshell process_input_muted mic_device_muted mic_builtin_seconds "
    "mic_bluetooth_seconds mic_other_seconds mic_low_rate_seconds output_bluetooth_seconds "
    "call_rendering_seconds mic_switches_builtin mic_switch_reverted mic_zero_rebuilds "
    "mic_error_rebuilds mic_route_rebuilds tap_rebuilds_route tap_rebuilds_zero tap_rebuilds_stall "
    "tap_rebuild_failed tap_standard_fallbacks tap_first_callback_ms call_end_measured "
    "call_end_holders call_end_call_apps call_end_tie_broken call_end_tied call_end_ended "
    "call_end_resumed call_end_joined call_end_handovers update_staged bundle_replaced";

// Only the model matters to the assertions. language and noise_reduction keep their defaults,
// which the key-order test expects to be written as empty strings; value and ws_url are not read
// when diagnostics are built.
SessionConfig config_with(std::string model) {
    SessionConfig config;
    config.value = "k";
    config.model = std::move(model);
    config.ws_url = "wss://h/";
    return config;
}

// The defaults stand for a capture in which nothing was counted. The segmenter comes before the
// session here, the reverse of their order in DiagnosticsInputs.
CaptureDiagnostics build(const SessionConfig& config, const CommitLedger& ledger,
                         MixerTotals mixer = {}, capture::SegmenterCounters segmenter = {},
                         SessionTotals session = {},
                         std::span<const TranscriptSegment> segments = {}) {
    // The members are filled by position: the empty braces are the send counters, the four zeros
    // are call_frames and the three dropped-sample counts, and false is stranded_tail. A member
    // added in the middle of the struct would shift the values after it.
    return build_capture_diagnostics(DiagnosticsInputs{
        config, mixer, {}, std::move(session), segmenter, ledger, 0, 0, 0, 0, false, segments});
}

// The expected text is assembled from the key list. Every key without a case of its own must be 0,
// so this also pins the configuration switches written as flags to off by default.
TEST(CaptureDiagnostics, WrittenWithEveryKeyInOrder) {
    const SessionConfig config = config_with("gpt-4o-transcribe");
    const CommitLedger ledger = new_item_index();
    const std::string written = serialize_capture_diagnostics(build(config, ledger));

    std::string expected = "{";
    std::istringstream keys(kDiagnosticsKeys);
    std::string key;
    int count = 0;
    while (keys >> key) {
        if (key == "aec_erle_db")
            continue;  // written only when a value exists, which never happens here
        // The counter does two jobs: it decides whether a comma is needed and it counts the keys.
        // aec_erle_db is skipped before this point and is not counted.
        if (count++ > 0)
            expected += ',';
        expected += "\"" + key + "\":";
        if (key == "channel_mode")
            expected += "\"mixed\"";
        else if (key == "model")
            expected += "\"gpt-4o-transcribe\"";
        else if (key == "language" || key == "noise_reduction")
            expected += "\"\"";
        else if (key == "in_person")
            expected += "1";  // call audio recorded, no meeting link, no call activity
        else
            expected += "0";
    }
    expected += "}";
    // Guards the list itself. A key removed from both the list and the writer would still give
    // equal strings, but not this count.
    EXPECT_EQ(count, 109);
    EXPECT_EQ(written, expected);
}

TEST(CaptureDiagnostics, Conversions) {
    SessionConfig config = config_with("m");
    config.channel_mode = ChannelMode::Split;
    config.split_on_speakers = true;
    config.mic_preference = true;
    CommitLedger ledger = new_item_index();
    ledger.heard_side[kSideMic].segments = 2;
    // The geometric mean of 0.01 and 0.04 is 0.02, expected below as 200. An arithmetic mean would
    // give 250, so the two cannot be confused.
    ledger.heard_side[kSideMic].log_level_sum = std::log(0.01) + std::log(0.04);
    ledger.heard_side[kSideMic].levels = 2;
    capture::SegmenterCounters segmenter;
    // One peak above the range and one below it, to reach both ends of the clamp; 0.25 is inside
    // and scales to 2,500.
    segmenter.gated_mic_peak = 1.7f;
    segmenter.gated_call_peak = -0.2f;
    segmenter.threshold_peak = 0.25f;
    MixerTotals mixer;
    // One and a half seconds at 24,000 samples per second, and one sample short of a full second:
    // they must give 1 and 0, not be rounded up.
    mixer.mic_samples = 36'000;
    mixer.call_samples = 23'999;
    mixer.call_active_ms = 5'000;
    CaptureDiagnostics d = build(config, ledger, mixer, segmenter);
    EXPECT_EQ(d.mic_seconds, 1u);
    EXPECT_EQ(d.system_seconds, 0u);
    EXPECT_EQ(d.heard_mic_level_e4, 200u);
    // Only the heard side was filled in, so a mix-up of the heard and empty statistics would show
    // here. The level also covers the case without any levels.
    EXPECT_EQ(d.empty_mic_segments, 0u);
    EXPECT_EQ(d.empty_mic_level_e4, 0u);
    EXPECT_EQ(d.mic_gated_peak_e4, 10'000u);
    EXPECT_EQ(d.system_gated_peak_e4, 0u);
    EXPECT_EQ(d.threshold_peak_e4, 2'500u);
    // The configuration asked for split, yet the mode stays mixed and the request shows only in
    // split_refused.
    EXPECT_EQ(d.channel_mode, "mixed");
    EXPECT_EQ(d.split_refused, 1u);
    EXPECT_EQ(d.split_on_speakers, 0u);
    EXPECT_EQ(d.mic_pref_system, 1u);
    EXPECT_FALSE(d.aec_erle_db);
    EXPECT_EQ(level_e4(std::nan("")), 0u);

    config.channel_mode = ChannelMode::Mixed;
    EXPECT_EQ(build(config, ledger).split_refused, 0u);
}

TEST(CaptureDiagnostics, InPerson) {
    struct Case {
        CaptureSources sources;
        bool meeting_link;
        std::uint64_t call_active_ms;
        std::uint32_t expected;
    };
    // The first row fails on the sources and the last on the meeting link. The two between them
    // sit on either side of the 3,000 ms limit.
    const Case cases[] = {
        {CaptureSources::MicOnly, false, 0, 0},
        {CaptureSources::MicAndSystem, false, 2'999, 1},
        {CaptureSources::MicAndSystem, false, 3'000, 0},
        {CaptureSources::MicAndSystem, true, 0, 0},
    };
    const CommitLedger ledger = new_item_index();
    for (const Case& c : cases) {
        // Built anew for each row, so no setting carries over from the row before.
        SessionConfig config = config_with("m");
        config.sources = c.sources;
        // The link the session took over when it went live counts, not the configuration's.
        config.meeting_link = !c.meeting_link;
        MixerTotals mixer;
        mixer.call_active_ms = c.call_active_ms;
        SessionTotals session;
        session.meeting_link = c.meeting_link;
        EXPECT_EQ(build(config, ledger, mixer, {}, session).in_person, c.expected)
            << c.call_active_ms;
    }
}

TEST(CaptureDiagnostics, PausedInsideTheConversation) {
    const SessionConfig config = config_with("m");
    const CommitLedger ledger = new_item_index();
    SessionTotals session;
    session.pause_intervals = {{10'000, 20'000}, {100'000, 130'000}};
    // Deliberately out of order: the earliest time is in the middle, so taking the first segment
    // as the start would give a wrong span. The span is 5 s to 110 s.
    const std::vector<TranscriptSegment> segments{
        {"me", "a", 50}, {"them", "b", 5}, {"me", "c", 110}};
    // The first pause counts in full with 10 s, the second only from 100 s to 110 s, together 20.
    EXPECT_EQ(build(config, ledger, {}, {}, session, segments).paused_in_speech_seconds, 20u);

    session.pause_open_at = 108'000;  // still paused: 108 s to 110 s counts too
    EXPECT_EQ(build(config, ledger, {}, {}, session, segments).paused_in_speech_seconds, 22u);
    // Without segments there is no conversation to measure against, so even the open pause adds
    // nothing.
    EXPECT_EQ(build(config, ledger, {}, {}, session, {}).paused_in_speech_seconds, 0u);
}

TEST(CaptureResult, TranscriptLines) {
    // In the raw string, \n is a backslash and an n: the newline in the text must come out
    // escaped, and the whole number 3 as 3.0.
    EXPECT_EQ(serialize_transcript_line({"me", "Hallo \"du\"\n", 3}),
              R"({"speaker":"me","text":"Hallo \"du\"\n","at":3.0})");
    EXPECT_EQ(serialize_transcript_line({"them", "é", 0.1}),
              R"({"speaker":"them","text":"é","at":0.1})");
    EXPECT_EQ(serialize_transcript_line({"me", "x", std::nan("")}),
              R"({"speaker":"me","text":"x","at":null})");
    // A whole number large enough for exponent form must not get ".0" added.
    EXPECT_EQ(json_number(1e21), "1e+21");
    EXPECT_EQ(json_number(-2.5), "-2.5");
}

TEST(CaptureResult, WrittenInOrder) {
    const std::vector<TranscriptSegment> kept{
        {"me", "one", 1.5}, {"them", "two", 2}, {"me", "three", 3}};
    CaptureResult result = make_capture_result(kept, 90, std::nullopt);
    // The quotes of each line are escaped because the transcript is a string inside the object,
    // and the \n between lines is the escaped separator. "me" speaks twice but is listed once, and
    // the diagnostics key is missing.
    EXPECT_EQ(serialize_capture_result(result),
              R"({"transcript_jsonl":"{\"speaker\":\"me\",\"text\":\"one\",\"at\":1.5}\n)"
              R"({\"speaker\":\"them\",\"text\":\"two\",\"at\":2.0}\n)"
              R"({\"speaker\":\"me\",\"text\":\"three\",\"at\":3.0}",)"
              R"("duration_seconds":90,"speakers":["me","them"]})");

    CaptureDiagnostics diagnostics;
    diagnostics.model = "m";
    CaptureResult empty = make_capture_result({}, 0, diagnostics);
    const std::string written = serialize_capture_result(empty);
    // Only the start and the end are compared, since the full key sequence is checked in
    // WrittenWithEveryKeyInOrder. An empty transcript must still give an empty string and an empty
    // array.
    EXPECT_TRUE(written.starts_with(
        R"({"transcript_jsonl":"","duration_seconds":0,"speakers":[],"diagnostics":{"channel_mode":"mixed","model":"m",)"))
        << written;
    // The two closing braces end the diagnostics and the outer object, which shows that nothing
    // follows the diagnostics.
    EXPECT_TRUE(written.ends_with(R"("update_staged":0,"bundle_replaced":0}})")) << written;
}

}  // namespace
}  // namespace kivo::transcription
