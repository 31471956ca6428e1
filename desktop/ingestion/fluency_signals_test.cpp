#include "desktop/ingestion/fluency_signals.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process_test_support.h"
#include "base/test_support.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/scripted_process_runner.h"

namespace kivo::ingestion {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using base::testing::TempDir;
using base::testing::write_file;

// 2024-03-31 12:00:00 UTC
constexpr std::int64_t kNow = 1711886400;
constexpr std::int64_t kMarch5 = 1709640000;  // 2024-03-05 12:00 UTC

void set_mtime(const fs::path& path, std::int64_t secs) {
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void write_session(const fs::path& path, const std::vector<json>& lines,
                   std::int64_t mtime = kMarch5) {
    std::string bytes;
    for (const json& line : lines)
        bytes += line.dump() + "\n";
    write_file(path, bytes);
    set_mtime(path, mtime);
}

void sql(sqlite3* db, const std::string& statement) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
}

void make_state_db(const fs::path& path,
                   const std::vector<std::pair<std::string, std::string>>& rows, bool wal = false) {
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    if (wal) {
        sql(db, "PRAGMA journal_mode=WAL");
        sql(db, "PRAGMA wal_autocheckpoint=0");
    }
    sql(db, "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB)");
    for (const auto& [key, value] : rows) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES (?1, ?2)", -1, &statement, nullptr);
        sqlite3_bind_text(statement, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(statement), SQLITE_DONE);
        sqlite3_finalize(statement);
    }
    if (wal) {
        // Leave the rows in the -wal file, as a running editor does.
        std::system(("cp '" + path.string() + "' '" + path.string() + ".snap'; cp '" +
                     path.string() + "-wal' '" + path.string() + ".snapwal'")
                        .c_str());
    }
    sqlite3_close(db);
    if (wal) {
        fs::rename(path.string() + ".snap", path);
        fs::rename(path.string() + ".snapwal", path.string() + "-wal");
    }
}

TEST(FluencyPeriod, FirstDayAndCutoff) {
    const FluencyPeriod period = fluency_period(30, kNow);
    EXPECT_EQ(period.since_date, "2024-03-01");
    EXPECT_EQ(period.cutoff_time, 1709251200);
    EXPECT_EQ(fluency_period(-5, kNow).since_date, "2024-03-31");
    EXPECT_EQ(fluency_period(30, -100).since_date, "1969-12-02");
    EXPECT_EQ(fluency_period(30, -100).cutoff_time, 0);
}

