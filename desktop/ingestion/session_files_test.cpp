#include "desktop/ingestion/session_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <future>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "desktop/ingestion/session_discovery.h"
#include "desktop/ingestion/transcript_fixtures.h"
#include "desktop/ingestion/transcript_scan.h"
#include "platform/fake/fake_clock.h"

namespace kivo::ingestion {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write_file;

void set_mtime(const fs::path& path, std::int64_t secs) {
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// root/d1/.../dN/s<N>.jsonl: the file sits in the folder of level N (the root is level 0).
fs::path file_at_level(const fs::path& root, int level) {
    fs::path folder = root;
    for (int i = 1; i <= level; ++i)
        folder /= "d" + std::to_string(i);
    return folder / ("s" + std::to_string(level) + ".jsonl");
}

// The refresh, the session import and the AI-fluency scan all list session files through the one
// walk: folders of levels 0 to 4 are listed, the level-5 one is not.
TEST(SessionFileWalk, ListsLevelsZeroToFourForEveryCaller) {
    TempDir home;
    const fs::path root = home.path() / ".claude" / "projects";
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (int level = 0; level <= 5; ++level) {
        write_file(file_at_level(root, level), "{}\n");
        set_mtime(file_at_level(root, level), now - 3600 - level);
    }
    std::vector<fs::path> expected;
    for (int level = 0; level <= 4; ++level)
        expected.push_back(file_at_level(root, level));

    std::vector<fs::path> fluency;
    for (const SessionFileEntry& file : walk_recent_files(root, true, now - 86'400, 400))
        fluency.push_back(file.path);
    EXPECT_EQ(fluency, expected);

    std::vector<fs::path> import;
    for (const SessionFileEntry& file : session_files_in_window(root, 0, now, 600).files)
        import.push_back(file.path);
    EXPECT_EQ(import, expected);

    std::vector<fs::path> refresh;
    for (const RecentSessionFile& file : list_recent_session_files(home.path().string(), now))
        refresh.push_back(file.path);
    EXPECT_EQ(refresh, expected);

    // The listing's size rides along, so a caller needs no second look at the file.
    const auto listed = walk_recent_files(root, false, 0, 1);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].size, 3u);
}

// A file may hold a session when a line near its start opens a JSON object, as every line of a
// transcript does: a damaged first line does not hide the good lines after it. Only the first
// 64 KiB are looked at, never the rest of a large file.
TEST(SessionFileLook, AFileHoldsASessionWhenALineOpensAJsonObject) {
    TempDir home;
    struct Case {
        std::string name;
        std::string bytes;
        bool session;
    };
    const std::string line = R"({"type":"user"})"
                             "\n";
    for (const Case& c : {
             Case{"empty", "", false},
             Case{"line feeds", "\n\n\n", false},
             Case{"blank lines", " \r\n\t\n  \n", false},
             Case{"not UTF-8", "\xFF\xFE\xFD\n\x80\x81\n", false},
             Case{"UTF-16", std::string("\xFF\xFE{\0\"\0}\0\n\0", 10), false},
             Case{"a JSON array", "[1, 2]\n[3]\n", false},
             Case{"prose", "hello\nworld\n", false},
             Case{"a brace inside a line", "hello {\"type\":\"user\"}\n", false},
             Case{"a damaged first line", std::string("\0\x13garbage\n", 10) + line, true},
             Case{"a line cut short, then good lines", "e\":\"user\"}\n" + line + line, true},
             Case{"prose, then a transcript line", "hello\n" + line, true},
             Case{"an indented line", "junk\n  \t{}\n", true},
             Case{"a transcript", line + line, true},
             Case{"an empty object", "{}", true},
             Case{"after blank lines", "\n \r\n" + line, true},
             Case{"after a byte-order mark", "\xEF\xBB\xBF" + line, true},
             Case{"past the first block", std::string(5000, '\n') + line, true},
             Case{"blank past the look's end", std::string(64 * 1024, '\n') + line, false},
         }) {
        const fs::path path = home.path() / (c.name + ".jsonl");
        write_file(path, c.bytes);
        const auto listed = walk_recent_files(home.path(), false, 0, SIZE_MAX);
        const auto entry = std::find_if(listed.begin(), listed.end(),
                                        [&](const auto& e) { return e.path == path; });
        ASSERT_NE(entry, listed.end()) << c.name;
        EXPECT_EQ(may_hold_session(*entry), c.session) << c.name;
    }
    // A file that went away after the listing holds nothing.
    EXPECT_FALSE(may_hold_session({0, home.path() / "gone.jsonl", 10}));
}

// The refresh's listing gives its 2,000 places only to files that may hold a session, and stops
// looking once the refresh's deadline has passed.
TEST(SessionFileLook, TheRefreshListingCountsOnlyFilesThatMayHoldASession) {
    TempDir home;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const fs::path claude = home.path() / ".claude" / "projects" / "p";
    const fs::path codex = home.path() / ".codex" / "sessions" / "2026";
    write_file(claude / "real.jsonl", "{}\n");
    set_mtime(claude / "real.jsonl", now - 7200);
    for (int i = 0; i < 2000; ++i) {
        const fs::path junk = (i % 2 ? claude : codex) / ("junk" + std::to_string(i) + ".jsonl");
        write_file(junk, i % 3 ? "\n" : "");
        set_mtime(junk, now - 3600 + i);
    }
    for (int i = 0; i < 2000; ++i) {
        const fs::path fresh = codex / ("s" + std::to_string(i) + ".jsonl");
        write_file(fresh, "{}\n");
        set_mtime(fresh, now - 7000 + i);
    }
    const auto listed = list_recent_session_files(home.path().string(), now);
    ASSERT_EQ(listed.size(), 2000u);
    EXPECT_EQ(listed.front().path, (codex / "s1999.jsonl").string());
    EXPECT_EQ(listed.back().path, (codex / "s0.jsonl").string());
    fs::remove(codex / "s0.jsonl");
    const auto again = list_recent_session_files(home.path().string(), now);
    ASSERT_EQ(again.size(), 2000u);
    EXPECT_EQ(again.back().path, (claude / "real.jsonl").string());
    EXPECT_EQ(again.back().tool, kClaudeCodeLabel);

    platform::FakeClock clock;
    const JobDeadline job(clock, std::chrono::seconds(0));
    EXPECT_TRUE(list_recent_session_files(home.path().string(), now, &job).empty());
    EXPECT_TRUE(job.rest_left());
}

// A transcript whose first line was damaged (a crash mid-write, a stray byte) still takes its place
// in the refresh's listing, and the scan reads its prompts.
TEST(SessionFileLook, ATranscriptWithADamagedFirstLineIsListedAndScanned) {
    using namespace testing_fixtures;
    TempDir home;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const fs::path file = home.path() / ".claude" / "projects" / "p" / "s.jsonl";
    std::string lines = "\x13{\"type\":\"us\n";
    for (int i = 0; i < 6; ++i)
        lines += claude_user("/w/app", "main", "2025-03-04T10:0" + std::to_string(i) + ":00Z",
                             "please make step " + std::to_string(i) + " of the export faster");
    write_file(file, lines);
    set_mtime(file, now - 3600);
    const auto listed = list_recent_session_files(home.path().string(), now);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, file.string());
    const auto scan = scan_session_transcript(listed[0].path, listed[0].tool);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->prompts, 6u);
}

