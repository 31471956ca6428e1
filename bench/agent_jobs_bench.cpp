// The agent jobs' prompts and the AI-fluency scan.
//
//   agent_jobs_bench --benchmark_filter=ThemesPrompt   goal: at most 50 ms for 200 cards
//   agent_jobs_bench --benchmark_filter=StoryPrompt    40 cards, redacted and clipped
//   agent_jobs_bench --benchmark_filter=EditorDb       goal: a 2 GB state.vscdb in at most 1 s,
//                                                      max_rss_mib at most 100
//   agent_jobs_bench --benchmark_filter=Transcripts    goal: 800 transcripts of 1 GB in at most 10
//   s
//
// The sizes of the scan's inputs default to a tenth of the goals so a run stays short; set
// KIVO_BENCH_VSCDB_MB=2048 and KIVO_BENCH_TRANSCRIPT_MB=1024 to measure at full size.

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "desktop/ingestion/fluency_signals.h"
#include "desktop/processing/agent_jobs.h"
#include "desktop/processing/redact_words.h"

namespace {

namespace fs = std::filesystem;
using kivo::processing::RedactionContext;

// The fallback serves only when the variable is unset; a value that does not start with a number
// reads as 0.
std::size_t env_size(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value ? std::strtoull(value, nullptr, 10) : fallback;
}

// Random words until the text has at least `chars` bytes, so it can run over by part of a word.
// The generator is passed by reference: successive cards differ, while the fixed seeds in the
// benchmarks make one build produce the same cards on each run.
std::string card_text(std::mt19937& random, std::size_t chars) {
    static const std::vector<std::string> words{"billing",
                                                "queue",
                                                "retries",
                                                "latency",
                                                "we",
                                                "cut",
                                                "tests",
                                                "deploys",
                                                "cache",
                                                "warm",
                                                "refund",
                                                "path",
                                                "acme",
                                                "p99",
                                                "42",
                                                "ms",
                                                "café",
                                                "review",
                                                "merged",
                                                "PR",
                                                "https://ci.example.com/run/1",
                                                "ops@example.com"};
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::string text = "What I asked for: make it faster\n";
    // Two of the 22 possible picks end the line, so a line break follows about one word in eleven.
    while (text.size() < chars)
        text += words[pick(random)] + (pick(random) < 2 ? "\n" : " ");
    return text;
}

RedactionContext context() {
    RedactionContext c;
    c.salt = "s";
    c.home = "/home/alice";
    c.max_ngram = 2;
    // The digest is made with the same salt as c.salt. "acme" is one of the words card_text draws,
    // so the indexed term does occur in the cards.
    c.index[kivo::work_notes::word_list_digest("s", "acme")] = std::nullopt;
    return c;
}

// The cards and the terms are made before the loop, so only themes_prompt is timed, over at least
// 400,000 bytes of card text.
void ThemesPrompt(benchmark::State& state) {
    std::mt19937 random(1);
    std::vector<kivo::processing::ThemeItemSource> cards;
    for (int i = 0; i < 200; ++i)
        cards.push_back({"n" + std::to_string(i), "Card title " + std::to_string(i),
                         card_text(random, 2000), "2024-05-01T09:00:00Z", "acme/web"});
    const RedactionContext terms = context();
    // DoNotOptimize keeps the compiler from dropping a call whose result is not used.
    for (auto _ : state)
        benchmark::DoNotOptimize(kivo::processing::themes_prompt(cards, &terms));
}
BENCHMARK(ThemesPrompt)->Unit(benchmark::kMillisecond);

// Here 40 cards of at least 4200 bytes each go into one story_prompt call; making them is again
// outside the timed loop.
void StoryPrompt(benchmark::State& state) {
    std::mt19937 random(2);
    std::vector<kivo::processing::StoryCard> cards;
    for (int i = 0; i < 40; ++i)
        cards.push_back({"Card " + std::to_string(i), card_text(random, 4200)});
    const RedactionContext terms = context();
    for (auto _ : state)
        benchmark::DoNotOptimize(kivo::processing::story_prompt("Speed", cards, &terms));
}
BENCHMARK(StoryPrompt)->Unit(benchmark::kMillisecond);

// A folder for generated inputs. A benchmark holds it as a local object, so the files, which can
// reach gigabytes, are removed when the function returns.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "kivo-bench-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ec;
        // With an error_code, a removal that fails does not throw out of the destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Linux gives ru_maxrss in KiB, hence the division. It is the peak of the whole process since it
// started, so it includes building the inputs and any benchmark that ran earlier; filter to one
// benchmark to read its figure.
double max_rss_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A state database of `mib` MiB: many large rows that are not chat keys, and 300 chat rows.
void make_state_db(const fs::path& path, std::size_t mib) {
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // The file is thrown away afterwards, so it does without a rollback journal and without
    // flushing to disk. BEGIN opens one transaction for all the rows, which spares a commit for
    // each insert; the COMMIT below ends it.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; CREATE TABLE ItemTable "
                 "(key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES (?1, ?2)", -1, &insert, nullptr);
    // One row's value is 1 MiB, so `mib` rows make a database of about `mib` MiB.
    const std::string filler(1 << 20, 'x');
    for (std::size_t i = 0; i < mib; ++i) {
        const std::string key = "workbench.state." + std::to_string(i);
        sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        // SQLITE_STATIC makes SQLite use the filler where it lies, without copying 1 MiB for each
        // row. That requires `filler` to stay unchanged until the statement is done with it. The
        // key is a new string on each pass and is bound as SQLITE_TRANSIENT, which copies it.
        sqlite3_bind_text(insert, 2, filler.c_str(), static_cast<int>(filler.size()),
                          SQLITE_STATIC);
        sqlite3_step(insert);
        // A statement that has been stepped must be reset before it can be bound again.
        sqlite3_reset(insert);
    }
    // The value is an array with one object, holding a role and a text. All 300 chat rows share it
    // and differ only in their key.
    const std::string chat =
        nlohmann::json::array({{{"role", "user"}, {"text", "please fix the flaky test"}}}).dump();
    for (int i = 0; i < 300; ++i) {
        const std::string key = "aichat.tab." + std::to_string(i);
        sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, chat.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    // Comes before the close, because sqlite3_close refuses a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void EditorDb(benchmark::State& state) {
    ScratchDir dir;
    const fs::path db = dir.path() / "state.vscdb";
    make_state_db(db, env_size("KIVO_BENCH_VSCDB_MB", 205));
    for (auto _ : state) {
        // A new vector on each pass, so signals do not pile up from one iteration to the next.
        std::vector<kivo::ingestion::FluencySignal> out;
        kivo::ingestion::scan_editor_state_db("Cursor", db, "2000-01-01", out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["max_rss_mib"] = max_rss_mib();
}
// A fixed count makes the library call the function once. Left to choose, it would call it again
// with growing counts, and each call would build the database anew.
BENCHMARK(EditorDb)->Unit(benchmark::kMillisecond)->Iterations(3);

void Transcripts(benchmark::State& state) {
    ScratchDir dir;
    const std::size_t total = env_size("KIVO_BENCH_TRANSCRIPT_MB", 102) << 20;
    // With the default of 102 MiB, each of the 800 files gets 133,693 bytes.
    const std::size_t per_file = total / 800;
    std::string line;
    // Builds a block of eight records, one JSON object to a line, with user and assistant taking
    // turns.
    for (int i = 0; i < 8; ++i)
        line += nlohmann::json{{"type", "user"},
                               {"timestamp", "2099-01-01T10:00:00Z"},
                               {"sessionId", "s"},
                               {"message",
                                {{"role", i % 2 ? "assistant" : "user"},
                                 {"content", "a prompt about the billing queue and its retries"}}}}
                    .dump() +
                "\n";
    // Files 0 to 399 go to "claude" and the rest to "codex", each side spread over 20 folders of
    // 20 files. File 427 becomes codex/p7/427.jsonl.
    for (int f = 0; f < 800; ++f) {
        const fs::path file = dir.path() / (f < 400 ? "claude" : "codex") /
                              ("p" + std::to_string(f % 20)) / (std::to_string(f) + ".jsonl");
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        // Only whole blocks are written, so no record is cut off and a file may exceed `per_file`
        // by less than one block.
        for (std::size_t written = 0; written < per_file; written += line.size())
            out << line;
    }
    // One iteration covers both folders: the two scans add to the same vector and are timed
    // together.
    for (auto _ : state) {
        std::vector<kivo::ingestion::FluencySignal> out;
        kivo::ingestion::scan_jsonl_sessions("Claude Code", dir.path() / "claude", "2000-01-01",
                                             true, 0, out);
        kivo::ingestion::scan_jsonl_sessions("Codex", dir.path() / "codex", "2000-01-01", true, 0,
                                             out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["max_rss_mib"] = max_rss_mib();
}
// Runs once, as a single pass already reads all 800 files.
BENCHMARK(Transcripts)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Supplies main(), which reads the --benchmark_ options and runs the benchmarks registered above.
BENCHMARK_MAIN();
