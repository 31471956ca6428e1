#include "desktop/shell/capture_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "platform/clock.h"
#include "platform/data_folders.h"

namespace kivo::shell {

std::string capture_log_line(std::int64_t unix_seconds, std::string_view message) {
    std::string line = "[" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + "] ";
    line.reserve(line.size() + message.size() + 1);
    for (char c : message) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    line += '\n';
    return line;
}

void append_log_file(const std::filesystem::path& path, std::int64_t unix_seconds,
                     std::string_view message) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kCaptureLogLimit) {
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write per line, so lines of concurrent writers never interleave.
    std::string line = capture_log_line(unix_seconds, message);
    std::size_t done = 0;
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

void log_line(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    append_capture_log(message);
}

}  // namespace kivo::shell
