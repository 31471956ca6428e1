// What one mirror of the page's composer costs the backend's main thread: reading the bridge
// message, reading the draft, and applying it to the copy the backend keeps. The member types at
// ten keys a second, and the page mirrors at most every 100 ms, so every key is one message; the
// counter `percent_of_core_at_10_per_s` is the share of one core that costs (goal: under 2 %,
// whatever the size of the transcript or of the notes). Measured in a Release build on one core of
// a shared 8-core virtual machine, busy at the time: a key in the middle of 50 MiB of notes 38-42 us
// (0.04 %), and 35 us in 1 MiB; a key beside a two-hour transcript or beside 50 MiB alike 8 us
// (0.008 %). Sent whole, the notes would cost 9 ms a key at 1 MiB and 2.4 s at 50 MiB, and the
// whole record with a 50 MiB transcript 0.87 s.
//
// BM_TypingBeside: a key typed in a short note beside a long transcript already kept: the message
// is the notes' edit alone.
// BM_TypingInside: a key typed, then deleted, in the middle of long notes already kept (in two-,
// three- and four-byte characters as well as ASCII): the message is the edit alone.
// BM_TypingInsideJournaled: the same keys, with the capture's journal writing each one to disk as
// Kivo does: the time is the whole backend's, the writer thread's sealing, writing and syncing
// included. Each iteration is 100 keys and a wait until the journal has them all on disk (so it
// counts a sync per 100 keys; typing at ten keys a second makes one a second at most). The counter
// `us_per_key` is the wall time a key takes, syncs included; `cpu_us_per_key` the processor time of
// every thread, the goal's figure (under 100 us a key in 50 MiB of notes).
// BM_WholeRecord: what a mirror would cost if it carried the whole record with its transcript.
// BM_WholeNotes: what a mirror would cost if it carried the whole notes.
//
// Arguments: the transcript's or the notes' size in KiB (a two-hour meeting is about 400 KiB;
// 51,200 is 50 MiB).

#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>

#include <benchmark/benchmark.h>

#include "base/unicode_text.h"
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

constexpr std::string_view kParagraph =
    "Décisions du jour: ship the €5 plan 😀, review the 🎉 launch, then 會議記錄.\n";

// Notes of about `kib` KiB, whole paragraphs.
std::string notes_of(std::size_t kib) {
    std::string notes;
    notes.reserve(kib * 1024 + kParagraph.size());
    while (notes.size() < kib * 1024)
        notes += kParagraph;
    return notes;
}

json head() {
    return {{"client_capture_uuid", "c-bench"},
            {"kind", "meeting"},
            {"visibility", "private"},
            {"attendees", json::array()},
            {"title", "Quarterly planning"},
            {"speakers", {"me", "them"}},
            {"duration_seconds", 7200},
            {"started_at", "2026-12-16T07:00:00.000Z"},
            {"owner_user_id", "u-ada"}};
}

json first_draft(std::string notes, std::vector<std::string> takes) {
    return {{"uuid", "c-bench"},
            {"head", head()},
            {"notes", std::move(notes)},
            {"notes_at", "notes"},
            {"takes_from", 0},
            {"takes", std::move(takes)},
            {"take_running", true},
            {"take_offset_seconds", 7000}};
}

json edit(std::size_t from, std::size_t to, std::string text) {
    return {{"uuid", "c-bench"}, {"notes_edit", {{"from", from}, {"to", to}, {"text", std::move(text)}}}};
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
    if (!update)
        throw std::runtime_error(update.error());
    if (auto kept = unsaved.keep(std::move(*update)); !kept)
        throw std::runtime_error(kept.error());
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
    std::string notes = "Decisions: ";
    receive(unsaved,
            message_text(1, first_draft(notes, takes_of(static_cast<std::size_t>(state.range(0))))));
    // A page of notes typed key by key, made before the clock runs.
    std::vector<std::string> messages;
    for (int id = 2; notes.size() < 2000; ++id) {
        messages.push_back(message_text(id, edit(notes.size(), notes.size(), "x")));
        notes += 'x';
    }
    std::size_t next = 0;
    for (auto _ : state) {
        receive(unsaved, messages[next]);
        // Typed again from the start of the page once it is full.
        if (++next == messages.size()) {
            state.PauseTiming();
            receive(unsaved, message_text(1, edit(11, notes.size(), "")));
            next = 0;
            state.ResumeTiming();
        }
    }
    set_counters(state, messages.back().size());
}

