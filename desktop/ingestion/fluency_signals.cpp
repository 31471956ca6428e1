#include "desktop/ingestion/fluency_signals.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/ascii_case.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/strict_json.h"
#include "base/unicode_text.h"
#include "desktop/ingestion/foreign_sqlite.h"
#include "desktop/ingestion/session_files.h"
#include "desktop/stories/member_prompts.h"
#include "platform/data_folders.h"

namespace kivo::ingestion {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kMemberTextDepthLimit = 64;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 to a proleptic Gregorian civil date.
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
CivilDate civil_from_days(std::int64_t days) {
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto doe = static_cast<unsigned>(days - era * 146'097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// "YYYY-MM-DD"; none for a year that four digits cannot hold (a time out of any sane range is
// dropped rather than written in some other form).
std::optional<std::string> date_text(std::int64_t days) {
    const CivilDate date = civil_from_days(days);
    if (date.year < 0 || date.year > 9999)
        return std::nullopt;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u", static_cast<long long>(date.year),
                  date.month, date.day);
    return std::string(buffer);
}

// The first of `keys` that is present; its text when it is a string, else none.
std::optional<std::string> first_present_text(const json& object,
                                              std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys)
        if (const json* value = base::find_member(object, key))
            return value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
    return std::nullopt;
}

// The leading date of a time text: up to the first "T" or space.
std::string_view date_part(std::string_view time_text) {
    return time_text.substr(0, time_text.find_first_of("T "));
}

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size())
        return std::nullopt;
    return base::hex_value(text.substr(at, 4));
}

// The JSON text with every escaped surrogate that is not half of a pair ("\ud800" alone) turned
// into an escaped U+FFFD, as the other readers repair text; none when there is no such escape. The
// JSON reader refuses a lone surrogate, and one stray escape would otherwise drop a whole prompt.
std::optional<std::string> with_lone_surrogates_repaired(std::string_view text) {
    std::optional<std::string> repaired;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            in_string = !in_string;
            continue;
        }
        if (!in_string || c != '\\')
            continue;
        if (i + 1 >= text.size() || text[i + 1] != 'u') {
            ++i;  // a one-letter escape, "\\" and "\"" among them
            continue;
        }
        const auto unit = hex4(text, i + 2);
        if (!unit) {
            ++i;
            continue;
        }
        const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
        const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
        if (high && text.substr(i + 6, 2) == "\\u") {
            const auto next = hex4(text, i + 8);
            if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                i += 11;  // a whole pair
                continue;
            }
        }
        if (high || low) {
            if (!repaired)
                repaired.emplace(text);
            repaired->replace(i, 6, "\\uFFFD");  // the same length: positions stay
        }
        i += 5;
    }
    return repaired;
}

// Reads one column of ItemTable, row by row, through SQLite's incremental blob handle, which knows
// the cell's size from the row's header: a cell over the bound is passed over without a byte of it
// being loaded. (Selecting it would load it whole, and one past SQLite's length limit would end
// the statement and with it every row after it.)
class CellReader {
public:
    enum class Status { read, too_large, unreadable };
    struct Cell {
        Status status = Status::unreadable;
        std::string bytes;
    };

    CellReader(sqlite3* db, const char* column, std::size_t max_bytes)
        : db_(db), column_(column), max_bytes_(max_bytes) {}
    ~CellReader() {
        if (blob_)
            sqlite3_blob_close(blob_);
    }
    CellReader(const CellReader&) = delete;
    CellReader& operator=(const CellReader&) = delete;

