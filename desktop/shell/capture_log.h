#pragma once
// The one diagnostic log of the desktop program, shared by every subsystem: capture.log in
// $XDG_DATA_HOME/Kivo/Logs. Each line is "[<unix seconds>] <message>\n"; the component prefix
// ("[capture]", "[quit]", "[update] ", "[stories]") is part of the caller's message. Line breaks
// inside a message are written as the two characters "\n" and "\r", so one call is always one
// line and a message cannot forge further lines. A log longer than 512 KiB is emptied before the
// next line. Logging never fails its caller.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::platform {
class Clock;
}

namespace kivo::shell {

inline constexpr std::uintmax_t kCaptureLogLimit = 524'288;

// Appends one line to the capture log. Any thread, any time.
void append_capture_log(std::string_view message);
void append_capture_log(std::string_view message, const platform::Clock& clock);

// Writes `message` as one line to standard error and appends it to the capture log.
void log_line(std::string_view message);

// `message` with each line feed and carriage return written as "\n" and "\r".
std::string escape_line_breaks(std::string_view message);

// Writes one diagnostic line to standard error only (start-up problems that do not stop the
// program).
void warn_line(std::string_view message);

// The line as it is written, line feed included.
std::string capture_log_line(std::int64_t unix_seconds, std::string_view message);

// Appends one line to the log file at `path`, creating its folders, emptying it first when it is
// longer than kCaptureLogLimit. Failures are dropped.
void append_log_file(const std::filesystem::path& path, std::int64_t unix_seconds,
                     std::string_view message);

}  // namespace kivo::shell
