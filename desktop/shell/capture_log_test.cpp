/*
 * Tests the capture log through real files in a temporary folder that belongs to the running
 * process. Some tests go through append_capture_log, which picks the path from the environment.
 * The others hand append_log_file a path directly, to set up a log of an exact size, a FIFO in the
 * log's place or a folder that cannot be made. The written bytes are then read back and compared,
 * stamp and line feed included.
 */
#include "desktop/shell/capture_log.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/fake/fake_clock.h"

namespace kivo::shell {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CaptureLogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's folder;
        // remove_all clears what an earlier process with the same id may have left.
        dir_ = fs::temp_directory_path() / ("kivo-log-test-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(CaptureLogTest, GoesToTheStateRootOrNowhere) {
    struct Case {
        std::optional<std::string> home;
        std::optional<std::string> xdg_state_home;
        std::optional<std::string> expected;  // relative to dir_
    };
    // The cases expect an absolute XDG_STATE_HOME to win, a relative one to be passed over for
    // .local/state under HOME, and nothing to be written when neither variable is set.
    const Case cases[] = {
        {"home", "state", "state/team.kivo.desktop/capture.log"},
        {"home", std::nullopt, "home/.local/state/team.kivo.desktop/capture.log"},
        {"home", "relative/state", "home/.local/state/team.kivo.desktop/capture.log"},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty folder, otherwise the log of an earlier case would break
        // the is_empty check of the last one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auto set = [&](const char* name, const std::optional<std::string>& value) {
            if (!value)
                ::unsetenv(name);
            else if (value->starts_with("relative"))
                ::setenv(name, value->c_str(), 1);
            else
                ::setenv(name, (dir_ / *value).c_str(), 1);
        };
        set("HOME", c.home);
        set("XDG_STATE_HOME", c.xdg_state_home);
        append_capture_log("[kivo] somewhere");
        if (c.expected)
            EXPECT_TRUE(read_file(dir_ / *c.expected).ends_with("] [kivo] somewhere\n"));
        else
            EXPECT_TRUE(fs::is_empty(dir_));
    }
}

TEST_F(CaptureLogTest, AppendsStampedLinesAndEscapesLineBreaks) {
    ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    // The stamp drops the fraction: 1'700'000'123'999 ms is written as 1700000123, not rounded up
    // to 1700000124.
    platform::FakeClock clock(
        std::chrono::system_clock::time_point{std::chrono::milliseconds{1'700'000'123'999}});
    append_capture_log("[capture] state=live: ok", clock);
    append_capture_log("[quit] a\nb\r\nc", clock);
    // Five seconds before the epoch must be stamped 0, not -5.
    clock.set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{-5}});
    append_capture_log("[kivo] before 1970", clock);
    EXPECT_EQ(read_file(dir_ / "team.kivo.desktop/capture.log"),
              "[1700000123] [capture] state=live: ok\n"
              "[1700000123] [quit] a\\nb\\r\\nc\n"
              "[0] [kivo] before 1970\n");
}

TEST_F(CaptureLogTest, EmptiesALogBeyondTheLimitBeforeAppending) {
    struct Case {
        std::uintmax_t size;
        bool emptied;
    };
    // The limit itself is still allowed: a log of 524'288 bytes grows by the 9 bytes of "[7]
    // next\n" to 524'297, while one of 524'289 bytes is emptied first and ends up with the new
    // line alone.
    for (const Case& c : {Case{kCaptureLogLimit, false}, Case{kCaptureLogLimit + 1, true}}) {
        fs::path log = dir_ / "capture.log";
        {
            // The inner scope closes the stream, so all the bytes are in the file before
            // append_log_file looks at its size.
            std::ofstream out(log, std::ios::binary | std::ios::trunc);
            out << std::string(c.size, 'x');
        }
        append_log_file(log, 7, "next");
        std::string content = read_file(log);
        if (c.emptied) {
            EXPECT_EQ(content, "[7] next\n");
        } else {
            EXPECT_EQ(content.size(), c.size + std::string("[7] next\n").size());
            EXPECT_TRUE(content.ends_with("x[7] next\n"));
        }
    }
}

TEST_F(CaptureLogTest, AFifoInPlaceOfTheLogIsNeverWaitedOn) {
    fs::path log = dir_ / "capture.log";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    // An ordinary blocking open for writing waits until a FIFO has a reader, and there is none
    // here, so returning at all is the main thing tested. The check below adds that the FIFO was
    // not replaced by a regular file.
    append_log_file(log, 1, "lost");
    EXPECT_TRUE(fs::is_fifo(log));
}

TEST_F(CaptureLogTest, AFolderThatCannotBeCreatedIsSilentlyIgnored) {
    // A regular file stands where a parent folder is needed, so creating "Logs" under it must
    // fail; the call has to return without throwing.
    std::ofstream(dir_ / "file") << "in the way";
    append_log_file(dir_ / "file" / "Logs" / "capture.log", 1, "lost");
    EXPECT_FALSE(fs::exists(dir_ / "file" / "Logs"));
}

}  // namespace
}  // namespace kivo::shell
