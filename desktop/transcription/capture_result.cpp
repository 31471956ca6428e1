/*
 * Reduces the running counters of a capture to one flat diagnostics record and writes that record,
 * the transcript lines and the speakers as compact JSON text. build_capture_diagnostics only reads
 * its inputs and converts units, so it can run while a pause is still open. Text goes out through
 * ObjectWriter: nested pieces such as the diagnostics object are first serialized to their own
 * string, then spliced in as finished JSON. capture_result_json parses that same text back instead
 * of building a second tree, so the key order is defined in one place. The functions share no
 * mutable state.
 */
#include "desktop/transcription/capture_result.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kivo::transcription {
namespace {

// Samples per second for the sample counters converted to seconds here. call_frames is not divided
// by it, because those frames are counted at the call stream's own rate.
constexpr std::uint64_t kRate = 24'000;

// Integer division drops the started second: 36,000 samples give 1 and 23,999 give 0.
std::uint64_t samples_to_seconds(std::uint64_t samples) {
    return samples / kRate;
}
// Truncates as well, so 2,999 ms gives 2. Add milliseconds up before converting, since converting
// each part would lose up to a second every time.
std::uint64_t ms_to_seconds(std::uint64_t ms) {
    return ms / 1000;
}
// Switches are stored as 0 or 1 so that they go through ObjectWriter::number like the counts and
// never appear as true or false.
std::uint32_t flag(bool on) {
    return on ? 1 : 0;
}

// The geometric mean of a group's segment levels, from the ledger's sum of logarithms.
std::uint32_t geometric_level_e4(const SideStats& stats) {
    // Without any level there is no mean, and the division below would divide by zero.
    if (stats.levels == 0)
        return 0;
    // The exponential of the average logarithm is the geometric mean: levels 0.01 and 0.04 give
    // the square root of 0.0004, which is 0.02 and is written as 200.
    double mean = std::exp(stats.log_level_sum / static_cast<double>(stats.levels));
    // The mean is narrowed to float before it is scaled, so a value close to a rounding step can
    // land on the other side than the double would. Dropping the cast can change the number
    // written.
    float narrowed = std::min(static_cast<float>(mean), 1.0f);
    return level_e4(narrowed);
}

// Paused milliseconds that fall between the first and the last kept segment.
std::uint64_t paused_in_speech_ms(const SessionTotals& session,
                                  std::span<const TranscriptSegment> segments) {
    // front() on an empty span is undefined, so this must come before the two reads below.
    if (segments.empty())
        return 0;
    double earliest = segments.front().at;
    double latest = segments.front().at;
    // The segments need not be sorted by time, so both ends are searched for: times 50, 5 and 110
    // give 5 and 110.
    for (const auto& s : segments) {
        earliest = std::min(earliest, s.at);
        latest = std::max(latest, s.at);
    }
    // Written as a negation to catch NaN. A NaN in the first segment survives every min and max,
    // because comparisons with it are false, and ends here; a NaN in a later segment is simply
    // passed over.
    if (!(latest >= earliest))
        return 0;
    auto to_ms = [](double seconds) -> std::uint64_t {
        double ms = seconds * 1000.0;
        // The negated test sends NaN, zero and negative times to 0. Converting NaN, or a value of
        // -1 or less, to an unsigned integer would be undefined.
        if (!(ms > 0))
            return 0;
        return static_cast<std::uint64_t>(ms);
    };
    const std::uint64_t from = to_ms(earliest);
    const std::uint64_t to = to_ms(latest);
    std::uint64_t total = 0;
    // Each finished pause is cut to the span between the first and the last segment. With a span
    // of 5,000 to 110,000, the pauses 10,000-20,000 and 100,000-130,000 add 10,000 each. Pauses
    // that overlapped one another would be counted twice.
    for (const auto& [start, end] : session.pause_intervals) {
        std::uint64_t lo = std::max(start, from);
        std::uint64_t hi = std::min(end, to);
        // A pause wholly outside the span has hi at or below lo. The values are unsigned, so
        // subtracting without this test would wrap to a huge number.
        if (hi > lo)
            total += hi - lo;
    }
    // A pause still running has no end yet, so it counts up to the last segment: one opened at
    // 108,000 adds 2,000 when that segment is at 110,000.
    if (session.pause_open_at) {
        std::uint64_t lo = std::max(*session.pause_open_at, from);
        if (to > lo)
            total += to - lo;
    }
    return total;
}

// Returns the text quoted and escaped. The arguments ask for no indentation, leave non-ASCII
// characters as UTF-8, and replace invalid UTF-8 with the replacement character, where the default
// handler would throw.
std::string json_text(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes "key":value pairs of one compact object.
class ObjectWriter {
  public:
    // Opens the object at once and keeps a reference, so the string must outlive the writer and
    // nothing else should append to it before close().
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
    void text(std::string_view key, const std::string& value) { raw(key, json_text(value)); }
    void number(std::string_view key, std::uint64_t value) { raw(key, fmt::format("{}", value)); }
    // The value must already be valid JSON, because it is copied in unchanged. The key is not
    // escaped either, so keys have to be plain names without quotes or backslashes.
    void raw(std::string_view key, std::string_view value) {
        if (!first_)
            out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
        out_ += value;
    }
    // The destructor does not do this, so the caller must call it exactly once before using the
    // string.
    void close() { out_ += '}'; }

  private:
    std::string& out_;
    bool first_ = true;
};

// Writes only the pairs; the caller opens and closes the object. The order of these calls is the
// order in the output, so a new field needs its line here at the same place as in the struct.
// Fields nobody filled in are still written, with their defaults.
void write_diagnostics(ObjectWriter& w, const CaptureDiagnostics& d) {
    w.text("channel_mode", d.channel_mode);
    w.text("model", d.model);
    w.text("language", d.language);
    w.text("noise_reduction", d.noise_reduction);
    w.number("mic_seconds", d.mic_seconds);
    w.number("system_seconds", d.system_seconds);
    w.number("mic_active_seconds", d.mic_active_seconds);
    w.number("system_active_seconds", d.system_active_seconds);
    w.number("system_audio_samples", d.system_audio_samples);
    w.number("speech_seconds", d.speech_seconds);
    w.number("sent_seconds", d.sent_seconds);
    w.number("replayed_seconds", d.replayed_seconds);
    w.number("committed_seconds", d.committed_seconds);
    w.number("mic_gated_seconds", d.mic_gated_seconds);
    w.number("system_gated_seconds", d.system_gated_seconds);
    w.number("mic_gated_peak_e4", d.mic_gated_peak_e4);
    w.number("system_gated_peak_e4", d.system_gated_peak_e4);
    w.number("threshold_peak_e4", d.threshold_peak_e4);
    w.number("segments_committed", d.segments_committed);
    w.number("segments_forced", d.segments_forced);
    w.number("clears", d.clears);
    w.number("lines", d.lines);
    w.number("chars", d.chars);
    w.number("words", d.words);
    w.number("delta_chars", d.delta_chars);
    w.number("empty_transcripts", d.empty_transcripts);
    w.number("failed_segments", d.failed_segments);
    w.number("rejected_commits", d.rejected_commits);
    w.number("lines_dropped", d.lines_dropped);
    w.number("bleed_dropped", d.bleed_dropped);
    w.number("reconnects", d.reconnects);
    w.number("paused_seconds", d.paused_seconds);
    w.number("paused_in_speech_seconds", d.paused_in_speech_seconds);
    w.number("mic_dropped_seconds", d.mic_dropped_seconds);
    w.number("system_dropped_seconds", d.system_dropped_seconds);
    w.number("backlog_dropped_seconds", d.backlog_dropped_seconds);
    w.number("spilled_seconds", d.spilled_seconds);
    w.number("catch_up", d.catch_up);
    w.number("stranded_tail", d.stranded_tail);
    w.number("in_person", d.in_person);
    w.number("merge_short_segments", d.merge_short_segments);
    w.number("speaker_turn_cuts", d.speaker_turn_cuts);
    w.number("speaker_cuts", d.speaker_cuts);
    w.number("split_refused", d.split_refused);
    w.number("split_on_speakers", d.split_on_speakers);
    w.number("aec_engaged", d.aec_engaged);
    w.number("aec_fell_back", d.aec_fell_back);
    // An absent value leaves the key out rather than writing 0, so a reader can tell it from a
    // measured 0.
    if (d.aec_erle_db)
        w.number("aec_erle_db", *d.aec_erle_db);
    w.number("aec_delay_changes", d.aec_delay_changes);
    w.number("short_commits", d.short_commits);
    w.number("short_empty_transcripts", d.short_empty_transcripts);
    w.number("empty_audio_seconds", d.empty_audio_seconds);
    w.number("empty_streamed_segments", d.empty_streamed_segments);
    w.number("empty_streamed_chars", d.empty_streamed_chars);
    w.number("empty_mic_segments", d.empty_mic_segments);
    w.number("empty_mic_speech_seconds", d.empty_mic_speech_seconds);
    w.number("empty_mic_level_e4", d.empty_mic_level_e4);
    w.number("empty_system_segments", d.empty_system_segments);
    w.number("empty_system_speech_seconds", d.empty_system_speech_seconds);
    w.number("empty_system_level_e4", d.empty_system_level_e4);
    w.number("heard_mic_segments", d.heard_mic_segments);
    w.number("heard_mic_speech_seconds", d.heard_mic_speech_seconds);
    w.number("heard_mic_level_e4", d.heard_mic_level_e4);
    w.number("heard_system_segments", d.heard_system_segments);
    w.number("heard_system_speech_seconds", d.heard_system_speech_seconds);
    w.number("heard_system_level_e4", d.heard_system_level_e4);
    w.number("gain_relabelled", d.gain_relabelled);
    w.number("mic_zero_seconds", d.mic_zero_seconds);
    w.number("system_zero_seconds", d.system_zero_seconds);
    w.number("mic_rebuilds", d.mic_rebuilds);
    w.number("mic_warned", d.mic_warned);
    w.number("system_warned", d.system_warned);
    w.number("call_side_warnings", d.call_side_warnings);
    w.number("call_side_warned_then_heard", d.call_side_warned_then_heard);
    w.number("tap_recovery", d.tap_recovery);
    w.number("mic_recovery", d.mic_recovery);
    w.number("mic_auto_select", d.mic_auto_select);
    w.number("mic_pref_system", d.mic_pref_system);
    w.number("tap_autostart_off", d.tap_autostart_off);
    w.number("clamshell", d.clamshell);
    w.number("process_input_muted", d.process_input_muted);
    w.number("mic_device_muted", d.mic_device_muted);
    w.number("mic_builtin_seconds", d.mic_builtin_seconds);
    w.number("mic_bluetooth_seconds", d.mic_bluetooth_seconds);
    w.number("mic_other_seconds", d.mic_other_seconds);
    w.number("mic_low_rate_seconds", d.mic_low_rate_seconds);
    w.number("output_bluetooth_seconds", d.output_bluetooth_seconds);
    w.number("call_rendering_seconds", d.call_rendering_seconds);
    w.number("mic_switches_builtin", d.mic_switches_builtin);
    w.number("mic_switch_reverted", d.mic_switch_reverted);
    w.number("mic_zero_rebuilds", d.mic_zero_rebuilds);
    w.number("mic_error_rebuilds", d.mic_error_rebuilds);
    w.number("mic_route_rebuilds", d.mic_route_rebuilds);
    w.number("tap_rebuilds_route", d.tap_rebuilds_route);
    w.number("tap_rebuilds_zero", d.tap_rebuilds_zero);
    w.number("tap_rebuilds_stall", d.tap_rebuilds_stall);
    w.number("tap_rebuild_failed", d.tap_rebuild_failed);
    w.number("tap_standard_fallbacks", d.tap_standard_fallbacks);
    w.number("tap_first_callback_ms", d.tap_first_callback_ms);
    w.number("call_end_measured", d.call_end_measured);
    w.number("call_end_holders", d.call_end_holders);
    w.number("call_end_call_apps", d.call_end_call_apps);
    w.number("call_end_tie_broken", d.call_end_tie_broken);
    w.number("call_end_tied", d.call_end_tied);
    w.number("call_end_ended", d.call_end_ended);
    w.number("call_end_resumed", d.call_end_resumed);
    w.number("call_end_joined", d.call_end_joined);
    w.number("call_end_handovers", d.call_end_handovers);
    w.number("update_staged", d.update_staged);
    w.number("bundle_replaced", d.bundle_replaced);
}

}  // namespace

std::uint32_t level_e4(double level) {
    // NaN must be caught first: clamp would pass it through, and converting it to an integer is
    // undefined.
    if (std::isnan(level))
        return 0;
    // Clamping before scaling keeps the conversion in range: 1.7 gives 10,000, -0.2 gives 0 and
    // 0.25 gives 2,500.
    double clamped = std::clamp(level, 0.0, 1.0);
    return static_cast<std::uint32_t>(std::round(clamped * 10'000.0));
}

// Fields not assigned here keep the struct's defaults, for example 0 for lines_dropped and
// mic_rebuilds and no value for aec_erle_db. The config and the ledger are held by reference in
// the inputs, so both must stay alive during the call; the returned record owns its strings.
CaptureDiagnostics build_capture_diagnostics(const DiagnosticsInputs& in) {
    const SessionConfig& config = in.config;
    const CommitLedger& ledger = in.ledger;
    const auto& seg = in.segmenter;
    CaptureDiagnostics d;
    // This system always segments the mixed signal; a configuration asking for split is refused.
    d.channel_mode = "mixed";
    d.model = config.model;
    d.language = config.language;
    d.noise_reduction = config.noise_reduction;
    d.mic_seconds = samples_to_seconds(in.mixer.mic_samples);
    d.system_seconds = samples_to_seconds(in.mixer.call_samples);
    d.mic_active_seconds = ms_to_seconds(in.mixer.mic_active_ms);
    d.system_active_seconds = ms_to_seconds(in.mixer.call_active_ms);
    // Kept as a raw count, since the rate needed to turn it into seconds is not among the inputs.
    d.system_audio_samples = in.call_frames;
    d.speech_seconds = ms_to_seconds(seg.voiced_ms);
    d.sent_seconds = samples_to_seconds(in.send.samples_sent);
    d.replayed_seconds = samples_to_seconds(in.send.samples_replayed);
    d.committed_seconds = samples_to_seconds(in.send.committed_samples);
    d.mic_gated_seconds = ms_to_seconds(seg.gated_mic_ms);
    d.system_gated_seconds = ms_to_seconds(seg.gated_call_ms);
    d.mic_gated_peak_e4 = level_e4(seg.gated_mic_peak);
    d.system_gated_peak_e4 = level_e4(seg.gated_call_peak);
    d.threshold_peak_e4 = level_e4(seg.threshold_peak);
    d.segments_committed = in.send.commits_sent;
    d.segments_forced = seg.forced_commits;
    d.clears = seg.cleared_segments;
    d.lines = ledger.lines;
    d.chars = ledger.chars;
    d.words = ledger.words;
    d.delta_chars = ledger.delta_chars;
    d.empty_transcripts = ledger.empty_transcripts;
    d.failed_segments = ledger.failed_segments;
    d.rejected_commits = ledger.rejected_commits;
    d.reconnects = in.session.reconnects;
    d.paused_seconds = ms_to_seconds(in.session.paused_ms);
    // The clipped pauses are summed in milliseconds and converted once, so only the total is
    // truncated.
    d.paused_in_speech_seconds = ms_to_seconds(paused_in_speech_ms(in.session, in.segments));
    d.mic_dropped_seconds = samples_to_seconds(in.mic_dropped_samples);
    d.system_dropped_seconds = samples_to_seconds(in.call_dropped_samples);
    d.backlog_dropped_seconds = samples_to_seconds(in.backlog_dropped_samples);
    d.stranded_tail = flag(in.stranded_tail);
    // All three conditions must hold: call audio was requested, the session had no meeting link,
    // and the call side was active for less than 3 seconds. 2,999 ms still gives 1, while 3,000 ms
    // gives 0. The link comes from the session totals, not from the configuration, which may say
    // something else.
    d.in_person = flag(config.sources == CaptureSources::MicAndSystem && !in.session.meeting_link &&
                       in.mixer.call_active_ms < 3'000);
    d.merge_short_segments = flag(config.merge_short_segments);
    d.speaker_turn_cuts = flag(config.speaker_turn_cuts);
    d.speaker_cuts = seg.turn_cuts;
    // Keeps a trace of the request, since channel_mode reads "mixed" either way.
    d.split_refused = flag(config.channel_mode == ChannelMode::Split);
    // Stays 0 even when the configuration turns split_on_speakers on.
    d.split_on_speakers = 0;
    d.short_commits = seg.short_commits;
    d.short_empty_transcripts = ledger.short_empty_transcripts;
    d.empty_audio_seconds = samples_to_seconds(ledger.empty_samples);
    d.empty_streamed_segments = ledger.empty_streamed_segments;
    d.empty_streamed_chars = ledger.empty_streamed_chars;
    // The ledger's call side is written under the "system" names. These references point into the
    // ledger and are used only within this call.
    const SideStats& empty_mic = ledger.empty_side[kSideMic];
    const SideStats& empty_call = ledger.empty_side[kSideCall];
    const SideStats& heard_mic = ledger.heard_side[kSideMic];
    const SideStats& heard_call = ledger.heard_side[kSideCall];
    d.empty_mic_segments = empty_mic.segments;
    d.empty_mic_speech_seconds = ms_to_seconds(empty_mic.speech_ms);
    d.empty_mic_level_e4 = geometric_level_e4(empty_mic);
    d.empty_system_segments = empty_call.segments;
    d.empty_system_speech_seconds = ms_to_seconds(empty_call.speech_ms);
    d.empty_system_level_e4 = geometric_level_e4(empty_call);
    d.heard_mic_segments = heard_mic.segments;
    d.heard_mic_speech_seconds = ms_to_seconds(heard_mic.speech_ms);
    d.heard_mic_level_e4 = geometric_level_e4(heard_mic);
    d.heard_system_segments = heard_call.segments;
    d.heard_system_speech_seconds = ms_to_seconds(heard_call.speech_ms);
    d.heard_system_level_e4 = geometric_level_e4(heard_call);
    d.gain_relabelled = seg.relabelled_segments;
    d.mic_zero_seconds = samples_to_seconds(in.mixer.mic_zero_samples);
    d.system_zero_seconds = samples_to_seconds(in.mixer.call_zero_samples);
    d.tap_recovery = flag(config.tap_recovery);
    d.mic_recovery = flag(config.mic_recovery);
    d.mic_auto_select = flag(config.mic_auto_select);
    d.mic_pref_system = flag(config.mic_preference);
    // The whole open time of the microphone goes under "other"; the builtin and bluetooth seconds
    // are not assigned here and stay 0.
    d.mic_other_seconds = ms_to_seconds(in.session.mic_open_ms);
    d.mic_low_rate_seconds = ms_to_seconds(in.session.mic_low_rate_ms);
    return d;
}

std::string json_number(double value) {
    // JSON has no spelling for NaN or infinity.
    if (!std::isfinite(value))
        return "null";
    std::string text = fmt::format("{}", value);
    // fmt prints a whole value as "3", which becomes "3.0". Text with an exponent such as "1e+21"
    // is left alone, because adding ".0" after the exponent would make it invalid JSON.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// The time goes through raw with json_number, because number() takes an unsigned integer and would
// cut off the fraction.
std::string serialize_transcript_line(const TranscriptLine& line) {
    std::string out;
    ObjectWriter w(out);
    w.text("speaker", line.speaker);
    w.text("text", line.text);
    w.raw("at", json_number(line.at));
    w.close();
    return out;
}

// One string per segment in the order given; nothing is sorted by time or merged.
std::vector<std::string> collect_transcript_lines(std::span<const TranscriptSegment> segments) {
    std::vector<std::string> lines;
    lines.reserve(segments.size());
    for (const auto& segment : segments)
        lines.push_back(serialize_transcript_line(segment));
    return lines;
}

CaptureResult make_capture_result(std::span<const TranscriptSegment> kept,
                                  std::uint32_t duration_seconds,
                                  std::optional<CaptureDiagnostics> diagnostics) {
    CaptureResult result;
    auto lines = collect_transcript_lines(kept);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator goes before each line but the first, so the text has no trailing newline
        // and no segments give an empty string. Newlines inside a segment's text are escaped by
        // json_text, so a raw newline only ever divides two lines.
        if (i > 0)
            result.transcript_jsonl += '\n';
        result.transcript_jsonl += lines[i];
    }
    for (const auto& segment : kept) {
        // The linear search keeps the order of first appearance, which a sorted set would lose:
        // "me", "them", "me" gives "me", "them".
        if (std::find(result.speakers.begin(), result.speakers.end(), segment.speaker) ==
            result.speakers.end())
            result.speakers.push_back(segment.speaker);
    }
    result.duration_seconds = duration_seconds;
    result.diagnostics = std::move(diagnostics);
    return result;
}

// Returns a complete object with its braces, which lets serialize_capture_result splice it in as a
// raw value.
std::string serialize_capture_diagnostics(const CaptureDiagnostics& diagnostics) {
    std::string out;
    ObjectWriter w(out);
    write_diagnostics(w, diagnostics);
    w.close();
    return out;
}

std::string serialize_capture_result(const CaptureResult& result) {
    std::string out;
    ObjectWriter w(out);
    // The transcript is JSON text carried inside a JSON string, so its quotes are escaped a second
    // time. A reader has to parse the outer object first and then each line.
    w.text("transcript_jsonl", result.transcript_jsonl);
    w.number("duration_seconds", result.duration_seconds);
    // The array is put together by hand because ObjectWriter writes only objects; no speakers give
    // "[]".
    std::string speakers = "[";
    for (std::size_t i = 0; i < result.speakers.size(); ++i) {
        if (i > 0)
            speakers += ',';
        speakers += json_text(result.speakers[i]);
    }
    speakers += ']';
    w.raw("speakers", speakers);
    // speaker_hints, catch_up_id, separation_id and screen_frames_id are never produced here.
    if (result.diagnostics)
        w.raw("diagnostics", serialize_capture_diagnostics(*result.diagnostics));
    // Diagnostics come last, and without them the key is missing rather than null.
    w.close();
    return out;
}

std::optional<nlohmann::ordered_json> capture_result_json(const CaptureResult& result) {
    // The last argument turns exceptions off, so text that fails to parse comes back as a
    // discarded value, tested below. ordered_json keeps the keys as they were read, where plain
    // json would sort them by name.
    auto value = nlohmann::ordered_json::parse(serialize_capture_result(result), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

}  // namespace kivo::transcription
