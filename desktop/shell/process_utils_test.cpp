/*
 * Checks the process helpers mostly through tables of inputs and expected results. The pipe tests
 * use real pipes, with a writer thread in the role of the child, and confirm afterwards that the
 * read end was closed. The folder test builds a small tree in the temporary directory and removes
 * it at the end.
 */
#include "desktop/shell/process_utils.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace kivo::shell {
namespace {

TEST(ChildProcessPath, PutsTheInterpreterFolderFirst) {
    struct Case {
        std::optional<std::string_view> inherited;
        std::optional<std::filesystem::path> interpreter;
        std::string expected;
    };
    // Unset and empty both fall back to the default list, while the duplicate "/a" and the empty
    // entry between two colons must come through untouched.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "/usr/bin:/bin"},
        {"", std::nullopt, "/usr/bin:/bin"},
        {std::nullopt, "/opt/node/bin", "/opt/node/bin:/usr/bin:/bin"},
        {"/a:/b:/a", "/opt/node/bin", "/opt/node/bin:/a:/b:/a"},
        {"/a::/b", std::nullopt, "/a::/b"},
        // A folder that cannot stand in a PATH list leaves the inherited list as it was.
        {"/a:/b", "/odd:folder", "/a:/b"},
    };
    for (const Case& c : cases) {
        auto [name, value] = child_process_path(c.inherited, c.interpreter);
        EXPECT_EQ(name, "PATH");
        EXPECT_EQ(value, c.expected);
    }
}

TEST(ReadChildPipe, ReadsUpToTheCapAndAlwaysAnswersOnce) {
    ::signal(SIGPIPE, SIG_IGN);
    struct Case {
        std::size_t written;
        std::size_t received;
    };
    // The cases cover no output, a short one, exactly the cap, and 3,145,728 bytes, which is
    // 1,048,576 over it.
    for (const Case& c : {Case{0, 0}, Case{10, 10}, Case{kChildOutputCap, kChildOutputCap},
                          Case{3 * 1024 * 1024, kChildOutputCap}}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::promise<std::string> promise;
        auto future = promise.get_future();
        std::thread reader(read_child_pipe, fds[0], std::move(promise));
        // The writer is the child: once the reader closes its end, further writes fail (EPIPE).
        std::thread writer([fd = fds[1], n = c.written] {
            std::string data(n, 'a');
            // A repeating alphabet makes each byte predictable from its index, so the check below
            // can notice lost or reordered data and not just a wrong length.
            for (std::size_t i = 0; i < n; ++i)
                data[i] = static_cast<char>('a' + i % 26);
            std::size_t done = 0;
            // In the largest case the reader closes its end at the cap while data is still
            // waiting, so a write fails and ends this loop. SIGPIPE is ignored above because it
            // would otherwise end the test process.
            while (done < n) {
                ssize_t w = ::write(fd, data.data() + done, n - done);
                if (w <= 0)
                    break;
                done += static_cast<std::size_t>(w);
            }
            ::close(fd);
        });
        std::string got = future.get();
        reader.join();
        writer.join();
        ASSERT_EQ(got.size(), c.received);
        // 4,099 leaves 17 when divided by 26, so the samples expect a, r, i and so on; a lost
        // block of 65,536 bytes would shift the letters by 16.
        for (std::size_t i = 0; i < got.size(); i += 4099)
            ASSERT_EQ(got[i], static_cast<char>('a' + i % 26));
        // The read end is closed.
        EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    }
}

TEST(ReadChildPipe, ARunnerThatStoppedListeningDoesNotMatter) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // The write end is closed first, so the read meets the end of the pipe at once and can run
        // on this thread. Setting a promise whose future is gone does not throw, so the descriptor
        // still gets closed.
        std::promise<std::string> promise;
        ::close(fds[1]);
        { auto dropped = promise.get_future(); }
        read_child_pipe(fds[0], std::move(promise));
    }
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

TEST(DirEntries, ListsEveryEntryOnceAndEndsForGood) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    auto dir =
        std::filesystem::temp_directory_path() / ("kivo-dir-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "a.txt") << "a";
    // The target does not exist, so this entry is listed only if links are not followed.
    std::filesystem::create_symlink(dir / "missing", dir / "dangling");
    DirEntries entries(dir);
    std::set<std::string> names;
    while (auto entry = entries.next())
        names.insert(entry->path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "dangling", "sub"}));
    EXPECT_FALSE(entries.next().has_value());
    DirEntries missing(dir / "nothing-here");
    EXPECT_FALSE(missing.next().has_value());
    std::filesystem::remove_all(dir);
}

TEST(CleanNoticeText, ReplacesControlsCollapsesSpaceAndCutsByCharacters) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // Limits count characters, not bytes: the four of "café" take five bytes. U+0085 at the start
    // vanishes, while U+009F between two letters becomes one space.
    const Case cases[] = {
        {"Mic\t\n\n   lost", 80, "Mic lost"},
        {"  \x01padded\x7f  ", 80, "padded"},
        {std::string(300, 'b'), 240, std::string(240, 'b')},
        {"caf\xc3\xa9 ol\xc3\xa9", 4, "caf\xc3\xa9"},
        {"ab \xc2\xa0\xe3\x80\x80 cd", 80, "ab cd"},
        {"ab cd", 3, "ab "},
        {"\xc2\x85x\xc2\x9fy", 80, "x y"},
        {"", 10, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clean_notice_text(c.text, c.limit), c.expected) << c.text;
}

TEST(TextRules, WordCharsBlankTextAndTrimPunctuation) {
    // The literal is split because "\xa99" would be read as a single hex escape; the two bytes of
    // "é" are dropped and the 9 stays.
    EXPECT_EQ(keep_word_chars("Ab-c d_e!\xc3\xa9"
                              "9"),
              "Abcd_e9");
    EXPECT_EQ(keep_word_chars("- !"), "");
    EXPECT_TRUE(is_blank_text(""));
    EXPECT_TRUE(is_blank_text("   "));
    EXPECT_TRUE(is_blank_text("\t\xe3\x80\x80\n"));
    EXPECT_FALSE(is_blank_text(" x "));
    for (char32_t c : std::u32string(U",.;:!?\"'()[]{}*"))
        EXPECT_TRUE(is_trim_punctuation(c));
    for (char32_t c : std::u32string(U"-/\u2026\u00ab\u00bba _"))
        EXPECT_FALSE(is_trim_punctuation(c));
}

}  // namespace
}  // namespace kivo::shell
