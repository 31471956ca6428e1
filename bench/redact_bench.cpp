// redact_text throughput on prose, and its growth on adversarial texts.
//
//   redact_bench --benchmark_filter=Prose        bytes_per_second: goal at least 50 MB/s
//   redact_bench --benchmark_filter=Adversarial  the fitted complexity should read O(N)
//   redact_bench --benchmark_filter=WordList     in one run: prose with a 2,000-entry list of
//                                                one- to four-word phrases and the same prose
//                                                with no list, the salted digests alone of the
//                                                prose's phrases one at a time and batched (each
//                                                kernel this processor runs, and the kernels
//                                                alone on whole blocks), and adversarial
//                                                texts with the list, each at 256 KiB and 16 MiB;
//                                                a summary at the end gives the ratios. Goals:
//                                                prose with the list at least 0.65x the prose
//                                                without; batched hashing at least 3x one at a
//                                                time; each adversarial text at least 0.35x the
//                                                prose with the list; 16 MiB as fast as 256 KiB.
//
// Rates are of processor time, which a busy shared machine disturbs less than wall time: pin the
// run to one core and repeat it, e.g. with taskset -c 3 and --benchmark_repetitions=5
// --benchmark_report_aggregates_only=true.

#include <cstdio>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "desktop/processing/phrase_hasher.h"
#include "desktop/processing/redact.h"
#include "desktop/processing/redact_words.h"
#include "desktop/processing/sha256_batch.h"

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

