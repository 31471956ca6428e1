/*
 * Checks the record format, lenient loading, pruning and the log, using real files in temporary
 * folders where files matter. Expected texts are written out in full, so a change in member order
 * or spacing fails here. The pruning tests pass a fixed `now` and set ages at a limit and one
 * second past it, which pins the strict comparisons.
 */
#include "companion/hook_records.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/test_support.h"

namespace kivo::companion {
namespace {

using base::testing::file_mode;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;

// Zero-padded hex makes string order equal number order for the non-negative values used, which
// the ordering and tie tests depend on. The buffer holds 32 digits and the terminator.
std::string key(int n) {
    char digits[33];
    std::snprintf(digits, sizeof digits, "%032x", n);
    return std::string("k-") + digits;
}

TEST(AskedFile, WritesTheCompactFormAndReadsItBack) {
    EXPECT_EQ(asked_json_text(Asked{}), R"({"keys":{},"tickets":[]})");
    EXPECT_EQ(asked_json_text(Asked{}).size(), 24u);
    Asked asked;
    // Inserted as 2, 1, 3, yet the expected text lists 1, 2, 3, because the map sorts by key.
    asked.keys[key(2)] = AskedEntry{std::nullopt, 50};
    asked.keys[key(1)] = AskedEntry{40, 30};
    asked.keys[key(3)] = AskedEntry{};
    asked.tickets.push_back(Ticket{key(4), key(5), key(6), 12, 99});
    const std::string text = asked_json_text(asked);
    EXPECT_EQ(text, "{\"keys\":{\"" + key(1) + R"(":{"asked_at":40,"last_pr_check_at":30},")" + key(2) +
                        R"(":{"last_pr_check_at":50},")" + key(3) + R"(":{}},"tickets":[{"cwd":")" + key(4) +
                        R"(","work":")" + key(5) + R"(","story_key":")" + key(6) + R"(","pr_number":12,"asked_at":99}]})");
    EXPECT_EQ(parse_asked(text), asked);
}

TEST(AskedFile, ReadsLenientlyButRefusesDamage) {
    // Covers what is tolerated: a null time, unknown members at two levels, a ticket without
    // "work" and a negative time.
    auto lenient = parse_asked(R"({"keys":{"a":{"asked_at":null,"x":1}},"tickets":[{"cwd":"c","story_key":"s","pr_number":1,"asked_at":-5}],"more":[]})");
    ASSERT_TRUE(lenient);
    EXPECT_FALSE(lenient->keys.at("a").asked_at);
    EXPECT_EQ(lenient->tickets.at(0).work, "");
    EXPECT_EQ(lenient->tickets.at(0).asked_at, -5);
    // Writing normalizes what was read: the null and the unknown members are gone, and the missing
    // "work" appears as "".
    EXPECT_EQ(asked_json_text(*lenient), R"({"keys":{"a":{}},"tickets":[{"cwd":"c","work":"","story_key":"s","pr_number":1,"asked_at":-5}]})");
    EXPECT_TRUE(parse_asked("{}"));
    // Among the damage are repeated names at both levels, which an ordinary JSON parse would
    // accept, and text after the closing brace.
    for (const char* damaged : {R"({"tickets":[{"cwd":"c","story_key":"s","asked_at":1}]})",
                                R"({"keys":{"a":{"asked_at":"1"}}})", R"({"keys":{},"keys":{}})",
                                R"({"keys":{"a":{},"a":{}}})", R"({"keys":{}} x)", "not json", "[]",
                                R"({"tickets":[{"cwd":"c","story_key":"s","pr_number":-1,"asked_at":1}]})"})
        EXPECT_FALSE(parse_asked(damaged)) << damaged;
}

TEST(AskedFile, LoadsEmptyFromBadFilesAndSaveReplacesThem) {
    TempDir dir;
    const Asked one{{{key(1), AskedEntry{1, std::nullopt}}}, {}};
    EXPECT_EQ(load_asked(dir.path()), Asked{});
    write_file(dir.path() / "asked.json", "garbage");
    EXPECT_EQ(load_asked(dir.path()), Asked{});
    // A leftover temporary file must neither make the save fail nor remain after it.
    write_file(dir.path() / "asked.json.tmp", "stale from a crash");
    ASSERT_TRUE(save_asked(dir.path(), one));
    EXPECT_EQ(load_asked(dir.path()), one);
    EXPECT_EQ(file_mode(dir.path() / "asked.json"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "asked.json.tmp"));

    // Valid JSON whose padding takes it past the cap, so its size alone makes it load as empty.
    write_file(dir.path() / "asked.json", "{\"keys\":{}," + std::string(kAskedFileCap, ' ') + "\"tickets\":[]}");
    EXPECT_EQ(load_asked(dir.path()), Asked{});

    std::filesystem::remove(dir.path() / "asked.json");
    // A folder in the file's place reads as empty, but a save cannot replace it and has to report
    // the failure.
    std::filesystem::create_directory(dir.path() / "asked.json");
    EXPECT_EQ(load_asked(dir.path()), Asked{});
    EXPECT_FALSE(save_asked(dir.path(), one));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "asked.json"));
}

