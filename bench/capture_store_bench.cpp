// The capture store on a real file in a temporary folder, with the real clock and an in-memory
// credential store. Goals: store then load a 5 MB capture under 20 ms; list 100 pending under 10
// ms.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "desktop/transcription/store.h"
#include "platform/clock.h"
#include "platform/fake/memory_credential_store.h"

namespace {

namespace fs = std::filesystem;
using kivo::transcription::CaptureStore;

struct BenchStore {
    BenchStore() {
        std::string pattern = (fs::temp_directory_path() / "kivo-store-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        store = kivo::transcription::open_capture_store(
            folder, {credentials, kivo::platform::system_clock(), [](std::string_view) {}});
    }
    ~BenchStore() {
        store.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    fs::path folder;
    kivo::platform::MemoryCredentialStore credentials;
    std::unique_ptr<CaptureStore> store;
};

// A capture record's shape: JSON text, mostly transcript lines.
std::string payload_of_size(std::size_t bytes) {
    std::string payload = R"({"transcript_jsonl":")";
    const std::string line =
        R"({\"speaker\":\"me\",\"text\":\"we agreed to ship the beta on Thursday\",\"at\":12.5}\n)";
    while (payload.size() + line.size() + 2 < bytes)
        payload += line;
    payload += "\"}";
    return payload;
}

void BM_StoreThenLoad5MB(benchmark::State& state) {
    BenchStore bench;
    const std::string payload = payload_of_size(5 * 1024 * 1024);
    int n = 0;
    for (auto _ : state) {
        std::string uuid = "cap-" + std::to_string(n++);
        if (!bench.store->store_capture(uuid, payload))
            state.SkipWithError("store failed");
        auto loaded = bench.store->load_capture(uuid);
        if (!loaded || !*loaded)
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_StoreThenLoad5MB)->Unit(benchmark::kMillisecond);

void BM_List100Pending(benchmark::State& state) {
    BenchStore bench;
    const std::string payload = payload_of_size(static_cast<std::size_t>(state.range(0)));
    for (int i = 0; i < 100; ++i)
        bench.store->store_capture("cap-" + std::to_string(i), payload);
    for (auto _ : state) {
        auto pending = bench.store->pending_captures();
        if (!pending || pending->size() != 100)
            state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(pending);
    }
}
BENCHMARK(BM_List100Pending)->Arg(4 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