TEST(ScanJsonlSessions, ReadsPromptsRepliesAndThePeriod) {
    TempDir home;
    const fs::path root = home.path() / "projects";
    write_session(root / "proj" / "abc.jsonl",
                  {
                      {{"type", "user"},
                       {"timestamp", "2024-03-05T09:15:00Z"},
                       {"sessionId", "S1"},
                       {"message", {{"role", "user"}, {"content", "fix the build"}}}},
                      {{"type", "user"},
                       {"message",
                        {{"role", "assistant"},
                         {"content",
                          {{{"type", "text"}, {"text", "Done"}},
                           {{"type", "tool_use"}, {"input", {{"file_path", "/src/a.cc"}}}}}}}}},
                      {{"type", "user"},
                       {"timestamp", "2024-02-29T23:59:59Z"},
                       {"message", {{"role", "user"}, {"content", "old"}}}},
                      {{"type", "user"},
                       {"timestamp", "2024-03-01 10:00"},
                       {"message", {{"role", "user"}, {"content", "edge"}}}},
                      {{"type", "user"},
                       {"timestamp", 5},
                       {"ts", "2000-01-01"},
                       {"message", {{"role", "user"}}}},
                      {{"type", "summary"}, {"message", {{"role", "user"}, {"content", "noise"}}}},
                      {{"role", "User"}, {"content", "capitalised"}},
                      {{"type", "user"},
                       {"isMeta", true},
                       {"message", {{"role", "user"}, {"content", "meta"}}}},
                  });
    // Lines that are not JSON, blank, then not UTF-8 (repaired, still not JSON): the file goes on.
    write_file(root / "proj" / "broken.jsonl",
               "not json\n\n{\"role\":\"user\",\"content\":\"kept\"}\r\n\xff\xfe\n"
               "{\"role\":\"user\",\"content\":\"after\"}\n");
    set_mtime(root / "proj" / "broken.jsonl", kMarch5 - 10);
    // Too old to be opened, and the agents' own folders and other extensions are not read.
    write_session(root / "old.jsonl", {{{"role", "user"}, {"content", "new line, old file"}}},
                  1709251199);
    write_session(root / "proj" / "subagents" / "s.jsonl", {{{"role", "user"}, {"content", "x"}}});
    write_session(root / "proj" / "Memory" / "m.jsonl", {{{"role", "user"}, {"content", "mem"}}},
                  kMarch5 - 20);
    write_session(root / "proj" / "upper.JSONL", {{{"role", "user"}, {"content", "x"}}});

    std::vector<FluencySignal> out;
    scan_jsonl_sessions("Claude Code", root, "2024-03-01", true, 1709251200, out);
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[0], (FluencySignal{"Claude Code", "2024-03-05T09:15:00Z", "S1", std::nullopt,
                                     std::nullopt, "fix the build", SignalKind::prompt}));
    EXPECT_EQ(out[1], (FluencySignal{"Claude Code", std::nullopt, "abc", "/src/a.cc", std::nullopt,
                                     "Done", SignalKind::reply}));
    EXPECT_EQ(out[2].excerpt, "edge");
    EXPECT_EQ(out[3].time_text, std::nullopt);  // numeric timestamp: no time, whatever its age
    EXPECT_EQ(out[3].excerpt, std::nullopt);
    EXPECT_EQ(out[4].excerpt, "kept");
    EXPECT_EQ(out[4].session_label, "broken");
    EXPECT_EQ(out[5].excerpt, "after");
    EXPECT_EQ(out[6].excerpt, "mem");
}

TEST(ScanJsonlSessions, DelegatedCodexSessionStopsTheFileAndLimitsHold) {
    TempDir home;
    const fs::path root = home.path() / "sessions";
    const json prompt = {{"type", "response_item"},
                         {"payload",
                          {{"type", "message"},
                           {"role", "user"},
                           {"content", {{{"type", "input_text"}, {"text", "hello"}}}}}}};
    write_session(root / "a.jsonl",
                  {prompt,
                   prompt,
                   {{"type", "session_meta"}, {"payload", {{"originator", "codex_exec"}}}},
                   prompt});
    std::vector<FluencySignal> out;
    scan_jsonl_sessions("Codex", root, "2024-03-01", true, 0, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].excerpt, "hello");

    // A list already holding 15,000 records takes at most 5,000 more from one source.
    std::vector<json> many(3000, prompt);
    for (int i = 0; i < 3; ++i)
        write_session(root / ("m" + std::to_string(i) + ".jsonl"), many);
    std::vector<FluencySignal> full(15'000);
    scan_jsonl_sessions("Codex", root, "2024-03-01", true, 0, full);
    EXPECT_EQ(full.size(), 20'000u);
}

TEST(ScanJsonlSessions, RepairsBadTextInsteadOfDroppingIt) {
    TempDir home;
    const fs::path root = home.path() / "projects";
    auto prompt = [](const std::string& content) {
        return R"({"type":"user","message":{"role":"user","content":")" + content + "\"}}\n";
    };
    write_file(root / "s.jsonl", prompt("bad \xff byte") + prompt(R"(lone \ud800 high)") +
                                     prompt(R"(lone \udc00 low)") +
                                     prompt(R"(pair \ud83d\ude00 kept)") +
                                     prompt(R"(escaped \\ud800 backslash)") +
                                     prompt(R"(high \ud83d\u0041 then a letter)") +
                                     prompt("after them"));
    set_mtime(root / "s.jsonl", kMarch5);
    std::vector<FluencySignal> out;
    scan_jsonl_sessions("Claude Code", root, "2024-03-01", true, 0, out);
    std::vector<std::string> excerpts;
    for (const FluencySignal& signal : out)
        excerpts.push_back(signal.excerpt.value_or("-"));
    EXPECT_EQ(excerpts, (std::vector<std::string>{
                            "bad \uFFFD byte", "lone \uFFFD high", "lone \uFFFD low",
                            "pair \U0001F600 kept", "escaped \\ud800 backslash",
                            "high \uFFFDA then a letter", "after them"}));
}

