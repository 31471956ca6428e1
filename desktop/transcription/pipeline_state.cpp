/*
 * Builds the state of a recording and turns each segmenter answer into outbox items. Audio,
 * commits and clears share one queue, so the order of the pushes decides which audio precedes
 * which marker. The start of the current segment lives in the state: markers read it, and it moves
 * on only after the markers of the same answer are queued. Counters outlive a replaced segmenter
 * because they are folded into a carried total that is added back on reading.
 */
#include "desktop/transcription/pipeline_state.h"

#include <algorithm>

namespace kivo::transcription {

namespace {

// Describes the segment that is ending from the state as it stands, so it has to run before
// segment_start_seconds moves to the next segment.
capture::CommitMarker marker_for(const TranscriptionState& state, bool far_side, bool is_short) {
    capture::CommitMarker marker;
    marker.side = far_side ? kSideCall : kSideMic;
    marker.start = state.segment_start_seconds;
    marker.is_short = is_short;
    marker.speech_ms = state.segmenter.last_speech_ms;
    marker.energy = state.segmenter.last_energy;
    return marker;
}

// Durations and counts add up, while the three peaks keep the larger value: a carried 0.5 and a
// running 0 give 0.5.
void add_counters(capture::SegmenterCounters& into, const capture::SegmenterCounters& from) {
    into.gated_mic_ms += from.gated_mic_ms;
    into.gated_call_ms += from.gated_call_ms;
    into.gated_mic_peak = std::max(into.gated_mic_peak, from.gated_mic_peak);
    into.gated_call_peak = std::max(into.gated_call_peak, from.gated_call_peak);
    into.threshold_peak = std::max(into.threshold_peak, from.threshold_peak);
    into.cleared_segments += from.cleared_segments;
    into.forced_commits += from.forced_commits;
    into.voiced_ms += from.voiced_ms;
    into.short_commits += from.short_commits;
    into.relabelled_segments += from.relabelled_segments;
    into.turn_cuts += from.turn_cuts;
}

}  // namespace

capture::SegmenterConfig session_segmenter_config(bool merge_short_segments) {
    capture::SegmenterConfig config;
    config.merge_speech_ms = merge_short_segments ? 1500 : 0;
    return config;
}

TranscriptionState new_transcription_state(std::uint32_t mic_rate, std::uint32_t call_rate,
                                           capture::LogSink log) {
    TranscriptionState state;
    state.mixer = capture::new_mixer();
    state.mic_resampler = capture::new_resampler(mic_rate, kPipelineRate);
    state.call_resampler = capture::new_resampler(call_rate, kPipelineRate);
    state.ledger = new_item_index();
    state.outbox = capture::new_outbox(std::move(log));
    // Merging starts switched off; replace_segmenter can bring in a config that has it on.
    state.segmenter_config = session_segmenter_config(false);
    state.segmenter =
        capture::new_segmenter(state.segmenter_config, kPipelineRate, kPrerollSamples);
    return state;
}

void replace_segmenter(TranscriptionState& state, const capture::SegmenterConfig& config) {
    // Has to come before the segmenter is overwritten below, or its counts would be lost. A second
    // replacement adds to the same carried total.
    add_counters(state.carried_counters, state.segmenter.counters);
    state.carried_counters_present = true;
    state.segmenter_config = config;
    state.segmenter = capture::new_segmenter(config, kPipelineRate, kPrerollSamples);
}

capture::SegmenterCounters segmenter_totals(const TranscriptionState& state) {
    // Sums into a copy, so reading the totals leaves the running counters alone and can be
    // repeated.
    capture::SegmenterCounters totals = state.segmenter.counters;
    if (state.carried_counters_present)
        add_counters(totals, state.carried_counters);
    return totals;
}

void queue_audio(capture::Outbox& outbox, std::span<const float> audio) {
    // 100,000 samples become items of 48,000, 48,000 and 4,000; empty audio queues nothing.
    for (std::size_t at = 0; at < audio.size(); at += capture::kOutboxChunkSamples) {
        std::size_t n = std::min<std::size_t>(capture::kOutboxChunkSamples, audio.size() - at);
        auto part = audio.subspan(at, n);
        capture::outbox_push(outbox, capture::OutboxItem::audio_item({part.begin(), part.end()}));
    }
}

void queue_segmenter_output(TranscriptionState& state, const capture::SegmenterOutput& output,
                            double clock_seconds) {
    // Tests whether a side is set, not its value: false means the microphone and still queues a
    // commit. The cut segment ended before this chunk, so its marker goes in ahead of the audio.
    if (output.turn_far_side)
        capture::outbox_push(state.outbox, capture::OutboxItem::commit_item(
                                               marker_for(state, *output.turn_far_side, false)));
    queue_audio(state.outbox, output.audio);
    // The decision covers the audio just queued, so its marker follows it. A forced commit is
    // queued like an ordinary one.
    switch (output.decision) {
        case capture::SegmentDecision::Commit:
        case capture::SegmentDecision::ForcedCommit:
            capture::outbox_push(state.outbox, capture::OutboxItem::commit_item(marker_for(
                                                   state, output.far_side, output.short_commit)));
            break;
        case capture::SegmentDecision::Clear:
            capture::outbox_push(state.outbox, capture::OutboxItem::clear_item());
            break;
        case capture::SegmentDecision::None:
            break;
    }
    // Comes last because the markers above need the old start. At 10.0 s, back-dating by 1,500 ms
    // gives 8.5; back-dating by 20,000 ms would give -10 and is held at 0.
    if (output.starts_segment)
        state.segment_start_seconds = std::max(0.0, clock_seconds - output.backdate_ms / 1000.0);
}

}  // namespace kivo::transcription
