// What one mirror of the page's composer costs the backend's main thread: reading the bridge
// message, reading the draft, and applying it to the copy the backend keeps, with the transcript of
// a long recording already kept. The member types beside it at ten keys a second, and the page
// mirrors at most every 100 ms, so every key is one message; the counter
// `percent_of_core_at_10_per_s` is the share of one core that costs (goal: under 2 %). Measured in a
// Release build on one core of a shared 8-core virtual machine: 0.02 % beside a two-hour transcript
// and beside 50 MiB alike; the whole record would cost 3.5 % and 200 % (2 s a message).
//
// BM_TypingBeside: what the page sends now, the record's head alone (the notes grow by a key).
// BM_WholeRecord: what a mirror would cost if it carried the whole record with its transcript, for
// comparison.
//
// Arguments: the transcript's size in KiB (a two-hour meeting is about 400 KiB; 51,200 is 50 MiB).

#include <atomic>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "desktop/shell/unsaved_capture.h"
#include "platform/bridge_message.h"

namespace {

using nlohmann::json;
constexpr std::string_view kToken = "bench-token";

// A transcript of about `kib` KiB in takes of at most 2 MiB, as the engine writes its lines.
std::vector<std::string> takes_of(std::size_t kib) {
    std::vector<std::string> takes(1);
    std::size_t written = 0;
    for (int n = 0; written < kib * 1024; ++n) {
        std::string line = R"({"speaker":"them","text":"We went through the launch plan again and )"
                           R"(agreed on the dates for each team.","at":)" +
                           std::to_string(n * 3) + "}";
        if (takes.back().size() + line.size() > 2 * 1024 * 1024)
            takes.emplace_back();
        if (!takes.back().empty())
            takes.back() += '\n';
        takes.back() += line;
        written += line.size() + 1;
    }
    return takes;
}

json head_with(std::string notes) {
    return {{"client_capture_uuid", "c-bench"},
            {"kind", "meeting"},
            {"visibility", "private"},
            {"attendees", json::array()},
            {"title", "Quarterly planning"},
            {"speakers", {"me", "them"}},
            {"duration_seconds", 7200},
            {"started_at", "2026-12-16T07:00:00.000Z"},
            {"notes", std::move(notes)},
            {"owner_user_id", "u-ada"}};
}

std::string message_text(int id, const json& draft) {
    json message = {{"id", id},
                    {"kind", "invoke"},
                    {"cmd", "keep_capture_draft"},
                    {"args", {{"draft", draft}}},
                    {"origin", "kivo://app"},
                    {"token", kToken}};
    return message.dump();
}

// What the backend does with one message of the page.
void receive(kivo::shell::UnsavedCapture& unsaved, const std::string& text) {
    auto read = kivo::platform::read_bridge_message(text, kToken);
    const auto& args = std::get<json>(read)["args"];
    auto update = kivo::transcription::read_capture_draft(args["draft"]);
    if (!update || !unsaved.keep(std::move(*update)))
        throw std::runtime_error("the draft was refused");
}

void set_counters(benchmark::State& state, std::size_t bytes) {
    state.counters["message_bytes"] = static_cast<double>(bytes);
    // Seconds per message x 10 messages a second x 100 %.
    state.counters["percent_of_core_at_10_per_s"] = benchmark::Counter(
        1.0 / (10.0 * 100.0),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TypingBeside(benchmark::State& state) {
    std::atomic<bool> held{false};
    kivo::shell::UnsavedCapture unsaved(held);
    auto takes = takes_of(static_cast<std::size_t>(state.range(0)));
    receive(unsaved, message_text(1, {{"uuid", "c-bench"},
                                      {"head", head_with("")},
                                      {"typed_line", ""},
                                      {"takes_from", 0},
                                      {"takes", takes},
                                      {"take_running", true},
                                      {"take_offset_seconds", 7000},
                                      {"has_notes", true}}));
    // A page of notes typed key by key, made before the clock runs.
    std::vector<std::string> messages;
    std::string notes = "Decisions: ";
    for (int id = 2; notes.size() < 2000; ++id) {
        notes += 'x';
        messages.push_back(message_text(id, {{"uuid", "c-bench"}, {"head", head_with(notes)}}));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        receive(unsaved, messages[next]);
        next = (next + 1) % messages.size();
    }
    set_counters(state, messages.back().size());
}

void BM_WholeRecord(benchmark::State& state) {
    std::atomic<bool> held{false};
    kivo::shell::UnsavedCapture unsaved(held);
    auto takes = takes_of(static_cast<std::size_t>(state.range(0)));
    std::string notes = "Decisions: ";
    std::size_t bytes = 0;
    int id = 1;
    for (auto _ : state) {
        state.PauseTiming();
        notes = notes.size() < 2000 ? notes + 'x' : "Decisions: ";
        std::string text = message_text(id++, {{"uuid", "c-bench"},
                                               {"head", head_with(notes)},
                                               {"typed_line", ""},
                                               {"takes_from", 0},
                                               {"takes", takes},
                                               {"take_running", true}});
        bytes = text.size();
        state.ResumeTiming();
        receive(unsaved, text);
    }
    set_counters(state, bytes);
}

}  // namespace

BENCHMARK(BM_TypingBeside)->Arg(400)->Arg(51'200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeRecord)->Arg(400)->Arg(51'200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
