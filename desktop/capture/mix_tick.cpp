/*
 * Carries audio from the two sources to the transcription outbox. A tick drains both sources,
 * resamples them, appends them to the mixer and asks it for the audio due at the session's elapsed
 * time; the mixed chunk then drives the level, the call warnings and the segmenter. The reopen
 * functions clear what no longer fits a new stream, and flush_mix empties the mixer at the end.
 * All of them work on one TranscriptionState without locking it, so they belong on a single
 * thread.
 */
#include "desktop/capture/mix_tick.h"

#include <algorithm>
#include <cmath>

namespace kivo::capture {

namespace {

bool all_zero(const std::vector<float>& samples) {
    // A NaN compares unequal to 0 and so counts as sound.
    return std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0.0f; });
}

void track_zero(std::optional<std::chrono::steady_clock::time_point>& since,
                const std::vector<float>& block, std::chrono::steady_clock::time_point now) {
    // An empty block says nothing about silence, so a running zero period neither ends nor starts.
    if (block.empty())
        return;
    if (all_zero(block)) {
        if (!since)
            since = now;
    } else {
        since.reset();
    }
}

}  // namespace

std::uint64_t mix_tick(transcription::TranscriptionState& state, TickTotals& totals,
                       const TickInputs& in) {
    std::uint64_t flags = 0;
    auto mic = drain_samples(in.mic);
    auto call = drain_samples(in.call);
    if (!mic.empty()) {
        flags |= kMicDelivered;
        if (!all_zero(mic))
            flags |= kMicSound;
    }
    if (!call.empty()) {
        flags |= kCallDelivered;
        if (!all_zero(call))
            flags |= kCallSound;
    }
    track_zero(state.mic_zero_since, mic, in.now);
    track_zero(state.call_zero_since, call, in.now);

    std::vector<float> mic24;
    std::vector<float> call24;
    resample_into(state.mic_resampler, mic, mic24);
    resample_into(state.call_resampler, call, call24);
    totals.mic_samples += mic24.size();
    totals.call_samples += call24.size();
    // Zeros count only when the whole block is zero; single zero samples within sound are left
    // out.
    if (!mic24.empty() && all_zero(mic24))
        totals.mic_zero_samples += mic24.size();
    if (!call24.empty() && all_zero(call24))
        totals.call_zero_samples += call24.size();
    mixer_append_mic(state.mixer, mic24);
    mixer_append_call(state.mixer, call24);

    // A time before the start counts as zero elapsed. The time is then split for the mixer: 2.12 s
    // becomes 2 s and 120,000,000 ns.
    auto elapsed =
        in.now > in.started_at ? in.now - in.started_at : std::chrono::steady_clock::duration{};
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    MixedChunk chunk = mix_chunk(state.mixer, static_cast<std::uint64_t>(whole.count()),
                                 static_cast<std::uint32_t>(nanos.count()));
    // A gap goes on to the segmenter even with an empty mix. The delivery flags are returned
    // either way.
    if (chunk.mix.empty() && !chunk.gap)
        return flags;

    // At 24 kHz, 2880 mixed samples make 120 ms; fractions are cut off.
    std::uint64_t ms = chunk.mix.size() * 1000 / state.mixer.rate;
    if (chunk.mic_rms > kActiveLevel)
        totals.mic_active_ms += ms;
    if (chunk.call_rms > kActiveLevel)
        state.call_heard_ms += ms;
    // Only call sound since the last reopen counts. The comparison keeps the unsigned subtraction
    // from wrapping around.
    std::uint64_t heard_since = state.call_heard_ms > state.call_heard_at_open
                                    ? state.call_heard_ms - state.call_heard_at_open
                                    : 0;
    if (heard_since >= kCallHeardAgainMs) {
        state.call_silent_warned = false;
        state.call_digital_warned = false;
        // The pending warnings must be added before they are zeroed below, which also keeps the
        // flag from being raised again for the same ones.
        state.call_side_warned_then_heard += state.call_warnings_pending;
        if (state.call_warnings_pending != 0)
            flags |= kCallHeardAgain;
        state.call_warnings_pending = 0;
    }
    in.call_louder.store(chunk.call_rms > chunk.mic_rms);
    // A NaN on the call side leaves the microphone's level. One on the microphone side passes
    // through max and clamp and becomes 0 below. The factor 8 makes an RMS of 0.05 a level of 0.4,
    // and 0.125 or more the full 1.
    double level =
        std::isnan(chunk.call_rms) ? chunk.mic_rms : std::max(chunk.mic_rms, chunk.call_rms);
    level = std::clamp(level * 8.0, 0.0, 1.0);
    if (std::isnan(level))
        level = 0;
    if (in.emit_level)
        in.emit_level(level);

    double seconds = std::chrono::duration<double>(elapsed).count();
    auto output = segmenter_step(state.segmenter, chunk);
    transcription::queue_segmenter_output(state, output, seconds);
    return flags;
}

