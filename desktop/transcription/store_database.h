#pragma once
// The open capture store behind CaptureStore's mutex: the SQLite connection, the seal made from the
// device key, and the statements of every operation. Callers hold CaptureStore's mutex.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/transcription/store.h"
#include "desktop/transcription/store_seal.h"
#include "desktop/transcription/store_sqlite.h"
#include "platform/clock.h"

namespace kivo::transcription {

// The schema batch, run at every opening. The quarantine table keeps rows that no longer open, with
// when and why they were set aside; nothing ever deletes from it.
inline constexpr std::string_view kCaptureStoreSchema =
    "CREATE TABLE IF NOT EXISTS captures ("
    " id TEXT PRIMARY KEY,"
    " client_capture_uuid TEXT NOT NULL UNIQUE,"
    " created_at INTEGER NOT NULL,"
    " nonce BLOB NOT NULL,"
    " ciphertext BLOB NOT NULL,"
    " uploaded_at INTEGER,"
    " failed_at INTEGER);"
    "CREATE INDEX IF NOT EXISTS captures_pending ON captures (uploaded_at);"
    "CREATE TABLE IF NOT EXISTS captures_quarantine ("
    " id TEXT NOT NULL,"
    " client_capture_uuid TEXT NOT NULL,"
    " created_at INTEGER NOT NULL,"
    " nonce BLOB,"
    " ciphertext BLOB,"
    " uploaded_at INTEGER,"
    " failed_at INTEGER,"
    " quarantined_at INTEGER NOT NULL,"
    " reason TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS captures_quarantine_uuid ON captures_quarantine "
    "(client_capture_uuid);";

// Files made before captures could be marked failed lack the column; on a current file this fails
// harmlessly and the failure is ignored.
inline constexpr std::string_view kCaptureStoreMigration =
    "ALTER TABLE captures ADD COLUMN failed_at INTEGER";

// How commits reach the disk, run after the schema (a new file must get its page size first). A
// rollback journal with synchronous=FULL: the journal and the file are synced before a commit
// returns, so an acknowledged capture survives a power cut. The journal is kept between commits
// (its header cleared) rather than deleted or cut, so no file is made and removed per store, and
// the room it took stays taken: on a full disk the store does not hand back pages at each refused
// write that the copy sealed at the end then finds, instead of the room reserved for it. It is cut
// back to 64 MiB after a commit that grew it past that. Storing a capture again (the page's
// checkpoint) first copies the pages it replaces into the journal.
// Not a write-ahead log: its index (the -shm file) is a shared mapping of a file in the data
// folder, and where that folder is a FUSE or network mount that stops answering, unmapping it at
// exit writes its dirty pages back through the stopped mount and holds the process for ever. Nor
// the log with an exclusive lock, which keeps the index in memory but shuts every other reader out
// of the file while Kivo runs. A file left in write-ahead-log mode is folded back into itself here,
// and its -wal and -shm files are removed.
inline constexpr std::string_view kCaptureStoreJournal = "PRAGMA journal_mode = PERSIST";
// What SQLite answers to kCaptureStoreJournal once the file is in that mode.
inline constexpr std::string_view kCaptureStoreJournalMode = "persist";
inline constexpr std::string_view kCaptureStoreJournalLimit = "PRAGMA journal_size_limit = 67108864";
inline constexpr std::string_view kCaptureStoreSync = "PRAGMA synchronous = FULL";

// Why a write failed, from SQLite's primary result code and the system's errno behind it.
StoreFault store_fault_of(int sqlite_code, int system_errno);

class OpenCaptureStore {
  public:
    OpenCaptureStore(sqlite::Connection db, const DeviceKey& key, platform::Clock& clock,
                     StoreLog log)
        : db_(std::move(db)), seal_(key), clock_(clock), log_(std::move(log)) {}

    std::expected<void, StoreFault> store(std::string_view uuid, std::string_view payload);
    const CaptureSeal& seal() const { return seal_; }
    std::expected<std::optional<std::string>, std::string> load(std::string_view uuid);
    std::expected<std::vector<PendingCapture>, std::string> pending();
    std::expected<std::vector<PendingCapture>, std::string> failed();
    std::expected<void, std::string> discard(std::string_view uuid);
    void mark_uploaded(std::string_view uuid);
    std::expected<void, std::string> mark_failed(std::string_view uuid);

  private:
    std::expected<std::vector<PendingCapture>, std::string> list(std::string_view sql);
    std::expected<void, std::string> store_row(std::string_view uuid, const SealedPayload& sealed);
    // Moves the row to the quarantine table in one transaction and logs it; on failure the row
    // stays where it is and the failure is logged.
    void quarantine(std::string_view id, std::string_view uuid, std::string_view reason);
    std::expected<bool, std::string> is_quarantined(std::string_view uuid);
    // Deletes the captures that failed more than 30 days before now.
    std::expected<void, std::string> prune_failed();

    sqlite::Connection db_;
    CaptureSeal seal_;
    platform::Clock& clock_;
    StoreLog log_;
};

}  // namespace kivo::transcription
