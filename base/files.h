#pragma once
// File helpers that both programs share: the member's home and data folders, atomic replacement,
// quiet removal, private folder creation and the exclusive file lock on the shared lock files.
//
// Files and folders created here are private to the member: 0600 files, 0700 folders.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace kivo::base {

using Path = std::filesystem::path;

// The name of the data folder both programs share, inside the application-data root.
inline constexpr std::string_view kDataFolderName = "team.kivo.desktop";

// $HOME when it is set and absolute, else none. The value is used as it stands.
std::optional<Path> home_dir();

// The application-data root: $XDG_DATA_HOME when it is set and absolute, else `home`/.local/share.
Path app_data_root(const Path& home);

// The shared data folder, or none when there is no home folder. Touches no file.
std::optional<Path> shared_data_folder();

// Writes `bytes` to `path` through the sibling "<name>.tmp", flushed to disk and renamed over the
// target, so the file holds either its old content or all of the new bytes.
std::expected<void, IoError> write_atomic(const Path& path, std::string_view bytes);

// Deletes one file or link (never following it); a missing file counts as success.
std::expected<void, IoError> remove_file_quiet(const Path& path);

// Deletes a folder and everything below it without following links; missing counts as success.
std::expected<void, IoError> remove_dir_quiet(const Path& path);

// Creates `path` and its missing parents (0700). An existing folder, followed through links, is
// fine; anything else standing there gives the creating error (AlreadyExists).
std::expected<void, IoError> create_dir_all(const Path& path);

// Requires `path` itself (not followed) to be a folder and not a symbolic link.
std::expected<void, IoError> require_plain_dir(const Path& path);

// create_dir_all, then require_plain_dir.
std::expected<void, IoError> ensure_plain_dir(const Path& path);

// Reads a regular file of at most `cap` bytes; none for anything else. A link is refused unless
// `follow_links` is set.
std::optional<std::string> read_small_file(const Path& path, std::size_t cap, bool follow_links = false);

// A program this process may run without another user having been able to put it there: `path`,
// followed through any symbolic links (package managers such as snap, Homebrew and nix install
// programs behind one) to its final target, is a regular file this process may execute and that
// neither its group nor other users may write. A dangling link, a link loop, a folder or a file
// without execute permission is not.
bool is_trusted_program(const Path& path);

// Opens a file to read (`flags` O_RDONLY) or to append to (O_WRONLY or O_RDWR with O_APPEND, and
// O_CREAT with mode 0600 when wanted) without ever waiting on it: anything but a regular file in
// its place (a FIFO, a device, a folder) is refused at once with InvalidInput. Links are not
// followed unless `follow_links`. The descriptor is blocking again once open; the caller closes it.
std::expected<int, IoError> open_regular_file(const Path& path, int flags, bool follow_links = false);

// An exclusive lock on a whole lock file (flock), released when the object goes away.
class FileLock {
public:
    // Opens (creating, 0600) the lock file and takes the lock, waiting as long as another holder
    // keeps it.
    static std::expected<FileLock, IoError> acquire(const Path& path);
    // The same without waiting: a held lock is an error of kind WouldBlock.
    static std::expected<FileLock, IoError> try_acquire(const Path& path);

    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    static std::expected<FileLock, IoError> open_and_lock(const Path& path, bool wait);
    int fd_ = -1;
};

}  // namespace kivo::base
