#include "desktop/ingestion/fluency_signals.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
    // Lines that are not JSON, blank, then not UTF-8: the file ends at the bad line.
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
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], (FluencySignal{"Claude Code", "2024-03-05T09:15:00Z", "S1", std::nullopt,
                                     std::nullopt, "fix the build", SignalKind::prompt}));
    EXPECT_EQ(out[1], (FluencySignal{"Claude Code", std::nullopt, "abc", "/src/a.cc", std::nullopt,
                                     "Done", SignalKind::reply}));
    EXPECT_EQ(out[2].excerpt, "edge");
    EXPECT_EQ(out[3].time_text, std::nullopt);  // numeric timestamp: no time, whatever its age
    EXPECT_EQ(out[3].excerpt, std::nullopt);
    EXPECT_EQ(out[4].excerpt, "kept");
    EXPECT_EQ(out[4].session_label, "broken");
    EXPECT_EQ(out[5].excerpt, "mem");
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

TEST(EditorStateDb, RowsDateUriAndWal) {
    TempDir home;
    // A folder name that changes a URI's meaning unless it is escaped.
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
    scan_editor_state_db("Cursor", cursor, "2024-03-01", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0],
              (FluencySignal{"Cursor", "2024-03-05", "Cursor:workbench.panel.AIService.prompts",
                             std::nullopt, std::nullopt, "fix it", SignalKind::prompt}));
    EXPECT_FALSE(fs::exists(home.path() / "cfg"));  // the URI's "?" did not end the path

    // Older than the period: not opened at all.
    set_mtime(cursor, 1709251199);
    out.clear();
    scan_editor_state_db("Cursor", cursor, "2024-03-01", out);
    EXPECT_TRUE(out.empty());

    // Rows still in the -wal file are read, and the -wal's newer time counts.
    const fs::path windsurf = editor_state_db_path(config, "Windsurf");
    make_state_db(windsurf,
                  {{"cascade.1", json::array({{{"role", "user"}, {"text", "wal row"}}}).dump()}},
                  true);
    set_mtime(windsurf, 1709251199);
    set_mtime(windsurf.string() + "-wal", kMarch5);
    scan_editor_state_db("Windsurf", windsurf, "2024-03-01", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].excerpt, "wal row");
    EXPECT_EQ(out[0].time_text, "2024-03-05");
}

TEST(SqliteFileUri, EscapesEverythingButPlainPathCharacters) {
    EXPECT_EQ(sqlite_file_uri("/a b/c?d#e%f/ü.db", "immutable=1"),
              "file:/a%20b/c%3Fd%23e%25f/%C3%BC.db?immutable=1");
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
    FluencyScanEnv env{h, config, now, &runner, std::string(std::getenv("PATH"))};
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
    bool cut_short = false;
    const auto signals = scan_ai_signals(30, env, &cut_short);
    // What was read before the deadline is kept.
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].tool_name, "Claude Code");
    EXPECT_TRUE(cut_short);
    // 50 s, 50 s, then the 20 s that were left: three runs, not one for each of 25 repositories.
    const auto requests = runner.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].timeout, std::chrono::minutes(2));
    EXPECT_EQ(requests[2].timeout, std::chrono::seconds(20));

    // Without a clock there is no deadline but each run's own.
    env.clock = nullptr;
    cut_short = true;
    scan_ai_signals(30, env, &cut_short);
    EXPECT_FALSE(cut_short);
    EXPECT_EQ(runner.requests().size(), 3u + 25u);
}

}  // namespace
}  // namespace kivo::ingestion