// Only files that hold a session take one of the 400 places: 400 newer files that hold nothing
// but a line feed, blank lines, summaries or lines that are no JSON hide no session.
TEST(ScanJsonlSessions, FilesWithoutASessionTakeNoneOfTheFourHundredPlaces) {
    const std::string summary = json{{"type", "summary"}, {"summary", "s"}}.dump() + "\n";
    for (const std::string& filler :
         {std::string(), std::string("\n"), std::string(" \n\r\n\t\n"), summary + summary,
          std::string("{not json\n"), json{{"role", "system"}, {"content", "x"}}.dump() + "\n"}) {
        TempDir home;
        const fs::path root = home.path() / "projects";
        write_session(root / "real.jsonl",
                      {{{"type", "user"}, {"message", {{"role", "user"}, {"content", "mine"}}}}},
                      kMarch5);
        for (int i = 0; i < 400; ++i) {
            const fs::path filler_file = root / ("filler" + std::to_string(i) + ".jsonl");
            write_file(filler_file, filler);
            set_mtime(filler_file, kMarch5 + 60 + i);
        }
        std::vector<FluencySignal> out;
        scan_jsonl_sessions("Claude Code", root, "2024-03-01", true, 0, out);
        ASSERT_EQ(out.size(), 1u) << filler;
        EXPECT_EQ(out[0].excerpt, "mine") << filler;
    }
}

// A file holding sessions lines counts even when every line is older than the period: the 400
// places go to the newest files that hold sessions, as before.
TEST(ScanJsonlSessions, FourHundredSessionFilesStillFillThePlaces) {
    TempDir home;
    const fs::path root = home.path() / "projects";
    write_session(root / "oldest.jsonl", {{{"role", "user"}, {"content", "hidden"}}}, kMarch5);
    for (int i = 0; i < 400; ++i)
        write_session(
            root / ("s" + std::to_string(i) + ".jsonl"),
            {{{"role", "user"}, {"content", "old"}, {"timestamp", "2024-02-01T00:00:00Z"}}},
            kMarch5 + 60 + i);
    std::vector<FluencySignal> out;
    scan_jsonl_sessions("Claude Code", root, "2024-03-01", true, 0, out);
    EXPECT_TRUE(out.empty());
}

// Files that hold no session cost a read each, so the scan's deadline stops them between files.
TEST(ScanJsonlSessions, StopsBetweenFilesOnceTheJobsDeadlineHasPassed) {
    TempDir home;
    const fs::path root = home.path() / "projects";
    write_session(root / "real.jsonl", {{{"role", "user"}, {"content", "mine"}}}, kMarch5);
    platform::FakeClock clock;
    const JobDeadline job(clock, std::chrono::seconds(1));
    std::vector<FluencySignal> out;
    scan_jsonl_sessions("Claude Code", root, "2024-03-01", true, 0, out, job);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_FALSE(job.rest_left());
    clock.advance(std::chrono::seconds(1));
    out.clear();
    scan_jsonl_sessions("Claude Code", root, "2024-03-01", true, 0, out, job);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(job.rest_left());
}

