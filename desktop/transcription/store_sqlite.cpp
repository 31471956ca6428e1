/*
 * Carries out the calls on a SQLite connection and its prepared statements, turning result codes
 * into std::expected values. A connection is opened, hands out a statement through prepare() or
 * cached(), and the caller binds parameters, steps, and reads columns while a row is current.
 * Error text is copied into a string at once, since SQLite may overwrite its own buffer on the
 * next call.
 */
#include "desktop/transcription/store_sqlite.h"

namespace kivo::transcription::sqlite {

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Error Statement::error() const {
    return sqlite3_errmsg(db_);
}

std::expected<void, Error> Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may go away after this
    // call, unlike a bound blob.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

std::expected<void, Error> Statement::bind(int index, std::span<const unsigned char> blob) {
    // A zero-length blob must still bind as a blob, not as NULL, so the pointer is never null.
    static const unsigned char kEmpty = 0;
    const void* data = blob.empty() ? &kEmpty : blob.data();
    if (sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_STATIC) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

std::expected<void, Error> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

// Everything other than a row or a normal end is an error here, a busy database included.
std::expected<bool, Error> Statement::step() {
    switch (sqlite3_step(stmt_)) {
        case SQLITE_ROW:
            return true;
        case SQLITE_DONE:
            return false;
        default:
            return std::unexpected(error());
    }
}

std::expected<void, Error> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return {};
    }
}

std::string Statement::column_text(int index) const {
    // The text is fetched before its size because the fetch may convert the value to UTF-8, which
    // changes the byte count. A NULL column comes back as an empty string.
    auto* text = sqlite3_column_text(stmt_, index);
    int size = sqlite3_column_bytes(stmt_, index);
    if (text == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// The span points into SQLite's memory and holds only until the next step, reset or finalize of
// this statement; copy the bytes to keep them longer.
std::span<const unsigned char> Statement::column_blob(int index) const {
    auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, index));
    int size = sqlite3_column_bytes(stmt_, index);
    if (blob == nullptr)
        return {};
    return {blob, static_cast<std::size_t>(size)};
}

std::int64_t Statement::column_int(int index) const {
    return sqlite3_column_int64(stmt_, index);
}

void Statement::reset() {
    // sqlite3_reset keeps the bindings, so they are cleared separately. Otherwise a parameter left
    // unbound would reuse its last value, and a blob pointer could outlive its data.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

std::expected<Connection, Error> Connection::open(const std::filesystem::path& file, Mode mode) {
    int flags =
        mode == Mode::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    flags |= SQLITE_OPEN_NOMUTEX;  // the store's own mutex serialises every use
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle that has to be closed. Its message lives in
        // that handle, so it is copied first.
        Error message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return std::unexpected(message);
    }
    // With extended codes on, the low byte still holds the primary code, which last_error_code()
    // masks out: 778 (SQLITE_IOERR_WRITE) & 0xff is 10 (SQLITE_IOERR).
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The current handle is closed before it is overwritten, or it would leak. The self-check
        // above keeps an object from closing the handle it is about to keep.
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

// Statements from prepare() belong to the caller and must be destroyed earlier, as sqlite3_close
// refuses while one is still open.
void Connection::close() {
    cache_.clear();  // statements must be finalized before the connection closes
    if (db_ != nullptr)
        sqlite3_close(db_);
    db_ = nullptr;
}

std::expected<void, Error> Connection::execute(std::string_view sql) {
    // sqlite3_exec reads up to a terminating zero, which a string_view need not have.
    std::string text(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        Error error = message != nullptr ? message : sqlite3_errmsg(db_);
        sqlite3_free(message);
        return std::unexpected(error);
    }
    return {};
}

std::expected<std::unique_ptr<Statement>, Error> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK)
        return std::unexpected(Error(sqlite3_errmsg(db_)));
    return std::make_unique<Statement>(db_, stmt);
}

// The exact SQL text is the key, so a change in spacing makes a second entry. The map holds
// pointers, so a borrowed Statement stays in place when the table grows. Two overlapping borrows
// of the same text would share one statement, and the first to end would reset it under the other.
std::expected<CachedStatement, Error> Connection::cached(std::string_view sql) {
    std::string key(sql);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            return std::unexpected(Error(sqlite3_errmsg(db_)));
        it = cache_.emplace(std::move(key), std::make_unique<Statement>(db_, stmt)).first;
    }
    return CachedStatement(*it->second);
}

}  // namespace kivo::transcription::sqlite
