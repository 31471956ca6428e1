#pragma once
// What stop_capture answers: the finished transcript, the length of the recording, who spoke, and
// the take's content-free diagnostics. The JSON is written by hand, byte for byte, because the
// front end merges and uploads it as it stands (key order fixed, numbers like 3.0 kept as written).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/signal/commit_ledger.h"
#include "desktop/signal/outbox.h"
#include "desktop/signal/segmenter.h"
#include "desktop/transcription/session_config.h"

namespace kivo::transcription {

// One finished transcript segment: "me" (microphone), "them" (call) or "Room" (microphone of an
// in-person take); `at` is seconds from the recording's time origin.
struct TranscriptSegment {
    std::string speaker;
    std::string text;
    double at = 0;

    bool operator==(const TranscriptSegment&) const = default;
};
using TranscriptLine = TranscriptSegment;

// The flat diagnostics record; every field is written under its own name, in declaration order.
struct CaptureDiagnostics {
    std::string channel_mode = "mixed";
    std::string model;
    std::string language;
    std::string noise_reduction;
    std::uint64_t mic_seconds = 0;
    std::uint64_t system_seconds = 0;
    std::uint64_t mic_active_seconds = 0;
    std::uint64_t system_active_seconds = 0;
    std::uint64_t system_audio_samples = 0;
    std::uint64_t speech_seconds = 0;
    std::uint64_t sent_seconds = 0;
    std::uint64_t replayed_seconds = 0;
    std::uint64_t committed_seconds = 0;
    std::uint64_t mic_gated_seconds = 0;
    std::uint64_t system_gated_seconds = 0;
    std::uint32_t mic_gated_peak_e4 = 0;
    std::uint32_t system_gated_peak_e4 = 0;
    std::uint32_t threshold_peak_e4 = 0;
    std::uint64_t segments_committed = 0;
    std::uint64_t segments_forced = 0;
    std::uint64_t clears = 0;
    std::uint64_t lines = 0;
    std::uint64_t chars = 0;
    std::uint64_t words = 0;
    std::uint64_t delta_chars = 0;
    std::uint64_t empty_transcripts = 0;
    std::uint64_t failed_segments = 0;
    std::uint64_t rejected_commits = 0;
    std::uint64_t lines_dropped = 0;
    std::uint64_t bleed_dropped = 0;
    std::uint64_t reconnects = 0;
    std::uint64_t paused_seconds = 0;
    std::uint64_t paused_in_speech_seconds = 0;
    std::uint64_t mic_dropped_seconds = 0;
    std::uint64_t system_dropped_seconds = 0;
    std::uint64_t backlog_dropped_seconds = 0;
    std::uint64_t spilled_seconds = 0;
    std::uint32_t catch_up = 0;
    std::uint32_t stranded_tail = 0;
    std::uint32_t in_person = 0;
    std::uint32_t merge_short_segments = 0;
    std::uint32_t speaker_turn_cuts = 0;
    std::uint64_t speaker_cuts = 0;
    std::uint32_t split_refused = 0;
    std::uint32_t split_on_speakers = 0;
    std::uint32_t aec_engaged = 0;
    std::uint32_t aec_fell_back = 0;
    std::optional<std::uint32_t> aec_erle_db;  // written only when present
    std::uint64_t aec_delay_changes = 0;
    std::uint64_t short_commits = 0;
    std::uint64_t short_empty_transcripts = 0;
    std::uint64_t empty_audio_seconds = 0;
    std::uint64_t empty_streamed_segments = 0;
    std::uint64_t empty_streamed_chars = 0;
    std::uint64_t empty_mic_segments = 0;
    std::uint64_t empty_mic_speech_seconds = 0;
    std::uint32_t empty_mic_level_e4 = 0;
    std::uint64_t empty_system_segments = 0;
    std::uint64_t empty_system_speech_seconds = 0;
    std::uint32_t empty_system_level_e4 = 0;
    std::uint64_t heard_mic_segments = 0;
    std::uint64_t heard_mic_speech_seconds = 0;
    std::uint32_t heard_mic_level_e4 = 0;
    std::uint64_t heard_system_segments = 0;
    std::uint64_t heard_system_speech_seconds = 0;
    std::uint32_t heard_system_level_e4 = 0;
    std::uint64_t gain_relabelled = 0;
    std::uint64_t mic_zero_seconds = 0;
    std::uint64_t system_zero_seconds = 0;
    std::uint32_t mic_rebuilds = 0;
    std::uint32_t mic_warned = 0;
    std::uint32_t system_warned = 0;
    std::uint32_t call_side_warnings = 0;
    std::uint32_t call_side_warned_then_heard = 0;
    std::uint32_t tap_recovery = 0;
    std::uint32_t mic_recovery = 0;
    std::uint32_t mic_auto_select = 0;
    std::uint32_t mic_pref_system = 0;
    std::uint32_t tap_autostart_off = 0;
    std::uint32_t clamshell = 0;
    std::uint32_t process_input_muted = 0;
    std::uint32_t mic_device_muted = 0;
    std::uint64_t mic_builtin_seconds = 0;
    std::uint64_t mic_bluetooth_seconds = 0;
    std::uint64_t mic_other_seconds = 0;
    std::uint64_t mic_low_rate_seconds = 0;
    std::uint64_t output_bluetooth_seconds = 0;
    std::uint64_t call_rendering_seconds = 0;
    std::uint64_t mic_switches_builtin = 0;
    std::uint64_t mic_switch_reverted = 0;
    std::uint64_t mic_zero_rebuilds = 0;
    std::uint64_t mic_error_rebuilds = 0;
    std::uint64_t mic_route_rebuilds = 0;
    std::uint64_t tap_rebuilds_route = 0;
    std::uint64_t tap_rebuilds_zero = 0;
    std::uint64_t tap_rebuilds_stall = 0;
    std::uint64_t tap_rebuild_failed = 0;
    std::uint64_t tap_standard_fallbacks = 0;
    std::uint64_t tap_first_callback_ms = 0;
    std::uint32_t call_end_measured = 0;
    std::uint32_t call_end_holders = 0;
    std::uint32_t call_end_call_apps = 0;
    std::uint32_t call_end_tie_broken = 0;
    std::uint32_t call_end_tied = 0;
    std::uint32_t call_end_ended = 0;
    std::uint32_t call_end_resumed = 0;
    std::uint32_t call_end_joined = 0;
    std::uint32_t call_end_handovers = 0;
    std::uint32_t update_staged = 0;
    std::uint32_t bundle_replaced = 0;
};

struct CaptureResult {
    std::string transcript_jsonl;
    std::uint32_t duration_seconds = 0;
    std::vector<std::string> speakers;
    std::optional<CaptureDiagnostics> diagnostics;
};

// The mixer tick's running totals (24 kHz samples and milliseconds of active blocks).
struct MixerTotals {
    std::uint64_t mic_samples = 0;
    std::uint64_t call_samples = 0;
    std::uint64_t mic_active_ms = 0;
    std::uint64_t call_active_ms = 0;
    std::uint64_t mic_zero_samples = 0;
    std::uint64_t call_zero_samples = 0;
};

// The capture session's own totals.
struct SessionTotals {
    std::uint64_t reconnects = 0;
    std::uint64_t paused_ms = 0;
    // Finished pauses as [start, end] milliseconds on the session clock, and the start of a pause
    // still running when the diagnostics are built.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pause_intervals;
    std::optional<std::uint64_t> pause_open_at;
    std::uint64_t mic_open_ms = 0;
    std::uint64_t mic_low_rate_ms = 0;
    // The session's meeting_link as it stood when the connection first went live.
    bool meeting_link = false;
};

struct DiagnosticsInputs {
    const SessionConfig& config;
    MixerTotals mixer;
    capture::SendCounters send;
    SessionTotals session;
    capture::SegmenterCounters segmenter;
    const CommitLedger& ledger;
    // Mono frames the call-audio stream delivered at its own rate.
    std::uint64_t call_frames = 0;
    std::uint64_t mic_dropped_samples = 0;
    std::uint64_t call_dropped_samples = 0;
    std::uint64_t backlog_dropped_samples = 0;
    bool stranded_tail = false;
    // The transcript segments kept so far (for the paused time inside the conversation).
    std::span<const TranscriptSegment> segments;
};

CaptureDiagnostics build_capture_diagnostics(const DiagnosticsInputs& in);

// A level between 0 and 1 as a whole number 0..10,000 (rounded half away from zero; NaN gives 0).
std::uint32_t level_e4(double level);

// {"speaker":..,"text":..,"at":..} compactly; `at` always with a fraction or an exponent.
std::string serialize_transcript_line(const TranscriptLine& line);
std::vector<std::string> collect_transcript_lines(std::span<const TranscriptSegment> segments);
// The lines joined with "\n", and the distinct speakers in order of first appearance.
CaptureResult make_capture_result(std::span<const TranscriptSegment> kept,
                                  std::uint32_t duration_seconds,
                                  std::optional<CaptureDiagnostics> diagnostics);
std::string serialize_capture_diagnostics(const CaptureDiagnostics& diagnostics);
std::string serialize_capture_result(const CaptureResult& result);
// The same answer as a JSON value for the bridge, its keys (and the diagnostics' keys) in the order
// serialize_capture_result writes them; none when that text does not read back as JSON.
std::optional<nlohmann::ordered_json> capture_result_json(const CaptureResult& result);

// A 64-bit float in the shortest form that reads back to it, "3.0" for whole values, null when not
// finite.
std::string json_number(double value);

}  // namespace kivo::transcription