TEST(EditorStateDb, RowsDateAndWal) {
    TempDir home;
    // A folder name that would change a URI's meaning: SQLite never sees the name.
    const fs::path config = home.path() / "cfg?mode=rwc#x%41";
    const fs::path cursor = editor_state_db_path(config, "Cursor");
    const json chat = {{"tabs",
                        {{{"role", "assistant"}, {"text", "hi"}},
                         {{"role", "user"}, {"text", "  "}},
                         {{"role", "User"}, {"content", "fix it"}}}}};
    make_state_db(cursor, {{"workbench.panel.AIService.prompts", chat.dump()},
                           {"composer.data", json{{"role", "assistant"}, {"text", "x"}}.dump()},
                           {"other.key", chat.dump()},
                           {"aichat.bad", "not json"}});
    set_mtime(cursor, kMarch5);
    std::vector<FluencySignal> out;
    EXPECT_EQ(scan_editor_state_db("Cursor", cursor, "2024-03-01", out).outcome,
              EditorDbOutcome::read);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0],
              (FluencySignal{"Cursor", "2024-03-05", "Cursor:workbench.panel.AIService.prompts",
                             std::nullopt, std::nullopt, "fix it", SignalKind::prompt}));

    // Older than the period: not opened at all.
    set_mtime(cursor, 1709251199);
    out.clear();
    scan_editor_state_db("Cursor", cursor, "2024-03-01", out);
    EXPECT_TRUE(out.empty());

    // Opened immutable: what is still in a -wal file (here the table itself) is not read, and
    // nothing is written beside the database.
    const fs::path windsurf = editor_state_db_path(config, "Windsurf");
    make_state_db(windsurf,
                  {{"cascade.1", json::array({{{"role", "user"}, {"text", "wal row"}}}).dump()}},
                  true);
    set_mtime(windsurf, kMarch5);
    EXPECT_EQ(scan_editor_state_db("Windsurf", windsurf, "2024-03-01", out).outcome,
              EditorDbOutcome::not_read);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(fs::exists(windsurf.string() + "-shm"));
    EXPECT_FALSE(fs::exists(windsurf.string() + "-journal"));
}

// A clock whose every reading lies `step` after the one before; read by the reading thread and
// by its watchdog at once.
class SteppingClock final : public platform::Clock {
public:
    explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
    std::chrono::system_clock::time_point now() const override { return {}; }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::time_point{} + step_ * (readings_.fetch_add(1) + 1);
    }

private:
    std::chrono::milliseconds step_;
    mutable std::atomic<long> readings_{0};
};

// Builds a state database with SQL of its own, as a hostile file would be made.
fs::path hostile_db(const fs::path& folder, const std::string& name, const std::string& script) {
    const fs::path path = folder / name / "state.vscdb";
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sql(db, script);
    sqlite3_close(db);
    set_mtime(path, kMarch5);
    return path;
}

const std::string kUserRow = R"({"role":"user","text":"small row"})";

// A chain of views, each joining the one before it three times: whatever asks for the last one's
// columns expands 3^depth copies of the first and runs for ever.
std::string view_chain(int depth) {
    std::string script = "CREATE VIEW v0 AS SELECT * FROM ItemTable;";
    for (int i = 1; i <= depth; ++i)
        script += "CREATE VIEW v" + std::to_string(i) + " AS SELECT a.* FROM v" +
                  std::to_string(i - 1) + " a, v" + std::to_string(i - 1) + " b, v" +
                  std::to_string(i - 1) + " c;";
    return script;
}

