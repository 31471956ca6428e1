/*
 * Keeps a sealed, append-only journal on disk for a capture in progress, so that its draft can be
 * rebuilt after a crash. The public calls only queue an Op under mutex_; one writer thread takes
 * the queue in order, applies an op to the journal's JournalState and appends the same change to
 * its file. That thread also paces the syncs, polls the running take and rewrites a grown or
 * broken journal as one snapshot. While it runs, it alone touches open_; mutex_ guards the queue,
 * the flags, the flush counters, poll_ and whole_. At the next start recover() replays the entries
 * through the same JournalState methods, so live state and replay must follow the same rules.
 */
#include "desktop/transcription/capture_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/durable_file.h"
#include "base/files.h"
#include "base/record_text.h"

namespace kivo::transcription {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMagic = "KIVOJNL1";
constexpr std::string_view kJournalSuffix = ".journal";
constexpr std::string_view kJournalTmpSuffix = ".journal.tmp";
// Room on disk is asked for in whole multiples of this.
constexpr std::uint64_t kRoomStep = 1024 * 1024;
// A journal is at most twice a two-hour capture with a very long note; anything larger is not one
// of ours.
constexpr std::size_t kLargestJournal = std::size_t{1} << 31;
// Bounds the length prefix during replay: a larger value is taken as a torn or foreign entry and
// ends it.
constexpr std::size_t kLargestEntry = std::size_t{1} << 30;

// Lowest byte first, whatever the machine's own order: 300 is written as 2c 01 00 00. get_u32
// reads it back the same way.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Gives nothing when fewer than four bytes are left at the offset, which is how replay notices a
// prefix cut short. The cast through unsigned char matters: a byte of 0x80 or more would otherwise
// be sign-extended and spoil the higher bits.
std::optional<std::uint32_t> get_u32(std::string_view in, std::size_t at) {
    if (in.size() < at + 4)
        return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return value;
}

// The unsealed start of a journal: 8 bytes of magic, 4 of length, then the uuid itself. A uuid of
// 36 characters makes 48 bytes, and the first sealed entry begins right after.
std::string header(std::string_view uuid) {
    std::string out(kMagic);
    put_u32(out, static_cast<std::uint32_t>(uuid.size()));
    out += uuid;
    return out;
}

// Builds one entry as it lies in the file: a four-byte length, the nonce, the ciphertext. The
// length counts nonce and ciphertext but not itself, so replay steps forward by 4 plus the length.
// Invalid UTF-8 is replaced in the dump instead of throwing, so a bad byte in the notes does not
// cost the entry.
std::optional<std::string> framed(const CaptureSeal& seal, const nlohmann::json& entry) {
    auto sealed = seal.seal(entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!sealed)
        return std::nullopt;
    std::string out;
    out.reserve(4 + kNonceSize + sealed->ciphertext.size());
    put_u32(out, static_cast<std::uint32_t>(kNonceSize + sealed->ciphertext.size()));
    out.append(reinterpret_cast<const char*>(sealed->nonce.data()), kNonceSize);
    out.append(reinterpret_cast<const char*>(sealed->ciphertext.data()), sealed->ciphertext.size());
    return out;
}

// The keys here are the ones apply_entry reads back, so both must change together. The heard lines
// are left out; rewrite() puts them in an entry of their own behind the snapshot.
nlohmann::json snapshot_of(const JournalState& state) {
    nlohmann::json takes = nlohmann::json::array();
    for (const auto& take : state.draft.takes)
        takes.push_back(take);
    return {{"uuid", state.draft.uuid},
            {"head", state.draft.head},
            {"notes", state.draft.notes.text()},
            {"notes_at", state.draft.notes_at == NotesPlace::field ? "notes" : "line"},
            {"takes", std::move(takes)},
            {"take_running", state.draft.take_running},
            {"take_offset_seconds", state.draft.take_offset_seconds},
            {"awaits_whole_notes", state.draft.awaits_whole_notes},
            {"running_take_at", state.running_take_at},
            {"stored", state.stored}};
}

// Applies one opened entry; false when it is not one of ours (the replay stops there).
bool apply_entry(JournalState& state, const nlohmann::json& entry) {
    // recover() parses with exceptions off, so text that is not JSON arrives as a discarded value
    // and is turned away here too.
    if (!entry.is_object())
        return false;
    // A missing key or a wrong type throws inside the JSON library; the catch below turns that
    // into false, which ends the replay.
    try {
        if (auto message = entry.find("message"); message != entry.end()) {
            auto update = read_capture_draft(*message);
            if (!update || update->gone)
                return false;
            state.apply(std::move(*update));
            return true;
        }
        if (auto refused = entry.find("refused"); refused != entry.end()) {
            CaptureDraftUpdate update;
            // A refused entry holds only its text, so the uuid comes from the state replayed so
            // far.
            update.uuid = state.draft.uuid;
            update.refused = refused->get<std::string>();
            state.apply(std::move(update));
            return true;
        }
        if (auto stored = entry.find("stored"); stored != entry.end()) {
            state.stored = stored->get<bool>();
            return true;
        }
        if (auto heard = entry.find("heard"); heard != entry.end()) {
            state.hear(*heard);
            return true;
        }
        if (auto snapshot = entry.find("snapshot"); snapshot != entry.end()) {
            const auto& s = *snapshot;
            // Filled aside and moved in at the end: a field that throws half-way leaves the state
            // as the earlier entries made it. The move also drops any heard lines, which the entry
            // behind the snapshot brings back.
            JournalState fresh;
            fresh.exists = true;
            fresh.draft.uuid = s.at("uuid").get<std::string>();
            fresh.draft.head = s.at("head");
            fresh.draft.notes.assign(s.at("notes").get<std::string>());
            fresh.draft.notes_at =
                s.at("notes_at") == "notes" ? NotesPlace::field : NotesPlace::line;
            fresh.draft.takes = s.at("takes").get<std::vector<std::string>>();
            fresh.draft.take_running = s.at("take_running").get<bool>();
            fresh.draft.take_offset_seconds = s.at("take_offset_seconds").get<double>();
            fresh.draft.awaits_whole_notes = s.at("awaits_whole_notes").get<bool>();
            fresh.running_take_at = s.at("running_take_at").get<std::size_t>();
            // Unlike the other fields this one may be absent, and then counts as not stored.
            fresh.stored = s.value("stored", false);
            state = std::move(fresh);
            return true;
        }
    } catch (const std::exception&) {
    }
    return false;
}

}  // namespace

