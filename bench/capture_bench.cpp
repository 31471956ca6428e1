// CPU used while recording two 48 kHz sources, measured over one minute of real time.

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <benchmark/benchmark.h>

#include "desktop/capture/capture.h"
#include "desktop/capture/capture_test_support.h"
#include "desktop/transcription/realtime_test_server.h"
#include "desktop/transcription/realtime_test_support.h"
#include "platform/fake/scripted_audio.h"

namespace {

using namespace std::chrono_literals;
using namespace kivo;

// Sums user and system time over the whole process (RUSAGE_SELF), so the test server's and the
// audio feeder's threads count along with the capture. Only the difference between two calls is
// meaningful.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

void BM_RecordingCpu(benchmark::State& state) {
    int seconds = 60;
    // Text that is not a number becomes 0 through atoi and is raised to 1, so the measured
    // interval is never empty.
    if (const char* env = std::getenv("KIVO_BENCH_SECONDS"))
        seconds = std::max(1, std::atoi(env));
    transcription::testing::trust_test_authority();
    transcription::testing::RealtimeTestServer server(transcription::testing::tls_server_options());
    auto connector = transcription::make_beast_connector();
    platform::ScriptedAudioHost host;
    auto mic = std::make_shared<platform::ScriptedDevice>(
        "mic", platform::AudioConfig{platform::SampleFormat::f32, 1, 48000});
    auto speakers = std::make_shared<platform::ScriptedDevice>(
        "speakers", platform::AudioConfig{platform::SampleFormat::f32, 2, 48000});
    host.set_input(mic);
    host.set_output(speakers);
    capture::testing::Recorder recorder;

    for (auto _ : state) {
        capture::DesktopCapture engine(capture::CaptureDeps{
            host, *connector, platform::system_clock(),
            [] {
                return std::unique_ptr<transcription::LinkWaiter>(
                    std::make_unique<transcription::SteadyWaiter>(platform::system_clock()));
            },
            recorder.events()});
        transcription::SessionConfig session;
        session.value = "ek_test";
        session.model = "gpt-4o-transcribe";
        session.ws_url = server.url();
        session.meeting_link = true;
        // Returning here is still simple: the audio thread, which has to be joined, does not exist
        // yet.
        if (!engine.start(session)) {
            state.SkipWithError("the recording did not start");
            return;
        }
        // An audio thread delivering 10 ms blocks of speech-like audio on both sources.
        std::atomic<bool> done{false};
        // Captures locals by reference, so it must be joined before this iteration's scope ends.
        std::thread audio([&] {
            auto next = std::chrono::steady_clock::now();
            std::int64_t ms = 0;
            while (!done.load()) {
                mic->feed(capture::testing::bursts(48000, ms, ms + 10, 1500, 1000));
                speakers->feed(capture::testing::bursts(48000, ms, ms + 10, 1000, 1500, 0.1f));
                ms += 10;
                // Deadlines advance from the previous deadline, not from the current time, so the
                // cost of making a block adds no drift. A late block is followed by shorter sleeps
                // until the pace is regained.
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
        // Read after the engine has started, so connecting and setup stay out of the figure.
        double cpu_before = cpu_seconds();
        auto wall_before = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        // Taken before the feeder is joined and the engine stopped, which keeps shutdown work out.
        double cpu = cpu_seconds() - cpu_before;
        // The elapsed time is measured because sleep_for may overrun the requested seconds.
        double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        done = true;
        audio.join();
        (void)engine.stop();
        // For example, 1.5 CPU seconds over 60 s gives 2.5. Several busy threads together can
        // exceed 100.
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
        state.counters["commits"] = static_cast<double>(server.commits().size());
    }
}
// One pass already lasts the full recording period. Real time is reported because the benchmark's
// own thread mostly sleeps.
BENCHMARK(BM_RecordingCpu)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