TEST(EditorStateDb, HostileFilesEndPromptlyWithWhatTheyAllow) {
    TempDir home;
    // Every reading of the clock moves it 1 ms on: a read that the checks below failed to stop
    // ends at the 10 s deadline as timed_out instead of hanging the test.
    SteppingClock clock(std::chrono::milliseconds(1));
    const EditorDbBounds bounds{.max_value_bytes = 64 * 1024, .clock = &clock};
    const std::string table =
        "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);";
    const std::string small_row =
        "INSERT INTO ItemTable VALUES ('aichat.small', '" + kUserRow + "');";
    struct Case {
        std::string name;
        std::string script;
        EditorDbRead read;
        std::size_t records;
    };
    const std::vector<Case> cases = {
        // An 8 KB file whose ItemTable is a view that never ends and never matches.
        {"endless_view",
         "CREATE VIEW ItemTable(rowid, key, value) AS WITH RECURSIVE r(n) AS (SELECT 1 UNION "
         "ALL SELECT n + 1 FROM r) SELECT n, 'x' || n, 'v' FROM r",
         {EditorDbOutcome::view},
         0},
        {"virtual_table",
         "CREATE VIRTUAL TABLE ItemTable USING fts5(key, value)",
         {EditorDbOutcome::virtual_table},
         0},
        {"virtual_table_behind_a_comment",
         "CREATE /* a */ VIRTUAL -- b\n TABLE ItemTable USING fts5(key, value)",
         {EditorDbOutcome::virtual_table},
         0},
        // The real table beside views that would never finish expanding: only the table is read.
        {"view_chain", table + small_row + view_chain(30), {EditorDbOutcome::read}, 1},
        // A value past the bound: passed over unread, counted, and the next row read.
        {"huge_value",
         table +
             "INSERT INTO ItemTable VALUES ('aichat.huge', '{\"role\":\"user\",\"text\":\"' || "
             "hex(zeroblob(40000)) || '\"}');" +
             small_row,
         {EditorDbOutcome::read, 1},
         1},
        // A key past the bound, chat key or not, ends nothing: the rows after it are read.
        {"huge_key",
         table + "INSERT INTO ItemTable VALUES ('aichat.' || hex(zeroblob(40000)), '" + kUserRow +
             "');INSERT INTO ItemTable VALUES ('other.' || hex(zeroblob(40000)), 'v');" + small_row,
         {EditorDbOutcome::read, 2},
         1},
        // A row whose value is a blob is no text: passed over by its type alone.
        {"blob_value",
         "CREATE TABLE ItemTable (key TEXT, value BLOB);"
         "INSERT INTO ItemTable VALUES ('aichat.blob', CAST('" +
             kUserRow + "' AS BLOB));" + small_row,
         {EditorDbOutcome::read},
         1},
        {"without_rowid",
         "CREATE TABLE ItemTable (key TEXT PRIMARY KEY, value BLOB) WITHOUT ROWID;" + small_row,
         {EditorDbOutcome::not_read},
         0},
    };
    for (const Case& c : cases) {
        const fs::path db = hostile_db(home.path(), c.name, c.script);
        std::vector<FluencySignal> out;
        EXPECT_EQ(scan_editor_state_db("Cursor", db, "2024-03-01", out, bounds), c.read) << c.name;
        EXPECT_EQ(out.size(), c.records) << c.name;
        if (c.records == 1) {
            EXPECT_EQ(out[0].session_label, "Cursor:aichat.small") << c.name;
        }
    }
    EXPECT_LT(fs::file_size(home.path() / "endless_view" / "state.vscdb"), 16'384u);
}

// Only the first 200 chat rows are read, as the editors' own query would have it; other rows do
// not count towards them.
TEST(EditorStateDb, ReadsTheFirstTwoHundredChatRows) {
    TempDir home;
    // 300 rows whose key is `key` (SQL over n, 1 to 300), each holding the prompt "prompt n".
    const auto rows = [&home](const std::string& name, const std::string& key) {
        return hostile_db(home.path(), name,
                          "CREATE TABLE ItemTable (key TEXT, value BLOB);"
                          "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r LIMIT "
                          "300) INSERT INTO ItemTable SELECT " +
                              key + ", json_object('role', 'user', 'text', 'prompt ' || n) FROM r;");
    };
    std::vector<FluencySignal> out;
    EXPECT_EQ(scan_editor_state_db("Cursor",
                                   rows("half", "CASE n % 2 WHEN 0 THEN 'other.' ELSE 'ComPoser.' "
                                                "END || n"),
                                   "2024-03-01", out)
                  .outcome,
              EditorDbOutcome::read);
    EXPECT_EQ(out.size(), 150u);
    out.clear();
    EXPECT_EQ(
        scan_editor_state_db("Cursor", rows("all", "'cascade.' || n"), "2024-03-01", out).outcome,
        EditorDbOutcome::read);
    ASSERT_EQ(out.size(), 200u);
    EXPECT_EQ(out.back().excerpt, "prompt 200");
}

// A FIFO in the database's place is refused at once: nothing waits for a writer.
TEST(EditorStateDb, AFifoInItsPlaceIsNotWaitedFor) {
    TempDir home;
    const fs::path fifo = home.path() / "state.vscdb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<FluencySignal> out;
    EXPECT_EQ(scan_editor_state_db("Cursor", fifo, "2024-03-01", out).outcome,
              EditorDbOutcome::not_read);
}

TEST(EditorStateDb, StopsAtTheDeadlineAndKeepsWhatItRead) {
    TempDir home;
    // 200,000 rows to pass over before the one that matches.
    const fs::path db = hostile_db(
        home.path(), "slow",
        "CREATE TABLE ItemTable (key TEXT, value BLOB);"
        "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r LIMIT 200000) "
        "INSERT INTO ItemTable SELECT 'other.' || n, 'v' FROM r;"
        "INSERT INTO ItemTable VALUES ('aichat.late', '" + kUserRow + "')");

    SteppingClock still(std::chrono::milliseconds(0));
    std::vector<FluencySignal> out;
    EXPECT_EQ(scan_editor_state_db("Cursor", db, "2024-03-01", out, {.clock = &still}).outcome,
              EditorDbOutcome::read);
    EXPECT_EQ(out.size(), 1u);

    // Each reading of this clock is a second later: the 10 s pass while the rows are scanned.
    SteppingClock fast(std::chrono::seconds(1));
    out.clear();
    EXPECT_EQ(scan_editor_state_db("Cursor", db, "2024-03-01", out, {.clock = &fast}).outcome,
              EditorDbOutcome::timed_out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(editor_db_skip_reasons("Cursor", {EditorDbOutcome::timed_out}, {}),
              std::vector<std::string>{"Reading Cursor's chat history took longer than 10 "
                                       "seconds, so the scan kept only what it had read by then."});
}

// Editors' state databases of several GB are common: the file's size is no reason to leave one
// out, since only the pages of the small ItemTable are read. The file here is sparse, so it costs
// the disk next to nothing.
TEST(EditorStateDb, AStateDatabaseOverTwoGibibytesIsRead) {
    TempDir home;
    const fs::path config = home.path() / ".config";
    const fs::path cursor = editor_state_db_path(config, "Cursor");
    make_state_db(cursor, {{"aichat", json{{"role", "user"}, {"text", "cursor prompt"}}.dump()}});
    fs::resize_file(cursor, (std::uintmax_t{2} << 30) + 4096);
    ASSERT_GT(fs::file_size(cursor), std::uintmax_t{2} << 30);
    set_mtime(cursor, kNow - 3600);

    FluencyScanEnv env{home.path(), config, kNow, nullptr, std::nullopt, {}};
    ScanReport report;
    const auto signals = scan_ai_signals(30, env, &report);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].excerpt, "cursor prompt");
    EXPECT_TRUE(report.skipped.empty());
}