// recover() compares a file's name with what this gives for the uuid in its header, so a changed
// naming would make it pass over journals already on disk.
std::string capture_journal_name(std::string_view uuid) {
    return capture_file_stem(uuid) + std::string(kJournalSuffix);
}

// Merges one update into the draft. The first one is built aside, so a refused update leaves
// exists false and the state empty. It also tracks the running take: if two takes are in the draft
// when a third starts, running_take_at becomes 2, and as soon as the draft holds three, the heard
// lines no longer count.
void JournalState::apply(CaptureDraftUpdate update) {
    const bool first = !exists;
    // Read before the update goes in, because a draft that already exists is changed in place.
    const bool was_running = exists && draft.take_running;
    CaptureDraft fresh;
    CaptureDraft& target = first ? fresh : draft;
    if (!apply_capture_draft(target, first, std::move(update)))
        return;
    if (first) {
        draft = std::move(fresh);
        exists = true;
    }
    if (draft.take_running && !was_running) {
        running_take_at = draft.takes.size();
        heard.reset();
    }
    if (!draft.take_running)
        heard.reset();
}

// Keeps the latest lines of the running take, replacing the earlier ones. They are ignored when no
// take runs, or when the draft has gained a take since this one started.
void JournalState::hear(nlohmann::json take) {
    if (exists && draft.take_running && draft.takes.size() == running_take_at)
        heard = std::move(take);
}