    Cell read(sqlite3_int64 rowid) {
        if (!blob_) {
            if (sqlite3_blob_open(db_, "main", "ItemTable", column_, rowid, 0, &blob_) !=
                SQLITE_OK) {
                blob_ = nullptr;  // SQLite hands back no handle on failure
                return {};
            }
        } else if (sqlite3_blob_reopen(blob_, rowid) != SQLITE_OK) {
            // The handle is unusable after a failed reopen; the next row opens a new one.
            sqlite3_blob_close(blob_);
            blob_ = nullptr;
            return {};
        }
        const int size = sqlite3_blob_bytes(blob_);
        if (size < 0)
            return {};
        if (static_cast<std::size_t>(size) > max_bytes_)
            return {Status::too_large, {}};
        std::string bytes(static_cast<std::size_t>(size), '\0');
        if (size > 0 && sqlite3_blob_read(blob_, bytes.data(), size, 0) != SQLITE_OK)
            return {};
        return {Status::read, std::move(bytes)};
    }

private:
    sqlite3* db_;
    const char* column_;
    std::size_t max_bytes_;
    sqlite3_blob* blob_ = nullptr;
};

// The keys an editor keeps its chat state under, matched as SQL's LIKE '%chat%' and its kin match:
// anywhere in the key, ASCII letters in either case, up to the first NUL.
bool is_chat_key(std::string_view key) {
    key = key.substr(0, key.find('\0'));
    for (std::string_view part : {"chat", "composer", "aiservice", "aichat", "cascade"})
        if (base::find_ignoring_ascii_case(key, part) != std::string_view::npos)
            return true;
    return false;
}

bool column_says_text(sqlite3_stmt* statement, int column) {
    const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return type && std::string_view(type) == "text";
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
    if (bytes >= kGiB && bytes % kGiB == 0)
        return std::to_string(bytes / kGiB) + " GiB";
    if (bytes >= kMiB && bytes % kMiB == 0)
        return std::to_string(bytes / kMiB) + " MiB";
    if (bytes >= kKiB && bytes % kKiB == 0)
        return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

void walk_member_texts(const json& value, std::vector<std::string>& out, std::size_t depth) {
    if (out.size() >= kMemberTextsPerValue || depth > kMemberTextDepthLimit)
        return;
    if (value.is_array()) {
        for (const json& element : value) {
            walk_member_texts(element, out, depth + 1);
            if (out.size() >= kMemberTextsPerValue)
                return;
        }
        return;
    }
    if (!value.is_object())
        return;
    std::optional<std::string> role;
    for (std::string_view key : {"role", "author", "type", "kind", "sender"})
        if (const json* found = base::find_member(value, key); found && found->is_string()) {
            role = found->get<std::string>();
            break;
        }
    if (role) {
        std::string lowered = *role;
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (lowered == "human" || lowered == "user")
            for (std::string_view key : {"text", "content", "message", "prompt", "value"})
                if (const json* text = base::find_member(value, key);
                    text && text->is_string() && !base::is_blank(text->get_ref<const std::string&>())) {
                    out.push_back(text->get<std::string>());
                    break;
                }
    }
    // nlohmann's object keeps its members in ascending byte order of their names.
    for (const auto& [name, child] : value.items()) {
        (void)name;
        walk_member_texts(child, out, depth + 1);
        if (out.size() >= kMemberTextsPerValue)
            return;
    }
}

constexpr std::string_view kRepositoryFolders[] = {"repos", "code",      "dev", "src",   "projects",
                                                   "work",  "Developer", "git", "go/src"};

std::vector<fs::path> find_repositories(const fs::path& home) {
    std::vector<fs::path> repositories;
    for (std::string_view name : kRepositoryFolders) {
        if (repositories.size() >= kRepositoryLimit)
            break;
        std::error_code ec;
        fs::directory_iterator it(home / name, ec);
        if (ec)
            continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec)
                break;
            std::error_code probe;
            const fs::path path = it->path();
            if (fs::is_directory(path, probe) && fs::exists(path / ".git", probe)) {
                repositories.push_back(path);
                if (repositories.size() >= kRepositoryLimit)
                    break;
            }
        }
    }
    return repositories;
}