TEST(EditorStateDb, EveryPartLeftOutIsToldWithItsReason) {
    const std::string history = "Cursor's chat history (state.vscdb)";
    struct Case {
        EditorDbRead read;
        std::vector<std::string> reasons;
    };
    for (const Case& c : {
             Case{{EditorDbOutcome::read}, {}},
             Case{{EditorDbOutcome::not_read}, {}},
             Case{{EditorDbOutcome::view},
                  {history + " keeps its entries in a view rather than in the table the editor "
                             "writes, so the scan left it out."}},
             Case{{EditorDbOutcome::virtual_table},
                  {history + " keeps its entries in a virtual table rather than in the table the "
                             "editor writes, so the scan left it out."}},
             Case{{EditorDbOutcome::read, 1},
                  {"1 entry of " + history + " is larger than 8 MiB, so the scan passed it over."}},
             Case{{EditorDbOutcome::timed_out, 3},
                  {"Reading Cursor's chat history took longer than 10 seconds, so the scan kept "
                   "only what it had read by then.",
                   "3 entries of " + history +
                       " are larger than 8 MiB, so the scan passed them over."}},
         })
        EXPECT_EQ(editor_db_skip_reasons("Cursor", c.read, {}), c.reasons);

    // The scan hands them on with the editor's name.
    TempDir home;
    const fs::path config = home.path() / ".config";
    hostile_db(config / "Windsurf" / "User", "globalStorage",
               "CREATE TABLE t (key TEXT, value BLOB);"
               "CREATE VIEW ItemTable AS SELECT key, value FROM t");
    FluencyScanEnv env{home.path(), config, kNow, nullptr, std::nullopt, {}};
    ScanReport report;
    EXPECT_TRUE(scan_ai_signals(30, env, &report).empty());
    EXPECT_EQ(report.skipped,
              (std::vector<SkippedSource>{
                  {"Windsurf",
                   "Windsurf's chat history (state.vscdb) keeps its entries in a view "
                   "rather than in the table the editor writes, so the scan left it "
                   "out."}}));
}

