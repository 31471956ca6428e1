#pragma once
// A thin RAII layer over the SQLite C API for the capture store: one connection, statements that
// reset themselves after use, and SQLite's own error text as the failure value.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kivo::transcription::sqlite {

using Error = std::string;

class Statement {
  public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as "?1" in the SQL text.
    std::expected<void, Error> bind(int index, std::string_view text);
    // The blob is not copied: it must stay alive until the statement has run and been reset.
    // (Sealed captures run to megabytes; a copy per store would be waste.)
    std::expected<void, Error> bind(int index, std::span<const unsigned char> blob);
    std::expected<void, Error> bind(int index, std::int64_t value);

    // Steps once: true when a row is ready to be read, false when the statement is done.
    std::expected<bool, Error> step();
    // Runs the statement to its end, ignoring rows.
    std::expected<void, Error> run();

    std::string column_text(int index) const;
    std::span<const unsigned char> column_blob(int index) const;
    std::int64_t column_int(int index) const;

    // Makes the statement ready for its next use: resets it and clears its bindings.
    void reset();

  private:
    Error error() const;

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// A statement borrowed from the connection's cache; it is reset when the borrow ends, so the
// next user finds it clean.
class CachedStatement {
  public:
    explicit CachedStatement(Statement& statement) : statement_(&statement) {}
    CachedStatement(CachedStatement&& other) noexcept
        : statement_(std::exchange(other.statement_, nullptr)) {}
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement() {
        if (statement_ != nullptr)
            statement_->reset();
    }
    Statement* operator->() { return statement_; }
    Statement& operator*() { return *statement_; }

  private:
    Statement* statement_;
};

class Connection {
  public:
    enum class Mode { read_only, read_write_create };

    static std::expected<Connection, Error> open(const std::filesystem::path& file, Mode mode);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Runs one or more statements separated by semicolons.
    std::expected<void, Error> execute(std::string_view sql);
    // A one-off statement.
    std::expected<std::unique_ptr<Statement>, Error> prepare(std::string_view sql);
    // A statement kept prepared on the connection for repeated use.
    std::expected<CachedStatement, Error> cached(std::string_view sql);
    // The primary result code of the last failed call on this connection (SQLITE_FULL, ...), and
    // the system's errno behind an I/O failure (0 when there was none).
    int last_error_code() const { return sqlite3_errcode(db_) & 0xff; }
    int last_system_errno() const { return sqlite3_system_errno(db_); }

  private:
    explicit Connection(sqlite3* db) : db_(db) {}
    void close();

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

}  // namespace kivo::transcription::sqlite