// Completes the draft as if the capture had ended at the given time, with the heard lines standing
// in for a take that was still running. Nothing comes back when no update was ever accepted or the
// draft cannot be completed.
std::optional<std::string> JournalState::record(std::string_view ended_at) const {
    if (!exists)
        return std::nullopt;
    std::optional<nlohmann::json> take;
    // The same test as in hear() is needed again: heard is not cleared when a take is added while
    // take_running stays true, and using it then would bring in stale lines.
    if (draft.take_running && draft.takes.size() == running_take_at)
        take = heard;
    auto completed = complete_capture_draft(draft, take, ended_at);
    if (!completed)
        return std::nullopt;
    return completed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The writer's view of one open file. The state is kept beside it in memory so that rewrite() can
// make the file anew without reading it.
struct CaptureJournals::Journal {
    std::string uuid;
    fs::path folder;
    // Becomes -1 once close_journal() has run. The struct has no destructor that closes it, so a
    // path that drops a Journal must close it first.
    int fd = -1;
    JournalState state;
    std::uint64_t bytes = 0;  // the file's length
    std::uint64_t room = 0;   // what is allocated for it on disk
    // Once the file is longer than this, the next entry that may compact rewrites it.
    std::uint64_t compact_at = 0;
    // Bytes were written since the last sync.
    bool dirty = false;
    // A write failed part-way: the file is written anew before anything more is appended.
    bool broken = false;
    // The last request for room failed and was logged; further failures stay silent until one
    // succeeds.
    bool room_refused = false;
    // A sync failed: what it was to make durable may be lost, until the file is written anew.
    bool sync_failed = false;
    // Copied from the folder the file lies in; whole() passes it on to callers.
    bool lasting = true;
    // The heard lines last appended, to append them again only when they change.
    std::string heard_lines;
};

CaptureJournals::CaptureJournals(std::optional<CaptureSeal> seal, KeptCopyFolders folders,
                                 StoreLog log, CaptureJournalOptions options)
    : seal_(std::move(seal)),
      folders_(std::move(folders)),
      log_(std::move(log)),
      options_(options) {
    // The thread starts in the body, after the members it reads from the initializer list are in
    // place. Without a seal there is no thread, and the calls that would queue work return at
    // once.
    if (seal_)
        writer_ = std::thread([this] { run(); });
}

CaptureJournals::~CaptureJournals() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that the writer cannot test the flag and then fall asleep past
        // the notification.
        stopping_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable())
        writer_.join();
    // After the join no other thread uses open_. The files stay on disk for the next start; only
    // their descriptors are closed.
    for (auto& [uuid, journal] : open_)
        close_journal(*journal);
}

void CaptureJournals::log(std::string_view line) const {
    if (log_)
        log_(line);
}

void CaptureJournals::enqueue(Op op) {
    if (!seal_)
        return;
    {
        std::lock_guard lock(mutex_);
        ops_.push_back(std::move(op));
    }
    wake_.notify_one();
}

// A gone update is not journaled, and apply_entry refuses one on replay as well; forget() is what
// takes a journal away.
void CaptureJournals::record(const CaptureDraftUpdate& update) {
    if (update.gone)
        return;
    enqueue(Op{Op::Kind::message, update.uuid, update, {}, std::nullopt});
}

// Replaces whatever state the journal had, for example with one rebuilt elsewhere, and writes the
// file anew from it.
void CaptureJournals::seed(std::string_view uuid, JournalState state) {
    enqueue(Op{Op::Kind::seed, std::string(uuid), std::nullopt, {}, std::move(state)});
}

void CaptureJournals::heard(std::string_view uuid, nlohmann::json take) {
    enqueue(Op{Op::Kind::heard, std::string(uuid), std::nullopt, std::move(take), std::nullopt});
}

void CaptureJournals::mark_stored(std::string_view uuid) {
    enqueue(Op{Op::Kind::stored, std::string(uuid), std::nullopt, {}, std::nullopt});
}

void CaptureJournals::release(std::string_view uuid) {
    enqueue(Op{Op::Kind::release, std::string(uuid), std::nullopt, {}, std::nullopt});
}

void CaptureJournals::forget(std::string_view uuid) {
    if (!seal_)
        return;
    // Gone at once, not when the writer comes to it: a program that ends right after a delivery
    // must not leave a journal that the next start would send again.
    remove_files(uuid);
    // And again behind what is queued, which may still make the file.
    enqueue(Op{Op::Kind::forget, std::string(uuid), std::nullopt, {}, std::nullopt});
}

// Runs both on the caller's thread from forget() and on the writer's. It needs no lock because it
// reads only folders_, which is set once in the constructor. A folder is synced only when a file
// really went from it.
void CaptureJournals::remove_files(std::string_view uuid) const {
    const std::string name = capture_journal_name(uuid);
    for (const auto& folder : folders_) {
        std::error_code ec;
        if (fs::remove(folder.path / name, ec))
            (void)base::sync_folder(folder.path);
    }
}

// The writer copies the function under the lock and calls it after letting go, so the previous one
// may still be running when this returns.
void CaptureJournals::set_poll(std::function<void()> poll) {
    std::lock_guard lock(mutex_);
    poll_ = std::move(poll);
}

