/*
 * Checks how a transcript gets its file name, what happens when names are taken or a save fails,
 * and what the caller is told. The stem cases are plain string comparisons. The file tests arrange
 * a temporary folder first, by planting files or lowering a process limit, then compare the
 * returned path or error sentence with what is on disk. The last two go through save_transcript
 * with a recording opener, which shows whether a file was revealed.
 */
#include "desktop/transcription/transcript_file.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "desktop/transcription/store_test_support.h"
#include "platform/fake/recording_url_opener.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Counts what lies directly in `folder`, so a test can prove that a failed save left nothing
// extra. The folder must exist: the iterator throws when it can't be opened.
std::size_t count_entries(const fs::path& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder))
        ++n;
    return n;
}

TEST(TranscriptStem, KeepsOnlyPlainCharacters) {
    struct Case {
        std::string filename;
        std::string stem;
    };
    // Trimming comes after replacing: "../../etc/passwd" first becomes "..-..-etc-passwd", then
    // loses its leading dots and hyphens. One ".txt" at most is taken off, and in lower case only.
    for (const Case& c : {
             Case{"Weekly-sync-transcript.txt", "Weekly-sync-transcript"},
             Case{"a b:c/d", "a-b-c-d"},
             Case{"a  b", "a--b"},
             Case{"--.notes..--", "notes"},
             Case{"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\x89",
                  "caf-----"},  // each character one "-"
             Case{"notes.TXT", "notes.TXT"},
             Case{"notes.txt.txt", "notes.txt"},
             Case{".txt", "transcript"},
             Case{"txt", "txt"},
             Case{"-.-.", "transcript"},
             Case{"\xc3\xa9\xe2\x9c\x93", "transcript"},
             Case{"", "transcript"},
             Case{"../../etc/passwd", "etc-passwd"},
             Case{"a\xff"
                  "b",
                  "a-b"},  // a stray byte is one character
             Case{std::string(100, 'x'), std::string(80, 'x')},
         }) {
        std::string stem = transcript_stem(c.filename);
        // The five characters after "caf" (accented e, space, check mark, space, emoji) give five
        // hyphens, all at the end and so trimmed. The added "x" keeps them inside the stem, where
        // they can be counted.
        if (c.stem == "caf-----") {
            EXPECT_EQ(stem, "caf") << "trailing hyphens are trimmed";
            EXPECT_EQ(transcript_stem(c.filename + "x"), "caf-----x");
            continue;
        }
        EXPECT_EQ(stem, c.stem) << c.filename;
    }
}

TEST(TranscriptFile, WritesTheTextUnchangedUnderTheNextFreeName) {
    TempDir dir;
    fs::path folder = dir.path() / "home" / "Downloads";  // created with its parents
    std::string text = "me: hello\nthem: ünïcode ✓\n";
    auto first = write_transcript_file(folder, "Weekly.txt", text);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, folder / "Weekly.txt");
    EXPECT_EQ(testing::read_file(*first), text);

    // Planting number 3 leaves a gap: the second save finds the plain name taken and gets 2, and
    // the third has to step over 2 and 3 to reach 4.
    testing::write_file(folder / "Weekly (3).txt", "someone else's");
    auto second = write_transcript_file(folder, "Weekly.txt", "two");
    auto third = write_transcript_file(folder, "Weekly.txt", "three");
    ASSERT_TRUE(second && third);
    EXPECT_EQ(*second, folder / "Weekly (2).txt");
    EXPECT_EQ(*third, folder / "Weekly (4).txt");
    EXPECT_EQ(testing::read_file(folder / "Weekly (3).txt"), "someone else's");
    EXPECT_EQ(testing::read_file(folder / "Weekly.txt"), text);

    auto empty = write_transcript_file(folder, "", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, folder / "transcript.txt");
    EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST(TranscriptFile, GivesUpAfterNineHundredNinetyNine) {
    TempDir dir;
    testing::write_file(dir.path() / "t.txt", "");
    // The plain name counts as number 1, so it and the 998 numbered ones use up all 999 tries.
    for (int n = 2; n <= 999; ++n)
        testing::write_file(dir.path() / fmt::format("t ({}).txt", n), "");
    auto result = write_transcript_file(dir.path(), "t", "text");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Couldn’t save the transcript: too many transcripts with this name");
    EXPECT_EQ(count_entries(dir.path()), 999u);
}

TEST(TranscriptFile, AFailedWriteLeavesNoFile) {
    TempDir dir;
    // Writes past 16 bytes fail with EFBIG instead of raising SIGXFSZ.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The file can be created but can't hold 4,096 bytes, so the failure comes after the create
    // and the cleanup has something to remove. The limit and the handler are process-wide and are
    // put back before the assertions, because a failing ASSERT returns at once.
    auto result = write_transcript_file(dir.path(), "big", std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Couldn’t save the transcript: File too large");
    EXPECT_EQ(count_entries(dir.path()), 0u);
}

TEST(TranscriptFile, AFolderThatCannotBeMadeIsACause) {
    TempDir dir;
    // A plain file stands where the folder should be, so the save fails before any name is tried.
    testing::write_file(dir.path() / "Downloads", "a file, not a folder");
    auto result = write_transcript_file(dir.path() / "Downloads", "t", "text");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Couldn’t save the transcript: ")) << result.error();
}

TEST(SaveTranscript, SavesIntoDownloadsAndRevealsTheFile) {
    TempDir dir;
    platform::RecordingUrlOpener opener;
    auto path = save_transcript("Standup.txt", "text", dir.path() / "Downloads", opener);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, (dir.path() / "Downloads" / "Standup.txt").string());
    EXPECT_EQ(opener.revealed(), std::vector<fs::path>{fs::path(*path)});
}

TEST(SaveTranscript, RefusesWithoutAFolderOrWithoutAUnicodePath) {
    TempDir dir;
    platform::RecordingUrlOpener opener;
    auto no_home = save_transcript("t", "text", std::nullopt, opener);
    ASSERT_FALSE(no_home);
    EXPECT_EQ(no_home.error(), "Couldn’t find your home folder.");

    fs::path odd = dir.path() /
                   "Down\xff"
                   "loads";
    auto not_unicode = save_transcript("t", "text", odd, opener);
    ASSERT_FALSE(not_unicode);
    EXPECT_EQ(not_unicode.error(),
              "Couldn’t save the transcript: the Downloads folder’s name isn’t valid text");
    // The path check has to come before the folder is created; otherwise a refused save would
    // leave this folder behind.
    EXPECT_FALSE(fs::exists(odd));
    EXPECT_TRUE(opener.revealed().empty());
}

}  // namespace
}  // namespace kivo::transcription
