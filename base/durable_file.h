#pragma once
// Saving a file so that it survives a power cut. A file written through a temporary sibling and a
// rename holds its old or its new bytes after a crash only when the bytes are on disk before the
// rename (an fsync of the file) and the rename itself is on disk afterwards: a rename lives in the
// folder, which the file's own fsync does not cover, so the folder is flushed too. A newly made
// folder is likewise flushed into its parent.
//
// Every system call goes through FileCalls, so a test can record their order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "base/io_error.h"

namespace kivo::base {

// The system calls a durable save makes; the real ones by default.
class FileCalls {
  public:
    virtual ~FileCalls() = default;
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t write(int fd, const void* data, std::size_t size);
    virtual int fsync(int fd);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
};

// The calls in use: the system's, unless a test put its own in place.
FileCalls& file_calls();

// Puts `calls` in place of the system's for as long as the object lives (tests only; not for use
// while other threads save files).
class ScopedFileCalls {
  public:
    explicit ScopedFileCalls(FileCalls& calls);
    ~ScopedFileCalls();
    ScopedFileCalls(const ScopedFileCalls&) = delete;
    ScopedFileCalls& operator=(const ScopedFileCalls&) = delete;

  private:
    FileCalls* previous_;
};

// Flushes a folder's entries (new names, renames, removals) to disk. A file system that cannot
// flush a folder (it answers EINVAL) counts as success.
std::expected<void, IoError> sync_folder(const std::filesystem::path& folder);

// Writes `bytes` to `path` (opened with O_WRONLY | O_CLOEXEC | O_NOFOLLOW | `extra_flags`, created
// with `mode`), flushes it to disk and closes it.
std::expected<void, IoError> write_synced(const std::filesystem::path& path, std::string_view bytes,
                                          int extra_flags, mode_t mode = 0600);

// Writes all of `bytes` at `fd`'s position, going on after EINTR; false with errno set when the
// system refuses.
bool write_all(int fd, std::string_view bytes);

// When `file` was last written, Unix milliseconds; 0 when that cannot be read.
std::int64_t modified_unix_ms(const std::filesystem::path& file);

// Renames `from` over `to`, then flushes the folder of `to` (and of `from` when it is another).
std::expected<void, IoError> rename_durably(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

}  // namespace kivo::base
