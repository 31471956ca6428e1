/*
 * Keeps captures in an SQLite table, sealed, until they are delivered, discarded or have stayed
 * failed for too long. CaptureStore is the locked front: it takes the mutex, answers for itself
 * when no database is open, and otherwise forwards to OpenCaptureStore, which runs the cached
 * statements and seals or opens the payloads. A row is pending while both uploaded_at and
 * failed_at are NULL, and setting one of them moves it on. A row that does not open is moved to a
 * quarantine table, so that it is neither listed again nor taken for delivered.
 */
#include "desktop/transcription/store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>

#include "desktop/transcription/store_database.h"

namespace kivo::transcription {
namespace {

constexpr std::string_view kFindId = "SELECT id FROM captures WHERE client_capture_uuid = ?1";
// Storing a uuid again replaces the sealed bytes and clears both times, so a failed capture
// becomes pending again. id and created_at are not in the SET list and keep their first values,
// which also keeps the capture's place in the pending order. ON CONFLICT needs a unique index on
// client_capture_uuid.
constexpr std::string_view kUpsert =
    "INSERT INTO captures (id, client_capture_uuid, created_at, nonce, ciphertext, uploaded_at, "
    "failed_at) VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL) ON CONFLICT(client_capture_uuid) DO UPDATE "
    "SET nonce = excluded.nonce, ciphertext = excluded.ciphertext, uploaded_at = NULL, failed_at = "
    "NULL";
// Does not look at failed_at, so a failed capture can still be loaded; one marked uploaded counts
// as gone.
constexpr std::string_view kLoad =
    "SELECT id, nonce, ciphertext FROM captures WHERE client_capture_uuid = ?1 AND uploaded_at IS "
    "NULL";
constexpr std::string_view kInQuarantine =
    "SELECT 1 FROM captures_quarantine WHERE client_capture_uuid = ?1 LIMIT 1";
constexpr std::string_view kListPending =
    "SELECT id, client_capture_uuid, created_at, nonce, ciphertext FROM captures"
    " WHERE uploaded_at IS NULL AND failed_at IS NULL ORDER BY created_at ASC";
constexpr std::string_view kListFailed =
    "SELECT id, client_capture_uuid, created_at, nonce, ciphertext FROM captures"
    " WHERE failed_at IS NOT NULL ORDER BY failed_at ASC";
constexpr std::string_view kDiscard = "DELETE FROM captures WHERE client_capture_uuid = ?1";
// Matches a pending row only, so a repeated call keeps the first time and a failed row stays
// failed.
constexpr std::string_view kMarkUploaded =
    "UPDATE captures SET uploaded_at = ?2 WHERE client_capture_uuid = ?1 AND uploaded_at IS NULL "
    "AND failed_at IS NULL";
// Not limited to one uuid: it also clears rows that were marked uploaded earlier but whose delete
// did not go through.
constexpr std::string_view kDeleteUploaded = "DELETE FROM captures WHERE uploaded_at IS NOT NULL";
constexpr std::string_view kMarkFailed =
    "UPDATE captures SET failed_at = ?2 WHERE client_capture_uuid = ?1 AND uploaded_at IS NULL AND "
    "failed_at IS NULL";
constexpr std::string_view kPruneFailed =
    "DELETE FROM captures WHERE failed_at IS NOT NULL AND failed_at < ?1";
// Copies the row inside SQLite, so the sealed bytes reach the quarantine table unchanged; just the
// time and the reason are bound from outside.
constexpr std::string_view kQuarantineRow =
    "INSERT INTO captures_quarantine (id, client_capture_uuid, created_at, nonce, ciphertext, "
    "uploaded_at, failed_at, quarantined_at, reason) SELECT id, client_capture_uuid, created_at, "
    "nonce, ciphertext, uploaded_at, failed_at, ?2, ?3 FROM captures WHERE id = ?1";
constexpr std::string_view kDeleteById = "DELETE FROM captures WHERE id = ?1";

// Gives 16 random bytes as 32 hex digits, or an empty string when the random source fails, which
// store_row turns into an error. The width of two keeps leading zeros: the byte 10 becomes 0a.
std::string new_row_id() {
    auto bytes = secure_random_bytes(16);
    if (!bytes)
        return {};
    std::string id;
    id.reserve(32);
    for (unsigned char b : *bytes)
        fmt::format_to(std::back_inserter(id), "{:02x}", b);
    return id;
}

// What a capture record holds, in the order that decides which of two holds more.
struct Measure {
    std::size_t lines = 0;
    double duration = 0;
    std::size_t notes = 0;
    // Compares the members in the order they are declared, so reordering them changes which record
    // wins. Three lines and 10 seconds beat two lines and 500 seconds; notes decide only when
    // lines and duration are equal.
    auto operator<=>(const Measure&) const = default;
};

Measure measure(std::string_view record) {
    Measure m;
    // With exceptions turned off, broken JSON gives a discarded value that is not an object, so
    // such a record measures zero throughout. Missing or wrongly typed fields below likewise stay
    // zero.
    auto json = nlohmann::json::parse(record, nullptr, false);
    if (!json.is_object())
        return m;
    if (auto text = json.find("transcript_jsonl"); text != json.end() && text->is_string()) {
        std::string_view rest = text->get_ref<const std::string&>();
        // Takes one line per pass and counts those that are neither blank nor exactly {}. For
        // "a\n\n{}\nb" the count is 2, and a newline at the end adds nothing because rest is then
        // empty.
        while (!rest.empty()) {
            auto end = rest.find('\n');
            auto line = rest.substr(0, end);
            if (line.find_first_not_of(" \t\r") != std::string_view::npos && line != "{}")
                ++m.lines;
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    if (auto duration = json.find("duration_seconds");
        duration != json.end() && duration->is_number())
        m.duration = duration->get<double>();
    if (auto notes = json.find("notes"); notes != json.end() && notes->is_string())
        m.notes = notes->get_ref<const std::string&>().size();
    return m;
}

}  // namespace

bool holds_at_least_as_much(std::string_view a, std::string_view b) {
    // A tie counts as enough: two records that measure the same give true both ways round.
    return measure(a) >= measure(b);
}

// Goes by SQLite's code first and consults errno only when that code names none of the known
// conditions, so a busy database is reported as locked whatever errno holds.
StoreFault store_fault_of(int sqlite_code, int system_errno) {
    switch (sqlite_code) {
        case SQLITE_FULL:
            return StoreFault::full;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return StoreFault::locked;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return StoreFault::damaged;
        default:
            // A full disk can also surface as a failed write of the log or the file.
            return system_errno == ENOSPC || system_errno == EDQUOT ? StoreFault::full
                                                                    : StoreFault::failed;
    }
}

void log_to_stderr(std::string_view line) {
    fmt::print(stderr, "{}\n", line);
}

// ---- the open store ----

std::expected<void, StoreFault> OpenCaptureStore::store(std::string_view uuid,
                                                         std::string_view payload) {
    auto sealed = seal_.seal(payload);
    if (!sealed)
        return std::unexpected(StoreFault::failed);
    auto stored = store_row(uuid, *sealed);
    if (stored)
        return {};
    // The error text from store_row is dropped and the fault is worked out from the connection's
    // last error, so no other database call may come between the two.
    return std::unexpected(store_fault_of(db_.last_error_code(), db_.last_system_errno()));
}

std::expected<void, std::string> OpenCaptureStore::store_row(std::string_view uuid,
                                                             const SealedPayload& sealed) {
    std::int64_t created_at = clock_.unix_ms();
    std::string id;
    {
        // Looks for the id the capture already has, so that a second store passes the same id to
        // the upsert. The enclosing block ends this statement handle before the upsert is fetched.
        auto find = db_.cached(kFindId);
        if (!find)
            return std::unexpected(find.error());
        if (auto bound = (*find)->bind(1, uuid); !bound)
            return std::unexpected(bound.error());
        auto row = (*find)->step();
        if (!row)
            return std::unexpected(row.error());
        if (*row)
            id = (*find)->column_text(0);
    }
    if (id.empty())
        id = new_row_id();
    if (id.empty())
        return std::unexpected(std::string("the secure random source failed"));

    auto upsert = db_.cached(kUpsert);
    if (!upsert)
        return std::unexpected(upsert.error());
    auto& s = **upsert;
    if (auto r = s.bind(1, id); !r)
        return r;
    if (auto r = s.bind(2, uuid); !r)
        return r;
    if (auto r = s.bind(3, created_at); !r)
        return r;
    // Nonce and ciphertext come from the same seal call and are written by one statement, so a row
    // can't end up with the nonce of one payload and the ciphertext of another.
    if (auto r = s.bind(4, std::span<const unsigned char>(sealed.nonce)); !r)
        return r;
    if (auto r = s.bind(5, std::span<const unsigned char>(sealed.ciphertext)); !r)
        return r;
    return s.run();
}

std::expected<std::optional<std::string>, std::string> OpenCaptureStore::load(
    std::string_view uuid) {
    // Has three outcomes: the opened payload, an empty optional when no undelivered capture is
    // known under this uuid, or an error. A non-empty id after the block means that a row was
    // found but did not open; it is copied out so that the quarantine runs once the select's
    // handle is gone.
    std::string id;
    std::string unreadable_because;
    {
        auto load = db_.cached(kLoad);
        if (!load)
            return std::unexpected(load.error());
        if (auto bound = (*load)->bind(1, uuid); !bound)
            return std::unexpected(bound.error());
        auto row = (*load)->step();
        if (!row)
            return std::unexpected(row.error());
        if (*row) {
            auto opened = seal_.open((*load)->column_blob(1), (*load)->column_blob(2));
            if (opened)
                return std::optional<std::string>(std::move(*opened));
            id = (*load)->column_text(0);
            unreadable_because = opened.error();
        }
    }
    if (!id.empty()) {
        // The caller gets the same error whether or not the move succeeds. If it fails, the row
        // stays in captures and the next load tries again.
        quarantine(id, uuid, unreadable_because);
        return std::unexpected(std::string(kCaptureUnreadable));
    }
    // No row: the capture is gone, unless it was set aside because it did not open. Telling these
    // apart keeps an unreadable capture from being counted as delivered.
    auto quarantined = is_quarantined(uuid);
    if (!quarantined)
        return std::unexpected(quarantined.error());
    if (*quarantined)
        return std::unexpected(std::string(kCaptureUnreadable));
    return std::optional<std::string>{};
}

std::expected<bool, std::string> OpenCaptureStore::is_quarantined(std::string_view uuid) {
    auto find = db_.cached(kInQuarantine);
    if (!find)
        return std::unexpected(find.error());
    if (auto bound = (*find)->bind(1, uuid); !bound)
        return std::unexpected(bound.error());
    // The query yields at most one row, so whether the step produced a row is already the answer.
    return (*find)->step();
}

// Reads columns by position, so the SQL passed in must select id, client_capture_uuid, created_at,
// nonce and ciphertext in that order.
std::expected<std::vector<PendingCapture>, std::string> OpenCaptureStore::list(
    std::string_view sql) {
    struct Unreadable {
        std::string id;
        std::string uuid;
        std::string reason;
    };
    std::vector<PendingCapture> captures;
    std::vector<Unreadable> unreadable;
    {
        auto rows = db_.cached(sql);
        if (!rows)
            return std::unexpected(rows.error());
        for (;;) {
            auto row = (*rows)->step();
            // A failed step gives up the whole listing, including captures already opened; rows
            // found unreadable so far are then left where they are.
            if (!row)
                return std::unexpected(row.error());
            if (!*row)
                break;
            auto& s = **rows;
            auto opened = seal_.open(s.column_blob(3), s.column_blob(4));
            // One row that does not open is put aside for later and does not keep the others from
            // being returned.
            if (!opened) {
                unreadable.push_back({s.column_text(0), s.column_text(1), opened.error()});
                continue;
            }
            captures.push_back(
                {s.column_text(0), s.column_text(1), s.column_int(2), std::move(*opened)});
        }
    }
    // Moved only after the listing statement is done, so the table is not changed under it.
    for (const auto& row : unreadable)
        quarantine(row.id, row.uuid, row.reason);
    return captures;
}

std::expected<std::vector<PendingCapture>, std::string> OpenCaptureStore::pending() {
    return list(kListPending);
}

std::expected<std::vector<PendingCapture>, std::string> OpenCaptureStore::failed() {
    (void)prune_failed();  // a failed prune only keeps old rows a little longer
    return list(kListFailed);
}

void OpenCaptureStore::quarantine(std::string_view id, std::string_view uuid,
                                  std::string_view reason) {
    auto moved = [&]() -> std::expected<void, std::string> {
        // Takes the write lock at the start, so the copy and the delete succeed or fail together.
        // If this fails there is no transaction yet, and returning here skips the rollback.
        if (auto begun = db_.execute("BEGIN IMMEDIATE"); !begun)
            return begun;
        // The inner lambda gathers its early returns, a failed COMMIT among them, into the single
        // rollback check below. The copy must come before the delete, since it reads the row from
        // captures.
        auto in_transaction = [&]() -> std::expected<void, std::string> {
            {
                auto copy = db_.cached(kQuarantineRow);
                if (!copy)
                    return std::unexpected(copy.error());
                if (auto r = (*copy)->bind(1, id); !r)
                    return r;
                if (auto r = (*copy)->bind(2, clock_.unix_ms()); !r)
                    return r;
                if (auto r = (*copy)->bind(3, reason); !r)
                    return r;
                if (auto r = (*copy)->run(); !r)
                    return r;
            }
            auto remove = db_.cached(kDeleteById);
            if (!remove)
                return std::unexpected(remove.error());
            if (auto r = (*remove)->bind(1, id); !r)
                return r;
            if (auto r = (*remove)->run(); !r)
                return r;
            return db_.execute("COMMIT");
        }();
        // The rollback's own result is ignored, so the log shows the error that stopped the move.
        if (!in_transaction)
            (void)db_.execute("ROLLBACK");
        return in_transaction;
    }();
    if (moved)
        log_(fmt::format("[kivo] capture store set aside capture {} that can’t be opened ({})",
                         uuid, reason));
    else
        log_(fmt::format(
            "[kivo] capture store couldn’t set aside capture {} that can’t be opened ({}): {}",
            uuid, reason, moved.error()));
}

// Removes the row whatever its state, pending or failed. A uuid without a row is not an error, and
// the quarantine table is left alone.
std::expected<void, std::string> OpenCaptureStore::discard(std::string_view uuid) {
    auto remove = db_.cached(kDiscard);
    if (!remove)
        return std::unexpected(remove.error());
    if (auto r = (*remove)->bind(1, uuid); !r)
        return r;
    return (*remove)->run();
}

void OpenCaptureStore::mark_uploaded(std::string_view uuid) {
    {
        auto mark = db_.cached(kMarkUploaded);
        // Runs the update only if both binds worked. A failure is not reported to the caller; the
        // row then simply stays pending.
        if (mark && (*mark)->bind(1, uuid) && (*mark)->bind(2, clock_.unix_ms()))
            (void)(*mark)->run();
    }
    // Runs even when the mark failed. If this delete fails, the marked row is already hidden from
    // load and from the pending list, and the next call removes it.
    if (auto remove = db_.cached(kDeleteUploaded))
        (void)(*remove)->run();
}

std::expected<void, std::string> OpenCaptureStore::mark_failed(std::string_view uuid) {
    {
        // A row that has already failed keeps its first time, so marking it again does not extend
        // how long it is kept.
        auto mark = db_.cached(kMarkFailed);
        if (!mark)
            return std::unexpected(mark.error());
        if (auto r = (*mark)->bind(1, uuid); !r)
            return r;
        if (auto r = (*mark)->bind(2, clock_.unix_ms()); !r)
            return r;
        if (auto r = (*mark)->run(); !r)
            return r;
    }
    (void)prune_failed();  // a failed prune only keeps old rows a little longer
    return {};
}

std::expected<void, std::string> OpenCaptureStore::prune_failed() {
    auto prune = db_.cached(kPruneFailed);
    if (!prune)
        return std::unexpected(prune.error());
    // Failures older than the lifetime go. The comparison is strict, so a row that failed exactly
    // at the cutoff stays until a later prune.
    if (auto r = (*prune)->bind(1, clock_.unix_ms() - kFailedCaptureLifetimeMs); !r)
        return r;
    return (*prune)->run();
}

// ---- the managed state ----

CaptureStore::CaptureStore(std::optional<CaptureSeal> seal) : seal_(std::move(seal)) {}
// seal_ is built from open_, not from the moved-from parameter, so open_ must be declared before
// seal_ in the class. A null pointer gives a store without a seal that reports itself unavailable.
CaptureStore::CaptureStore(std::unique_ptr<OpenCaptureStore> open)
    : open_(std::move(open)), seal_(open_ ? std::optional(open_->seal()) : std::nullopt) {}
CaptureStore::~CaptureStore() = default;

bool CaptureStore::available() const {
    std::lock_guard lock(mutex_);
    return open_ != nullptr;
}

bool CaptureStore::store_capture(std::string_view uuid, std::string_view payload) {
    return put_capture(uuid, payload).has_value();
}

std::expected<void, StoreFault> CaptureStore::put_capture(std::string_view uuid,
                                                          std::string_view payload) {
    std::lock_guard lock(mutex_);
    if (!open_)
        return std::unexpected(StoreFault::unavailable);
    return open_->store(uuid, payload);
}

// Load, comparison and write happen under one lock, so no other call through this class can change
// the row in between. It uses open_->load because load_capture would take mutex_ again. Keeping
// the stored copy also counts as success: with 5 lines stored, a payload of 4 lines is not
// written, while one that measures the same is.
std::expected<void, StoreFault> CaptureStore::put_capture_unless_fuller(std::string_view uuid,
                                                                        std::string_view payload) {
    std::lock_guard lock(mutex_);
    if (!open_)
        return std::unexpected(StoreFault::unavailable);
    // A row that cannot be read (set aside by the load) or a failed read is written over: the
    // store then holds this copy rather than nothing readable.
    if (auto row = open_->load(uuid); row && *row && !holds_at_least_as_much(payload, **row))
        return {};
    return open_->store(uuid, payload);
}

std::optional<CaptureSeal> CaptureStore::seal() const {
    // Set once at construction: no lock, so that sealing never waits on a store write.
    return seal_;
}

std::expected<std::optional<std::string>, std::string> CaptureStore::load_capture(
    std::string_view uuid) {
    std::lock_guard lock(mutex_);
    // An error rather than an empty optional, so that a store that isn't open is not mistaken for
    // a capture that is gone. The two listings below return an empty list in that case.
    if (!open_)
        return std::unexpected(std::string(kCaptureStoreUnavailable));
    return open_->load(uuid);
}

std::expected<std::vector<PendingCapture>, std::string> CaptureStore::pending_captures() {
    std::lock_guard lock(mutex_);
    if (!open_)
        return std::vector<PendingCapture>{};
    return open_->pending();
}

std::expected<std::vector<PendingCapture>, std::string> CaptureStore::failed_captures() {
    std::lock_guard lock(mutex_);
    if (!open_)
        return std::vector<PendingCapture>{};
    return open_->failed();
}

std::expected<void, std::string> CaptureStore::discard_capture(std::string_view uuid) {
    std::lock_guard lock(mutex_);
    // Without an open database there is no row to remove, so this counts as success; marking a
    // capture failed does the same.
    if (!open_)
        return {};
    return open_->discard(uuid);
}

void CaptureStore::mark_capture_uploaded(std::string_view uuid) {
    std::lock_guard lock(mutex_);
    if (open_)
        open_->mark_uploaded(uuid);
}

std::expected<void, std::string> CaptureStore::mark_capture_failed(std::string_view uuid) {
    std::lock_guard lock(mutex_);
    if (!open_)
        return {};
    return open_->mark_failed(uuid);
}

}  // namespace kivo::transcription
