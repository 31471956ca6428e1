#include "desktop/ingestion/foreign_sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/test_support.h"
#include "platform/fake/fake_clock.h"

namespace kivo::ingestion {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// Builds a database with SQL of its own, as another program (or a hostile hand) would.
void make_db(const fs::path& path, const std::string& script, bool wal = false) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    if (wal) {
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// The rows of `sql`, each column's text joined with "|", one row a line.
std::string rows_of(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        return std::string("prepare failed: ") + sqlite3_errmsg(db);
    std::string out;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            out += (i ? "|" : "") + std::string(text ? text : "");
        }
        out += "\n";
    }
    sqlite3_finalize(statement);
    return out;
}

// What SQLite reads is the file that was opened and checked, whatever is put at its name after:
// a FIFO (which would hold an open of the name for ever) or a link to another database.
TEST(ForeignSqlite, ReadsTheDescriptorNeverTheName) {
    TempDir dir;
    const fs::path path = dir.path() / "state.vscdb";
    const fs::path other = dir.path() / "other.vscdb";
    make_db(path,
            "CREATE TABLE ItemTable (key TEXT, value BLOB);"
            "INSERT INTO ItemTable VALUES ('aichat', 'checked');");
    make_db(other,
            "CREATE TABLE ItemTable (key TEXT, value BLOB);"
            "INSERT INTO ItemTable VALUES ('aichat', 'swapped in');");
    for (const std::string swap : {"fifo", "link"}) {
        auto opened = base::open_regular_file(path, O_RDONLY);
        ASSERT_TRUE(opened) << opened.error().message;
        base::Fd file(*opened);
        const fs::path moved = dir.path() / ("checked-" + swap);
        fs::rename(path, moved);
        if (swap == "fifo")
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else
            fs::create_symlink(other, path);

        SqliteDb db = open_sqlite_on_descriptor(file.get());
        ASSERT_TRUE(db) << swap;
        EXPECT_EQ(rows_of(db.get(), "SELECT key, value FROM ItemTable"), "aichat|checked\n")
            << swap;
        db.reset();
        fs::remove(path);
        fs::rename(moved, path);
    }
    // Read-only and immutable: nothing written, nothing made beside the file.
    auto opened = base::open_regular_file(path, O_RDONLY);
    ASSERT_TRUE(opened);
    base::Fd file(*opened);
    SqliteDb db = open_sqlite_on_descriptor(file.get());
    ASSERT_TRUE(db);
    EXPECT_NE(sqlite3_exec(db.get(), "INSERT INTO ItemTable VALUES ('x', 'y')", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    db.reset();
    for (const char* beside : {"-journal", "-wal", "-shm"})
        EXPECT_FALSE(fs::exists(path.string() + beside)) << beside;
}

// An editor that keeps its database in WAL mode, closed (its rows checkpointed into the file), is
// read like any other.
TEST(ForeignSqlite, ReadsADatabaseInWalMode) {
    TempDir dir;
    const fs::path path = dir.path() / "state.vscdb";
    make_db(path,
            "CREATE TABLE ItemTable (key TEXT, value BLOB);"
            "INSERT INTO ItemTable VALUES ('aichat', 'in wal mode');",
            true);
    ASSERT_FALSE(fs::exists(path.string() + "-wal"));
    auto opened = base::open_regular_file(path, O_RDONLY);
    ASSERT_TRUE(opened);
    base::Fd file(*opened);
    SqliteDb db = open_sqlite_on_descriptor(file.get());
    ASSERT_TRUE(db);
    EXPECT_EQ(rows_of(db.get(), "SELECT value FROM ItemTable"), "in wal mode\n");
}

TEST(ForeignSqlite, SchemaObjectsAreReadWithoutCompilingAnything) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string script;
        SchemaObject object;
    };
    for (const Case& c : {
             Case{"table", "CREATE TABLE ItemTable (key TEXT, value BLOB)", SchemaObject::table},
             Case{"other case", "CREATE TABLE itemtable (key TEXT, value BLOB)",
                  SchemaObject::table},
             Case{"view", "CREATE TABLE t (k); CREATE VIEW ItemTable AS SELECT k FROM t",
                  SchemaObject::view},
             Case{"virtual", "CREATE VIRTUAL TABLE ItemTable USING fts5(key, value)",
                  SchemaObject::virtual_table},
             Case{"virtual in other words",
                  "create/**/virtual\n--x\ntable ItemTable USING fts5(key, value)",
                  SchemaObject::virtual_table},
             Case{"an index of the name's", "CREATE TABLE t (k); CREATE INDEX ItemTable ON t (k)",
                  SchemaObject::none},
             Case{"none", "CREATE TABLE ItemTables (k)", SchemaObject::none},
         }) {
        const fs::path path = dir.path() / (c.name + ".db");
        make_db(path, c.script);
        auto opened = base::open_regular_file(path, O_RDONLY);
        ASSERT_TRUE(opened) << c.name;
        base::Fd file(*opened);
        SqliteDb db = open_sqlite_on_descriptor(file.get());
        ASSERT_TRUE(db) << c.name;
        EXPECT_EQ(schema_object(db.get(), "ItemTable"), c.object) << c.name;
    }
}

// Parsing the schema runs before any statement does, where SQLite's progress handler is never
// called: this one of 1.5 MB takes seconds, one of gigabytes would take hours.
// Once the deadline has passed, the watchdog interrupts the parsing too. The view is written into
// the schema table directly, as a hostile file would hold it, so the test does not wait for it to
// be parsed while it is made.
TEST(ForeignSqlite, TheDeadlineInterruptsTheParsingOfTheSchema) {
    TempDir dir;
    const fs::path path = dir.path() / "big-schema.db";
    std::string view = "CREATE VIEW v AS SELECT 1 WHERE 1 IN (0";
    for (int i = 0; i < 500'000; ++i)
        view += ", 1";
    view += ")";
    make_db(path,
            "CREATE TABLE ItemTable (key TEXT, value BLOB);"
            "PRAGMA writable_schema = ON;"
            "INSERT INTO sqlite_schema VALUES ('view', 'v', 'v', 0, '" +
                view + "');");
    auto opened = base::open_regular_file(path, O_RDONLY);
    ASSERT_TRUE(opened);
    base::Fd file(*opened);

    platform::FakeClock clock;
    SqliteDb db = open_sqlite_on_descriptor(file.get());
    ASSERT_TRUE(db);
    {
        SqliteReadDeadline deadline(db.get(), clock, std::chrono::seconds(10));
        clock.advance(std::chrono::seconds(10));
        EXPECT_TRUE(deadline.passed());
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(
            sqlite3_prepare_v2(db.get(), "SELECT count(*) FROM ItemTable", -1, &statement, nullptr),
            SQLITE_INTERRUPT);
        sqlite3_finalize(statement);
    }
}

}  // namespace
}  // namespace kivo::ingestion
