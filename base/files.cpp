/*
 * Locates the data folder from the environment and wraps file operations so that failures come
 * back as values, mostly an IoError or an empty optional. Saving and folder creation lean on
 * base/durable_file for flushing, while the other helpers call the system directly.
 * read_small_file builds on open_regular_file, which judges the descriptor it has opened instead
 * of the path. FileLock ties its lock to one descriptor, which moves with the object.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/durable_file.h"
#include "base/fd.h"

namespace kivo::base {
namespace {

std::optional<Path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value fails here too, as its first character is the terminator.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return Path(value);
}

}  // namespace

std::optional<Path> home_dir() { return absolute_env("HOME"); }

Path app_data_root(const Path& home) {
    if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg;
    return home / ".local" / "share";
}

std::optional<Path> shared_data_folder() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return app_data_root(*home) / kDataFolderName;
}

std::expected<void, IoError> write_atomic(const Path& path, std::string_view bytes) {
    if (!path.has_filename()) return std::unexpected(IoError{IoKind::InvalidInput, "no file name"});
    Path temp = path;
    // For "/d/a.json" this gives "/d/a.json.tmp": the same folder, so the rename normally stays
    // within one file system, where it is atomic.
    temp += ".tmp";
    ::unlink(temp.c_str());
    // O_EXCL insists on making a new file, which is why a leftover from an interrupted save is
    // unlinked first.
    if (auto written = write_synced(temp, bytes, O_CREAT | O_EXCL); !written) {
        ::unlink(temp.c_str());
        return written;
    }
    // If only the folder flush failed, the temporary name is already gone and the unlink finds
    // nothing; `path` then holds the new bytes despite the error.
    if (auto renamed = rename_durably(temp, path); !renamed) {
        ::unlink(temp.c_str());
        return renamed;
    }
    return {};
}

std::expected<void, IoError> remove_file_quiet(const Path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(last_io_error());
}

std::expected<void, IoError> remove_dir_quiet(const Path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // removes links themselves, never what they point to
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(io_error_from_errno(ec.value()));
}

std::expected<void, IoError> create_dir_all(const Path& path) {
    Path current;
    for (const Path& part : path) {
        current /= part;
        // Iterating "/a/b/" yields "/", "a", "b" and an empty last part; the root and the empty
        // part leave nothing to create.
        if (part == "/" || part.empty()) continue;
        if (::mkdir(current.c_str(), 0700) == 0) {
            // The new folder's name lives in its parent: flushed, so what is saved inside it later
            // is not lost with the folder in a power cut.
            if (auto synced = sync_folder(current.parent_path()); !synced) return synced;
            continue;
        }
        // Kept because stat may overwrite errno, and the error to report is mkdir's.
        const int error = errno;
        struct stat info {};
        if (error == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        return std::unexpected(io_error_from_errno(error));
    }
    return {};
}

std::expected<void, IoError> require_plain_dir(const Path& path) {
    struct stat info {};
    // lstat looks at the last component itself, so a link to a folder is refused; links earlier in
    // the path are still followed.
    if (::lstat(path.c_str(), &info) != 0) return std::unexpected(last_io_error());
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(IoError{IoKind::InvalidInput, std::string(kNotPlainDirectory)});
    return {};
}

std::expected<void, IoError> ensure_plain_dir(const Path& path) {
    if (auto created = create_dir_all(path); !created) return created;
    return require_plain_dir(path);
}

std::expected<int, IoError> open_regular_file(const Path& path, int flags, bool follow_links) {
    // O_NONBLOCK keeps open from waiting for a FIFO's other end. The mode counts only when `flags`
    // has O_CREAT.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW), 0600);
    if (fd < 0) return std::unexpected(last_io_error());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const IoError error = last_io_error();
        ::close(fd);
        return std::unexpected(error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(IoError{IoKind::InvalidInput, path.string() + " is not a regular file"});
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

bool is_trusted_program(const Path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    // Mode 0755 passes; 0775 stops here, since its group write bit (020) is set.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    // POSIX lets access() succeed for a privileged process with no execute bit set, so the bits
    // are tested as well.
    return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> read_small_file(const Path& path, std::size_t cap, bool follow_links) {
    auto opened = open_regular_file(path, O_RDONLY, follow_links);
    if (!opened) return std::nullopt;
    const int fd = *opened;
    Fd file(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || static_cast<std::size_t>(info.st_size) > cap)
        return std::nullopt;
    // Read by the file's size, but never more than one byte past the cap: a file that grew while it
    // was read is refused too.
    std::string bytes(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), cap) + 1, '\0');
    std::size_t filled = 0;
    while (true) {
        // With cap 10 and a size of 4 the buffer starts at 5, leaving room to see the end without
        // growing. If the file keeps growing, the buffer goes 5, 10, 11, and filling the 11th byte
        // refuses it.
        if (filled == bytes.size()) {
            if (bytes.size() > cap) return std::nullopt;
            bytes.resize(std::min(cap + 1, bytes.size() * 2));
        }
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > cap) return std::nullopt;
    bytes.resize(filled);
    return bytes;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    // A moved-from lock holds -1. The explicit unlock also releases the lock when a forked child
    // still has a copy of the descriptor.
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
}

std::expected<FileLock, IoError> FileLock::open_and_lock(const Path& path, bool wait) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_io_error());
    // Without `wait`, a held lock fails at once; a signal only restarts the attempt.
    while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const IoError error = last_io_error();
        ::close(fd);
        return std::unexpected(error);
    }
    return FileLock(fd);
}

std::expected<FileLock, IoError> FileLock::acquire(const Path& path) { return open_and_lock(path, true); }

std::expected<FileLock, IoError> FileLock::try_acquire(const Path& path) { return open_and_lock(path, false); }

}  // namespace kivo::base
