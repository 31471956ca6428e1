#pragma once
// Advisory locks on lock files (flock), shared by kivo-desktop and kivo-desktop-mcp. A lock is held
// for the life of its FileLock and released when it is destroyed, whatever path the holder leaves
// by.

#include <expected>
#include <filesystem>
#include <string>

namespace kivo::platform {

enum class LockMode { exclusive, shared };

class FileLock {
  public:
    // Opens (creating it 0600 when missing) `path` and waits for the lock.
    static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path,
                                                        LockMode mode = LockMode::exclusive);
    // As acquire, but fails at once with kLockBusy when another holder has the lock.
    static std::expected<FileLock, std::string> try_acquire(const std::filesystem::path& path,
                                                            LockMode mode = LockMode::exclusive);
    static constexpr std::string_view kLockBusy = "the lock is held by another process";

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Releases early; the destructor then does nothing.
    void release();

  private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kivo::platform