// Answers from the last sync round or release, not from the disk, so it can lag behind entries
// just queued.
std::optional<JournalPlace> CaptureJournals::whole(std::string_view uuid) const {
    std::lock_guard lock(mutex_);
    auto it = whole_.find(std::string(uuid));
    if (it == whole_.end())
        return std::nullopt;
    return it->second;
}

// Runs on the writer after sync_dirty(), while dirty still tells which files are behind. Only open
// journals are looked at; a released one keeps the answer that its closing gave.
void CaptureJournals::note_whole() {
    std::lock_guard lock(mutex_);
    for (const auto& [uuid, journal] : open_) {
        if (journal->state.exists && journal->fd >= 0 && !journal->broken && !journal->dirty &&
            !journal->sync_failed)
            whole_[uuid] =
                JournalPlace{journal->folder / capture_journal_name(uuid), journal->lasting};
        else
            whole_.erase(uuid);
    }
}

// Calls made before the writer wakes fold into one flag, and so into one poll.
void CaptureJournals::take_changed() {
    if (!seal_)
        return;
    {
        std::lock_guard lock(mutex_);
        if (take_changed_)
            return;
        take_changed_ = true;
    }
    wake_.notify_one();
}

// Takes a ticket and waits for the writer to reach it: with flush_done_ at 4, the call asks for 5.
// The writer copies flush_asked_ together with the queue, so what was queued before the call is
// handled before the ticket is met. False means the wait ran out, though the sync still comes.
// True means a sync was tried; whole() tells whether it held.
bool CaptureJournals::flush(std::chrono::milliseconds wait) {
    if (!seal_)
        return true;
    std::unique_lock lock(mutex_);
    const std::uint64_t asked = ++flush_asked_;
    wake_.notify_one();
    return synced_.wait_for(lock, wait, [&] { return flush_done_ >= asked; });
}

void CaptureJournals::run() {
    // Set one interval back, so the first change is synced in the round that writes it.
    auto last_sync = Clock::now() - options_.sync_every;
    auto poll_after = [&](Clock::time_point at) {
        return options_.poll_every ? at + *options_.poll_every : Clock::time_point::max();
    };
    auto next_poll = poll_after(Clock::now());
    // A change told while no take ran yet is owed to the first take that runs.
    bool poll_owed = false;
    for (;;) {
        std::deque<Op> ops;
        std::uint64_t flush_asked = 0;
        bool stopping = false;
        std::function<void()> poll;
        {
            std::unique_lock lock(mutex_);
            const bool any_dirty = std::any_of(open_.begin(), open_.end(),
                                               [](const auto& j) { return j.second->dirty; });
            // With no journal open there is nothing to poll for, and with nothing dirty there is
            // no sync to wake for; the wait then has no deadline at all.
            auto wake_at = open_.empty() ? Clock::time_point::max() : next_poll;
            if (any_dirty)
                wake_at = std::min(wake_at, last_sync + options_.sync_every);
            auto ready = [&] {
                return stopping_ || !ops_.empty() || flush_asked_ > flush_done_ || take_changed_;
            };
            if (wake_at == Clock::time_point::max())
                wake_.wait(lock, ready);
            else
                wake_.wait_until(lock, wake_at, ready);
            // The batch is taken in one swap, so that disk writes happen with the mutex free and
            // callers of enqueue() never wait for them.
            ops.swap(ops_);
            flush_asked = flush_asked_;
            stopping = stopping_;
            poll = poll_;
            poll_owed = poll_owed || take_changed_;
            take_changed_ = false;
        }
        for (Op& op : ops) {
            // Caught for one op at a time: an exception neither ends the thread nor loses the ops
            // behind it.
            try {
                handle(op);
            } catch (const std::exception& e) {
                log(std::string("[capture] a capture journal entry could not be written: ") +
                    e.what());
            }
        }
        // At most one sync a second, none while nothing changed; a flush or the end syncs at once.
        const auto now = Clock::now();
        // flush_done_ is read without the lock because this thread alone changes it.
        if (stopping || flush_asked > flush_done_ || now - last_sync >= options_.sync_every) {
            // The clock moves only when something was synced, so a change after a quiet spell is
            // synced at once instead of waiting out an interval.
            if (sync_dirty())
                last_sync = now;
            note_whole();
            {
                std::lock_guard lock(mutex_);
                flush_done_ = flush_asked;
            }
            synced_.notify_all();
        }
        // Ops queued while this batch was being handled get another round. stopping_ stays set, so
        // that round does not wait, and the thread ends only with the queue empty.
        if (stopping) {
            std::lock_guard lock(mutex_);
            if (ops_.empty())
                return;
            continue;
        }
        const bool due = Clock::now() >= next_poll;
        if (due || poll_owed) {
            // Only a poll that was due moves the schedule; one owed to take_changed() comes in
            // addition.
            if (due)
                next_poll = poll_after(Clock::now());
            const bool running = std::any_of(open_.begin(), open_.end(), [](const auto& j) {
                return j.second->state.exists && j.second->state.draft.take_running;
            });
            if (running)
                poll_owed = false;
            if (running && poll) {
                // Called without the mutex, so the function can itself call heard(), which locks
                // it to queue the lines.
                try {
                    poll();
                } catch (const std::exception& e) {
                    log(std::string("[capture] the running take could not be read for its "
                                    "journal: ") +
                        e.what());
                }
            }
        }
    }
}

