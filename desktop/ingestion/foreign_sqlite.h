#pragma once
// Reading a SQLite database that another program keeps (an editor's "state.vscdb"), a file that
// anyone who can write the member's folders may have made by hand.
//
//   - The file is opened once, by the caller, without following a link and without waiting on it
//     (base::open_regular_file). SQLite then reads that descriptor and never opens the name again,
//     so a FIFO or a link swapped in after the check can neither hold the open nor send the read
//     elsewhere.
//   - The database is read-only and immutable: no lock is taken, no journal or -wal file is
//     looked for, nothing is written beside it.
//   - What the schema holds under a name is read from sqlite_schema itself, compiling nothing: a
//     view elsewhere in the schema that would take for ever to expand is never looked at.
//   - A read is bounded in time as a whole: SQLite's progress handler stops a statement between
//     its steps, and a watchdog thread interrupts the connection where one step runs long, or the
//     parsing of a huge schema does, which the progress handler never sees.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/clock.h"

namespace kivo::ingestion {

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

// Opens the database in `fd`, a regular file this process opened for reading, read-only and
// immutable. None when SQLite refuses it. The descriptor stays the caller's: it must outlive the
// connection, which never closes it.
SqliteDb open_sqlite_on_descriptor(int fd);

enum class SchemaObject {
    none,           // no such name in the main schema (or more than one, which SQLite never makes)
    table,          // a table that SQLite stores itself
    view,           // a view: reading it runs its query
    virtual_table,  // a virtual table: its module decides what a read does
};

// What the main schema holds under `name`, its letter case aside as SQLite's own names go.
SchemaObject schema_object(sqlite3* db, std::string_view name);

// The end of one read of `db`, `budget` after construction on `clock`. Once it has passed, every
// statement of the connection is interrupted and passed() is true. Destroy it before the
// connection: its watchdog thread stops with it.
class SqliteReadDeadline {
  public:
    SqliteReadDeadline(sqlite3* db, const platform::Clock& clock, std::chrono::milliseconds budget);
    ~SqliteReadDeadline();
    SqliteReadDeadline(const SqliteReadDeadline&) = delete;
    SqliteReadDeadline& operator=(const SqliteReadDeadline&) = delete;

    bool passed();

  private:
    static int on_progress(void* self);
    void watch();

    sqlite3* db_;
    const platform::Clock& clock_;
    std::chrono::steady_clock::time_point end_;
    std::atomic<bool> passed_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread watchdog_;
};

}  // namespace kivo::ingestion
