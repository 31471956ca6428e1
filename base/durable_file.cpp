/*
 * Turns plain system calls into saves that are flushed before they report success. write_synced
 * fills and flushes one file, then rename_durably moves it into place and hands the affected
 * folders to sync_folder; a caller replacing a file must keep that order. These three fetch their
 * calls through file_calls(), which reads one process-wide pointer that ScopedFileCalls swaps.
 * write_all and modified_unix_ms stand apart and go straight to the system.
 */
#include "base/durable_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace kivo::base {

namespace {

FileCalls& system_calls() {
    static FileCalls calls;
    return calls;
}

// Null means the system's calls. The pointer is plain and unguarded, so it may change only while
// no other thread saves.
FileCalls* current_calls = nullptr;

std::filesystem::path folder_of(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    // A bare name such as "x.json" has an empty parent, and opening "" would fail, so the current
    // folder stands in.
    return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

int FileCalls::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileCalls::write(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
}
int FileCalls::fsync(int fd) { return ::fsync(fd); }
int FileCalls::close(int fd) { return ::close(fd); }
int FileCalls::rename(const char* from, const char* to) { return ::rename(from, to); }

FileCalls& file_calls() { return current_calls ? *current_calls : system_calls(); }

ScopedFileCalls::ScopedFileCalls(FileCalls& calls) : previous_(current_calls) {
    current_calls = &calls;
}

// Restoring the earlier pointer instead of null lets scopes nest, provided they end in reverse
// order.
ScopedFileCalls::~ScopedFileCalls() { current_calls = previous_; }

std::expected<void, IoError> sync_folder(const std::filesystem::path& folder) {
    FileCalls& calls = file_calls();
    const int fd = calls.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(last_io_error());
    const bool synced = calls.fsync(fd) == 0 || errno == EINVAL;
    // Taken before close, which may overwrite errno.
    const IoError error = last_io_error();
    calls.close(fd);
    if (!synced)
        return std::unexpected(error);
    return {};
}

std::expected<void, IoError> write_synced(const std::filesystem::path& path, std::string_view bytes,
                                          int extra_flags, mode_t mode) {
    FileCalls& calls = file_calls();
    const int fd = calls.open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | extra_flags, mode);
    if (fd < 0)
        return std::unexpected(last_io_error());
    while (!bytes.empty()) {
        const ssize_t n = calls.write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno; it is reported as EIO, since retrying could loop
        // forever.
        if (n <= 0) {
            const IoError error = n < 0 ? last_io_error() : io_error_from_errno(EIO);
            calls.close(fd);
            return std::unexpected(error);
        }
        // A write may take only part: of 10 bytes with 4 written, the next round offers the
        // remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (calls.fsync(fd) != 0) {
        const IoError error = last_io_error();
        calls.close(fd);
        return std::unexpected(error);
    }
    // A failed close can be the first sign that the bytes did not reach the disk.
    if (calls.close(fd) != 0)
        return std::unexpected(last_io_error());
    return {};
}

std::expected<void, IoError> rename_durably(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
    if (file_calls().rename(from.c_str(), to.c_str()) != 0)
        return std::unexpected(last_io_error());
    // From here the new name is already in place, so an error means that its flush failed, not
    // that `to` kept its old content.
    const std::filesystem::path to_folder = folder_of(to);
    if (auto synced = sync_folder(to_folder); !synced)
        return synced;
    if (const std::filesystem::path from_folder = folder_of(from); from_folder != to_folder)
        return sync_folder(from_folder);
    return {};
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::int64_t modified_unix_ms(const std::filesystem::path& file) {
    std::error_code ec;
    auto written = std::filesystem::last_write_time(file, ec);
    if (ec)
        return 0;
    auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    // A time before 1970 gives 0, the same answer as a failed read.
    return std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace kivo::base