// Carries out one op on the writer thread, taking the mutex only where whole_ changes. A message
// or a seed opens a journal when there is none; heard and stored are dropped without one.
void CaptureJournals::handle(Op& op) {
    switch (op.kind) {
        case Op::Kind::message: {
            Journal* journal = open_journal(op.uuid);
            if (journal == nullptr)
                return;
            const bool refused = op.update->refused.has_value();
            // Built before apply(), which takes the update by move.
            nlohmann::json entry =
                refused ? nlohmann::json{{"refused", *op.update->refused}}
                        : nlohmann::json{{"message", capture_draft_message(*op.update)}};
            // The state changes before the append: on a broken journal append() writes the whole
            // state instead of the entry, so the change must already be in it.
            journal->state.apply(std::move(*op.update));
            append(*journal, entry);
            maybe_compact(*journal);
            return;
        }
        case Op::Kind::seed: {
            Journal* journal = open_journal(op.uuid);
            if (journal == nullptr)
                return;
            journal->state = std::move(*op.state);
            // If the rewrite fails, the mark makes the next append or sync round try again.
            journal->broken = !rewrite(*journal);
            return;
        }
        case Op::Kind::heard: {
            auto it = open_.find(op.uuid);
            if (it == open_.end())
                return;
            Journal& journal = *it->second;
            // Only new lines are worth a write: the take's clock alone moves every second.
            std::string lines = op.take.value("transcript_jsonl", std::string());
            // Equal lines are skipped only while heard is set. A new take clears it, and then even
            // the same lines must be written again.
            if (journal.state.heard && lines == journal.heard_lines)
                return;
            // Copied here, because the take itself is moved into the entry below.
            journal.state.hear(op.take);
            // Still empty means hear() refused the lines, and there is nothing to record.
            if (!journal.state.heard)
                return;
            journal.heard_lines = std::move(lines);
            append(journal, nlohmann::json{{"heard", std::move(op.take)}});
            maybe_compact(journal);
            return;
        }
        case Op::Kind::stored: {
            auto it = open_.find(op.uuid);
            if (it == open_.end() || it->second->state.stored)
                return;
            it->second->state.stored = true;
            append(*it->second, nlohmann::json{{"stored", true}});
            return;
        }
        case Op::Kind::release: {
            auto it = open_.find(op.uuid);
            if (it == open_.end())
                return;
            // Synced as it closes: whole or not from now on.
            const bool whole = close_journal(*it->second);
            // Put together before the erase, which destroys the Journal these values come from.
            JournalPlace place{it->second->folder / capture_journal_name(op.uuid),
                               it->second->lasting};
            open_.erase(it);
            std::lock_guard lock(mutex_);
            if (whole)
                whole_[op.uuid] = std::move(place);
            else
                whole_.erase(op.uuid);
            return;
        }
        case Op::Kind::forget: {
            if (auto it = open_.find(op.uuid); it != open_.end()) {
                close_journal(*it->second);
                open_.erase(it);
            }
            remove_files(op.uuid);
            std::lock_guard lock(mutex_);
            whole_.erase(op.uuid);
            return;
        }
    }
}

