// The refresh's speed goals:
//
//   refresh_bench --benchmark_filter=ScanHeadAndTail   a 500 KiB session: under 10 ms
//   refresh_bench --benchmark_filter=MiddlePrefilter   the middle count: at least 1 GB/s
//   refresh_bench --benchmark_filter=ScanHugeFile      a 300 MiB transcript: resident growth
//                                                      (counter rss_growth_mib) at most 40 MiB
//   refresh_bench --benchmark_filter=KnownSessions     2,000 known session files: under 300 ms
//   refresh_bench --benchmark_filter=RescanNew         filing 2,000 new sessions (the time the
//                                                      Story-sources lock is held): under 2 s
//
// Run with TMPDIR on a tmpfs so the disk does not decide the figures.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "desktop/ingestion/session_discovery.h"
#include "desktop/ingestion/transcript_fixtures.h"
#include "desktop/ingestion/transcript_scan.h"
#include "desktop/processing/terms.h"
#include "desktop/work_notes/refresh.h"
#include "desktop/work_notes/store_file.h"

namespace {

namespace fs = std::filesystem;
using namespace kivo;
using namespace kivo::ingestion::testing_fixtures;

fs::path temp_root() {
    static fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "kivo-refresh-bench-XXXXXX").string();
        return fs::path(::mkdtemp(pattern.data()));
    }();
    return root;
}

// A transcript of about `bytes`: a prompt, a long agent reply and a tool result, over and over.
fs::path transcript_file(const std::string& name, std::size_t bytes) {
    auto path = temp_root() / name;
    if (fs::exists(path))
        return path;
    std::ofstream out(path, std::ios::binary);
    std::string block = claude_user("/w/app", "feature/x", "2025-03-04T10:00:00Z",
                                    "please make the export write csv files with headers") +
                        claude_assistant("/w/app", "feature/x", "2025-03-04T10:00:01Z",
                                         std::string(3000, 'r'), "/w/app/src/export.rs") +
                        claude_tool_result("/w/app", "feature/x", "2025-03-04T10:00:02Z");
    std::size_t written = 0;
    while (written < bytes) {
        out << block;
        written += block.size();
    }
    return path;
}

void ScanHeadAndTail(benchmark::State& state) {
    auto path = transcript_file("half-mib.jsonl", 500 * 1024).string();
    for (auto _ : state)
        benchmark::DoNotOptimize(ingestion::scan_session_transcript(path, ingestion::kClaudeCodeLabel));
}
BENCHMARK(ScanHeadAndTail)->Unit(benchmark::kMillisecond);

void MiddlePrefilter(benchmark::State& state) {
    auto path = transcript_file("middle.jsonl", 64 * 1024 * 1024);
    auto size = fs::file_size(path);
    int fd = ::open(path.c_str(), O_RDONLY);
    for (auto _ : state)
        benchmark::DoNotOptimize(ingestion::count_middle_prompts(fd, 0, size));
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(MiddlePrefilter)->Unit(benchmark::kMillisecond);

// A figure of /proc/self/status in KiB: "VmRSS" (resident now) or "VmHWM" (the peak).
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    return 0;
}

// The growth is the scan's peak over what was resident when it started: the peak is reset first,
// so what earlier benchmarks or the file's writing used does not hide it.
void ScanHugeFile(benchmark::State& state) {
    auto path = transcript_file("huge.jsonl", 300ULL * 1024 * 1024).string();
    std::ofstream("/proc/self/clear_refs") << "5";
    auto before = status_kib("VmRSS");
    for (auto _ : state)
        benchmark::DoNotOptimize(ingestion::scan_session_transcript(path, ingestion::kClaudeCodeLabel));
    state.counters["rss_growth_mib"] = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
}
BENCHMARK(ScanHugeFile)->Unit(benchmark::kMillisecond)->Iterations(1);

// 2,000 small session files, each already known to the store.
std::vector<ingestion::RecentSessionFile> known_files(ingestion::KnownKeySnapshot& snapshot,
                                                      std::int64_t now) {
    std::vector<ingestion::RecentSessionFile> files;
    auto dir = temp_root() / "known";
    fs::create_directories(dir);
    auto text = claude_user("/w/app", "main", "2025-03-04T10:00:00Z", "one two three four five six");
    for (int i = 0; i < 2000; ++i) {
        auto path = dir / (std::to_string(i) + ".jsonl");
        if (!fs::exists(path))
            std::ofstream(path) << text;
        timespec times[2] = {{now - 3600, 0}, {now - 3600, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        files.push_back({"Claude Code", path.string(), now - 3600});
        snapshot.known.insert(ingestion::session_key(path.string(), text.size()));
    }
    return files;
}

void KnownSessions(benchmark::State& state) {
    auto now = static_cast<std::int64_t>(::time(nullptr));
    ingestion::KnownKeySnapshot snapshot;
    auto files = known_files(snapshot, now);
    for (auto _ : state)
        benchmark::DoNotOptimize(ingestion::discover_session_work(files, now, false, snapshot));
}
BENCHMARK(KnownSessions)->Unit(benchmark::kMillisecond);

void RescanNew(benchmark::State& state) {
    work_notes::TermsResponse terms;
    terms.version = "v1";
    terms.salt = "s";
    terms.max_ngram = 1;
    auto context = *work_notes::redaction_context_from_terms(terms, std::nullopt);
    auto now = static_cast<std::int64_t>(::time(nullptr));
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto data = temp_root() / ("rescan-" + std::to_string(round++));
        auto store = work_notes::open_store(data, {"01HZX3K4M5N6P7Q8R9S0T1V2W3", "01HZX3K4M5N6P7Q8R9S0T1V2W4"}, {});
        std::vector<ingestion::ScannedSession> sessions;
        for (int i = 0; i < 2000; ++i) {
            ingestion::ScannedSession session;
            session.scan.tool = "Claude Code";
            session.scan.key = "s-" + std::to_string(1000000 + i) + "-1";
            session.scan.prompts = i % 2 ? 6 : 2;
            session.scan.cwd = "/w/app" + std::to_string(i % 50);
            session.scan.branches = {i % 3 ? "main" : "feature/b" + std::to_string(i)};
            session.scan.title = "please make the export write csv files";
            session.scan.asks = {{std::nullopt, "please make the export write csv files"}};
            session.scan.first_ts = "2025-03-04T10:00:00Z";
            session.scan.last_ts = "2025-03-04T11:00:00Z";
            session.commits = {"feat: add export " + std::to_string(i)};
            sessions.push_back(std::move(session));
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(work_notes::rescan_notes(store, std::move(sessions), &context, now, true));
    }
}
BENCHMARK(RescanNew)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