TEST(CollectMemberTexts, OrderRolesAndBounds) {
    std::vector<std::string> texts;
    collect_member_texts(json::parse(R"({"b":{"role":"user","text":"second"},
        "a":[{"author":"HUMAN","prompt":"first"},{"type":7,"kind":"user","value":"kind wins"}],
        "c":{"role":"assistant","text":"no"}})"),
                         texts);
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "kind wins", "second"}));

    json deep = {{"role", "user"}, {"text", "deep"}};
    for (int i = 0; i < 200; ++i)
        deep = json::array({deep});
    texts.clear();
    collect_member_texts(deep, texts);
    EXPECT_TRUE(texts.empty());

    json lots = json::array();
    for (int i = 0; i < 500; ++i)
        lots.push_back({{"role", "user"}, {"text", "t"}});
    texts.clear();
    collect_member_texts(lots, texts);
    EXPECT_EQ(texts.size(), 400u);
    EXPECT_EQ(clip_excerpt(std::string(4001, 'x')), std::string(4000, 'x'));
}

int git(const fs::path& repo, const std::string& args, const std::string& env = "") {
    return std::system(
        (env + " git -C '" + repo.string() + "' " + args + " >/dev/null 2>&1").c_str());
}

TEST(ScanAiSignals, WholeHomeInSourceOrder) {
    TempDir home;
    const fs::path h = home.path();
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    write_session(
        h / ".claude" / "projects" / "p" / "s.jsonl",
        {{{"type", "user"}, {"message", {{"role", "user"}, {"content", "claude prompt"}}}}},
        now - 3600);
    write_session(h / ".codex" / "sessions" / "2024" / "r.jsonl",
                  {{{"role", "user"}, {"content", "codex prompt"}}}, now - 3600);
    const fs::path config = h / ".config";
    make_state_db(editor_state_db_path(config, "Cursor"),
                  {{"aichat", json{{"role", "user"}, {"text", "cursor prompt"}}.dump()}});
    set_mtime(editor_state_db_path(config, "Cursor"), now - 3600);

    // Real git: one repository whose member e-mail matches one commit of two, one without e-mail.
    const fs::path repo = h / "code" / "app";
    fs::create_directories(repo);
    ASSERT_EQ(git(repo, "init -q"), 0);
    git(repo, "config user.email me@example.com");
    git(repo, "config user.name Me");
    git(repo, "commit -q --allow-empty -m 'feat:\tadd thing'");
    git(repo, "commit -q --allow-empty -m 'not mine'",
        "GIT_AUTHOR_EMAIL=other@example.com GIT_COMMITTER_EMAIL=other@example.com");
    fs::create_directories(h / "src" / "noemail" / ".git");

    platform::PosixProcessRunner runner;
    FluencyScanEnv env{h, config, now, &runner, std::string(std::getenv("PATH")), {}};
    // Real git reads the member's global config from HOME; keep it inside the synthetic home.
    base::testing::ScopedEnv home_env("HOME", h.string());
    const auto signals = scan_ai_signals(30, env);
    ASSERT_EQ(signals.size(), 4u);
    EXPECT_EQ(signals[0].tool_name, "Claude Code");
    EXPECT_EQ(signals[1].tool_name, "Codex");
    EXPECT_EQ(signals[2].tool_name, "Cursor");
    EXPECT_EQ(signals[3].tool_name, "git");
    EXPECT_EQ(signals[3].commit_subject, "feat:\tadd thing");
    EXPECT_EQ(signals[3].signal_kind, SignalKind::commit);
    ASSERT_TRUE(signals[3].time_text);
    EXPECT_EQ(signals[3].time_text->size(), 25u);  // 2024-03-05T12:00:00+00:00
    EXPECT_EQ(signals[2].time_text->size(), 10u);

    EXPECT_TRUE(scan_ai_signals(30, FluencyScanEnv{}).empty());
}

