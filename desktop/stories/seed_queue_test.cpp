/*
 * Runs the seed queue against real files in a temporary folder, with Story sources switched on for
 * one account before each fixture test. Most tests save through save_seed and then look at the
 * disk or at the kind of answer; others plant files by hand to see what counting and listing make
 * of them. The last test needs no folder and checks the id layout alone.
 */
#include "desktop/stories/seed_queue.h"

#include <gtest/gtest.h>

#include "desktop/stories/story_switches.h"
#include "base/test_support.h"

namespace kivo::stories {
namespace {

using base::testing::file_mode;
using base::testing::TempDir;
using base::testing::write_file;

// The two ids differ only in their last digit, so swapping tenant and member would lead to another
// folder.
const base::OwnerIds kIds{"01HZX3K4M5N6P7Q8R9S0T1V2W3", "01HZX3K4M5N6P7Q8R9S0T1V2W4"};

Seed agent_seed(std::string title = "Title") {
    Seed seed;
    seed.title = std::move(title);
    seed.what_happened = "What happened";
    seed.created_at = "2026-03-05T09:04:07Z";
    seed.agent = SeedAgent::ClaudeCode;
    seed.written_by = SeedWrittenBy::Agent;
    return seed;
}

// A valid seed whose JSON text is exactly `bytes` long.
Seed seed_of_json_size(std::size_t bytes) {
    // One character, four bytes in UTF-8. It lets the fields grow large in bytes while their
    // character counts stay low.
    const std::string emoji = "\xF0\x9F\x98\x80";
    Seed seed = agent_seed();
    seed.what_happened.clear();
    // With the next loop this adds 2,400 emoji, or 9,600 bytes.
    for (int i = 0; i < 1000; ++i) seed.decision += emoji, seed.why_it_mattered += emoji;
    for (int i = 0; i < 400; ++i) seed.reuse += emoji;
    // Measured while what_happened is empty, so each byte added to it later lengthens the JSON by
    // one byte.
    const std::size_t base = seed_json_text(seed).size();
    // Unsigned, so `bytes` must not be below the base size or the difference wraps around.
    const std::size_t remaining = bytes - base;
    // Whole emoji first, then one to three "x" for the rest: 10 remaining bytes become two emoji
    // and "xx".
    for (std::size_t i = 0; i < remaining / 4; ++i) seed.what_happened += emoji;
    seed.what_happened += std::string(remaining % 4, 'x');
    return seed;
}

class SeedQueue : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with the sources
    // off by accident.
    void SetUp() override { ASSERT_TRUE(enable_story_sources(data(), kIds)); }
    // A level below the temporary folder, which leaves room for a folder outside the data folder
    // in the link test.
    base::Path data() const { return dir_.path() / "data"; }
    base::Path queue() const { return base::story_seeds_dir(kIds, data()); }
    TempDir dir_;
};

TEST_F(SeedQueue, SavesUntilFiftyWaitThenAnswersFull) {
    for (int i = 0; i < 49; ++i) ASSERT_TRUE(std::holds_alternative<SeedSaved>(save_seed(data(), kIds, agent_seed())));
    // Entries that are not seed files never count.
    write_file(queue() / "notes.txt", "x");
    // This name and the two around it fail on length or ending. The folder and the link below have
    // perfect seed names and are left out only because of their type.
    write_file(queue() / "not-a-seed-id.json", "{}");
    write_file(queue() / "01HZX3K4M5N6P7Q8R9S0T1V2W3.json.tmp", "{}");
    std::filesystem::create_directory(queue() / "01HZX3K4M5N6P7Q8R9S0T1V2WA.json");
    std::filesystem::create_symlink("missing", queue() / "01HZX3K4M5N6P7Q8R9S0T1V2WB.json");
    EXPECT_EQ(count_queued_seeds(queue()).value(), 49u);
    // The fiftieth seed still fits, which also shows that the five stray entries took no place.
    auto last = save_seed(data(), kIds, agent_seed());
    ASSERT_TRUE(std::holds_alternative<SeedSaved>(last));
    EXPECT_TRUE(std::holds_alternative<QueueFull>(save_seed(data(), kIds, agent_seed())));
    // The refused save left no file behind.
    EXPECT_EQ(count_queued_seeds(queue()).value(), 50u);
    EXPECT_EQ(list_seed_queue(queue()).size(), 50u);
}

TEST_F(SeedQueue, CountsLowercaseNamesAndMissingFolderAsZero) {
    EXPECT_EQ(count_queued_seeds(queue()).value(), 0u);
    // "{}" is no valid seed, yet it counts, since counting never opens the file.
    write_file(queue() / "01hzx3k4m5n6p7q8r9s0t1v2w3.json", "{}");
    EXPECT_EQ(count_queued_seeds(queue()).value(), 1u);
}

TEST_F(SeedQueue, RefusesBySizeAtTheByteLimit) {
    const Seed fits = seed_of_json_size(kSeedJsonLimit);
    // Guards the helper: if the size were off by a byte, the two saves below would not test the
    // limit.
    ASSERT_EQ(seed_json_text(fits).size(), kSeedJsonLimit);
    EXPECT_TRUE(std::holds_alternative<SeedSaved>(save_seed(data(), kIds, fits)));
    const auto too_large = save_seed(data(), kIds, seed_of_json_size(kSeedJsonLimit + 1));
    ASSERT_TRUE(std::holds_alternative<SeedError>(too_large));
    // Checks the kind because validate_seed runs first and could refuse the seed for another
    // reason with the same type.
    EXPECT_EQ(std::get<SeedError>(too_large).kind, SeedError::Kind::TooLarge);
}

// Three ways to be off: the same member id in lowercase, another member, and the right account
// after the sources are disabled.
TEST_F(SeedQueue, IsOffForAnotherAccountOrLetterCase) {
    base::OwnerIds lower = kIds;
    lower.member_id = "01hzx3k4m5n6p7q8r9s0t1v2w4";
    base::OwnerIds other = kIds;
    other.member_id = "01HZX3K4M5N6P7Q8R9S0T1V2W5";
    for (const base::OwnerIds& ids : {lower, other})
        EXPECT_TRUE(std::holds_alternative<SeedsOff>(save_seed(data(), ids, agent_seed())));
    ASSERT_TRUE(disable_story_sources(data()));
    EXPECT_TRUE(std::holds_alternative<SeedsOff>(save_seed(data(), kIds, agent_seed())));
    // The flag is read before the folders are made, so none of the refused saves created anything.
    EXPECT_FALSE(std::filesystem::exists(data() / "story-seeds"));
}

// A file and a link in the folder's place give different errors. The link points to a real, usable
// folder, so only a check that does not follow links can refuse it.
TEST_F(SeedQueue, RefusesAQueuePathThatIsNotAPlainFolder) {
    write_file(data() / "story-seeds", "a file");
    auto blocked = save_seed(data(), kIds, agent_seed());
    ASSERT_TRUE(std::holds_alternative<base::IoError>(blocked));
    EXPECT_EQ(std::get<base::IoError>(blocked).kind, base::IoKind::AlreadyExists);

    std::filesystem::remove(data() / "story-seeds");
    std::filesystem::create_directory(dir_.path() / "elsewhere");
    std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", data() / "story-seeds");
    auto linked = save_seed(data(), kIds, agent_seed());
    ASSERT_TRUE(std::holds_alternative<base::IoError>(linked));
    EXPECT_EQ(std::get<base::IoError>(linked).kind, base::IoKind::InvalidInput);
    EXPECT_EQ(std::get<base::IoError>(linked).message, "seed queue path is not a plain directory");
    // Nothing was written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "elsewhere"));
}

TEST_F(SeedQueue, KeepsFilesAndFoldersPrivate) {
    auto saved = save_seed(data(), kIds, agent_seed());
    ASSERT_TRUE(std::holds_alternative<SeedSaved>(saved));
    EXPECT_EQ(file_mode(queue() / (std::get<SeedSaved>(saved).id + ".json")), 0600u);
    EXPECT_EQ(file_mode(queue()), 0700u);
    EXPECT_EQ(file_mode(data() / "story-seeds"), 0700u);
    EXPECT_EQ(file_mode(data() / "stories-sources.lock"), 0600u);
}

TEST_F(SeedQueue, ListsOldestFirstAndSkipsWhatIsNotAValidSeed) {
    const std::array<std::uint8_t, 10> random{};
    const std::string later = seed_id_from_parts(1'700'000'000'001, random);
    // The earlier id has the larger random part and its file is written second, so only the time
    // can put it first.
    const std::string earlier = seed_id_from_parts(1'700'000'000'000, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
    write_file(queue() / (later + ".json"), seed_json_text(agent_seed("later")));
    write_file(queue() / (earlier + ".json"), seed_json_text(agent_seed("earlier")));
    Seed bad_key = agent_seed();
    // The capital "K" makes the story key invalid while the rest of the seed stays good.
    bad_key.story_key = "K-" + std::string(32, '0');
    // The bad entries get times of 5, 6 and 7 milliseconds, so any that slipped through would sort
    // to the front and shift the checks below.
    write_file(queue() / (seed_id_from_parts(5, random) + ".json"), seed_json_text(bad_key));
    write_file(queue() / (seed_id_from_parts(6, random) + ".json"), std::string(16'385, ' '));
    std::filesystem::create_directory(queue() / (seed_id_from_parts(7, random) + ".json"));
    const auto seeds = list_seed_queue(queue());
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_EQ(seeds[0].id, earlier);
    EXPECT_EQ(seeds[0].seed.title, "earlier");
    EXPECT_EQ(seeds[1].seed.title, "later");
    EXPECT_TRUE(list_seed_queue(dir_.path() / "missing").empty());
}

TEST(SeedId, IsAUlidThatSortsByTime) {
    const std::array<std::uint8_t, 10> zero{};
    EXPECT_EQ(seed_id_from_parts(0, zero), std::string(26, '0'));
    std::array<std::uint8_t, 10> ones{};
    ones.fill(0xFF);
    // All 128 bits set: the first digit has only three of them and is "7", the other 25 are full
    // and are "Z".
    EXPECT_EQ(seed_id_from_parts(0xFFFF'FFFF'FFFFULL, ones), "7" + std::string(25, 'Z'));
    const std::string a = seed_id_from_parts(1'700'000'000'000, ones);
    const std::string b = seed_id_from_parts(1'700'000'000'000, zero);
    EXPECT_EQ(a.substr(0, 10), b.substr(0, 10));
    // The highest randomness of one millisecond still sorts before the lowest of the next.
    EXPECT_LT(a, seed_id_from_parts(1'700'000'000'001, zero));
    const std::string fresh = new_seed_id();
    EXPECT_TRUE(is_seed_file_name(fresh + ".json"));
    EXPECT_EQ(seed_id_from_file_name(fresh + ".json"), fresh);
    // In turn: a first digit too large for 128 bits, a letter outside the alphabet, a wrong
    // ending, and an id one digit short.
    for (const char* name : {"81HZX3K4M5N6P7Q8R9S0T1V2W3.json", "01HZX3K4M5N6P7Q8R9S0T1V2WU.json",
                             "01HZX3K4M5N6P7Q8R9S0T1V2W3.jsn", "01HZX3K4M5N6P7Q8R9S0T1V2W.json"})
        EXPECT_FALSE(is_seed_file_name(name)) << name;
}

}  // namespace
}  // namespace kivo::stories