// git is waited for; the deadline only keeps a wedged git from holding the scan for ever. No run
// outlasts the scan's own deadline, and none starts after it. Like every other child run, nothing
// git starts (a hook, a credential helper, a daemon of its own) is left running after it.
std::expected<platform::ProcessResult, std::string> run_git(
    platform::ProcessRunner& runner, const std::optional<std::string>& path_list,
    std::vector<std::string> args, const JobDeadline& job) {
    if (job.passed()) {
        job.leave_rest();
        return std::unexpected(std::string("the scan's deadline passed"));
    }
    platform::ProcessRequest request;
    request.program = "git";
    request.args = std::move(args);
    request.path_list = path_list;
    request.timeout = job.child_limit(std::chrono::minutes(2));
    request.end_leftovers = true;
    return runner.run(request);
}

void append_commits(const fs::path& home, std::int64_t days, const FluencyScanEnv& env,
                    const JobDeadline& job, std::vector<FluencySignal>& out) {
    if (!env.runner)
        return;
    for (const fs::path& repository : find_repositories(home)) {
        if (out.size() >= kSignalLimit)
            return;
        if (job.passed()) {
            job.leave_rest();
            return;
        }
        auto email = git_user_email(repository, *env.runner, env.path_list, job);
        if (!email)
            continue;
        auto result = run_git(
            *env.runner, env.path_list,
            {"-C", repository.string(), "log", "--since=" + std::to_string(days) + " days ago",
             "--max-count=100", "--no-merges", "-F", "--author=<" + *email + ">",
             "--pretty=format:%x01%H%x09%cI%x09%s"},
            job);
        if (!result || !result->succeeded())
            continue;
        const std::string output = base::repair_utf8(result->stdout_data);
        std::size_t start = 0;
        while (start < output.size()) {
            std::size_t end = output.find('\n', start);
            if (end == std::string::npos)
                end = output.size();
            std::string_view line(output.data() + start, end - start);
            start = end + 1;
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if (line.empty() || line.front() != '\x01')
                continue;
            line.remove_prefix(1);
            FluencySignal signal;
            signal.tool_name = "git";
            signal.signal_kind = SignalKind::commit;
            if (const auto first_tab = line.find('\t'); first_tab != std::string_view::npos) {
                const std::string_view rest = line.substr(first_tab + 1);
                const auto second_tab = rest.find('\t');
                signal.time_text = std::string(rest.substr(0, second_tab));
                if (second_tab != std::string_view::npos)
                    signal.commit_subject = std::string(rest.substr(second_tab + 1));
            }
            out.push_back(std::move(signal));
            if (out.size() >= kSignalLimit)
                return;
        }
    }
}

}  // namespace

FluencyPeriod fluency_period(std::int64_t days, std::int64_t now_unix) {
    const std::int64_t today = now_unix < 0 ? 0 : floor_div(now_unix, kSecondsPerDay);
    const std::int64_t first = today - std::max<std::int64_t>(days, 0);
    FluencyPeriod period;
    period.since_date = date_text(first).value_or("0000-01-01");
    period.cutoff_time = std::max<std::int64_t>(first, 0) * kSecondsPerDay;
    return period;
}

FluencyScanEnv fluency_scan_env(platform::ProcessRunner& runner) {
    const platform::EnvLookup env = platform::process_environment();
    FluencyScanEnv scan;
    scan.home = platform::home_dir(env);
    const std::optional<std::string> config = env("XDG_CONFIG_HOME");
    if (config && fs::path(*config).is_absolute())
        scan.config_root = *config;
    else if (scan.home)
        scan.config_root = *scan.home / ".config";
    scan.now_unix = static_cast<std::int64_t>(std::time(nullptr));
    scan.runner = &runner;
    scan.path_list = env("PATH");
    scan.clock = &platform::system_clock();
    return scan;
}

