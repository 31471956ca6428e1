// The capture store on a real file in a temporary folder, with the real clock and an in-memory
// credential store. Goals: store then load a 5 MB capture within 1.5x BM_FloorSealWriteSyncRead5MB
// (the same sealing, one write, one fsync and one read of a plain file, measured in the same run);
// list 100 pending under 10 ms.
//
// Run it on a real disk: the folder is $TMPDIR (default /tmp), and on tmpfs fsync costs nothing.
// `findmnt -T /var/tmp` shows what a folder is on; `TMPDIR=/var/tmp capture_store_bench`.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "desktop/transcription/store.h"
#include "desktop/transcription/store_seal.h"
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

// The page's checkpoint: the same capture stored again, a little longer each time, so that its old
// pages are given back and taken again in one commit.
void BM_StoreAgain5MB(benchmark::State& state) {
    BenchStore bench;
    const std::string payload = payload_of_size(5 * 1024 * 1024);
    std::string longer = payload;
    for (auto _ : state) {
        longer += ' ';
        if (!bench.store->store_capture("cap-0", longer))
            state.SkipWithError("store failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_StoreAgain5MB)->Unit(benchmark::kMillisecond);

// The floor the store is measured against: seal the payload, write it to a new file once, fsync
// it, read it back and open the seal.
void BM_FloorSealWriteSyncRead5MB(benchmark::State& state) {
    BenchStore bench;
    const std::string payload = payload_of_size(5 * 1024 * 1024);
    std::array<unsigned char, kivo::transcription::DeviceKey::kSize> key_bytes{};
    key_bytes.fill(7);
    kivo::transcription::CaptureSeal seal(kivo::transcription::DeviceKey{key_bytes});
    const std::string file = (bench.folder / "floor.bin").string();
    std::vector<unsigned char> back;
    for (auto _ : state) {
        auto sealed = seal.seal(payload);
        if (!sealed)
            state.SkipWithError("seal failed");
        int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
        const auto size = static_cast<ssize_t>(sealed->ciphertext.size());
        if (fd < 0 || ::write(fd, sealed->ciphertext.data(), sealed->ciphertext.size()) != size ||
            ::fsync(fd) != 0)
            state.SkipWithError("write failed");
        back.resize(sealed->ciphertext.size());
        if (::pread(fd, back.data(), back.size(), 0) != size)
            state.SkipWithError("read failed");
        ::close(fd);
        auto opened = seal.open(sealed->nonce, back);
        if (!opened)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_FloorSealWriteSyncRead5MB)->Unit(benchmark::kMillisecond);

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
