// The Stop hook's own work on a 16 MiB transcript, with git and gh answered by a fake so that only
// the companion's code is measured: reading and pre-checking the transcript, parsing the lines
// that may be the member's, the switch files, the salt, the records and their save.
//
//   companion_bench --benchmark_filter=StopHook   goal: under 50 ms per decision

#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "companion/hook.h"
#include "companion/testing/companion_fixture.h"

namespace {

using kivo::companion::HookContext;
using kivo::companion::testing::FakeRepoProbe;
using kivo::companion::testing::SignedInAccount;

constexpr std::size_t kTranscriptBytes = 16 * 1024 * 1024;

// Agent replies (cut by the 1 KiB pre-check) and tool results (which look like the member's lines
// and are parsed whole), in the given share, with the three member prompts at the very end so the
// whole file is read.
std::string transcript(double tool_result_share) {
    // Laid out as Claude Code writes them: the line's "type" and the message's "role" come first.
    const std::string envelope = R"("parentUuid":"p","isSidechain":false,"userType":"external","cwd":"/home/me/src",)"
                                 R"("sessionId":"s","version":"1.0.0","gitBranch":"feature/x",)";
    const std::string reply = "{" + envelope + R"("type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
                              std::string(6'000, 'r') + "\"}]}}\n";
    const std::string tool_result = "{" + envelope + R"("type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" +
                                    std::string(6'000, 't') + "\"}]}}\n";
    const std::string prompt = R"({"type":"user","message":{"role":"user","content":"ship it"}})" "\n";
    std::string text;
    text.reserve(kTranscriptBytes + 4096);
    double tool_bytes = 0;
    while (text.size() + 3 * prompt.size() + tool_result.size() < kTranscriptBytes) {
        const bool tool = tool_bytes < tool_result_share * static_cast<double>(text.size() + 1);
        text += tool ? tool_result : reply;
        if (tool) tool_bytes += static_cast<double>(tool_result.size());
    }
    for (int i = 0; i < 3; ++i) text += prompt;
    return text;
}

void StopHook(benchmark::State& state) {
    SignedInAccount account;
    const auto path = account.root() / "session.jsonl";
    kivo::base::testing::write_file(path, transcript(static_cast<double>(state.range(0)) / 100.0));
    const std::string input =
        nlohmann::json{{"transcript_path", path.string()}, {"cwd", (account.root() / "work").string()}}.dump();
    FakeRepoProbe probe;
    probe.pull_request = kivo::companion::NoPullRequest{};
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(account.notes() / "asked.json");
        state.ResumeTiming();
        const auto outcome =
            kivo::companion::decide_stop_hook(input, HookContext{account.data(), std::nullopt, std::nullopt, probe, 1'772'701'447});
        if (outcome.reason != "no_pr") state.SkipWithError(("unexpected outcome " + outcome.reason).c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTranscriptBytes));
}
// The share of the transcript (in per cent) that is tool results.
BENCHMARK(StopHook)->Arg(0)->Arg(50)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