std::vector<FluencySignal> scan_ai_signals(std::int64_t days, const FluencyScanEnv& env,
                                           ScanReport* report) {
    std::vector<FluencySignal> out;
    if (!env.home)
        return out;
    const fs::path& home = *env.home;
    const FluencyPeriod period = fluency_period(days, env.now_unix);
    const JobDeadline job = env.clock ? JobDeadline(*env.clock, env.job_limit) : JobDeadline();
    // Each source starts only while the scan has time left.
    auto in_time = [&job] {
        if (!job.passed())
            return true;
        job.leave_rest();
        return false;
    };
    if (in_time())
        scan_jsonl_sessions("Claude Code", home / ".claude" / "projects", period.since_date, true,
                            period.cutoff_time, out, job);
    if (in_time())
        scan_jsonl_sessions("Codex", home / ".codex" / "sessions", period.since_date, true,
                            period.cutoff_time, out, job);
    if (!env.config_root.empty())
        for (std::string_view editor : {"Cursor", "Windsurf"}) {
            if (!in_time())
                break;
            const EditorDbRead read =
                scan_editor_state_db(editor, editor_state_db_path(env.config_root, editor),
                                     period.since_date, out, env.editor_db);
            if (report)
                for (std::string& reason : editor_db_skip_reasons(editor, read, env.editor_db))
                    report->skipped.push_back({std::string(editor), std::move(reason)});
        }
    if (in_time())
        append_commits(home, days, env, job, out);
    if (out.size() > kSignalLimit)
        out.resize(kSignalLimit);
    if (report)
        report->cut_short = job.rest_left();
    return out;
}

void scan_jsonl_sessions(std::string_view tool_name, const fs::path& root,
                         std::string_view since_date, bool newer_only, std::int64_t cutoff_time,
                         std::vector<FluencySignal>& out, const JobDeadline& job) {
    std::error_code ec;
    if (!fs::is_directory(root, ec))
        return;
    const std::size_t limit =
        std::min(out.size(), kSignalsPerTranscriptSource) + kSignalsPerTranscriptSource;
    // Only a file that holds a session takes one of the 400 places: one with no message of the
    // member or an agent in it (empty, a line feed, only summaries or noise) is read and passed
    // over, so a folder full of them cannot hide the sessions written before them. The walk's
    // entry limit and the scan's deadline bound how many are read.
    auto files = walk_recent_files(root, newer_only, cutoff_time, SIZE_MAX);
    std::erase_if(files, [](const SessionFileEntry& file) { return file.size == 0; });
    std::size_t sessions = 0;
    for (const SessionFileEntry& file : files) {
        if (out.size() >= limit || sessions >= kSessionFilesPerSource)
            return;
        if (job.passed()) {
            job.leave_rest();
            return;
        }
        auto bytes = read_session_head(file.path, kSessionFileReadLimit);
        if (!bytes)
            continue;
        bool holds_session = false;
        std::optional<std::string> stem;
        if (std::string s = file.path.stem().string(); base::is_valid_utf8(s))
            stem = std::move(s);
        std::size_t start = 0;
        std::string repaired;
        while (start < bytes->size()) {
            std::size_t end = bytes->find('\n', start);
            if (end == std::string::npos)
                end = bytes->size();
            std::string_view line(bytes->data() + start, end - start);
            start = end + 1;
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            // Bytes that are not UTF-8 become U+FFFD, as the other transcript readers have them;
            // the line and the rest of the file are still read.
            if (!base::is_valid_utf8(line)) {
                repaired = base::repair_utf8(line);
                line = repaired;
            }
            if (base::is_blank(line))
                continue;
            const json parsed = [line] {
                json value = json::parse(line, nullptr, false);
                if (value.is_discarded())
                    if (const auto mended = with_lone_surrogates_repaired(line))
                        value = json::parse(*mended, nullptr, false);
                return value;
            }();
            if (parsed.is_discarded())
                continue;
            if (is_delegated_codex_session(parsed))
                break;
            if (stories::is_transcript_noise(parsed))
                continue;
            const json* message = base::find_member(parsed, "message");
            if (!message)
                message = base::find_member(parsed, "payload");
            if (!message)
                message = &parsed;
            std::optional<std::string> role;
            for (const json* holder : {message, &parsed})
                if (const json* r = base::find_member(*holder, "role"); r && r->is_string()) {
                    role = r->get<std::string>();
                    break;
                }
            if (!role)
                if (const json* t = base::find_member(parsed, "type"); t && t->is_string())
                    role = t->get<std::string>();
            if (!role)
                continue;
            FluencySignal signal;
            if (*role == "user" || *role == "human")
                signal.signal_kind = SignalKind::prompt;
            else if (*role == "assistant" || *role == "model" || *role == "ai")
                signal.signal_kind = SignalKind::reply;
            else
                continue;
            if (!holds_session) {
                holds_session = true;
                ++sessions;
            }
            signal.tool_name = std::string(tool_name);
            signal.time_text = first_present_text(parsed, {"timestamp", "ts", "created_at"});
            signal.session_label =
                first_present_text(parsed, {"sessionId", "session_id", "conversation_id"});
            if (!signal.session_label)
                signal.session_label = stem;
            const json* content = base::find_member(*message, "content");
            if (!content)
                content = base::find_member(parsed, "content");
            if (content) {
                const std::optional<std::string> text =
                    signal.signal_kind == SignalKind::prompt
                        ? stories::prompt_text_of_content(*content)
                        : message_text(*content);
                if (text)
                    signal.excerpt = clip_excerpt(*text);
                signal.touched_path = tool_use_path(*content);
            }
            if (signal.time_text && date_part(*signal.time_text) < since_date)
                continue;
            out.push_back(std::move(signal));
            if (out.size() >= limit)
                return;
        }
    }
}