// Gives the open journal of this uuid or creates its file in the first folder that takes one.
// Creating truncates, so whatever an earlier run left under that name must have been recovered
// before. O_NOFOLLOW refuses a symbolic link in the file's place. Null means no folder would do;
// the next message or seed tries all of them again.
CaptureJournals::Journal* CaptureJournals::open_journal(const std::string& uuid) {
    if (auto it = open_.find(uuid); it != open_.end())
        return it->second.get();
    const std::string name = capture_journal_name(uuid);
    std::vector<std::string> refusals;
    // Lasting folders first; the runtime folder only when none of them takes it.
    for (bool lasting : {true, false}) {
        for (const auto& folder : folders_) {
            if (folder.lasting != lasting)
                continue;
            if (auto made = base::ensure_plain_dir(folder.path); !made) {
                refusals.push_back(folder.path.string() + ": " + made.error().message);
                continue;
            }
            const fs::path file = folder.path / name;
            int fd =
                ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                refusals.push_back(folder.path.string() + ": " + base::system_error_text(errno));
                continue;
            }
            auto journal = std::make_unique<Journal>();
            journal->uuid = uuid;
            journal->folder = folder.path;
            journal->lasting = folder.lasting;
            journal->fd = fd;
            std::string head = header(uuid);
            if (!base::write_all(fd, head)) {
                refusals.push_back(folder.path.string() + ": " + base::system_error_text(errno));
                ::close(fd);
                std::error_code ec;
                fs::remove(file, ec);
                continue;
            }
            journal->bytes = head.size();
            // A new file may grow to the floor before its first compaction.
            journal->compact_at = options_.compact_floor;
            journal->dirty = true;
            // The new name must outlive a power cut as well as the bytes.
            (void)base::sync_folder(folder.path);
            // Journals of this capture an earlier run left in other folders: the next start must
            // not take one of those for this one.
            for (const auto& other : folders_)
                if (other.path != folder.path) {
                    std::error_code ec;
                    fs::remove(other.path / name, ec);
                }
            Journal* raw = journal.get();
            open_[uuid] = std::move(journal);
            return raw;
        }
    }
    std::string why = "no folder took it";
    for (const auto& refusal : refusals)
        why += "; " + refusal;
    log("[capture] recording " + uuid +
        " has no journal on disk, so a crash would lose it: " + why);
    return nullptr;
}

// Reserves blocks ahead of the writes. KEEP_SIZE leaves the file's length alone, so replay never
// sees the unused part. For 1,000,000 bytes in all, twice that plus a MiB is 3,048,576, which
// rounds up to 3 MiB.
void CaptureJournals::take_room(Journal& journal, std::uint64_t bytes) {
    if (journal.bytes + bytes <= journal.room)
        return;
    // Twice what the file will hold, and a MiB more, so that this is rare.
    std::uint64_t want =
        ((2 * (journal.bytes + bytes) + kRoomStep) + kRoomStep - 1) / kRoomStep * kRoomStep;
    int failed = ::fallocate(journal.fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(want));
    if (failed == 0) {
        journal.room = want;
        journal.room_refused = false;
        return;
    }
    // Saved at once, since formatting and logging may overwrite errno. A refusal does not stop the
    // append: the write is still tried, and room is asked for again next time.
    const int error = errno;
    if (!journal.room_refused)
        log(
            fmt::format("[capture] no room could be kept in advance for the journal of recording "
                        "{} ({} MiB in {}): {}",
                        journal.uuid, want / kRoomStep, journal.folder.string(),
                        base::system_error_text(error)));
    journal.room_refused = true;
}

// Expects the entry to be applied to journal.state already. A failure marks the journal broken and
// nothing more is appended: replay stops at a torn entry, so anything written behind it would be
// lost.
void CaptureJournals::append(Journal& journal, const nlohmann::json& entry) {
    if (journal.broken) {
        if (!rewrite(journal))
            return;
        // The rewrite has synced the file. The mark brings the writer round within one sync
        // interval, so that note_whole() can list the journal again.
        journal.dirty = true;
        return;  // the rewrite holds the state with this entry applied
    }
    auto bytes = framed(*seal_, entry);
    if (!bytes) {
        log("[capture] a journal entry of recording " + journal.uuid + " could not be sealed");
        // Later entries would replay onto a state that lacks this one, so the file has to be
        // written anew.
        journal.broken = true;
        return;
    }
    take_room(journal, bytes->size());
    if (!base::write_all(journal.fd, *bytes)) {
        const int error = errno;
        log("[capture] the journal of recording " + journal.uuid + " could not be written (" +
            base::system_error_text(error) + "); it is written anew at the next change");
        journal.broken = true;
        return;
    }
    journal.bytes += bytes->size();
    journal.dirty = true;
}

