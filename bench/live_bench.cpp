// The live transcription client's speed goals: the append message for 96,000 samples (PCM16,
// base64, JSON) within 1 ms, and a 300 s backlog drained to a loopback TLS server without any
// 120 ms tick running late (each tick sends at most 96,000 samples and handles what came back).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "desktop/transcription/realtime_link.h"
#include "desktop/transcription/realtime_messages.h"
#include "desktop/transcription/realtime_test_server.h"
#include "desktop/transcription/realtime_test_support.h"

namespace {

using namespace kivo::transcription;
using namespace std::chrono_literals;

// Two sines multiplied: a fast tone (a period of about 170 samples, near 141 Hz at 24 kHz) under a
// slower one that swells and fades it. The product stays within -0.4 to 0.4, and with no
// randomness every run gets the same samples.
std::vector<float> speech(std::size_t samples) {
    std::vector<float> out(samples);
    for (std::size_t i = 0; i < samples; ++i)
        out[i] = static_cast<float>(0.4 * std::sin(static_cast<double>(i) * 0.037) *
                                    std::sin(static_cast<double>(i) * 0.0011));
    return out;
}

// At 24 kHz, 96,000 samples are 4 s of audio: 192,000 bytes as PCM16, which base64 turns into
// 256,000 characters. The string is built and freed inside the timed loop, so its allocation
// counts too.
void BM_AppendMessage96k(benchmark::State& state) {
    const auto samples = speech(96'000);
    for (auto _ : state) {
        std::string message = append_message(samples);
        benchmark::DoNotOptimize(message.data());
    }
    state.SetItemsProcessed(state.iterations() * 96'000);
}
// In microseconds, the 1 ms goal reads as 1000.
BENCHMARK(BM_AppendMessage96k)->Unit(benchmark::kMicrosecond);

void BM_DrainBacklog300s(benchmark::State& state) {
    testing::RealtimeTestServer server(testing::tls_server_options());
    auto connector = make_beast_connector();
    const kivo::platform::Clock& clock = kivo::platform::system_clock();
    SteadyWaiter waiter(clock);
    SegmentStore segments;
    std::atomic<bool> call_louder{false};
    SessionConfig config;
    config.value = "ek_test";
    config.model = "gpt-4o-transcribe";
    config.ws_url = server.url();

    // These add up over all iterations, so they describe one drain only while the benchmark runs a
    // single iteration.
    double worst_ms = 0;
    double late = 0;
    double ticks = 0;
    for (auto _ : state) {
        // Connecting and filling the backlog stay out of the measured time.
        state.PauseTiming();
        RealtimeLink link(LinkDeps{*connector, clock, waiter, LiveEvents{}, segments, call_louder,
                                   clock.steady_now()},
                          config);
        if (!link.connect_first()) {
            state.SkipWithError("could not connect to the loopback server");
            return;
        }
        TranscriptionState pipeline = new_transcription_state(24'000, 24'000);
        // 120,000 samples at 24 kHz are 5 s, so 60 segments make 300 s, or 7,200,000 samples. At
        // no more than 96,000 a tick, the drain needs at least 75 ticks.
        const auto segment = speech(120'000);  // 5 s segments
        for (int i = 0; i < 60; ++i) {
            // The audio goes in before its commit marker, so each marker follows the samples it
            // closes. Starts run from 0 to 295 s.
            queue_audio(pipeline.outbox, segment);
            SegmentSummary marker;
            marker.start = i * 5.0;
            marker.speech_ms = 5'000;
            kivo::capture::outbox_push(pipeline.outbox,
                                       kivo::capture::OutboxItem::commit_item(marker));
        }
        state.ResumeTiming();
        // Ends once the outbox is empty, whether or not the server has answered everything.
        while (!kivo::capture::outbox_is_empty(pipeline.outbox)) {
            const auto tick_start = std::chrono::steady_clock::now();
            link.after_tick(pipeline);
            // Taken before the wait below, so a tick's figure covers only after_tick.
            const auto tick_ms = std::chrono::duration<double, std::milli>(
                                     std::chrono::steady_clock::now() - tick_start)
                                     .count();
            worst_ms = std::max(worst_ms, tick_ms);
            late += tick_ms > 120.0 ? 1 : 0;
            ticks += 1;
            // The rest of the tick goes to the server's answers.
            link.wait_for_tick(pipeline, tick_start + 120ms > std::chrono::steady_clock::now()
                                             ? std::chrono::steady_clock::now() + 1ms
                                             : std::chrono::steady_clock::now());
        }
        state.PauseTiming();
        link.finish(pipeline);
        // The benchmark loop stops the timer itself when it ends, so the timer must be running
        // again here.
        state.ResumeTiming();
    }
    state.counters["ticks"] = ticks;
    state.counters["worst_tick_ms"] = worst_ms;
    state.counters["late_ticks"] = late;
}
// One iteration, since the library would otherwise choose the count and the tick counters would
// mix several drains.
BENCHMARK(BM_DrainBacklog300s)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
