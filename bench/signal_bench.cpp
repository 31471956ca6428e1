// The capture signal path, tick by tick as the session runs it: two 48 kHz float sources are
// resampled to 24 kHz, mixed on the session clock, measured, segmented and queued in the outbox.
// Reports how many times faster than real time one core runs it, and the peak of every bounded
// store during a long backlog.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "desktop/transcription/pipeline_state.h"

namespace {

using namespace kivo;

constexpr std::uint32_t kDeviceRate = 48'000;
constexpr std::size_t kTickSamples = 5'760;  // 120 ms at 48 kHz
constexpr std::uint64_t kTickNs = 120'000'000;

// Twelve seconds (100 ticks) of speech-like audio at 48 kHz: a voiced tone whose level moves,
// with pauses.
std::vector<float> speech_pattern(double pitch, double offset_s) {
    std::vector<float> out(12 * kDeviceRate);
    for (std::size_t i = 0; i < out.size(); ++i) {
        double t = static_cast<double>(i) / kDeviceRate + offset_s;
        double envelope =
            std::max(0.0, std::sin(2 * M_PI * 0.35 * t)) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t));
        out[i] = static_cast<float>(0.3 * envelope * std::sin(2 * M_PI * pitch * t));
    }
    return out;
}

struct Sources {
    std::vector<float> mic = speech_pattern(180, 0.0);
    std::vector<float> call = speech_pattern(240, 1.4);
};

const Sources& sources() {
    static const Sources s;
    return s;
}

struct Peaks {
    std::uint64_t mic_ring = 0, call_ring = 0, outbox = 0, ledger = 0;
};

// Runs `ticks` mixer ticks on `state`; with `send` it drains the outbox into the ledger each tick
// as a sender on a live socket would (nothing is ever confirmed).
void run_ticks(transcription::TranscriptionState& state, std::uint64_t first_tick,
               std::uint64_t ticks, bool send, Peaks* peaks) {
    const Sources& src = sources();
    std::vector<float> mic24, call24;
    mic24.reserve(3000);
    call24.reserve(3000);
    float level = 0;
    for (std::uint64_t t = first_tick; t < first_tick + ticks; ++t) {
        std::size_t at = static_cast<std::size_t>((t * kTickSamples) % src.mic.size());
        std::span<const float> mic(src.mic.data() + at, kTickSamples);
        std::span<const float> call(src.call.data() + at, kTickSamples);
        mic24.clear();
        call24.clear();
        capture::resample_into(state.mic_resampler, mic, mic24);
        capture::resample_into(state.call_resampler, call, call24);
        capture::mixer_append_mic(state.mixer, mic24);
        capture::mixer_append_call(state.mixer, call24);
        if (peaks) {
            peaks->mic_ring = std::max<std::uint64_t>(peaks->mic_ring, state.mixer.mic_ring.size());
            peaks->call_ring =
                std::max<std::uint64_t>(peaks->call_ring, state.mixer.call_ring.size());
        }
        std::uint64_t elapsed = (t + 1) * kTickNs;
        capture::MixedChunk chunk =
            capture::mix_chunk(state.mixer, elapsed / 1'000'000'000,
                               static_cast<std::uint32_t>(elapsed % 1'000'000'000));
        level = std::clamp(std::max(chunk.mic_rms, chunk.call_rms) * 8.0f, 0.0f, 1.0f);
        if (!chunk.mix.empty() || chunk.gap)
            transcription::queue_segmenter_output(state,
                                                  capture::segmenter_step(state.segmenter, chunk),
                                                  static_cast<double>(elapsed) / 1e9);
        if (send) {
            auto now = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(elapsed));
            std::uint64_t budget = 96'000;
            while (const capture::OutboxItem* head = capture::outbox_front(state.outbox, budget)) {
                (void)head;
                capture::Popped popped = capture::outbox_pop(state.outbox, state.ledger, now);
                if (popped.kind == capture::PoppedKind::Audio)
                    budget -= popped.samples;
            }
        }
        if (peaks) {
            peaks->outbox = std::max(peaks->outbox, state.outbox.queued_samples);
            peaks->ledger = std::max(peaks->ledger, state.ledger.held_samples);
        }
    }
    benchmark::DoNotOptimize(level);
}

// One hour of two 48 kHz sources through the whole path, nothing sent (the outbox keeps its
// newest 300 s and drops the rest, as during an outage).
void BM_SignalPathOneHour(benchmark::State& state) {
    sources();
    constexpr std::uint64_t kTicksPerHour = 3600 * 1000 / 120;
    for (auto _ : state) {
        transcription::TranscriptionState pipeline =
            transcription::new_transcription_state(kDeviceRate, kDeviceRate);
        run_ticks(pipeline, 0, kTicksPerHour, false, nullptr);
        benchmark::DoNotOptimize(pipeline.outbox.queued_samples);
    }
    // Seconds of audio per second of work: the ratio to real time.
    state.counters["x_realtime"] = benchmark::Counter(
        3600.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SignalPathOneHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Five minutes sent and never confirmed (the ledger holds it), then a 10-minute outage (the outbox
// holds what it can). Every store must stay within its cap: rings 144,000 samples each, outbox and
// ledger 7,200,000 samples each (about 28.8 MB of samples apiece).
void BM_TenMinuteBacklogMemory(benchmark::State& state) {
    sources();
    Peaks peaks;
    for (auto _ : state) {
        transcription::TranscriptionState pipeline =
            transcription::new_transcription_state(kDeviceRate, kDeviceRate);
        run_ticks(pipeline, 0, 5 * 500, true, &peaks);
        run_ticks(pipeline, 5 * 500, 10 * 500, false, &peaks);
        benchmark::DoNotOptimize(pipeline.outbox.dropped_samples);
    }
    state.counters["peak_mic_ring_samples"] = static_cast<double>(peaks.mic_ring);
    state.counters["peak_call_ring_samples"] = static_cast<double>(peaks.call_ring);
    state.counters["peak_outbox_samples"] = static_cast<double>(peaks.outbox);
    state.counters["peak_ledger_samples"] = static_cast<double>(peaks.ledger);
    double held =
        static_cast<double>(peaks.mic_ring + peaks.call_ring + peaks.outbox + peaks.ledger);
    state.counters["peak_held_MiB"] = held * sizeof(float) / (1024.0 * 1024.0);
    state.counters["process_max_rss_MiB"] = static_cast<double>(max_rss_kib()) / 1024.0;
    bool within = peaks.mic_ring <= 144'000 && peaks.call_ring <= 144'000 &&
                  peaks.outbox <= 7'200'000 + 48'000 && peaks.ledger <= 7'200'000;
    state.counters["within_caps"] = within ? 1 : 0;
}
BENCHMARK(BM_TenMinuteBacklogMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