// A failed rewrite is harmless here: the old file still stands and takes appends, and since
// compact_at has not moved, the next entry tries again.
void CaptureJournals::maybe_compact(Journal& journal) {
    if (journal.broken || journal.bytes <= journal.compact_at)
        return;
    (void)rewrite(journal);
}

// Writes the header, one snapshot and the heard lines to a temporary file, syncs it and renames it
// over the journal. The sync must come before the rename, or a power cut could leave the name on a
// file without its content. Up to the rename the old file and descriptor are untouched, so a false
// return changes nothing in the Journal; the caller decides whether it is broken.
bool CaptureJournals::rewrite(Journal& journal) {
    std::string text = header(journal.uuid);
    if (journal.state.exists) {
        auto snapshot = framed(*seal_, nlohmann::json{{"snapshot", snapshot_of(journal.state)}});
        if (!snapshot)
            return false;
        text += *snapshot;
        // Must follow the snapshot, which clears heard on replay and restores the running take
        // that hear() checks for.
        if (journal.state.heard) {
            auto heard = framed(*seal_, nlohmann::json{{"heard", *journal.state.heard}});
            if (!heard)
                return false;
            text += *heard;
        }
    }
    const std::string name = capture_journal_name(journal.uuid);
    // Swaps the suffix: ab.journal becomes ab.journal.tmp, which recover() knows as a leftover. It
    // lies in the same folder, because a rename cannot cross file systems.
    const fs::path tmp = journal.folder / (name.substr(0, name.size() - kJournalSuffix.size()) +
                                           std::string(kJournalTmpSuffix));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    std::uint64_t room = ((2 * text.size() + kRoomStep) + kRoomStep - 1) / kRoomStep * kRoomStep;
    // Failing here only means that room is recorded as 0, so the next append asks again.
    const bool roomy = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(room)) == 0;
    if (!base::write_all(fd, text) || ::fdatasync(fd) != 0 ||
        ::rename(tmp.c_str(), (journal.folder / name).c_str()) != 0) {
        const int error = errno;
        ::close(fd);
        std::error_code ec;
        fs::remove(tmp, ec);
        log("[capture] the journal of recording " + journal.uuid + " could not be compacted (" +
            base::system_error_text(error) + ")");
        return false;
    }
    (void)base::sync_folder(journal.folder);
    ::close(journal.fd);
    // Its offset stands at the end of the text, so appends carry on from there. The old descriptor
    // pointed at the file the rename replaced.
    journal.fd = fd;
    journal.bytes = text.size();
    journal.room = roomy ? room : 0;
    // A rewrite of 3 MiB is next compacted once it passes 6 MiB, or the floor if that is higher.
    // Doubling keeps the cost of rewriting in proportion to what was appended.
    journal.compact_at = std::max<std::uint64_t>(options_.compact_floor, 2 * text.size());
    journal.broken = false;
    journal.dirty = false;
    journal.sync_failed = false;
    return true;
}

// Syncs what is outstanding, closes, and tells whether the file holds the whole state durably; a
// second call gives false. Cutting to bytes also removes a torn entry, because append() counts
// only entries written in full.
bool CaptureJournals::close_journal(Journal& journal) {
    if (journal.fd < 0)
        return false;
    if (journal.dirty && ::fdatasync(journal.fd) != 0)
        journal.sync_failed = true;
    // Room kept beyond the end goes back to the disk; the file keeps what it holds.
    (void)::ftruncate(journal.fd, static_cast<off_t>(journal.bytes));
    ::close(journal.fd);
    journal.fd = -1;
    return journal.state.exists && !journal.broken && !journal.sync_failed;
}

// Tries broken journals anew first, so they are retried on each sync round; a rewrite that works
// has synced itself and is skipped below. True means at least one sync was tried, even if it
// failed.
bool CaptureJournals::sync_dirty() {
    bool synced = false;
    for (auto& [uuid, journal] : open_) {
        if (journal->broken && journal->state.exists)
            (void)rewrite(*journal);
        if (!journal->dirty || journal->fd < 0)
            continue;
        if (::fdatasync(journal->fd) != 0) {
            log("[capture] the journal of recording " + uuid + " could not be synced (" +
                base::system_error_text(errno) + ")");
            // Not tried again: after a failed fdatasync Linux may count the lost pages as clean,
            // and a second call could succeed without writing them. So dirty is dropped and only a
            // rewrite clears this mark.
            journal->sync_failed = true;
        }
        journal->dirty = false;
        synced = true;
    }
    return synced;
}