void BM_TypingInside(benchmark::State& state) {
    std::atomic<bool> held{false};
    kivo::shell::UnsavedCapture unsaved(held);
    std::string notes = notes_of(static_cast<std::size_t>(state.range(0)));
    // The start of the paragraph in the middle, in UTF-16 code units.
    const std::size_t middle =
        notes.size() / kParagraph.size() / 2 * kivo::base::utf16_length(kParagraph);
    receive(unsaved, message_text(1, first_draft(std::move(notes), takes_of(400))));
    const std::string typed = message_text(2, edit(middle, middle, "x"));
    const std::string deleted = message_text(3, edit(middle, middle + 1, ""));
    bool type = true;
    for (auto _ : state) {
        receive(unsaved, type ? typed : deleted);
        type = !type;
    }
    set_counters(state, typed.size());
}

void BM_TypingInsideJournaled(benchmark::State& state) {
    namespace fs = std::filesystem;
    std::string folder = (fs::temp_directory_path() / "kivo-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    std::atomic<bool> held{false};
    kivo::shell::UnsavedCapture unsaved(held);
    auto journal = std::make_shared<kivo::transcription::CaptureJournals>(
        kivo::transcription::CaptureSeal(*kivo::transcription::parse_device_key(
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")),
        kivo::transcription::KeptCopyFolders{{fs::path(folder), true}}, nullptr);
    unsaved.set_journal(journal);
    std::string notes = notes_of(static_cast<std::size_t>(state.range(0)));
    const std::size_t middle =
        notes.size() / kParagraph.size() / 2 * kivo::base::utf16_length(kParagraph);
    receive(unsaved, message_text(1, first_draft(std::move(notes), takes_of(400))));
    (void)journal->flush(std::chrono::minutes(1));
    const std::string typed = message_text(2, edit(middle, middle, "x"));
    const std::string deleted = message_text(3, edit(middle, middle + 1, ""));
    constexpr int kKeys = 100;
    // Every thread's processor time, the writer's included: a sync's wait for the disk is not.
    auto process_cpu = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    };
    const double cpu_before = process_cpu();
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        for (int key = 0; key < kKeys; ++key)
            receive(unsaved, key % 2 == 0 ? typed : deleted);
        if (!journal->flush(std::chrono::minutes(1)))
            throw std::runtime_error("the journal did not finish");
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    state.counters["us_per_key"] = benchmark::Counter(
        static_cast<double>(kKeys) * 1e-6,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["cpu_us_per_key"] =
        (process_cpu() - cpu_before) * 1e6 / (static_cast<double>(state.iterations()) * kKeys);
    unsaved.set_journal(nullptr);
    journal.reset();
    fs::remove_all(folder);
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
        std::string text = message_text(id++, first_draft(notes, takes));
        bytes = text.size();
        state.ResumeTiming();
        receive(unsaved, text);
    }
    set_counters(state, bytes);
}

void BM_WholeNotes(benchmark::State& state) {
    std::atomic<bool> held{false};
    kivo::shell::UnsavedCapture unsaved(held);
    std::string notes = notes_of(static_cast<std::size_t>(state.range(0)));
    receive(unsaved, message_text(1, first_draft(notes, takes_of(400))));
    const std::size_t middle = notes.size() / kParagraph.size() / 2 * kParagraph.size();
    std::size_t bytes = 0;
    int id = 2;
    for (auto _ : state) {
        state.PauseTiming();
        notes.insert(middle, 1, 'x');
        std::string text = message_text(id++, {{"uuid", "c-bench"}, {"notes", notes}});
        notes.erase(middle, 1);
        bytes = text.size();
        state.ResumeTiming();
        receive(unsaved, text);
    }
    set_counters(state, bytes);
}

}  // namespace

BENCHMARK(BM_TypingBeside)->Arg(400)->Arg(51'200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypingInside)->Arg(1'024)->Arg(51'200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TypingInsideJournaled)
    ->Arg(1'024)
    ->Arg(51'200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeRecord)->Arg(400)->Arg(51'200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeNotes)->Arg(1'024)->Arg(51'200)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