void adopt_reopened_mic(transcription::TranscriptionState& state, std::uint32_t& mic_rate,
                        std::uint32_t new_rate) {
    // At an unchanged rate the resampler is kept, along with its state.
    if (new_rate != mic_rate) {
        mic_rate = new_rate;
        state.mic_resampler = new_resampler(new_rate, transcription::kPipelineRate);
    }
    state.mixer.mic_ring.clear();
    state.segmenter.mic_energy = 0;
    state.segmenter.mic_ms = 0;
    state.segmenter.noise_floor = 0;
    state.mic_zero_since.reset();
}

void reset_call_path(transcription::TranscriptionState& state, std::uint32_t& call_rate,
                     std::uint32_t new_rate) {
    if (new_rate != call_rate) {
        call_rate = new_rate;
        state.call_resampler = new_resampler(new_rate, transcription::kPipelineRate);
    }
    state.call_zero_since.reset();
    // Restarts the count towards "heard again": with 8000 ms heard so far, the call must reach
    // 11000. Pending warnings stay, so they can still be reported as heard again.
    state.call_heard_at_open = state.call_heard_ms;
    state.call_silent_warned = false;
    state.call_digital_warned = false;
}

void flush_mix(transcription::TranscriptionState& state, double clock_seconds) {
    // What the sources delivered but the clock has not yet asked for (the newest samples when a
    // source runs ahead, as after the process stood still) is mixed before the segment ends.
    auto& mixer = state.mixer;
    while (!mixer.mic_ring.empty() || !mixer.call_ring.empty()) {
        std::uint64_t n = std::min<std::uint64_t>(
            std::max(mixer.mic_ring.size(), mixer.call_ring.size()), mixer.chunk_limit);
        std::uint64_t target = mixer.position + n;
        // The target position is turned back into a session time for mix_chunk: 36000 samples at
        // 24000 give 1 s and 500,000,000 ns. Taking the remainder first keeps the product well
        // within 64 bits.
        auto seconds = target / mixer.rate;
        auto nanos =
            static_cast<std::uint32_t>((target % mixer.rate) * 1'000'000'000ULL / mixer.rate);
        MixedChunk chunk = mix_chunk(mixer, seconds, nanos);
        // Without this exit, a chunk that comes back empty while a ring still holds samples could
        // keep the loop running forever.
        if (chunk.mix.empty())
            break;
        auto output = segmenter_step(state.segmenter, chunk);
        transcription::queue_segmenter_output(state, output, clock_seconds);
    }
    // Finishing comes after the loop, so the last segment includes the samples just mixed.
    auto output = segmenter_finish(state.segmenter);
    transcription::queue_segmenter_output(state, output, clock_seconds);
}

ClockSummary clock_summary(const transcription::TranscriptionState& state) {
    return {transcription::segmenter_totals(state), state.mixer.dropped_mic_samples,
            state.mixer.dropped_call_samples};
}

}  // namespace kivo::capture
