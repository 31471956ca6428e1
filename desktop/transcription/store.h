#pragma once
// The capture store: every finished capture stays on this machine, sealed, until the service has
// accepted it.
//
// The front end hands over each capture as an opaque text (the upload body it built) keyed by its
// client capture id and reads it back when it uploads. A capture the service accepted is deleted at
// once; one it refused for good is kept, marked failed, for 30 days. The file is
// "captures.sqlite" in the local data folder, sealed row by row with AES-256-GCM under a device key
// kept in the credential store (see store_key.h).
//
// A row that no longer opens (damage, or sealed under another key) is never deleted: it is moved
// to the table "captures_quarantine" in the same file, logged, and from then on `load_capture`
// answers kCaptureUnreadable for its id, so the front end never takes it for delivered.
//
// The store is opened once at start-up and lives for the program. When it could not be opened the
// program runs on without it: `store_capture` answers false, `load_capture` fails with
// "capture store unavailable", the listings are empty and the other operations do nothing.
// Every operation holds the store's mutex for its whole run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/transcription/store_seal.h"
#include "platform/clock.h"
#include "platform/credential_store.h"

namespace kivo::transcription {

inline constexpr std::string_view kCaptureStoreUnavailable = "capture store unavailable";
inline constexpr std::string_view kCaptureUnreadable =
    "That capture can’t be opened on this device, so Kivo set it aside and kept it.";
// How long a failed capture is kept: 30 days in milliseconds.
inline constexpr std::int64_t kFailedCaptureLifetimeMs = 2'592'000'000;

// Why the store did not take a capture: each calls for different words to the member (a locked or
// damaged store is not a full disk).
enum class StoreFault {
    unavailable,  // the store could not be opened at start-up
    full,         // the disk is full
    locked,       // another program holds the store's write lock
    damaged,      // the store's file is damaged
    failed,       // any other failure to seal or write
};

// One row of the listings, as the front end receives it.
struct PendingCapture {
    std::string id;  // the store's own id: 32 lowercase hexadecimal digits
    std::string client_capture_uuid;
    std::int64_t created_at = 0;  // Unix milliseconds of the first store
    std::string payload;
};

// Where the store's diagnostic lines go (one line each, without the line break).
using StoreLog = std::function<void(std::string_view line)>;
// Writes the line and a line break to standard error.
void log_to_stderr(std::string_view line);

class OpenCaptureStore;

// Whether capture record `a` holds at least as much as `b`: compared by transcript lines, then
// duration, then the length of the typed notes. Records that are not JSON objects hold nothing.
bool holds_at_least_as_much(std::string_view a, std::string_view b);

class CaptureStore {
  public:
    // A store that could not be opened; `seal` when its device key loaded all the same (the file
    // did not open), so that captures can still be sealed elsewhere.
    explicit CaptureStore(std::optional<CaptureSeal> seal = std::nullopt);
    explicit CaptureStore(std::unique_ptr<OpenCaptureStore> open);
    CaptureStore(const CaptureStore&) = delete;
    CaptureStore& operator=(const CaptureStore&) = delete;
    ~CaptureStore();

    bool available() const;

    // Seals and saves `payload` under `uuid`, as a pending capture. Storing an id again keeps its
    // store id and creation time, replaces the seal and makes it pending again. False when sealing
    // or writing failed, or without a store.
    bool store_capture(std::string_view uuid, std::string_view payload);
    // The same, saying why it did not.
    std::expected<void, StoreFault> put_capture(std::string_view uuid, std::string_view payload);
    // The same, except that a row of `uuid` that holds more than `payload` (pending or failed)
    // stays as it is: that counts as stored, since the store then holds at least as much. For
    // copies the backend keeps on the page's behalf, which must never replace what the page stored
    // itself.
    std::expected<void, StoreFault> put_capture_unless_fuller(std::string_view uuid,
                                                              std::string_view payload);

    // The device key's seal, for keeping captures sealed somewhere else when the store itself
    // refuses them; also when the file did not open. None without a key.
    std::optional<CaptureSeal> seal() const;

    // The payload of the pending or failed capture `uuid`; nullopt when the store holds no such
    // capture (never stored, uploaded or discarded). Fails with kCaptureUnreadable when the row is
    // there but does not open (it is then moved to quarantine), or with SQLite's error text.
    std::expected<std::optional<std::string>, std::string> load_capture(std::string_view uuid);

    // Pending captures, oldest creation first. Rows that do not open are moved to quarantine and
    // left out.
    std::expected<std::vector<PendingCapture>, std::string> pending_captures();
    // Failed captures, oldest failure first, after deleting those failed more than 30 days ago.
    std::expected<std::vector<PendingCapture>, std::string> failed_captures();

    // Deletes the capture in whatever state.
    std::expected<void, std::string> discard_capture(std::string_view uuid);
    // Marks a pending capture uploaded, then deletes every uploaded row; failures are ignored, and
    // a failed capture stays failed.
    void mark_capture_uploaded(std::string_view uuid);
    // Marks a pending capture failed (a failed one keeps its first failure time), then deletes the
    // captures failed more than 30 days ago.
    std::expected<void, std::string> mark_capture_failed(std::string_view uuid);

  private:
    mutable std::mutex mutex_;
    std::unique_ptr<OpenCaptureStore> open_;
    std::optional<CaptureSeal> seal_;
};

// Told to the member once, when the device key first goes into a file for want of a keyring.
inline constexpr std::string_view kKeyInFileNotice =
    "No keyring is running, so Kivo keeps the key of your saved captures in a file that only your "
    "account can read: file permissions alone protect it. When a keyring runs, Kivo moves the key "
    "into it.";

struct CaptureStoreServices {
    platform::CredentialStore& credentials;
    platform::Clock& clock;
    StoreLog log = log_to_stderr;
    std::function<void(std::string_view)> tell_member = {};
};

// Opens "captures.sqlite" in `folder`, the local application-data folder
// (platform::local_app_data_dir; nullopt: no data folder, so no store) with its device key,
// creating folder, file and key on first start. Without a keyring the key is kept in
// "capture-store.key" beside the file (see store_key.h); the member is told when that file is
// made. Never fails towards its caller: each problem is written to the log with the prefix
// "[kivo] capture store " and gives a store without a file (with the key's seal when the key
// loaded).
// A missing key never destroys data: a file that still holds a capture not uploaded is left
// untouched, and only a file holding none is set aside as "captures.unreadable-<unix
// seconds>.sqlite" (with its -journal, -wal and -shm files) before a new store and key are made.
std::unique_ptr<CaptureStore> open_capture_store(const std::optional<std::filesystem::path>& folder,
                                                 const CaptureStoreServices& services);

}  // namespace kivo::transcription