// Turns the journals left on disk into finished records. It has to run before journals are opened
// for new work, since it deletes temporary files and open_journal() truncates. Files that give a
// record stay in place until forget(). The same uuid in two folders gives two copies.
std::vector<FoundCopy> CaptureJournals::recover() {
    std::vector<FoundCopy> found;
    if (!seal_)
        return found;
    for (const auto& folder : folders_) {
        std::error_code ec;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder.path, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(kJournalTmpSuffix)) {
                // A compaction cut short: the journal it was to replace still stands.
                std::error_code removed;
                fs::remove(entry.path(), removed);
            } else if (name.ends_with(kJournalSuffix)) {
                // Gathered first, since files may be removed below, and sorted so that the order
                // does not depend on the directory.
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            auto text = base::read_small_file(file, kLargestJournal);
            auto uuid_bytes = text ? get_u32(*text, kMagic.size()) : std::nullopt;
            if (!text || !text->starts_with(kMagic) || !uuid_bytes ||
                text->size() < kMagic.size() + 4 + *uuid_bytes) {
                log("[capture] left " + file.string() +
                    " where it is: it is not a capture journal");
                continue;
            }
            std::string uuid = text->substr(kMagic.size() + 4, *uuid_bytes);
            // A renamed or copied file is left alone: forget() looks for the name made from the
            // uuid and would never find it.
            if (capture_journal_name(uuid) != file.filename().string()) {
                log("[capture] left " + file.string() + " where it is: its name does not match");
                continue;
            }
            JournalState state;
            std::size_t at = kMagic.size() + 4 + *uuid_bytes;
            std::size_t entries = 0;
            bool damaged = false;
            while (at < text->size()) {
                auto length = get_u32(*text, at);
                // The lower bound also keeps the subtraction of the nonce size below from wrapping
                // round.
                if (!length || *length < kNonceSize + kTagSize || *length > kLargestEntry ||
                    text->size() < at + 4 + *length)
                    break;  // cut short by a crash: what came before stands
                const auto* bytes = reinterpret_cast<const unsigned char*>(text->data() + at + 4);
                auto opened =
                    seal_->open({bytes, kNonceSize}, {bytes + kNonceSize, *length - kNonceSize});
                if (!opened) {
                    // The entry is there in full but does not open, unlike a torn end. Entries
                    // before it still count.
                    damaged = true;
                    break;
                }
                if (!apply_entry(state, nlohmann::json::parse(*opened, nullptr, false)))
                    break;
                ++entries;
                // An entry of length 100 at offset 48 puts the next one at 152.
                at += 4 + *length;
            }
            if (damaged && entries == 0) {
                // Sealed under another key, or damaged from its start: never deleted.
                log("[capture] left " + file.string() +
                    " where it is: it does not open with this device's key");
                continue;
            }
            // The file's last change stands in for the time the capture ended; the timestamp takes
            // whole seconds, so 1,500 ms counts as 1.
            const std::int64_t written_ms = base::modified_unix_ms(file);
            auto record = state.record(base::format_utc_timestamp(written_ms / 1000));
            // Nothing to hand on, as with a file that holds only its header, so the file is
            // removed.
            if (!record) {
                std::error_code removed;
                fs::remove(file, removed);
                continue;
            }
            log(fmt::format("[capture] recording {} was found in its journal ({} entries{})", uuid,
                            entries, damaged ? ", the rest damaged" : ""));
            found.push_back(FoundCopy{std::move(uuid), std::move(*record),
                                      KeptPlace{folder.path, folder.lasting, false}, written_ms,
                                      false, state.stored});
        }
    }
    return found;
}

// Lists the journals now on disk, with or without a seal. Temporary files do not match, as their
// names end in .tmp.
std::vector<fs::path> CaptureJournals::files() const {
    std::vector<fs::path> out;
    for (const auto& folder : folders_) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder.path, ec))
            if (entry.path().filename().string().ends_with(kJournalSuffix))
                out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace kivo::transcription
