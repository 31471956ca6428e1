// The member's prompt clean-up on one long line, at 1, 4 and 16 MiB side by side. A transcript
// line of that size reaches it from a refresh, an import and the AI-fluency scan alike.
//
//   member_prompts_bench --benchmark_filter=Closed    blocks opened and closed over and over
//   member_prompts_bench --benchmark_filter=Unclosed  words, then open tags that nothing closes
//   member_prompts_bench --benchmark_filter=Plain     prose with no tag, the baseline
//
// Goal: bytes_per_second about the same at every size and for every shape (the fitted complexity
// reads O(N)); a 16 MiB line well under a second.

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "desktop/stories/member_prompts.h"

namespace {

std::string repeated_to(std::string_view head, std::string_view unit, std::size_t bytes) {
    std::string text(head);
    while (text.size() < bytes)
        text += unit;
    return text;
}

void run(benchmark::State& state, const std::string& line) {
    for (auto _ : state) {
        auto cleaned = kivo::stories::clean_member_prompt(line);
        benchmark::DoNotOptimize(cleaned);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(line.size()));
    state.SetComplexityN(static_cast<std::int64_t>(line.size()));
}

void Closed(benchmark::State& state) {
    run(state, repeated_to("fix it ", "w<system-reminder>x</system-reminder>",
                           static_cast<std::size_t>(state.range(0))));
}

void Unclosed(benchmark::State& state) {
    run(state, repeated_to("fix it ", "<system-reminder>w<ide_selection>",
                           static_cast<std::size_t>(state.range(0))));
}

void Plain(benchmark::State& state) {
    run(state, repeated_to("", "please make the export write csv files with headers ",
                           static_cast<std::size_t>(state.range(0))));
}

constexpr std::int64_t kMiB = 1 << 20;

void sizes(benchmark::internal::Benchmark* bench) {
    bench->Arg(kMiB)->Arg(4 * kMiB)->Arg(16 * kMiB);
    bench->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

BENCHMARK(Closed)->Apply(sizes);
BENCHMARK(Unclosed)->Apply(sizes);
BENCHMARK(Plain)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