fs::path editor_state_db_path(const fs::path& config_root, std::string_view app_name) {
    return config_root / app_name / "User" / "globalStorage" / "state.vscdb";
}

EditorDbRead scan_editor_state_db(std::string_view tool_name, const fs::path& database,
                                  std::string_view since_date, std::vector<FluencySignal>& out,
                                  const EditorDbBounds& bounds) {
    if (database.native().find('\0') != std::string::npos)
        return {};
    // Opened here, once, and checked by its descriptor: a FIFO in the file's place is refused
    // without waiting for a writer, a link is not followed, and what SQLite reads below is this
    // very file whatever is put at its name meanwhile.
    auto opened = base::open_regular_file(database, O_RDONLY);
    if (!opened)
        return {};
    base::Fd file(*opened);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return {};
    const auto db_date = date_text(floor_div(info.st_mtim.tv_sec, kSecondsPerDay));
    if (!db_date || *db_date < since_date)
        return {};

    // Immutable: no lock is taken and nothing is written beside the file, so a running editor is
    // neither blocked nor disturbed (rows still in its -wal file are not seen).
    SqliteDb db = open_sqlite_on_descriptor(file.get());
    if (!db)
        return {};
    // Nothing SQLite itself loads (a schema text among them) may be longer than a value may be.
    sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH,
                  static_cast<int>(std::min<std::size_t>(bounds.max_value_bytes, INT32_MAX)));
    SqliteReadDeadline deadline(db.get(), bounds.clock ? *bounds.clock : platform::system_clock(),
                                bounds.budget);
    EditorDbRead read;
    const auto ended = [&deadline, &read](EditorDbOutcome otherwise) {
        read.outcome = deadline.passed() ? EditorDbOutcome::timed_out : otherwise;
        return read;
    };

    // Only a table SQLite stores itself is read: a view may run for ever, and a virtual table's
    // module decides what a read does.
    switch (schema_object(db.get(), "ItemTable")) {
        case SchemaObject::table:
            break;
        case SchemaObject::view:
            return ended(EditorDbOutcome::view);
        case SchemaObject::virtual_table:
            return ended(EditorDbOutcome::virtual_table);
        case SchemaObject::none:
            return ended(EditorDbOutcome::not_read);
    }
    // Neither key nor value is selected: their types come from the row's header, and each is
    // read below only once its size is known to be within the bound. The chat keys are picked
    // here rather than by LIKE in SQL, which would load every key whole, however long.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT rowid, typeof(key), typeof(value) FROM ItemTable", -1,
                           &raw, nullptr) != SQLITE_OK)
        return ended(EditorDbOutcome::not_read);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
    CellReader keys(db.get(), "key", bounds.max_value_bytes);
    CellReader values(db.get(), "value", bounds.max_value_bytes);
    std::int64_t chat_rows = 0;
    while (out.size() < kSignalLimit && chat_rows < kEditorRowLimit && !deadline.passed()) {
        if (sqlite3_step(raw) != SQLITE_ROW)
            break;
        if (!column_says_text(raw, 1))
            continue;
        const sqlite3_int64 rowid = sqlite3_column_int64(raw, 0);
        const CellReader::Cell key = keys.read(rowid);
        if (key.status == CellReader::Status::too_large)
            ++read.rows_too_large;
        if (key.status != CellReader::Status::read || !is_chat_key(key.bytes))
            continue;
        ++chat_rows;
        if (!base::is_valid_utf8(key.bytes) || !column_says_text(raw, 2))
            continue;
        const CellReader::Cell value = values.read(rowid);
        if (value.status == CellReader::Status::too_large)
            ++read.rows_too_large;
        if (value.status != CellReader::Status::read || !base::is_valid_utf8(value.bytes))
            continue;
        const auto parsed = base::parse_strict_json(
            value.bytes,
            {.refuse_duplicate_members = false, .max_depth = 512, .may_repeat_members = {}});
        if (!parsed)
            continue;
        std::vector<std::string> texts;
        collect_member_texts(*parsed, texts);
        const auto first = std::find_if(texts.begin(), texts.end(),
                                        [](const std::string& t) { return !base::is_blank(t); });
        if (first == texts.end())
            continue;
        FluencySignal signal;
        signal.tool_name = std::string(tool_name);
        signal.time_text = *db_date;
        signal.session_label = std::string(tool_name) + ":" + key.bytes;
        signal.excerpt = clip_excerpt(*first);
        signal.signal_kind = SignalKind::prompt;
        out.push_back(std::move(signal));
    }
    return ended(EditorDbOutcome::read);
}

