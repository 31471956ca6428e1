#include "desktop/ingestion/foreign_sqlite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "base/ascii_case.h"

namespace kivo::ingestion {

namespace {

// A file-system layer of SQLite's that reads one open descriptor and nothing else: the main
// database is the descriptor named in the URI, every other file (journal, -wal, temporary) is
// refused or reported missing, and nothing is ever written.
constexpr const char* kVfsName = "kivo-descriptor";

struct DescriptorFile {
    sqlite3_file base;
    int fd;
};

int descriptor_of(sqlite3_file* file) {
    return reinterpret_cast<DescriptorFile*>(file)->fd;
}

int file_close(sqlite3_file*) {
    return SQLITE_OK;  // the descriptor is the caller's
}

int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
    auto* bytes = static_cast<char*>(out);
    int got = 0;
    while (got < amount) {
        const ssize_t n = ::pread(descriptor_of(file), bytes + got,
                                  static_cast<std::size_t>(amount - got), offset + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return SQLITE_IOERR_READ;
        if (n == 0)
            break;
        got += static_cast<int>(n);
    }
    if (got < amount) {
        // SQLite requires the rest of the buffer zeroed on a short read.
        std::memset(bytes + got, 0, static_cast<std::size_t>(amount - got));
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int file_write(sqlite3_file*, const void*, int, sqlite3_int64) {
    return SQLITE_READONLY;
}

int file_truncate(sqlite3_file*, sqlite3_int64) {
    return SQLITE_READONLY;
}

int file_sync(sqlite3_file*, int) {
    return SQLITE_OK;
}

int file_size(sqlite3_file* file, sqlite3_int64* size) {
    struct stat info {};
    if (::fstat(descriptor_of(file), &info) != 0)
        return SQLITE_IOERR_FSTAT;
    *size = info.st_size;
    return SQLITE_OK;
}

// An immutable database takes no locks: whoever else has the file is never held up.
int file_lock(sqlite3_file*, int) {
    return SQLITE_OK;
}

int file_check_reserved_lock(sqlite3_file*, int* reserved) {
    *reserved = 0;
    return SQLITE_OK;
}

int file_control(sqlite3_file*, int, void*) {
    return SQLITE_NOTFOUND;
}

int file_sector_size(sqlite3_file*) {
    return 4096;
}

int file_device_characteristics(sqlite3_file*) {
    return SQLITE_IOCAP_IMMUTABLE;
}

const sqlite3_io_methods kDescriptorMethods = {
    1,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_lock,  // unlocking, like locking, has nothing to do
    file_check_reserved_lock,
    file_control,
    file_sector_size,
    file_device_characteristics,
    // Version 1: no shared memory (so no -wal file is ever used) and no memory mapping.
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

sqlite3_vfs* system_vfs(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    file->pMethods = nullptr;  // SQLite calls no method of a file that failed to open
    if (!name || (flags & SQLITE_OPEN_MAIN_DB) == 0 || (flags & SQLITE_OPEN_READONLY) == 0)
        return SQLITE_CANTOPEN;
    const sqlite3_int64 fd = sqlite3_uri_int64(name, "descriptor", -1);
    if (fd < 0 || fd > INT_MAX)
        return SQLITE_CANTOPEN;
    reinterpret_cast<DescriptorFile*>(file)->fd = static_cast<int>(fd);
    file->pMethods = &kDescriptorMethods;
    if (out_flags)
        *out_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB;
    return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char*, int) {
    return SQLITE_IOERR_DELETE;
}

// No journal, -wal or other file beside the database exists for this layer.
int vfs_access(sqlite3_vfs*, const char*, int, int* result) {
    *result = 0;
    return SQLITE_OK;
}

// The name is only a name: it is never looked up, so no link in it is ever followed.
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    sqlite3_snprintf(size, out, "%s", name);
    return SQLITE_OK;
}

void* vfs_dl_open(sqlite3_vfs*, const char*) {
    return nullptr;  // no extension is ever loaded through this layer
}

void vfs_dl_error(sqlite3_vfs*, int size, char* out) {
    sqlite3_snprintf(size, out, "%s", "no extensions");
}

void (*vfs_dl_sym(sqlite3_vfs*, void*, const char*))(void) {
    return nullptr;
}

void vfs_dl_close(sqlite3_vfs*, void*) {}

int vfs_randomness(sqlite3_vfs* vfs, int size, char* out) {
    return system_vfs(vfs)->xRandomness(system_vfs(vfs), size, out);
}

int vfs_sleep(sqlite3_vfs* vfs, int microseconds) {
    return system_vfs(vfs)->xSleep(system_vfs(vfs), microseconds);
}

int vfs_current_time(sqlite3_vfs* vfs, double* out) {
    return system_vfs(vfs)->xCurrentTime(system_vfs(vfs), out);
}

int vfs_last_error(sqlite3_vfs* vfs, int size, char* out) {
    return system_vfs(vfs)->xGetLastError(system_vfs(vfs), size, out);
}

int vfs_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return system_vfs(vfs)->xCurrentTimeInt64(system_vfs(vfs), out);
}

// Registered once, the first time a descriptor is opened.
bool register_descriptor_vfs() {
    static const bool registered = [] {
        sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
        if (!system || system->iVersion < 2)
            return false;
        static sqlite3_vfs vfs{};
        vfs.iVersion = 2;
        vfs.szOsFile = sizeof(DescriptorFile);
        vfs.mxPathname = 512;
        vfs.zName = kVfsName;
        vfs.pAppData = system;
        vfs.xOpen = vfs_open;
        vfs.xDelete = vfs_delete;
        vfs.xAccess = vfs_access;
        vfs.xFullPathname = vfs_full_pathname;
        vfs.xDlOpen = vfs_dl_open;
        vfs.xDlError = vfs_dl_error;
        vfs.xDlSym = vfs_dl_sym;
        vfs.xDlClose = vfs_dl_close;
        vfs.xRandomness = vfs_randomness;
        vfs.xSleep = vfs_sleep;
        vfs.xCurrentTime = vfs_current_time;
        vfs.xGetLastError = vfs_last_error;
        vfs.xCurrentTimeInt64 = vfs_current_time_int64;
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    return registered;
}

// Skips white space and SQL comments, as SQLite's own tokenizer does between words.
std::string_view skip_blank(std::string_view sql) {
    while (!sql.empty()) {
        if (sql.front() == ' ' || sql.front() == '\t' || sql.front() == '\n' ||
            sql.front() == '\r' || sql.front() == '\f') {
            sql.remove_prefix(1);
        } else if (sql.starts_with("--")) {
            const auto end = sql.find('\n');
            sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 1);
        } else if (sql.starts_with("/*")) {
            const auto end = sql.find("*/", 2);
            sql.remove_prefix(end == std::string_view::npos ? sql.size() : end + 2);
        } else {
            break;
        }
    }
    return sql;
}

// Whether `sql` opens with the words CREATE VIRTUAL, in any letter case.
bool creates_virtual_table(std::string_view sql) {
    for (std::string_view word : {"create", "virtual"}) {
        sql = skip_blank(sql);
        if (sql.size() < word.size() ||
            !base::equal_ignoring_ascii_case(sql.substr(0, word.size()), word))
            return false;
        sql.remove_prefix(word.size());
        if (!sql.empty() &&
            (std::isalnum(static_cast<unsigned char>(sql.front())) != 0 || sql.front() == '_'))
            return false;
    }
    return true;
}

}  // namespace

SqliteDb open_sqlite_on_descriptor(int fd) {
    if (fd < 0 || !register_descriptor_vfs())
        return nullptr;
    const std::string uri = "file:kivo-descriptor-" + std::to_string(fd) +
                            "?descriptor=" + std::to_string(fd) + "&mode=ro&immutable=1";
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, kVfsName);
    SqliteDb db(raw);
    if (rc != SQLITE_OK)
        return nullptr;
    return db;
}

SchemaObject schema_object(sqlite3* db, std::string_view name) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT type, sql FROM main.sqlite_schema WHERE name = ?1 COLLATE "
                           "NOCASE AND type IN ('table', 'view')",
                           -1, &raw, nullptr) != SQLITE_OK)
        return SchemaObject::none;
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
    if (sqlite3_bind_text(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC) !=
        SQLITE_OK)
        return SchemaObject::none;
    SchemaObject found = SchemaObject::none;
    int rows = 0;
    while (sqlite3_step(raw) == SQLITE_ROW) {
        ++rows;
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        const std::string_view type_text = type ? type : "";
        if (type_text == "view")
            found = SchemaObject::view;
        else if (sql && creates_virtual_table(sql))
            found = SchemaObject::virtual_table;
        else
            found = SchemaObject::table;
    }
    return rows == 1 ? found : SchemaObject::none;
}

