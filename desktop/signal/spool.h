#pragma once
// The spill spool: the outbox's on-disk overflow. Items move into one file of AES-256-GCM sealed
// records, oldest first, and are read back in the same order. Each spool has its own random key
// that exists only in this process's memory, so a spool left behind by a crash can't be read by
// anyone and is deleted by the start-up sweep.
//
// Record: u32 L (little-endian, = 12 + C), a 12-byte nonce, then C bytes of ciphertext and tag.
// Plaintext: kind 0 audio (u32 n, n x i16), 1 commit marker (u8 side, f64 start, u8 short,
// u32 speech_ms, f64 energy), 2 clear. Integers and f64 bit patterns are little-endian.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/signal/aes_gcm.h"
#include "desktop/signal/outbox_item.h"
#include "platform/data_folders.h"

namespace kivo::capture {

inline constexpr const char* kSpillFolderName = "kivo-capture-spool";

// An owned file descriptor, closed when it goes.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

struct Spool {
    std::filesystem::path path;
    // The kind byte of every record written and not yet read, in file order.
    std::deque<std::uint8_t> kinds;
    SecretKey key;
    FileHandle file;
    std::uint64_t read_pos = 0;
    std::uint64_t write_pos = 0;
    // Audio samples held in the unread records.
    std::uint64_t samples = 0;

    Spool() = default;
    Spool(Spool&& other) noexcept;
    Spool& operator=(Spool&& other) noexcept;
    // Giving a spool up deletes its file.
    ~Spool();
};

// Where spools live: the private (0700) folder "kivo-capture-spool" under $XDG_RUNTIME_DIR, or in
// the temporary folder without one; created when missing, refused when it is a link, not ours or
// open to others.
std::expected<std::filesystem::path, std::string> spill_folder(const platform::EnvLookup& env);

// Creates the folder (0700, refusing one that is a link, not ours, or open to others) and a new
// spool file in it with a random name and a fresh random key. Errors are the operating system's.
std::expected<Spool, std::string> create_spool(const std::filesystem::path& spill_dir);

// Seals and appends one item. After a failure the spool's bookkeeping is unchanged, so a partly
// written record is overwritten by the next successful write.
std::expected<void, std::string> write_spool_record(Spool& spool, const OutboxItem& item);

// The oldest unread record; nullopt when none is left. Errors: the operating system's, "short
// spool record", "open failed", "bad spool record". A record that fails to open or decode is
// consumed.
std::expected<std::optional<OutboxItem>, std::string> read_spool_record(Spool& spool);

// The plaintext encoding of an item, and its decoding (nullopt when invalid).
std::vector<std::uint8_t> encode_spool_item(const OutboxItem& item);
std::optional<OutboxItem> parse_spool_item(std::span<const std::uint8_t> plaintext);

// Deletes the spool file by its path (ignoring failures) and closes it.
void close_spool(Spool& spool);

// The start-up sweep: deletes every entry of the spill folder that is not a folder, without
// following links (entries are removed relative to the opened folder). A missing or unreadable
// folder, or a folder path that is itself a link, is left alone. Reports nothing.
void purge_spool_dir(const std::filesystem::path& spill_dir);

}  // namespace kivo::capture
