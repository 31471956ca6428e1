// redact_text throughput on prose, and its growth on adversarial texts.
//
//   redact_bench --benchmark_filter=Prose        bytes_per_second: goal at least 50 MB/s
//   redact_bench --benchmark_filter=Adversarial  the fitted complexity should read O(N)
//   redact_bench --benchmark_filter=WordList     a 2,000-entry list of one- to four-word
//                                                phrases on prose and adversarial texts, 256 KiB
//                                                and 16 MiB: goal at least 50 MB/s on prose and
//                                                20 MB/s on each adversarial text
//   redact_bench --benchmark_filter=HashingOnly  the salted digests alone of those phrases on
//                                                the same prose: the floor under the goal above

#include <random>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "desktop/processing/phrase_hasher.h"
#include "desktop/processing/redact.h"
#include "desktop/processing/redact_words.h"

namespace {

using kivo::work_notes::RedactionContext;

// Work-note prose: ordinary words and punctuation, with the occasional link, path and address a
// real note carries.
std::string prose(std::size_t bytes) {
    static const std::vector<std::string> words{
        "the",     "billing",  "job",     "retries", "moved",  "to",    "a",       "queue",
        "and",     "we",       "cut",     "latency", "by",     "half,", "after",   "review.",
        "tests",   "now",      "cover",   "the",     "refund", "path;", "deploys", "are",
        "quieter", "(mostly)", "because", "caching", "helps",  "with",  "warm-up", "numbers:",
        "42",      "ms",       "p99",     "café",    "naïve",  "déjà",  "vu",      "—",
    };
    static const std::vector<std::string> extras{
        "https://ci.example.com/run/1234",
        "src/billing/queue.rs",
        "/home/alice/proj/notes.md",
        "ops@example.com",
    };
    std::mt19937 random(1);
    std::uniform_int_distribution<std::size_t> word(0, words.size() - 1);
    std::uniform_int_distribution<std::size_t> extra(0, extras.size() - 1);
    std::uniform_int_distribution<int> chance(0, 199);
    std::string text;
    while (text.size() < bytes) {
        text += chance(random) == 0 ? extras[extra(random)] : words[word(random)];
        text += chance(random) < 12 ? "\n" : " ";
    }
    return text;
}

// The index key of a plain phrase.
auto word_list_entry_key(std::string_view salt, std::string_view phrase) {
    return kivo::work_notes::word_list_digest(salt, phrase);
}

RedactionContext word_list(bool with_terms) {
    RedactionContext context;
    context.home = "/home/alice";
    if (with_terms) {
        context.salt = "bench-salt";
        context.max_ngram = 4;
        for (const char* phrase : {"acme", "project falcon", "northwind traders", "blue heron"})
            context.index[word_list_entry_key(context.salt, phrase)] = std::nullopt;
    }
    return context;
}

void BM_RedactProse(benchmark::State& state) {
    const std::string text = prose(1 << 20);
    const RedactionContext context = word_list(state.range(0) != 0);
    for (auto _ : state) {
        auto result = kivo::work_notes::redact_text(text, context, std::nullopt, false);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.SetLabel(state.range(0) != 0 ? "with a word list" : "no word list");
}
BENCHMARK(BM_RedactProse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

std::string repeated(const std::string& unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes)
        text += unit;
    return text;
}

// Inputs that make backtracking engines or careless scanning loops go quadratic.
const std::vector<std::string>& adversarial_units() {
    static const std::vector<std::string> units{
        ".",                 // one long dotted run
        "a.",                // dotted words without a space
        "dir/",              // one path with a million segments
        "C:\\Users\\a b\\",  // a profile path that never ends in a file name
        "[",                 // repeated brackets
        "[lin",              // almost a mark, over and over
        "((",                // repeated parentheses
        "%25",               // percent escapes nested everywhere
        "x7Kq9Lm2",          // one long random-looking word
        "-Users-",           // dash-joined folder names
        "http://a",          // schemes glued together
        "a@",                // almost an e-mail
        "\u00e9.",           // a non-ASCII dotted run
    };
    return units;
}

void BM_RedactAdversarial(benchmark::State& state) {
    const auto& unit = adversarial_units()[static_cast<std::size_t>(state.range(0))];
    const std::string text = repeated(unit, static_cast<std::size_t>(state.range(1)));
    const RedactionContext context = word_list(true);
    for (auto _ : state) {
        auto result = kivo::work_notes::redact_text(text, context, std::nullopt, true);
        benchmark::DoNotOptimize(result);
    }
    state.SetComplexityN(state.range(1));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.SetLabel(unit);
}

void adversarial_args(benchmark::internal::Benchmark* b) {
    for (std::size_t unit = 0; unit < adversarial_units().size(); ++unit)
        for (int64_t size : {256 << 10, 512 << 10, 1 << 20, 2 << 20})
            b->Args({static_cast<int64_t>(unit), size});
}
BENCHMARK(BM_RedactAdversarial)->Apply(adversarial_args)->Unit(benchmark::kMillisecond);

// A workspace's list: 2,000 phrases of one to four words, a few of which occur in the prose.
RedactionContext large_word_list() {
    RedactionContext context;
    context.home = "/home/alice";
    context.salt = "bench-salt";
    context.max_ngram = 4;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<int> length(3, 9);
    std::uniform_int_distribution<int> words(1, 4);
    std::vector<std::string> phrases{"billing job", "refund path", "warm-up numbers", "café"};
    while (phrases.size() < 2000) {
        std::string phrase;
        for (int w = words(random); w > 0; --w) {
            if (!phrase.empty())
                phrase += ' ';
            for (int c = length(random); c > 0; --c)
                phrase += static_cast<char>(letter(random));
        }
        phrases.push_back(std::move(phrase));
    }
    for (const std::string& phrase : phrases)
        context.index[word_list_entry_key(context.salt, phrase)] = std::string("X");
    return context;
}

void BM_RedactWordListProse(benchmark::State& state) {
    const std::string text = prose(static_cast<std::size_t>(state.range(0)));
    const RedactionContext context = large_word_list();
    for (auto _ : state) {
        auto result = kivo::work_notes::redact_text(text, context, std::nullopt, false);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_RedactWordListProse)->Arg(256 << 10)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// The floor under the word-list pass: only the salted digests of the phrases of one to four words
// starting at every word of the same prose, in the hasher's batches, with no lookup and no other
// pass. bytes_per_second is of the prose, so it reads directly against the goal above.
void BM_WordListHashingOnly(benchmark::State& state) {
    const std::string text = prose(256 << 10);
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find_first_of(" \n", at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            words.push_back(std::string_view(text).substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::span<const std::string_view>> phrases;
    for (std::size_t first = 0; first < words.size(); ++first)
        for (std::size_t n = 1; n <= 4 && first + n <= words.size(); ++n)
            phrases.emplace_back(words.data() + first, n);
    const kivo::work_notes::PhraseHasher hasher("bench-salt");
    std::vector<kivo::work_notes::WordListDigest> digests(phrases.size());
    for (auto _ : state) {
        hasher.digests(phrases, digests);
        benchmark::DoNotOptimize(digests.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.counters["phrases"] = static_cast<double>(phrases.size());
}
BENCHMARK(BM_WordListHashingOnly)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& word_list_adversarial_units() {
    static const std::vector<std::string> units{
        "a.", "a@", "\u00e9.", "/home/alice/my notes/a b ", "[lin", "dir/", "-Users-",
    };
    return units;
}

void BM_RedactWordListAdversarial(benchmark::State& state) {
    const auto& unit = word_list_adversarial_units()[static_cast<std::size_t>(state.range(0))];
    const std::string text = repeated(unit, static_cast<std::size_t>(state.range(1)));
    const RedactionContext context = large_word_list();
    for (auto _ : state) {
        auto result = kivo::work_notes::redact_text(text, context, std::nullopt, true);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.SetLabel(unit);
}
BENCHMARK(BM_RedactWordListAdversarial)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {256 << 10, 16 << 20}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
