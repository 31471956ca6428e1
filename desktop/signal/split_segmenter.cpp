/*
 * Cuts the microphone and the call into speech segments of their own and leaves out microphone
 * runs judged to be the call leaking in. split_step measures both sides and updates the learned
 * levels, then for each track records the frame, steps the segmenter, spreads the released audio
 * over runs in collect_output and, on a commit, lets cut_segments judge the runs and build the
 * segments. Frames must be recorded before output is collected, since pre-roll makes one output
 * span several frames. split_finish closes what is still open.
 */
#include "desktop/signal/split_segmenter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "base/saturating_time.h"

namespace kivo::capture {

namespace {

constexpr std::size_t kRecentFrames = 64;
constexpr std::uint64_t kOtherRecentSamples = 48'000;
constexpr double kRunLimitMs = 1200;
constexpr std::uint32_t kCallTailMs = 240;
constexpr std::uint32_t kMinGroupVoicedMs = 200;

using base::saturating_add;

double energy_of(std::span<const float> samples) {
    double sum = 0;
    for (float s : samples)
        sum += static_cast<double>(s) * s;
    return sum;
}

float rms_from_energy(double energy, std::size_t n) {
    return n == 0 ? 0.0f : static_cast<float>(std::sqrt(energy / static_cast<double>(n)));
}

// `samples` resized to `n`, padded with silence.
std::vector<float> fitted(std::span<const float> samples, std::size_t n) {
    std::vector<float> out(n, 0.0f);
    std::copy_n(samples.begin(), std::min(n, samples.size()), out.begin());
    return out;
}

// Judges whether a microphone run is the call heard again through the microphone. The learned gain
// can lower the microphone's energy but not raise it, and it counts once both sides have 3000 ms
// of speech behind them.
bool is_bleed(const SplitSegmenter& state, const SpeechRun& run) {
    if (run.other_energy <= 0)
        return false;
    double e = run.own_energy;
    if (state.mic_ms >= 3000 && state.call_ms >= 3000)
        e *= std::min(
            learned_gain(state.mic_energy, state.mic_ms, state.call_energy, state.call_ms), 1.0);
    // A very faint run needs no comparison of levels: scaled energy of at most 1% of the call's,
    // and unscaled energy of at most twice the summed creator_level. With 1,200 samples at a
    // creator_level of 0.0001 that sum is 0.12, so the limit is 0.24.
    if (run.creator_flag && run.call_tail && e <= 0.01 * run.other_energy &&
        run.own_energy <= 2 * run.creator_level_sum)
        return true;
    // Otherwise there must be enough shared activity to compare. A run with twice the call's
    // energy can still be bleed without creator_flag (2 is below 4.0), but not with it (2 is above
    // 0.1).
    if (run.both_active_ms < 360 || run.own_levels.size() < 3 ||
        e > run.other_energy * (run.creator_flag ? 0.1 : 4.0))
        return false;
    return levels_move_together(run.own_levels, run.other_levels);
}

// Turns a finished track into segments. Without bleed the whole audio is one segment with the
// segmenter's own totals; with bleed, energy and voiced time are summed again from the runs that
// are kept.
void cut_segments(SplitSegmenter& state, ChannelTrack& track, std::vector<ChannelSegment>& out) {
    if (track.audio.empty())
        return;
    const std::uint64_t base = track.started ? track.start_sample : state.position;
    const double rate = static_cast<double>(std::max<std::uint32_t>(track.rate, 1));
    const std::uint8_t side = track.is_call_side ? 1 : 0;
    bool any_bleed = false;
    if (!track.is_call_side)
        for (const SpeechRun& run : track.runs)
            any_bleed = any_bleed || is_bleed(state, run);
    if (!any_bleed) {
        out.push_back({track.audio, static_cast<double>(base) / rate, track.segmenter.last_energy,
                       track.segmenter.last_speech_ms, side});
        return;
    }
    // Groups of consecutive clean runs; a bleed run ends the group at its start.
    std::size_t group_first = 0;
    bool in_group = false;
    double group_energy = 0;
    std::uint32_t group_voiced_ms = 0;
    auto close_group = [&](std::uint64_t end) {
        // A group with less than 200 ms of voice is dropped, but the totals are reset either way.
        if (in_group && group_voiced_ms >= kMinGroupVoicedMs) {
            std::uint64_t begin = track.runs[group_first].start;
            out.push_back({{track.audio.begin() + static_cast<std::ptrdiff_t>(begin),
                            track.audio.begin() + static_cast<std::ptrdiff_t>(end)},
                           static_cast<double>(base + begin) / rate,
                           group_energy,
                           group_voiced_ms,
                           side});
        }
        in_group = false;
        group_energy = 0;
        group_voiced_ms = 0;
    };
    // With runs at 0, 24,000 and 36,000 and the middle one bleed, the groups are 0 to 24,000 and
    // 36,000 to the end; at 24 kHz the second starts 1.5 s after the first.
    for (std::size_t i = 0; i < track.runs.size(); ++i) {
        const SpeechRun& run = track.runs[i];
        if (is_bleed(state, run)) {
            state.bleed_runs += 1;
            close_group(run.start);
            continue;
        }
        if (!in_group) {
            in_group = true;
            group_first = i;
        }
        group_energy += run.own_voiced_energy;
        group_voiced_ms = saturating_add(group_voiced_ms, run.own_voiced_ms);
    }
    close_group(track.audio.size());
}

// Leaves recent and other_recent alone: the pre-roll of the next segment reaches back into frames
// from before the reset.
void reset_track(ChannelTrack& track) {
    track.audio.clear();
    track.runs.clear();
    track.started = false;
}

// Spreads the segmenter's H output samples over the newest frame records and adds them to the
// track's audio and runs.
void collect_output(ChannelTrack& track, std::span<const float> output) {
    const std::size_t h = output.size();
    // Shares, newest record first; the oldest record taken gets whatever remains.
    std::vector<std::pair<const SplitFrame*, std::size_t>> shares;
    std::size_t remaining = h;
    for (auto it = track.recent.rbegin(); it != track.recent.rend() && remaining > 0; ++it) {
        bool oldest = std::next(it) == track.recent.rend();
        // 3,000 samples over frames of 1,200 give shares of 1,200, 1,200 and 600. The oldest
        // record takes the rest even beyond its own size, so that the shares add up to h.
        std::size_t q = oldest ? remaining : std::min<std::size_t>(remaining, it->own_samples);
        shares.emplace_back(&*it, q);
        remaining -= q;
    }
    std::reverse(shares.begin(), shares.end());

    // The other side's samples aligned with the output: its newest h, zeros where too few.
    std::vector<float> aligned(h, 0.0f);
    std::size_t have = std::min(h, track.other_recent.size());
    {
        std::vector<float> recent = track.other_recent.newest(have);
        std::copy(recent.begin(), recent.end(),
                  aligned.begin() + static_cast<std::ptrdiff_t>(h - have));
    }

    const float threshold = segmenter_threshold(track.segmenter);
    const double rate = static_cast<double>(std::max<std::uint32_t>(track.rate, 1));
    std::size_t offset = 0;
    for (auto [frame, q] : shares) {
        if (q == 0)
            continue;
        auto own = output.subspan(offset, q);
        double own_energy = frame->own_energy, other_energy = frame->other_energy;
        float own_rms = frame->own_rms, other_rms = frame->other_rms;
        double ms = frame->ms;
        // A frame taken in part cannot use its stored totals, so energy and level are measured
        // again on the slice. Its time shrinks in proportion: 600 of 1,200 samples turn 50 ms into
        // 25.
        if (q != frame->own_samples) {
            own_energy = energy_of(own);
            other_energy = energy_of(std::span<const float>(aligned).subspan(offset, q));
            own_rms = rms_from_energy(own_energy, q);
            other_rms = rms_from_energy(other_energy, q);
            ms = frame->own_samples == 0 ? static_cast<double>(q) * 1000.0 / rate
                                         : std::round(frame->ms * static_cast<double>(q) /
                                                      static_cast<double>(frame->own_samples));
        }
        // A microphone run has one value of call_tail and of creator_flag, since is_bleed reads
        // them for the whole run. The length limit waits until the other side is audible, so a run
        // can grow past 1200 ms while that side is quiet.
        bool new_run = track.runs.empty();
        if (!new_run) {
            const SpeechRun& last = track.runs.back();
            if (!track.is_call_side &&
                (last.call_tail != frame->call_tail || last.creator_flag != frame->creator_flag))
                new_run = true;
            if (other_rms > kPresenceLevel && last.ms >= kRunLimitMs)
                new_run = true;
        }
        if (new_run) {
            SpeechRun run;
            // Read before the samples are added, so the end of one run is the start of the next.
            run.start = track.audio.size();
            run.call_tail = frame->call_tail;
            run.creator_flag = frame->creator_flag;
            track.runs.push_back(std::move(run));
        }
        SpeechRun& run = track.runs.back();
        track.audio.insert(track.audio.end(), own.begin(), own.end());
        run.records += 1;
        run.ms += static_cast<double>(q) * 1000.0 / rate;
        run.own_energy += own_energy;
        run.other_energy += other_energy;
        run.creator_level_sum += static_cast<double>(frame->creator_level) * static_cast<double>(q);
        // Levels are stored in pairs, so the two lists stay equally long for levels_move_together.
        if (own_rms > kPresenceLevel && other_rms > kPresenceLevel) {
            run.own_levels.push_back(own_rms);
            run.other_levels.push_back(other_rms);
            run.both_active_ms += ms;
        }
        if (own_rms > threshold) {
            // Clamped before the cast, because converting a double outside the integer's range is
            // undefined.
            auto voiced = static_cast<std::uint32_t>(
                std::min<double>(ms, std::numeric_limits<std::uint32_t>::max()));
            run.own_voiced_ms = saturating_add(run.own_voiced_ms, voiced);
            run.own_voiced_energy += ms * static_cast<double>(own_rms) * own_rms;
        }
        offset += q;
    }
}

void sort_by_start(std::vector<ChannelSegment>& segments) {
    // Equal start times keep the order of insertion, microphone before call.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const ChannelSegment& a, const ChannelSegment& b) {
                         return a.start_seconds < b.start_seconds;
                     });
}

}  // namespace