// The same prose with the large list and with no list, so that their ratio is what the list
// costs.
void BM_RedactWordListProse(benchmark::State& state) {
    const std::string text = prose(static_cast<std::size_t>(state.range(0)));
    const bool with_list = state.range(1) != 0;
    const RedactionContext context = with_list ? large_word_list() : word_list(false);
    for (auto _ : state) {
        auto result = kivo::work_notes::redact_text(text, context, std::nullopt, false);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.SetLabel(with_list ? "2,000-entry list" : "no list");
}
BENCHMARK(BM_RedactWordListProse)
    ->ArgsProduct({{256 << 10, 16 << 20}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// The salted digests alone of the phrases of one to four words starting at every word of the
// same prose, with no lookup and no other pass. bytes_per_second is of the prose, so it reads
// directly against the figures above. Argument -1: one phrase after another through the
// single-message path; otherwise all of them at once through kernel number k of this processor.
void BM_WordListHashingOnly(benchmark::State& state) {
    const auto& kernels = kivo::work_notes::sha256_kernels_here();
    const bool single = state.range(0) < 0;
    if (!single && static_cast<std::size_t>(state.range(0)) >= kernels.size()) {
        state.SkipWithError("this processor does not run that kernel");
        for (auto _ : state) {
        }
        return;
    }
    const kivo::work_notes::Sha256Kernel kernel =
        single ? kivo::work_notes::sha256_fastest_kernel()
               : kernels[static_cast<std::size_t>(state.range(0))];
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
    const kivo::work_notes::PhraseHasher hasher("bench-salt", kernel);
    std::vector<kivo::work_notes::WordListDigest> digests(phrases.size());
    for (auto _ : state) {
        if (single) {
            for (std::size_t i = 0; i < phrases.size(); ++i)
                digests[i] = hasher.digest(phrases[i]);
        } else {
            hasher.digests(phrases, digests);
        }
        benchmark::DoNotOptimize(digests.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
    state.counters["phrases"] = static_cast<double>(phrases.size());
    state.SetLabel(single ? "one at a time"
                          : "batched, " + std::string(kivo::work_notes::sha256_kernel_name(kernel)));
}
BENCHMARK(BM_WordListHashingOnly)
    ->DenseRange(-1, 3)
    ->Unit(benchmark::kMillisecond);

// The kernels alone on whole 64-byte blocks, without padding or lookups: what the processor's
// instructions give one message at a time (argument -1) and many at once (kernel number k).
void BM_WordListSha256Blocks(benchmark::State& state) {
    using kivo::work_notes::Sha256State;
    const auto& kernels = kivo::work_notes::sha256_kernels_here();
    const bool single = state.range(0) < 0;
    if (!single && static_cast<std::size_t>(state.range(0)) >= kernels.size()) {
        state.SkipWithError("this processor does not run that kernel");
        for (auto _ : state) {
        }
        return;
    }
    const auto fastest = kivo::work_notes::sha256_fastest_kernel();
    const kivo::work_notes::Sha256Kernel kernel =
        single ? fastest : kernels[static_cast<std::size_t>(state.range(0))];
    const kivo::work_notes::Sha256Compress compress =
        single ? kivo::work_notes::sha256_single_stream(kernel)
               : kivo::work_notes::sha256_batch(kernel).compress;
    constexpr std::size_t kBlocks = 4096;
    std::vector<std::uint8_t> data(64 * kBlocks);
    std::mt19937 random(9);
    for (std::uint8_t& byte : data)
        byte = static_cast<std::uint8_t>(random());
    std::vector<Sha256State> states(kBlocks, kivo::work_notes::kSha256Initial);
    std::vector<Sha256State*> state_pointers;
    std::vector<const std::uint8_t*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
        state_pointers.push_back(&states[i]);
        blocks.push_back(data.data() + 64 * i);
    }
    for (auto _ : state) {
        if (single) {
            for (std::size_t i = 0; i < kBlocks; ++i)
                compress(&state_pointers[i], &blocks[i], 1);
        } else {
            compress(state_pointers.data(), blocks.data(), kBlocks);
        }
        benchmark::DoNotOptimize(states.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
    state.SetLabel(single ? "one at a time"
                          : "batched, " + std::string(kivo::work_notes::sha256_kernel_name(kernel)));
}
BENCHMARK(BM_WordListSha256Blocks)->DenseRange(-1, 3)->Unit(benchmark::kMicrosecond);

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

// Prints the runs as usual, then the ratios the goals are stated in, from the medians when the
// runs were repeated.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end())
                continue;
            const std::string name = run.run_name.str();
            if (median || !medians_.contains(name))
                rates_[name] = rate->second.value;
            if (median)
                medians_[name] = true;
            labels_[name] = run.report_label;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nSummary (processor-time rates)\n");
        for (const char* size : {"262144", "16777216"}) {
            ratio(std::string("prose with the list / without, ") + size,
                  "BM_RedactWordListProse/" + std::string(size) + "/1",
                  "BM_RedactWordListProse/" + std::string(size) + "/0", 0.65);
        }
        for (const auto& [name, rate] : rates_) {
            if (name.starts_with("BM_WordListHashingOnly/") && name != "BM_WordListHashingOnly/-1")
                ratio("hashing " + labels_[name] + " / one at a time", name,
                      "BM_WordListHashingOnly/-1", 3.0);
        }
        for (const auto& [name, rate] : rates_) {
            if (name.starts_with("BM_WordListSha256Blocks/") && name != "BM_WordListSha256Blocks/-1")
                ratio("kernel alone, " + labels_[name] + " / one at a time", name,
                      "BM_WordListSha256Blocks/-1", 3.0);
        }
        for (const auto& [name, rate] : rates_) {
            if (!name.starts_with("BM_RedactWordListAdversarial/"))
                continue;
            const std::string size = name.substr(name.rfind('/') + 1);
            ratio("adversarial \"" + labels_[name] + "\" / prose with the list, " + size, name,
                  "BM_RedactWordListProse/" + size + "/1", 0.35);
        }
        for (const auto& [name, rate] : rates_) {
            const std::string small = "/262144";
            const auto at = name.find(small);
            if (at == std::string::npos)
                continue;
            std::string large = name;
            large.replace(at, small.size(), "/16777216");
            // Linear: the rate does not fall with the size (within the noise of a shared machine).
            ratio("16 MiB / 256 KiB, " + name.substr(3), large, name, 0.9);
        }
    }

  private:
    void ratio(const std::string& what, const std::string& top, const std::string& bottom,
               double goal) {
        if (!rates_.contains(top) || !rates_.contains(bottom))
            return;
        const double value = rates_[top] / rates_[bottom];
        std::printf("  %-72s %6.2fx  (goal %.2fx)%s\n", what.c_str(), value, goal,
                    value >= goal ? "" : "  below");
    }

    std::map<std::string, double> rates_;
    std::map<std::string, bool> medians_;
    std::map<std::string, std::string> labels_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
