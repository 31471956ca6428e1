// The work-notes store on its worst case: 200 notes of 4,200 characters, 300 skipped notes, 8,000
// seen keys and 200 full pending entries.
//
//   work_notes_bench --benchmark_filter=Save      goal: under 30 ms (run with TMPDIR on a tmpfs)
//   work_notes_bench --benchmark_filter=Open      goal: under 30 ms
//   work_notes_bench --benchmark_filter=Snapshot  goal: under 5 ms
//
// And reading a notes.json whose objects are large: 80,000 skipped keys (goal: well under a second;
// the time grows linearly with the number of keys, so 10,000 and 40,000 show the slope).
//
//   work_notes_bench --benchmark_filter=DecodeSkippedKeys

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "desktop/work_notes/note_record.h"
#include "desktop/work_notes/shelves.h"
#include "desktop/work_notes/snapshot.h"
#include "desktop/work_notes/store_file.h"

namespace {

using namespace kivo::work_notes;
namespace stories = kivo::stories;

const OwnerIds kIds{"01HZX3K4M5N6P7Q8R9S0T1V2W3", "01HZX3K4M5N6P7Q8R9S0T1V2W4"};

// Cycles through the eight words starting at `seed % 8`, so neighbouring seeds give different text
// and seeds eight apart give the same text. With `chars` 8 and `seed` 0 the loop stops at "cache
// retry " (12 characters) and the cut leaves "cache re".
std::string words(std::size_t chars, int seed) {
    static const char* const kWords[] = {"cache",  "retry",  "queue",  "parse",
                                         "import", "review", "deploy", "budget"};
    std::string out;
    for (int i = seed; out.size() < chars; ++i) {
        out += kWords[i % 8];
        out += ' ';
    }
    // The loop overshoots by up to one word; cutting here makes the length exact, even in
    // mid-word.
    out.resize(chars);
    return out;
}

WorkNote full_note(const std::string& id, int i) {
    WorkNote note;
    note.id = id;
    note.source = NoteSource::mcp_seed;
    note.title = words(160, i);
    note.text = words(4200, i);
    note.summary = {{"email", 2}, {"link", 3}};
    note.eye = {{10, 18}, {40, 48}};
    note.created_at = 1'700'000'000 + i;
    note.occurred_at = "2024-05-01T09:00:00Z";
    note.seed_file = "01HZX3K4M5N6P7Q8R9S0T1V2W3.json";
    note.previewed_at = "2024-05-01T09:10:00Z";
    note.previewed_hash = std::string(64, 'a');
    note.keys = {"k-0123456789abcdef0123456789abcdef"};
    note.work_keys = {"k-fedcba9876543210fedcba9876543210"};
    note.project = "kivo";
    note.source_label = "Codex";
    note.sections = stories::NoteSections{words(1000, i), words(500, i), std::nullopt, words(300, i)};
    return note;
}

// Fills the store in memory and saves it once, so that Open has a directory with content to read.
struct Fixture {
    std::filesystem::path root;
    WorkNotesStore store;
    Fixture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kivo-bench-XXXXXX").string();
        // `mkdtemp` replaces the trailing XXXXXX in place, which is why it gets a writable string.
        root = ::mkdtemp(pattern.data());
        store = open_store(root, kIds, StoreEnv{});
        for (int i = 0; i < 200; ++i)
            store.file.notes.push_back(full_note("n" + std::to_string(i), i));
        for (int i = 0; i < 300; ++i) {
            WorkNote note = full_note("s" + std::to_string(i), i);
            // Replaces the 4,200 characters from `full_note`; the sections and other fields stay
            // as large as in a live note.
            note.text = words(1200, i);
            note.skipped_at = 1'700'000'000 + i;
            store.file.skipped.push_back(note);
            // Adding 1000 keeps the number at four digits (1000 to 1299), so each key has 32
            // characters after "k-", as long as the keys in `full_note`.
            store.file.skipped_keys["k-" + std::string(28, 'a') + std::to_string(1000 + i)] = i;
        }
        for (int i = 0; i < 8000; ++i)
            store.file.seen.push_back("s-0123456789abcdef-" + std::to_string(i));
        for (int i = 0; i < 200; ++i) {
            stories::PendingWork work;
            work.key = "w-0123456789abcdef|branch-" + std::to_string(i);
            work.cwd = "/home/member/src/project-" + std::to_string(i);
            work.branch = "branch-" + std::to_string(i);
            work.tool = "Claude Code";
            work.first_ts = "2024-05-01T08:00:00Z";
            work.last_ts = "2024-05-01T09:00:00Z";
            // Five sessions of 7 prompts make 35 prompts for each pending entry.
            for (int s = 0; s < 5; ++s)
                work.session_prompts["s-000000000000000" + std::to_string(s)] = 7;
            for (int a = 0; a < 6; ++a)
                work.asks.push_back(words(300, a));
            for (int c = 0; c < 5; ++c)
                work.commits.push_back(words(100, c));
            work.origin = "github.com/owner/project";
            work.branch_key = "k-0123456789abcdef0123456789abcdef";
            store.file.pending.push_back(work);
        }
        (void)save_store(store);
    }
    ~Fixture() {
        // The `error_code` overload reports a failed removal without throwing, since an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// Built on the first call and shared by Save, Open and Snapshot. A run filtered to
// DecodeSkippedKeys never pays for it.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void Save(benchmark::State& state) {
    // Fetched before the loop, so building the fixture is not timed.
    Fixture& f = fixture();
    for (auto _ : state)
        if (!save_store(f.store))
            state.SkipWithError("save failed");
}
BENCHMARK(Save)->Unit(benchmark::kMillisecond);

void Open(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // The opened store dies at the end of each iteration, so freeing it is part of the
        // measured time.
        WorkNotesStore opened = open_store(f.root, kIds, StoreEnv{});
        benchmark::DoNotOptimize(opened.file.notes.size());
    }
}
BENCHMARK(Open)->Unit(benchmark::kMillisecond);

void Snapshot(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        StorySourcesSnapshot snapshot = build_snapshot(&f.store, true, {});
        benchmark::DoNotOptimize(snapshot.notes.data());
    }
}
BENCHMARK(Snapshot)->Unit(benchmark::kMillisecond);

// Needs no fixture: it encodes its own file in memory before the loop, so only decoding and the
// size check are timed.
void DecodeSkippedKeys(benchmark::State& state) {
    StoreFile file;
    // The large bases keep every key at 13 digits and every value at 10, so the encoded size grows
    // in step with the key count.
    for (std::int64_t i = 0; i < state.range(0); ++i)
        file.skipped_keys["k-" + std::to_string(1'000'000'000'000 + i)] = 1'700'000'000 + i;
    const std::string bytes = encode_store_file(file);
    for (auto _ : state) {
        auto decoded = decode_store_file(bytes);
        if (!decoded || decoded->skipped_keys.size() != file.skipped_keys.size())
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(decoded);
    }
    // Throughput makes the slope easy to read: a rate that holds level across the three sizes
    // means linear time, a falling one means worse.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(DecodeSkippedKeys)->Arg(10'000)->Arg(40'000)->Arg(80'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