// Runs `read` on a FIFO that nobody writes to. A reader that waits on it is set free by opening
// the FIFO's write end, so a reader that blocks fails the test instead of hanging it.
template <class Read>
bool returns_without_waiting(const fs::path& fifo, Read read) {
    auto done = std::async(std::launch::async, read);
    if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready)
        return true;
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0)
        ::close(writer);
    done.wait();
    return false;
}

// A transcript swapped for a FIFO or a symbolic link between the listing and the read is refused
// at once, by the fluency scan's reader and by the transcript scan of the refresh and the import.
TEST(SessionFileRead, RefusesAFifoAndALinkWithoutWaiting) {
    TempDir home;
    const fs::path real = home.path() / "real.jsonl";
    write_file(real, testing_fixtures::claude_user("/w", "main", "2024-03-05T10:00:00Z",
                                                   "please fix the export"));
    const fs::path fifo = home.path() / "fifo.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link = home.path() / "link.jsonl";
    fs::create_symlink(real, link);

    ASSERT_TRUE(read_session_head(real, 1024));
    ASSERT_TRUE(scan_session_transcript(real.string(), kClaudeCodeLabel));

    EXPECT_TRUE(returns_without_waiting(fifo, [&] {
        EXPECT_EQ(read_session_head(fifo, 1024), std::nullopt);
    }));
    EXPECT_TRUE(returns_without_waiting(fifo, [&] {
        EXPECT_EQ(scan_session_transcript(fifo.string(), kClaudeCodeLabel), std::nullopt);
    }));
    EXPECT_EQ(read_session_head(link, 1024), std::nullopt);
    EXPECT_EQ(scan_session_transcript(link.string(), kClaudeCodeLabel), std::nullopt);
}

TEST(SessionFileRead, ReadsTheHeadUpToTheLimit) {
    TempDir home;
    const fs::path path = home.path() / "s.jsonl";
    write_file(path, "one\ntwo\n");
    EXPECT_EQ(read_session_head(path, 5), "one\nt");
    EXPECT_EQ(read_session_head(path, 100), "one\ntwo\n");
    EXPECT_EQ(read_session_head(home.path() / "missing.jsonl", 100), std::nullopt);
}

}  // namespace
}  // namespace kivo::ingestion
