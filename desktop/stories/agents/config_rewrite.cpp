#include "desktop/stories/agents/config_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/durable_file.h"
#include "base/io_error.h"
#include "base/unicode_text.h"

namespace kivo::stories {
namespace {

// Reads at most `cap` + 1 bytes of an open file, so a caller can tell a file over the cap.
std::optional<std::string> read_capped(int fd, std::uint64_t cap) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (got == 0)
            return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
        if (bytes.size() > cap)
            return bytes;
    }
}

// The text of the regular file at `path` (links followed): none when it is missing, not a regular
// file, over the cap, unreadable or not UTF-8.
std::optional<std::string> read_regular_text(const base::Path& path) {
    // O_NONBLOCK keeps a FIFO standing at the path from stalling the open; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    std::optional<std::string> bytes;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uint64_t>(info.st_size) <= kAgentFileLimit)
        bytes = read_capped(fd, kAgentFileLimit);
    ::close(fd);
    if (!bytes || bytes->size() > kAgentFileLimit || !base::is_valid_utf8(*bytes))
        return std::nullopt;
    return bytes;
}

}  // namespace

std::optional<std::string> read_agent_file(const base::Path& path) {
    return read_regular_text(path);
}

std::expected<void, std::string> write_fresh_file(const base::Path& path, std::string_view bytes,
                                                  std::optional<mode_t> mode) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        const int removed =
            S_ISDIR(existing.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
        if (removed != 0 && errno != ENOENT)
            return std::unexpected(base::errno_message(errno));
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(base::errno_message(errno));
    // The mode is set before any byte is written, so a copy of a private file is never readable
    // by others, not even for a moment.
    if (mode)
        (void)::fchmod(fd, *mode & 07777);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            return std::unexpected(base::errno_message(error));
        }
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(base::errno_message(error));
    }
    ::close(fd);
    return {};
}

std::expected<void, std::string> rewrite_agent_file(const base::Path& target,
                                                    std::optional<std::string_view> default_text,
                                                    const AgentFileEdit& edit) {
    // 1. A link is rewritten at its final target, so it stays a link.
    base::Path resolved = target;
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) {
        resolved = std::filesystem::canonical(target, ec);
        if (ec)
            return std::unexpected(std::string(kLinkToNothing));
    }

    // 2. The current text, and the mode a replacement must keep.
    bool existed = true;
    std::string current;
    std::optional<mode_t> mode;
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return std::unexpected(base::errno_message(errno));
        if (!default_text)
            return {};
        existed = false;
        current = std::string(*default_text);
    } else {
        // Only a regular file can be rewritten; a folder, a device or a FIFO is left alone.
        if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kAgentFileLimit)
            return std::unexpected(std::string(kNotChangeable));
        auto text = read_regular_text(resolved);
        if (!text)
            return std::unexpected(std::string(kCannotRead));
        current = std::move(*text);
        mode = info.st_mode & 07777;
    }

    // 3-4. The edit; nothing to write when it changed nothing.
    auto edited = edit(current);
    if (!edited)
        return std::unexpected(edited.error());
    if (*edited == current)
        return {};

    // 5-6. The folder and the sibling names.
    const base::Path folder = resolved.parent_path();
    if (folder.empty())
        return std::unexpected(std::string(kNoFolder));
    const base::Path name = resolved.filename();
    if (name.empty())
        return std::unexpected(std::string(kNoFileName));
    if (auto made = base::create_dir_all(folder); !made)
        return std::unexpected(made.error().message);
    const std::string file_name = name.string();
    const base::Path backup = folder / (file_name + ".kivo-backup");
    const base::Path temporary = folder / ("." + file_name + ".kivo-tmp");

    // 7-8. The backup of what the edit started from, then the new content beside the file. Both
    // keep the file's mode: agent settings can hold keys.
    if (existed) {
        if (auto saved = write_fresh_file(backup, current, mode); !saved)
            return saved;
    }
    if (auto written = write_fresh_file(temporary, *edited, mode); !written)
        return written;

    // 9. Give up when the file changed since it was read (or appeared, when it was missing). The
    // re-read has the same cap as the first read, so a file grown huge cannot exhaust memory.
    auto again = read_regular_text(resolved);
    const bool unchanged =
        existed
            ? (again && *again == current)
            : (!again && !std::filesystem::exists(std::filesystem::symlink_status(resolved, ec)));
    if (!unchanged) {
        ::unlink(temporary.c_str());
        return std::unexpected(std::string(kChangedMeanwhile));
    }

    // 10. The move replaces the file in one step.
    if (auto renamed = base::rename_durably(temporary, resolved); !renamed) {
        ::unlink(temporary.c_str());
        return std::unexpected(renamed.error().message);
    }
    return {};
}

}  // namespace kivo::stories
