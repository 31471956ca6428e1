// The desktop program's store and switch files against the real companion program running at the
// same time in its own process: neither ever leaves the other a damaged file.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "companion/testing/run_program.h"
#include "desktop/stories/seed_queue.h"
#include "desktop/stories/story_switches.h"
#include "desktop/work_notes/shelves.h"
#include "desktop/work_notes/store_test_support.h"

namespace kivo::work_notes {
namespace {

using nlohmann::json;
using testing::kMember;
using testing::make_note;
using testing::TempDir;

// Three parties run at once: a companion process saving 40 seeds, this thread rewriting the store
// and both switch files 100 times, and a reader that counts each file it cannot read whole.
TEST(TwoPrograms, CompanionSavesWhileTheDesktopRewritesItsFiles) {
    TempDir dir;
    const Path home = dir.path() / "home";
    const Path data = home / ".local" / "share" / "team.kivo.desktop";
    // Both switches must be on before the threads start, since the reader counts a missing one as
    // a bad read.
    ASSERT_TRUE(stories::enable_story_sources(data, kMember));
    ASSERT_TRUE(stories::write_hook_flag(data, kMember));
    WorkNotesStore store = open_store(data, kMember, StoreEnv{});
    // Creates notes.json, so that the reader's first pass finds a file.
    ASSERT_TRUE(save_store(store));

    constexpr int kSeeds = 40;
    std::string calls;
    // One JSON-RPC request per line, with ids 0 to 39, all prepared before the companion starts.
    for (int i = 0; i < kSeeds; ++i)
        calls +=
            json{
                {"jsonrpc", "2.0"},
                {"id", i},
                {"method", "tools/call"},
                {"params",
                 {{"name", "save_story_seed"},
                  {"arguments", {{"title", "Seed " + std::to_string(i)}, {"what_happened", "w"}}}}}}
                .dump() +
            "\n";
    const char* path = std::getenv("PATH");
    const auto options = companion::testing::program_options(
        {}, {{"HOME", home.string()}, {"PATH", path ? path : "/usr/bin:/bin"}}, calls, dir.path());

    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    // What the companion's readers see while the desktop writes: whole files only.
    std::thread reader([&] {
        while (!done) {
            // The `false` passed to parse makes broken JSON come back as a discarded value. An
            // exception escaping this thread would end the whole test program.
            auto bytes = base::read_small_file(store.folder / "notes.json", 1 << 26, true);
            if (!bytes || json::parse(*bytes, nullptr, false).is_discarded())
                ++bad_reads;
            if (!stories::read_sources_flag(data) ||
                !stories::read_switch_file(data / "stories-hook.enabled"))
                ++bad_reads;
        }
    });
    // Written by the companion thread and read here only after its join, so it needs no lock.
    companion::testing::ProgramRun run;
    std::thread companion([&] {
        run = companion::testing::run_program(companion::testing::companion_program(), options);
    });
    // Each turn adds a note and a seen key, so every save writes different, longer contents.
    for (int i = 0; i < 100; ++i) {
        store.file.notes.push_back(make_note("n" + std::to_string(i)));
        remember_seen_key(store, "s-" + std::to_string(i));
        ASSERT_TRUE(save_store(store));
        ASSERT_TRUE(stories::enable_story_sources(data, kMember));
        ASSERT_TRUE(stories::write_hook_flag(data, kMember));
    }
    // The companion is joined before `done` is set, which keeps the reader checking for as long as
    // the companion runs.
    companion.join();
    done = true;
    reader.join();

    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(run.code, 0) << run.err;
    int saved = 0;
    std::size_t start = 0;
    // Takes one reply per line; starts_with gives a bool, so each confirmed save adds 1.
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1)
        saved += json::parse(run.out.substr(start, end - start))["result"]["content"][0]["text"]
                     .get<std::string>()
                     .starts_with("Saved on this computer");
    EXPECT_EQ(saved, kSeeds);
    // The queue folder is counted as well, so a reply that claims a save without a stored seed
    // fails here.
    EXPECT_EQ(stories::list_seed_queue(base::story_seeds_dir(kMember, data)).size(),
              static_cast<std::size_t>(kSeeds));
    // Opened afresh from disk, so the 100 notes must come from the last save and not from memory.
    WorkNotesStore reopened = open_store(data, kMember, StoreEnv{});
    EXPECT_FALSE(reopened.restored);
    EXPECT_EQ(reopened.file.notes.size(), 100u);
}

}  // namespace
}  // namespace kivo::work_notes