SqliteReadDeadline::SqliteReadDeadline(sqlite3* db, const platform::Clock& clock,
                                       std::chrono::milliseconds budget)
    : db_(db), clock_(clock), end_(clock.steady_now() + budget) {
    // SQLite calls the progress handler every this many virtual-machine steps.
    constexpr int kProgressSteps = 1000;
    sqlite3_progress_handler(db_, kProgressSteps, &SqliteReadDeadline::on_progress, this);
    watchdog_ = std::thread([this] { watch(); });
}

SqliteReadDeadline::~SqliteReadDeadline() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    watchdog_.join();
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

bool SqliteReadDeadline::passed() {
    if (!passed_.load() && clock_.steady_now() >= end_)
        passed_.store(true);
    return passed_.load();
}

int SqliteReadDeadline::on_progress(void* self) {
    return static_cast<SqliteReadDeadline*>(self)->passed() ? 1 : 0;
}

// Interrupts the connection every few milliseconds once the deadline has passed: an interrupt
// that lands while no statement runs is forgotten, so one alone could miss the statement that
// starts next.
void SqliteReadDeadline::watch() {
    constexpr auto kLook = std::chrono::milliseconds(10);
    std::unique_lock lock(mutex_);
    while (!done_) {
        if (passed())
            sqlite3_interrupt(db_);
        wake_.wait_for(lock, kLook);
    }
}

}  // namespace kivo::ingestion