// A hung git costs each run the time it was given: the scripted runner moves the scan's clock by
// that much instead of waiting, and answers as a killed git.
TEST(ScanAiSignals, AHungGitSpendsOnlyTheScansDeadline) {
    TempDir home;
    const fs::path h = home.path();
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    write_session(
        h / ".claude" / "projects" / "p" / "s.jsonl",
        {{{"type", "user"}, {"message", {{"role", "user"}, {"content", "claude prompt"}}}}},
        now - 3600);
    for (int i = 0; i < 25; ++i)
        fs::create_directories(h / "code" / ("repo-" + std::to_string(i)) / ".git");

    platform::FakeClock clock;
    platform::ScriptedProcessRunner runner;
    runner.script("git", [&clock](const platform::ProcessRequest& request) {
        clock.advance(std::min<std::chrono::milliseconds>(request.timeout, std::chrono::seconds(50)));
        platform::ProcessResult killed;
        killed.timed_out = true;
        killed.term_signal = 9;
        return std::expected<platform::ProcessResult, std::string>(killed);
    });
    FluencyScanEnv env{h, {}, now, &runner, std::string("/usr/bin:/bin")};
    env.clock = &clock;
    ScanReport report;
    const auto signals = scan_ai_signals(30, env, &report);
    // What was read before the deadline is kept.
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].tool_name, "Claude Code");
    EXPECT_TRUE(report.cut_short);
    // 50 s, 50 s, then the 20 s that were left: three runs, not one for each of 25 repositories.
    const auto requests = runner.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].timeout, std::chrono::minutes(2));
    EXPECT_EQ(requests[2].timeout, std::chrono::seconds(20));

    // Without a clock there is no deadline but each run's own.
    env.clock = nullptr;
    report.cut_short = true;
    scan_ai_signals(30, env, &report);
    EXPECT_FALSE(report.cut_short);
    EXPECT_EQ(runner.requests().size(), 3u + 25u);
}

// A git that leaves a detached process behind on every run (as a hook or a credential helper
// may): the scan's git runs end it like every other child run does, so none outlives the scan.
TEST(ScanAiSignals, NothingAGitRunStartsOutlivesIt) {
    TempDir home;
    const fs::path h = home.path();
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (int i = 0; i < 3; ++i)
        fs::create_directories(h / "code" / ("repo-" + std::to_string(i)) / ".git");
    const fs::path bin = h / "bin";
    const fs::path pids = h / "pids";
    fs::create_directories(bin);
    fs::create_directories(pids);
    const std::string pid_file = "pid_file='" + pids.string() + "'/$$.pid\n";
    write_file(bin / "git", "#!/bin/sh\n" + pid_file +
                                "setsid sh -c 'echo $$ > \"$1\"; exec sleep 30' detached "
                                "\"$pid_file\" </dev/null >/dev/null 2>&1 &\n"
                                "until [ -s \"$pid_file\" ]; do sleep 0.01; done\n"
                                "[ \"$3\" = config ] && echo me@example.com\n"
                                "exit 0\n");
    fs::permissions(bin / "git", fs::perms::owner_all);

    platform::PosixProcessRunner runner;
    FluencyScanEnv env{h, h / ".config", now, &runner, bin.string() + ":/usr/bin:/bin"};
    scan_ai_signals(30, env);

    // Two runs for each repository: its e-mail, then its log.
    std::vector<pid_t> detached;
    for (const auto& entry : fs::directory_iterator(pids)) {
        pid_t pid = 0;
        std::ifstream(entry.path()) >> pid;
        ASSERT_GT(pid, 0) << entry.path();
        detached.push_back(pid);
    }
    EXPECT_EQ(detached.size(), 6u);
    for (pid_t pid : detached) {
        EXPECT_FALSE(base::testing::sleep_still_runs(pid))
            << "a process git started still runs: " << pid;
        if (base::testing::sleep_still_runs(pid))
            ::kill(pid, SIGKILL);
    }
}

}  // namespace
}  // namespace kivo::ingestion