std::vector<std::string> editor_db_skip_reasons(std::string_view tool_name,
                                                const EditorDbRead& read,
                                                const EditorDbBounds& bounds) {
    const std::string history = std::string(tool_name) + "'s chat history (state.vscdb)";
    std::vector<std::string> reasons;
    switch (read.outcome) {
        case EditorDbOutcome::timed_out:
            reasons.push_back(
                "Reading " + std::string(tool_name) + "'s chat history took longer than " +
                std::to_string(std::chrono::ceil<std::chrono::seconds>(bounds.budget).count()) +
                " seconds, so the scan kept only what it had read by then.");
            break;
        case EditorDbOutcome::view:
        case EditorDbOutcome::virtual_table:
            reasons.push_back(
                history + " keeps its entries in " +
                (read.outcome == EditorDbOutcome::view ? "a view" : "a virtual table") +
                " rather than in the table the editor writes, so the scan left it out.");
            break;
        case EditorDbOutcome::read:
        case EditorDbOutcome::not_read:
            break;
    }
    if (read.rows_too_large > 0)
        reasons.push_back(std::to_string(read.rows_too_large) +
                          (read.rows_too_large == 1 ? " entry of " : " entries of ") + history +
                          (read.rows_too_large == 1 ? " is" : " are") + " larger than " +
                          size_text(bounds.max_value_bytes) + ", so the scan passed " +
                          (read.rows_too_large == 1 ? "it" : "them") + " over.");
    return reasons;
}

void collect_member_texts(const json& value, std::vector<std::string>& out) {
    walk_member_texts(value, out, 0);
}

std::string clip_excerpt(std::string_view text) {
    return std::string(base::first_chars(text, kExcerptLimit));
}

std::optional<std::string> git_user_email(const fs::path& folder, platform::ProcessRunner& runner,
                                          const std::optional<std::string>& path_list,
                                          const JobDeadline& job) {
    auto result = run_git(runner, path_list, {"-C", folder.string(), "config", "user.email"}, job);
    if (!result || !result->succeeded())
        return std::nullopt;
    std::string email(base::trim_white_space(base::repair_utf8(result->stdout_data)));
    if (email.empty())
        return std::nullopt;
    return email;
}

}  // namespace kivo::ingestion
