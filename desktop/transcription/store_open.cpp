// Opening the capture store at start-up: the device key, the missing-key cases, the schema.

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "desktop/transcription/store.h"
#include "desktop/transcription/store_database.h"
#include "desktop/transcription/store_key.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCountNotUploaded =
    "SELECT COUNT(*) FROM captures WHERE uploaded_at IS NULL";

// SQLite opens the store by name and would wait on a FIFO: anything but a regular file (or
// nothing) where the store goes is refused first.
std::expected<void, std::string> require_regular_or_missing(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
        return {};  // missing, or SQLite reports why it cannot open it
    if (!S_ISREG(info.st_mode))
        return std::unexpected(file.string() + " is not a regular file");
    return {};
}

// How many captures the file holds that the service has not accepted (pending or failed), read
// without changing the file.
std::expected<std::int64_t, std::string> count_not_uploaded(const fs::path& file) {
    if (auto plain = require_regular_or_missing(file); !plain)
        return std::unexpected(plain.error());
    auto db = sqlite::Connection::open(file, sqlite::Connection::Mode::read_only);
    if (!db)
        return std::unexpected(db.error());
    auto count = db->prepare(kCountNotUploaded);
    if (!count)
        return std::unexpected(count.error());
    auto row = (*count)->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::unexpected(std::string("the count gave no row"));
    return (*count)->column_int(0);
}

// Renames without ever replacing an existing file: two set-asides within the same second (or with
// the clock before 1970) must not overwrite the earlier one.
std::expected<void, std::string> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // The file system cannot rename without replacing; check first instead. Start-up is the
        // only writer of these names, so nothing races the check.
        std::error_code ec;
        if (fs::exists(fs::symlink_status(to, ec)))
            return std::unexpected(std::system_category().message(EEXIST));
        if (::rename(from.c_str(), to.c_str()) == 0)
            return {};
        error = errno;
    }
    return std::unexpected(std::system_category().message(error));
}

// Renames the file to "captures.unreadable-<seconds>.sqlite" beside it, then its journal and WAL
// files to the same name plus their suffixes. Only the first rename decides success.
std::expected<fs::path, std::string> set_aside(const fs::path& file, std::int64_t unix_seconds) {
    fs::path target =
        file.parent_path() / fmt::format("captures.unreadable-{}.sqlite", unix_seconds);
    if (auto renamed = rename_no_replace(file, target); !renamed)
        return std::unexpected(renamed.error());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        fs::path from = file.string() + suffix;
        fs::path to = target.string() + suffix;
        (void)rename_no_replace(from, to);  // most are simply not there
    }
    return target;
}

// Sets the store's journal mode. SQLite answers the mode the file is in after the pragma, which is
// the old one, without an error, where it cannot change it (another connection holds the file open
// in write-ahead-log mode).
std::expected<void, std::string> enter_journal_mode(sqlite::Connection& db) {
    auto pragma = db.prepare(kCaptureStoreJournal);
    if (!pragma)
        return std::unexpected(pragma.error());
    auto row = (*pragma)->step();
    if (!row)
        return std::unexpected(row.error());
    std::string mode = *row ? (*pragma)->column_text(0) : std::string();
    if (mode != kCaptureStoreJournalMode)
        return std::unexpected("the file stays in " + (mode.empty() ? "an unknown" : mode) +
                               " mode");
    return {};
}

}  // namespace

std::unique_ptr<CaptureStore> open_capture_store(const std::optional<fs::path>& folder,
                                                 const CaptureStoreServices& services) {
    const StoreLog& log = services.log;
    if (!folder)
        return std::make_unique<CaptureStore>();
    std::error_code ec;
    fs::create_directories(*folder, ec);  // a failure shows when the file does not open
    const fs::path file = *folder / "captures.sqlite";
    const bool file_exists = fs::exists(fs::symlink_status(file, ec));

    const fs::path key_file = *folder / kDeviceKeyFileName;
    auto key = load_device_key(services.credentials, key_file, !file_exists);
    if (!key && key.error() == kDeviceKeyMissing) {
        // Rows sealed under the lost key can never be opened again, but they may still matter to
        // the member (the key may come back with a restored keyring): only a file without any
        // capture not yet uploaded is set aside, and even that is renamed, never deleted.
        auto waiting = count_not_uploaded(file);
        if (!waiting || *waiting != 0) {
            log("[kivo] capture store key missing and the store holds captures — leaving it "
                "untouched");
            return std::make_unique<CaptureStore>();
        }
        auto aside = set_aside(file, services.clock.unix_seconds());
        if (!aside) {
            log("[kivo] capture store key missing and the old store couldn't be set aside: " +
                aside.error());
            return std::make_unique<CaptureStore>();
        }
        log("[kivo] capture store key missing — kept the old store as " + aside->string());
        key = load_device_key(services.credentials, key_file, true);
    }
    if (!key) {
        log("[kivo] capture store key unavailable: " + key.error());
        return std::make_unique<CaptureStore>();
    }

    if (key->in_file)
        log("[kivo] capture store key kept in " + key_file.string() +
            ": no keyring took it, so file permissions alone protect it");
    if (key->file_created && services.tell_member)
        services.tell_member(kKeyInFileNotice);

    // Without its file the key still seals captures kept elsewhere.
    auto without_file = [&] { return std::make_unique<CaptureStore>(CaptureSeal(key->key)); };
    if (auto plain = require_regular_or_missing(file); !plain) {
        log("[kivo] capture store unavailable: " + plain.error());
        return without_file();
    }
    auto db = sqlite::Connection::open(file, sqlite::Connection::Mode::read_write_create);
    if (!db) {
        log("[kivo] capture store unavailable: " + db.error());
        return without_file();
    }
    // Captures run to megabytes; large pages cut the reads and writes per capture by sixteen.
    // Only a new, empty file takes the setting; an existing file keeps its page size.
    (void)db->execute("PRAGMA page_size = 65536");
    if (auto schema = db->execute(kCaptureStoreSchema); !schema) {
        log("[kivo] capture store unavailable: " + schema.error());
        return without_file();
    }
    (void)db->execute(kCaptureStoreMigration);
    if (auto synced = db->execute(kCaptureStoreSync); !synced)
        log("[kivo] capture store commits without full syncs: " + synced.error());
    if (auto journal = enter_journal_mode(*db); !journal)
        log("[kivo] capture store keeps its journal mode: " + journal.error());
    (void)db->execute(kCaptureStoreJournalLimit);
    return std::make_unique<CaptureStore>(
        std::make_unique<OpenCaptureStore>(std::move(*db), key->key, services.clock, services.log));
}

}  // namespace kivo::transcription
