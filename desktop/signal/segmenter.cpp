/*
 * Turns each mixed chunk into audio to send plus a decision about the open segment. segmenter_step
 * measures the chunk, updates the learned levels and noise floor, and passes it to advance
 * directly or, when turn detection is on, through turn_step, which may hold chunks until a change
 * of speaker is confirmed or given up. Held chunks later run through advance in order. While a
 * segment is closed, quiet chunks fill the pre-roll, and the next voiced chunk reopens it.
 * Verdicts must be read before reset_open_segment, which zeroes the sums they rest on.
 */
#include "desktop/signal/segmenter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/saturating_time.h"

namespace kivo::capture {

namespace {

// The correlation at which microphone and call levels count as one source (the f64 value of the
// f32 0.6).
constexpr double kCorrelated = static_cast<double>(0.6f);
constexpr std::uint32_t kLearnMinMs = 3000;

struct ChunkView {
    std::span<const float> mix;
    float mic_rms = 0;
    float call_rms = 0;
};

using base::saturating_add;

// Whole milliseconds, rounded down: 480 samples at 24,000 Hz give 20, and 479 give 19. A zero rate
// is treated as 1 to avoid dividing by zero, and the result saturates instead of wrapping.
std::uint32_t ms_of(std::size_t samples, std::uint32_t rate) {
    std::uint64_t ms =
        static_cast<std::uint64_t>(samples) * 1000 / std::max<std::uint32_t>(rate, 1);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

double gain(const Segmenter& s) {
    return learned_gain(s.mic_energy, s.mic_ms, s.call_energy, s.call_ms);
}

// The verdict without the learned gain, used to count how often the gain changes a label. The
// factor 4 applies to energy, so the call wins once its RMS reaches half the microphone's.
bool plain_verdict(const Segmenter& s) {
    return s.call_sum > 0 && 4 * s.call_sum >= s.mic_sum;
}

// The verdict for a single chunk. The gain is capped at 1, so it can only favour the call: at a
// gain of 0.25, a call RMS of one quarter of the microphone's is enough.
bool frame_far(const Segmenter& s, float mic_rms, float call_rms) {
    double e = static_cast<double>(mic_rms * mic_rms) * std::min(gain(s), 1.0);
    double c = static_cast<double>(call_rms * call_rms);
    return c > 0 && 4 * c >= e;
}

void count_gated(Segmenter& s, const PrerollFrame& frame) {
    if (frame.mic_rms > 0) {
        s.counters.gated_mic_ms += frame.ms;
        s.counters.gated_mic_peak = std::max(s.counters.gated_mic_peak, frame.mic_rms);
    }
    if (frame.call_rms > 0) {
        s.counters.gated_call_ms += frame.ms;
        s.counters.gated_call_peak = std::max(s.counters.gated_call_peak, frame.call_rms);
    }
}

void drain_frames_as_gated(Segmenter& s) {
    for (const PrerollFrame& frame : s.preroll_frames)
        count_gated(s, frame);
    s.preroll_frames.clear();
    s.preroll_total_ms = 0;
}

void clear_preroll_samples(Segmenter& s) {
    s.preroll_head = 0;
    s.preroll_count = 0;
}

// Takes the pre-roll samples, oldest first, appending them to `out`.
void take_preroll_samples(Segmenter& s, std::vector<float>& out) {
    std::size_t capacity = s.preroll_samples.size();
    for (std::size_t i = 0; i < s.preroll_count; ++i)
        out.push_back(s.preroll_samples[(s.preroll_head + i) % capacity]);
    clear_preroll_samples(s);
}

void push_preroll(Segmenter& s, const ChunkView& chunk, std::uint32_t ms) {
    s.preroll_frames.push_back({ms, chunk.mic_rms, chunk.call_rms});
    s.preroll_total_ms += ms;
    // Frames are bounded by time, separately from the sample ring. With 20 ms chunks and a 400 ms
    // limit, the 21st makes 420 and pushes the oldest out. A chunk longer than the limit evicts
    // itself.
    while (s.preroll_total_ms > s.config.preroll_ms && !s.preroll_frames.empty()) {
        PrerollFrame oldest = s.preroll_frames.front();
        s.preroll_frames.pop_front();
        s.preroll_total_ms -= oldest.ms;
        count_gated(s, oldest);
    }
    std::size_t capacity = s.preroll_samples.size();
    if (capacity == 0)
        return;
    // Only the newest `capacity` samples of the chunk can survive.
    std::span<const float> samples = chunk.mix;
    if (samples.size() > capacity)
        samples = samples.last(capacity);
    for (float sample : samples) {
        // In a full ring the tail lands on the head, so the oldest sample is overwritten and the
        // head moves on: with capacity 4, head 1 and count 4, the tail is 5 % 4 = 1.
        std::size_t tail = (s.preroll_head + s.preroll_count) % capacity;
        s.preroll_samples[tail] = sample;
        if (s.preroll_count < capacity)
            ++s.preroll_count;
        else
            s.preroll_head = (s.preroll_head + 1) % capacity;
    }
}

// Leaves the closed flag, pre-roll, held chunks, noise floor and learned levels alone, as those
// outlive a segment.
void reset_open_segment(Segmenter& s) {
    s.near_ms = s.far_ms = 0;
    s.mic_levels.clear();
    s.call_levels.clear();
    s.speech_started = false;
    s.energy = s.mic_sum = s.call_sum = 0;
    s.mic_signal_ms = s.call_signal_ms = 0;
    s.mic_peak = s.call_peak = 0;
    s.speech_ms = s.pause_ms = s.segment_ms = s.sent_ms = 0;
}

// Callers take the verdict for their output first, because the reset at the end clears the sums. A
// None decision touches no counter but still resets the segment.
void close_segment(Segmenter& s, SegmentDecision decision) {
    s.last_energy = s.energy;
    s.last_speech_ms = s.speech_ms;
    if (decision == SegmentDecision::Commit || decision == SegmentDecision::ForcedCommit) {
        if (segment_far_side(s) != plain_verdict(s))
            s.counters.relabelled_segments += 1;
        if (decision == SegmentDecision::ForcedCommit)
            s.counters.forced_commits += 1;
    } else if (decision == SegmentDecision::Clear) {
        s.counters.gated_mic_ms += s.mic_signal_ms;
        s.counters.gated_call_ms += s.call_signal_ms;
        s.counters.gated_mic_peak = std::max(s.counters.gated_mic_peak, s.mic_peak);
        s.counters.gated_call_peak = std::max(s.counters.gated_call_peak, s.call_peak);
        s.counters.cleared_segments += 1;
    }
    reset_open_segment(s);
}

SegmenterOutput quiet_output(const Segmenter& s) {
    SegmenterOutput out;
    out.far_side = segment_far_side(s);
    return out;
}

// Stops streaming after a long silence. With the defaults and 20 ms chunks, silence after a pause
// commit builds a speechless segment, which has sent 1480 ms when the pause reaches 1500 ms and is
// cleared. A segment with only 300 ms of speech, too little for a pause commit, is committed here
// and flagged short. The closing chunk goes to the pre-roll, unsent.
SegmenterOutput close_at_silence(Segmenter& s, const ChunkView& chunk, std::uint32_t ms) {
    s.closed = true;
    SegmenterOutput out;
    if (s.speech_ms == 0 || s.sent_ms < s.config.min_sent_ms) {
        out.decision = s.sent_ms > 0 ? SegmentDecision::Clear : SegmentDecision::None;
    } else {
        out.decision = SegmentDecision::Commit;
        if (s.speech_ms < s.config.min_commit_speech_ms) {
            s.counters.short_commits += 1;
            out.short_commit = true;
        }
    }
    out.far_side = segment_far_side(s);
    close_segment(s, out.decision);
    push_preroll(s, chunk, ms);
    return out;
}

SegmenterOutput advance(Segmenter& s, const ChunkView& chunk, const FrameStat& stat) {
    const SegmenterConfig& c = s.config;
    const std::uint32_t ms = stat.ms;
    if (s.closed && !stat.voiced) {
        push_preroll(s, chunk, ms);
        return quiet_output(s);
    }
    SegmenterOutput out;
    if (!s.closed && !stat.voiced) {
        s.pause_ms += ms;
        s.segment_ms += ms;
    }
    if (stat.voiced) {
        // A short segment past its pause waits to merge, but not with the other side's speech. The
        // verdict is read before this chunk is added, so the new voice cannot sway it.
        if (c.merge_speech_ms > 0 && !s.closed && s.speech_ms > 0 &&
            s.speech_ms < c.merge_speech_ms && s.pause_ms >= c.min_commit_pause_ms &&
            s.sent_ms >= c.min_sent_ms) {
            bool verdict = segment_far_side(s);
            if (verdict != stat.far_dominant) {
                // The other side speaks after a short segment: cut it here instead of merging.
                out.turn_far_side = verdict;
                s.last_energy = s.energy;
                s.last_speech_ms = s.speech_ms;
                if (plain_verdict(s) != verdict)
                    s.counters.relabelled_segments += 1;
                reset_open_segment(s);
            }
        }
        s.segment_ms += ms;
        s.speech_ms += ms;
        s.energy += static_cast<double>(ms) * stat.rms * stat.rms;
        s.pause_ms = 0;
        if (stat.far_dominant)
            s.far_ms += ms;
        else
            s.near_ms += ms;
    }
    const double n = static_cast<double>(chunk.mix.size());
    const double mic_term = n * chunk.mic_rms * chunk.mic_rms;
    const double call_term = n * chunk.call_rms * chunk.call_rms;
    s.mic_sum += mic_term;
    s.call_sum += call_term;

    // Reopening discards the sums built up so far and counts this chunk alone. The pre-roll goes
    // out ahead of it and enters sent_ms, but not speech_ms or the verdict. Its frames are dropped
    // without being counted as gated, since their audio is now sent.
    if (s.closed && stat.voiced) {
        reset_open_segment(s);
        s.segment_ms = s.speech_ms = ms;
        s.energy = static_cast<double>(ms) * stat.rms * stat.rms;
        (stat.far_dominant ? s.far_ms : s.near_ms) = ms;
        s.mic_sum = mic_term;
        s.call_sum = call_term;
        s.closed = false;
        s.speech_started = false;
        s.preroll_frames.clear();
        s.preroll_total_ms = 0;
        out.audio.reserve(s.preroll_count + chunk.mix.size());
        take_preroll_samples(s, out.audio);
        out.audio.insert(out.audio.end(), chunk.mix.begin(), chunk.mix.end());
        out.starts_segment = true;
    } else if (!s.closed && !stat.voiced && s.pause_ms >= c.close_silence_ms) {
        return close_at_silence(s, chunk, ms);
    } else {
        out.audio.assign(chunk.mix.begin(), chunk.mix.end());
    }

    s.sent_ms += ms_of(out.audio.size(), s.rate);
    if (chunk.mic_rms > 0) {
        s.mic_signal_ms += ms;
        s.mic_peak = std::max(s.mic_peak, chunk.mic_rms);
    }
    if (chunk.call_rms > 0) {
        s.call_signal_ms += ms;
        s.call_peak = std::max(s.call_peak, chunk.call_rms);
    }
    if (chunk.mic_rms > kPresenceLevel && chunk.call_rms > kPresenceLevel) {
        s.mic_levels.push_back(chunk.mic_rms);
        s.call_levels.push_back(chunk.call_rms);
    }
    if (stat.voiced && !out.audio.empty() && !s.speech_started) {
        s.speech_started = true;
        out.starts_segment = true;
    }

    out.far_side = segment_far_side(s);
    // The order matters: at the length limit a segment without speech is cleared before the commit
    // branches see it, and one with too little sent waits. With the defaults, 500 ms of speech and
    // a 600 ms pause commit; without such a pause the commit is forced at 15,000 ms.
    if (s.segment_ms >= c.max_segment_ms && s.speech_ms == 0) {
        out.decision = s.sent_ms > 0 ? SegmentDecision::Clear : SegmentDecision::None;
    } else if (s.sent_ms < c.min_sent_ms) {
        out.decision = SegmentDecision::None;
    } else if (s.speech_ms >= c.min_commit_speech_ms && s.speech_ms >= c.merge_speech_ms &&
               s.pause_ms >= c.min_commit_pause_ms) {
        out.decision = SegmentDecision::Commit;
    } else if (s.segment_ms >= c.max_segment_ms) {
        out.decision = SegmentDecision::ForcedCommit;
    }
    if (out.decision != SegmentDecision::None)
        close_segment(s, out.decision);
    return out;
}

// Queues a chunk while a turn is undecided. A match resets the misses, but a miss keeps the
// confirmed time, so a brief pause does not restart the confirmation. The stat stays as measured
// on arrival, whatever the threshold is at replay.
void hold(Segmenter& s, const ChunkView& chunk, const FrameStat& stat) {
    if (stat.voiced && stat.far_dominant == s.candidate) {
        s.candidate_confirmed_ms += stat.ms;
        s.candidate_miss_ms = 0;
    } else {
        s.candidate_miss_ms += stat.ms;
    }
    s.held_ms += stat.ms;
    s.held.push_back({{chunk.mix.begin(), chunk.mix.end()}, chunk.mic_rms, chunk.call_rms, stat});
}

// Runs the held chunks through advance and joins their audio into one output. The first turn
// verdict found is kept, while the segment verdict and the decision come from the last chunk.
SegmenterOutput replay_held(Segmenter& s) {
    if (s.held.empty())
        return quiet_output(s);
    std::vector<HeldChunk> held = std::move(s.held);
    s.held.clear();
    s.candidate_confirmed_ms = s.candidate_miss_ms = s.held_ms = 0;
    SegmenterOutput joined;
    for (const HeldChunk& h : held) {
        SegmenterOutput step = advance(s, {h.mix, h.mic_rms, h.call_rms}, h.stat);
        joined.audio.insert(joined.audio.end(), step.audio.begin(), step.audio.end());
        joined.starts_segment = joined.starts_segment || step.starts_segment;
        if (!joined.turn_far_side)
            joined.turn_far_side = step.turn_far_side;
        joined.far_side = step.far_side;
        joined.short_commit = step.short_commit;
        joined.decision = step.decision;
    }
    joined.backdate_ms = 0;
    return joined;
}

SegmenterOutput cut_turn(Segmenter& s) {
    bool verdict = segment_far_side(s);
    s.last_energy = s.energy;
    s.last_speech_ms = s.speech_ms;
    if (plain_verdict(s) != verdict)
        s.counters.relabelled_segments += 1;
    reset_open_segment(s);
    s.counters.turn_cuts += 1;
    // Measured before the replay zeroes held_ms. Fifteen held chunks of 20 ms give 300 - 20 = 280,
    // the time from the start of the first held chunk to the start of the current one.
    std::uint32_t last_ms = s.held.empty() ? 0 : s.held.back().stat.ms;
    std::uint32_t backdate = s.held_ms > last_ms ? s.held_ms - last_ms : 0;
    SegmenterOutput out = replay_held(s);
    out.turn_far_side = verdict;
    out.backdate_ms = backdate;
    return out;
}

SegmenterOutput confirm_or_wait(Segmenter& s) {
    if (s.candidate_confirmed_ms >= s.config.turn_confirm_ms)
        return cut_turn(s);
    return quiet_output(s);
}

SegmenterOutput turn_step(Segmenter& s, const ChunkView& chunk, const FrameStat& stat) {
    const SegmenterConfig& c = s.config;
    if (!s.held.empty()) {
        bool matches = stat.voiced && stat.far_dominant == s.candidate;
        // Gives up after more than 180 ms of misses in a row (the tenth at 20 ms each), or once
        // the segment plus the hold reaches the length limit, where advance can force the commit.
        bool give_up =
            (!matches && s.candidate_miss_ms + stat.ms > 180) ||
            static_cast<std::uint64_t>(stat.ms) + s.segment_ms + s.held_ms >= c.max_segment_ms;
        hold(s, chunk, stat);
        if (give_up)
            return replay_held(s);
        return confirm_or_wait(s);
    }
    // Inside the merge window advance makes its own cut when the side changes, so no hold starts
    // there.
    bool in_merge_window = s.speech_ms > 0 && s.speech_ms < c.merge_speech_ms &&
                           s.pause_ms >= c.min_commit_pause_ms && s.sent_ms >= c.min_sent_ms;
    bool may_start = stat.voiced && s.speech_started && !s.closed &&
                     s.speech_ms >= c.min_commit_speech_ms && !in_merge_window;
    if (!may_start)
        return advance(s, chunk, stat);
    // The side with more voiced time; a tie falls back to the energy verdict.
    bool side = s.far_ms > s.near_ms ? true : s.near_ms > s.far_ms ? false : segment_far_side(s);
    if (stat.far_dominant == side ||
        static_cast<std::uint64_t>(s.segment_ms) + stat.ms >= c.max_segment_ms)
        return advance(s, chunk, stat);
    s.candidate = stat.far_dominant;
    hold(s, chunk, stat);
    return confirm_or_wait(s);
}

// Replays held chunks, then commits the open segment when it has speech and enough was sent,
// clears it when only something was sent, and leaves it untouched otherwise.
SegmenterOutput settle_open_segment(Segmenter& s) {
    SegmenterOutput out;
    out.audio = replay_held(s).audio;
    out.far_side = segment_far_side(s);
    if (s.speech_ms > 0 && s.sent_ms >= s.config.min_sent_ms)
        out.decision = SegmentDecision::Commit;
    else if (s.sent_ms > 0)
        out.decision = SegmentDecision::Clear;
    if (out.decision != SegmentDecision::None)
        close_segment(s, out.decision);
    return out;
}

}  // namespace

Segmenter new_segmenter(const SegmenterConfig& config, std::uint32_t rate,
                        std::size_t preroll_capacity) {
    Segmenter s;
    s.config = config;
    s.rate = rate;
    // The ring keeps this size; 400 ms of pre-roll at 24,000 Hz takes 9600 samples.
    s.preroll_samples.assign(preroll_capacity, 0.0f);
    s.candidate = true;
    return s;
}

double learned_gain(double mic_energy, std::uint32_t mic_ms, double call_energy,
                    std::uint32_t call_ms) {
    if (mic_ms < kLearnMinMs || call_ms < kLearnMinMs)
        return 1.0;
    // Mean power per side, so the durations need not match: call speech at RMS 0.1 and microphone
    // speech at 0.05 give 0.01 / 0.0025 = 4. Zero microphone energy gives infinity, clamped to 16,
    // or NaN when the call's is zero too, which clamp would not catch.
    double g = (call_energy / call_ms) / (mic_energy / mic_ms);
    if (std::isnan(g))
        return 1.0;
    return std::clamp(g, 0.0625, 16.0);
}

bool levels_move_together(std::span<const float> a, std::span<const float> b) {
    std::size_t n = std::min(a.size(), b.size());
    if (n < 3)
        return true;
    double mean_a = 0, mean_b = 0;
    for (std::size_t i = 0; i < n; ++i) {
        mean_a += a[i];
        mean_b += b[i];
    }
    mean_a /= static_cast<double>(n);
    mean_b /= static_cast<double>(n);
    double va = 0, vb = 0, cov = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double da = a[i] - mean_a, db = b[i] - mean_b;
        va += da * da;
        vb += db * db;
        cov += da * db;
    }
    // A spread near zero would make the division below meaningless, so flat lists are settled
    // first.
    if (va < 1e-12)
        return vb < 1e-12;
    if (vb < 1e-12)
        return false;
    return cov / (std::sqrt(va) * std::sqrt(vb)) >= kCorrelated;
}

float segmenter_threshold(const Segmenter& s) {
    return std::max(s.noise_floor * s.config.floor_factor, s.config.min_threshold);
}

bool segment_far_side(const Segmenter& s) {
    if (s.call_sum <= 0)
        return false;
    double g = gain(s);
    // When the levels move together, the gain can only favour the call, as in frame_far. Otherwise
    // a gain above 1 counts in full: at 16 the call needs four times the microphone's energy.
    double h = levels_move_together(s.mic_levels, s.call_levels) ? std::min(g, 1.0) : g;
    return 4 * s.call_sum >= h * s.mic_sum;
}

SegmenterOutput segmenter_step(Segmenter& s, const MixedChunk& chunk) {
    if (chunk.gap) {
        // A segment never straddles a gap: it is committed or cleared here and a fresh one opens.
        SegmenterOutput out = settle_open_segment(s);
        // Done after settling, because the replay can push to the pre-roll, and audio from before
        // the gap must not lead into what follows it.
        clear_preroll_samples(s);
        drain_frames_as_gated(s);
        s.closed = false;
        out.starts_segment = true;
        return out;
    }
    if (chunk.mix.empty())
        return quiet_output(s);

    const std::uint32_t ms = ms_of(chunk.mix.size(), s.rate);
    const float rms = rms_of(chunk.mix);
    // Taken before the floor moves, so a chunk does not shift its own bar. On the first chunk the
    // floor is 0 and the minimum applies; an RMS of 0.01 then sets the floor to 0.003 and, by
    // default, the next threshold to 0.009.
    const float threshold = segmenter_threshold(s);
    s.counters.threshold_peak = std::max(s.counters.threshold_peak, threshold);
    if (rms > threshold)
        s.counters.voiced_ms += ms;

    // The call's level is learned whenever it is above the threshold, even with the microphone
    // active; the microphone's is learned only while the call is at or below the presence level.
    if (chunk.call_rms > kPresenceLevel) {
        if (chunk.call_rms > threshold) {
            s.call_energy += static_cast<double>(ms) * chunk.call_rms * chunk.call_rms;
            s.call_ms = saturating_add(s.call_ms, ms);
        }
    } else if (chunk.mic_rms > std::max(threshold, kPresenceLevel)) {
        s.mic_energy += static_cast<double>(ms) * chunk.mic_rms * chunk.mic_rms;
        s.mic_ms = saturating_add(s.mic_ms, ms);
    }

    // The floor falls fast towards quieter chunks and rises slowly (about 2000 chunks).
    if (rms < s.noise_floor || s.noise_floor == 0)
        s.noise_floor = 0.3f * rms + 0.7f * s.noise_floor;
    else
        s.noise_floor = 0.0005f * rms + 0.9995f * s.noise_floor;

    FrameStat stat{ms, rms, rms > threshold, frame_far(s, chunk.mic_rms, chunk.call_rms)};
    ChunkView view{chunk.mix, chunk.mic_rms, chunk.call_rms};
    if (s.config.turn_confirm_ms == 0)
        return advance(s, view, stat);
    return turn_step(s, view, stat);
}

// Held chunks are settled first; whatever then remains in the pre-roll was never sent and is
// counted as gated.
SegmenterOutput segmenter_finish(Segmenter& s) {
    SegmenterOutput out = settle_open_segment(s);
    drain_frames_as_gated(s);
    clear_preroll_samples(s);
    return out;
}

}  // namespace kivo::capture