TEST(PruneAsked, DropsStaleEntriesAndTickets) {
    const std::int64_t now = 100'000'000;
    Asked asked;
    // One second past 365 days goes and exactly 365 days stays; the check and ticket pairs below
    // do the same for one day and two hours.
    asked.keys["asked-old"] = {now - 31'536'001, std::nullopt};
    asked.keys["asked-year"] = {now - 31'536'000, std::nullopt};
    asked.keys["asked-future"] = {now + 500, std::nullopt};
    asked.keys["check-old"] = {std::nullopt, now - 86'401};
    asked.keys["check-day"] = {std::nullopt, now - 86'400};
    asked.keys["nothing"] = {};
    asked.tickets = {Ticket{"a", "", "", 1, now - 7'201}, Ticket{"b", "", "", 1, now - 7'200}};
    prune_asked(asked, now);
    std::vector<std::string> kept;
    for (const auto& [name, entry] : asked.keys) kept.push_back(name);
    EXPECT_EQ(kept, (std::vector<std::string>{"asked-future", "asked-year", "check-day"}));
    ASSERT_EQ(asked.tickets.size(), 1u);
    EXPECT_EQ(asked.tickets[0].cwd, "b");
}

TEST(PruneAsked, CapsEntriesOldestFirstAndTicketsNewestKept) {
    const std::int64_t now = 100'000'000;
    Asked asked;
    // Entry 7 is one second older than the rest, so it is the single one dropped when 4,001 shrink
    // to 4,000, although its key is not the first.
    for (int i = 0; i < 4'001; ++i) asked.keys[key(i)] = {now - 10 - (i == 7 ? 1 : 0), std::nullopt};
    for (int i = 0; i < 70; ++i) asked.tickets.push_back(Ticket{std::to_string(i), "", "", 1, now - 60});
    prune_asked(asked, now);
    EXPECT_EQ(asked.keys.size(), 4'000u);
    EXPECT_FALSE(asked.keys.contains(key(7)));
    ASSERT_EQ(asked.tickets.size(), 64u);
    // 70 tickets less the 64 kept drops numbers 0 to 5, so 6 is now in front.
    EXPECT_EQ(asked.tickets.front().cwd, "6");

    Asked ties;
    // All times are equal and two entries are in excess, so key order decides and 0 and 1 go.
    for (int i = 0; i < 4'002; ++i) ties.keys[key(i)] = {now, std::nullopt};
    prune_asked(ties, now);
    EXPECT_FALSE(ties.keys.contains(key(0)));
    EXPECT_FALSE(ties.keys.contains(key(1)));
    EXPECT_TRUE(ties.keys.contains(key(2)));
}

TEST(HookLog, AppendsAndRestartsPast64KiB) {
    TempDir dir;
    const base::Path log = dir.path() / "stories-hook.log";
    append_hook_log(dir.path(), "2026-03-05T09:04:07Z", "[stories] hook decision=block");
    EXPECT_EQ(read_file(log), "2026-03-05T09:04:07Z [stories] hook decision=block\n");
    EXPECT_EQ(file_mode(log), 0600u);
    // A log exactly at the cap still takes the four bytes of "t m\n". That puts it over, and the
    // next call starts afresh.
    write_file(log, std::string(kHookLogCap, 'x'));
    append_hook_log(dir.path(), "t", "m");
    EXPECT_EQ(read_file(log).size(), kHookLogCap + 4);
    append_hook_log(dir.path(), "t", "m");
    EXPECT_EQ(read_file(log), "t m\n");

    std::filesystem::remove(log);
    write_file(dir.path() / "elsewhere", "keep");
    // The link must be replaced by a regular file, with the text it pointed to unchanged.
    std::filesystem::create_symlink(dir.path() / "elsewhere", log);
    append_hook_log(dir.path(), "t", "m");
    EXPECT_EQ(read_file(dir.path() / "elsewhere"), "keep");
    EXPECT_EQ(read_file(log), "t m\n");

    // A FIFO in the log's place, with or without a reader, is never waited on nor written.
    std::filesystem::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    // No reader is open yet, so a plain blocking open for writing would hang the test here.
    append_hook_log(dir.path(), "t", "m");
    // O_NONBLOCK lets the reading side open without a writer.
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    append_hook_log(dir.path(), "t", "m");
    char byte = 0;
    // A stray byte would make read return 1; end of file gives 0 and an error gives -1.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
    EXPECT_TRUE(std::filesystem::is_fifo(log));
}

TEST(CwdKeyText, DropsTrailingSlashesOnly) {
    EXPECT_EQ(cwd_key_text("/home/me/src/"), cwd_key_text("/home/me/src"));
    EXPECT_EQ(cwd_key_text("/home/me/src//"), "cwd:/home/me/src");
    // Only "/" counts as a trailing slash, so backslashes stay part of the key.
    EXPECT_EQ(cwd_key_text("C:\\src\\"), "cwd:C:\\src\\");
}

}  // namespace
}  // namespace kivo::companion
