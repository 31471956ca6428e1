// Chat-export reading speed and memory.
//
//   chat_export_bench --benchmark_filter=Import     bytes_per_second: goal at least 100 MB/s;
//                                                   rss_growth_mib: goal at most 64
//   chat_export_bench --benchmark_filter=Preflight  goal at most 0.5 s per iteration
//
// KIVO_BENCH_EXPORT_MIB sets the size of the generated conversations.json (default 1024).

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "desktop/ingestion/chat_export.h"
#include "desktop/ingestion/zip_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo::ingestion;

// Created on the first call and shared by both archives. The process id in the name keeps
// simultaneous runs apart, and main() deletes the folder at the end.
fs::path bench_folder() {
    static const fs::path folder = [] {
        fs::path path = fs::temp_directory_path() / ("kivo-chat-bench-" + std::to_string(::getpid()));
        fs::create_directories(path);
        return path;
    }();
    return folder;
}

// Converts MiB to bytes: the default 1024 gives 1,073,741,824. A value that is not a number parses
// as 0, which leaves an empty JSON array.
std::uint64_t export_bytes() {
    const char* mib = std::getenv("KIVO_BENCH_EXPORT_MIB");
    return (mib ? std::strtoull(mib, nullptr, 10) : 1024ULL) * 1024 * 1024;
}

// One Claude conversation of about 1 KiB with five prompts and their answers.
std::string conversation(std::uint64_t n, std::mt19937& random) {
    static const char* words[] = {"billing", "export", "retry", "queue", "latency", "refund",
                                  "cache",   "deploy", "tests", "path",  "review",  "numbers"};
    auto sentence = [&] {
        std::string text = "Please";
        for (int i = 0; i < 10; ++i)
            text += std::string(" ") + words[random() % 12];
        return text;
    };
    std::string out = R"({"uuid":"c)" + std::to_string(n) +
                      R"(","name":"Chat","created_at":"2024-05-01T10:00:00Z","chat_messages":[)";
    for (int i = 0; i < 5; ++i) {
        out += (i ? "," : "") + std::string(R"({"sender":"human","text":")") + sentence() +
               R"("},{"sender":"assistant","text":")" + sentence() + sentence() + R"("})";
    }
    return out + "]}";
}

// Builds the archive on the first call only; later calls return the same path.
const fs::path& big_export() {
    static const fs::path path = [] {
        const fs::path file = bench_folder() / "big.zip";
        const std::uint64_t target = export_bytes();
        // The fixed seed makes the generated text the same on every run.
        std::mt19937 random(3);
        // Generated once to learn the exact size, then streamed into the archive.
        std::vector<std::string> sample;
        // Only these 1024 conversations are held in memory. The stream repeats them in order, so
        // even a very large export needs little memory to write, and uuids recur every 1024
        // entries.
        for (int i = 0; i < 1024; ++i)
            sample.push_back(conversation(static_cast<std::uint64_t>(i), random));
        // Starts at 2 for the enclosing brackets; each conversation after the first adds a comma.
        // Two conversations of 1000 and 1010 bytes give 2 + 1000 + 1 + 1010 = 2013. The loop stops
        // at the first size that reaches the target.
        std::uint64_t size = 2, count = 0;
        while (size < target) {
            size += sample[count % sample.size()].size() + (count ? 1 : 0);
            ++count;
        }
        testing::ZipMember member;
        member.name = "conversations.json";
        // Method 0 is ZIP's stored mode, so the archive is about as large as the JSON inside it.
        member.method = 0;
        member.stream_size = size;
        // Must emit exactly the bytes counted above: same order, same commas, same brackets. It
        // reads the sample and count by reference, so it has to run before this initializer
        // returns.
        member.stream = [&](const auto& put) {
            put("[");
            for (std::uint64_t i = 0; i < count; ++i) {
                if (i)
                    put(",");
                put(sample[i % sample.size()]);
            }
            put("]");
        };
        testing::write_zip(file, {member, testing::ZipMember{.name = "users.json", .data = "[]"}});
        return file;
    }();
    return path;
}

// This is the process's peak resident size, in KiB on Linux. It never falls, so subtracting two
// readings shows how far the peak rose.
long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_ImportConversations(benchmark::State& state) {
    const fs::path& file = big_export();
    // Read after big_export(), so memory used to generate the archive is already in the baseline.
    const long before = max_rss_kib();
    for (auto _ : state) {
        auto scan = open_export(file, {}, 150, {}, {});
        if (!scan)
            state.SkipWithError(export_error_message(scan.error()).c_str());
        benchmark::DoNotOptimize(scan);
    }
    // Counts archive bytes, which are close to the JSON bytes because the large member is stored
    // uncompressed.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(file)));
    state.counters["rss_growth_mib"] = static_cast<double>(max_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_ImportConversations)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Preflight200kEntries(benchmark::State& state) {
    // Static because the library may call this function several times while choosing an iteration
    // count; the archive is written once, outside the timed loop.
    static const fs::path file = [] {
        std::vector<testing::ZipMember> members;
        members.push_back({.name = "conversations.json", .data = "[]", .method = 0});
        // Starts at 1 because conversations.json is the first entry: 1 + 199,999 = 200,000.
        for (int i = 1; i < 200'000; ++i)
            members.push_back({.name = "files/" + std::to_string(i) + ".json", .method = 0});
        const fs::path path = bench_folder() / "many.zip";
        testing::write_zip(path, members);
        return path;
    }();
    for (auto _ : state) {
        auto source = open_picked_export(file);
        benchmark::DoNotOptimize(source);
    }
}
BENCHMARK(BM_Preflight200kEntries)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN so that the generated archives can be deleted after the
// last benchmark.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // With an error code, a failed removal does not throw and the run still exits with 0.
    std::error_code ignored;
    fs::remove_all(bench_folder(), ignored);
    return 0;
}