SplitSegmenter new_split_segmenter(const SegmenterConfig& mic_config,
                                   const SegmenterConfig& call_config, std::uint32_t rate,
                                   std::size_t preroll_capacity, bool creator_flag,
                                   float creator_level) {
    SplitSegmenter state;
    state.rate = rate;
    state.creator_flag = creator_flag;
    state.creator_level = creator_level;
    state.tracks[0].segmenter = new_segmenter(mic_config, rate, preroll_capacity);
    state.tracks[1].segmenter = new_segmenter(call_config, rate, preroll_capacity);
    for (std::size_t i = 0; i < 2; ++i) {
        state.tracks[i].rate = rate;
        state.tracks[i].is_call_side = i == 1;
    }
    return state;
}

std::vector<ChannelSegment> split_step(SplitSegmenter& state, const MixedChunk& chunk) {
    std::vector<ChannelSegment> result;
    const std::size_t n = std::max(chunk.mic.size(), chunk.call.size());
    const std::uint32_t ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(n) * 1000 / std::max<std::uint32_t>(state.rate, 1),
        std::numeric_limits<std::uint32_t>::max()));
    const float mic_rms = rms_of(chunk.mic);
    const float call_rms = rms_of(chunk.call);

    bool call_tail = false;
    if (call_rms > kPresenceLevel) {
        if (call_rms > segmenter_threshold(state.tracks[1].segmenter)) {
            state.call_energy += static_cast<double>(ms) * call_rms * call_rms;
            state.call_ms = saturating_add(state.call_ms, ms);
        }
        state.call_active = true;
        state.quiet_samples = 0;
        call_tail = true;
    } else {
        // The microphone's level is learned while the call is quiet, so that leaked call sound
        // does not count towards it.
        if (mic_rms > std::max(segmenter_threshold(state.tracks[0].segmenter), kPresenceLevel)) {
            state.mic_energy += static_cast<double>(ms) * mic_rms * mic_rms;
            state.mic_ms = saturating_add(state.mic_ms, ms);
        }
        if (state.call_active) {
            state.quiet_samples += n;
            // The tail lasts 240 ms, 5,760 samples at 24 kHz: four quiet chunks of 50 ms still
            // count, and the fifth makes 6,000 and ends it.
            state.call_active =
                state.quiet_samples * 1000 <= static_cast<std::uint64_t>(state.rate) * kCallTailMs;
            call_tail = state.call_active;
        }
    }

    for (std::size_t side = 0; side < 2; ++side) {
        ChannelTrack& track = state.tracks[side];
        std::span<const float> own = side == 0 ? std::span<const float>(chunk.mic) : chunk.call;
        std::span<const float> other = side == 0 ? std::span<const float>(chunk.call) : chunk.mic;
        const float own_rms = side == 0 ? mic_rms : call_rms;
        const float other_rms = side == 0 ? call_rms : mic_rms;

        // Each segmenter gets its own side in the microphone's place and a call level of 0, so it
        // sees a single speaker and has no change of sides to cut at.
        MixedChunk track_chunk;
        track_chunk.mix.assign(own.begin(), own.end());
        track_chunk.mic_rms = own_rms;
        track_chunk.call_rms = 0;
        track_chunk.gap = chunk.gap;
        if (chunk.gap) {
            track.recent.clear();
            track.other_recent.clear();
        }
        // Fitted to the own side's length, so that the two histories stay aligned sample by
        // sample.
        std::vector<float> other_aligned = fitted(other, own.size());
        track.recent.push_back({own.size(), energy_of(own), energy_of(other_aligned), ms,
                                state.creator_level, own_rms, other_rms, call_tail,
                                state.creator_flag});
        while (track.recent.size() > kRecentFrames)
            track.recent.pop_front();
        track.other_recent.append(other_aligned);
        track.other_recent.trim_to_newest(kOtherRecentSamples);

        SegmenterOutput out = segmenter_step(track.segmenter, track_chunk);
        if (!out.audio.empty()) {
            if (!track.started) {
                track.started = true;
                // Output longer than the chunk begins with pre-roll, so the segment starts that
                // far before position: at 48,000 with 10,800 samples out and 1,200 in, the start
                // is 48,000 - 9,600 = 38,400, or 1.6 s at 24 kHz.
                std::uint64_t back =
                    out.audio.size() > own.size() ? out.audio.size() - own.size() : 0;
                track.start_sample = out.starts_segment
                                         ? state.position - std::min(state.position, back)
                                         : state.position;
            }
            collect_output(track, out.audio);
        }
        // Audio released with the decision belongs to the closing segment, so it is collected
        // above first. The reset comes last because cut_segments still reads the track; after a
        // clear, the reset alone drops the audio.
        if (out.decision == SegmentDecision::Commit ||
            out.decision == SegmentDecision::ForcedCommit)
            cut_segments(state, track, result);
        if (out.decision != SegmentDecision::None)
            reset_track(track);
    }
    // Moves after both tracks are done, since both place their starts relative to the beginning of
    // this chunk.
    state.position += n;
    sort_by_start(result);
    return result;
}

// Resets the tracks even when there was no decision; the learned levels and the position stay.
std::vector<ChannelSegment> split_finish(SplitSegmenter& state) {
    std::vector<ChannelSegment> result;
    for (ChannelTrack& track : state.tracks) {
        SegmenterOutput out = segmenter_finish(track.segmenter);
        if (out.decision == SegmentDecision::Commit ||
            out.decision == SegmentDecision::ForcedCommit)
            cut_segments(state, track, result);
        reset_track(track);
    }
    sort_by_start(result);
    return result;
}

}  // namespace kivo::capture
