/*
 * Takes flock locks on files that exist only to be locked, and ties each held lock to one open
 * descriptor. Both static entry points go through the local lock(), differing only in whether it
 * waits, and hand its descriptor to a FileLock that owns it until release. flock binds to the open
 * file description, so two FileLocks on one path contend even inside one process. Releasing leaves
 * the file itself on disk.
 */
#include "platform/file_lock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kivo::platform {

namespace {

std::expected<int, std::string> open_lock_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would keep
    // the lock held. O_NOFOLLOW makes a symbolic link at the path fail.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected("cannot open the lock file " + path.string() + ": " +
                               std::strerror(errno));
    return fd;
}

std::expected<int, std::string> lock(const std::filesystem::path& path, LockMode mode, bool wait) {
    auto fd = open_lock_file(path);
    if (!fd)
        return fd;
    int operation = (mode == LockMode::exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
    int result;
    do {
        result = ::flock(*fd, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Saved first, since close may change errno.
        int error = errno;
        ::close(*fd);
        if (error == EWOULDBLOCK)
            return std::unexpected(std::string(FileLock::kLockBusy));
        return std::unexpected("cannot lock " + path.string() + ": " + std::strerror(error));
    }
    return *fd;
}

}  // namespace

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path,
                                                       LockMode mode) {
    auto fd = lock(path, mode, true);
    if (!fd)
        return std::unexpected(fd.error());
    return FileLock(*fd);
}

std::expected<FileLock, std::string> FileLock::try_acquire(const std::filesystem::path& path,
                                                           LockMode mode) {
    auto fd = lock(path, mode, false);
    if (!fd)
        return std::unexpected(fd.error());
    return FileLock(*fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) {
    // -1 marks the moved-from lock as empty, so its destructor can't close the new owner's
    // descriptor.
    other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    release();
}

void FileLock::release() {
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace kivo::platform
