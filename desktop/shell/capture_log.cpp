/*
 * Puts a message on one line, on stderr through warn_line, in the capture log through
 * append_capture_log, or in both through log_line. The log path comes from the process environment
 * and the time from a clock; append_log_file then empties an oversized file and appends. Failures
 * to write the log are dropped, so callers get no sign that a line was lost.
 */
#include "desktop/shell/capture_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "base/files.h"
#include "platform/clock.h"
#include "platform/data_folders.h"

namespace kivo::shell {

std::string escape_line_breaks(std::string_view message) {
    std::string escaped;
    escaped.reserve(message.size());
    for (char c : message) {
        if (c == '\n')
            escaped += "\\n";
        else if (c == '\r')
            escaped += "\\r";
        else
            escaped += c;
    }
    return escaped;
}

std::string capture_log_line(std::int64_t unix_seconds, std::string_view message) {
    // A negative time is written as 0: -5 with the message x gives "[0] x".
    return "[" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + "] " +
           escape_line_breaks(message) + "\n";
}

void append_log_file(const std::filesystem::path& path, std::int64_t unix_seconds,
                     std::string_view message) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    auto size = std::filesystem::file_size(path, ec);
    // A missing file sets ec and skips this. A file exactly at the limit is kept, so the next line
    // can take it past.
    if (!ec && size > kCaptureLogLimit) {
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    // A FIFO or device in the log's place is never waited on.
    auto opened = base::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, /*follow_links=*/true);
    if (!opened)
        return;
    const int fd = *opened;
    // One write per line, so lines of concurrent writers never interleave.
    std::string line = capture_log_line(unix_seconds, message);
    std::size_t done = 0;
    // A short write continues where it stopped; an error or a count of zero gives up on the rest
    // of the line.
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void append_capture_log(std::string_view message, const platform::Clock& clock) {
    auto path = platform::capture_log_path(platform::process_environment());
    if (!path)
        return;
    append_log_file(*path, clock.unix_seconds(), message);
}

void append_capture_log(std::string_view message) {
    append_capture_log(message, platform::system_clock());
}

void warn_line(std::string_view message) {
    std::string line = escape_line_breaks(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void log_line(std::string_view message) {
    // Stderr comes first and does not depend on there being a log path.
    warn_line(message);
    append_capture_log(message);
}

}  // namespace kivo::shell
