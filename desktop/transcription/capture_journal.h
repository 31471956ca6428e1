#pragma once
// Capture journals: every capture the page has not saved yet is on disk from its first message, in
// one sealed file of its own that grows as the capture goes, so that a crash, the out-of-memory
// killer or a power cut loses at most the last second of it. The next start replays each journal
// into the capture record it held and hands it over like a kept copy (kept_copies.h).
//
// What a journal holds: the page's mirror messages in the order they were applied (the typed notes
// as edits, the finished takes, the record's head) and, while a take runs, the lines the engine has
// heard so far. A message or the heard lines cost what they hold, never the whole capture: a key
// typed in a long note appends a few dozen bytes. The file is compacted into one snapshot of the
// capture once it grows past twice what that snapshot takes.
//
// Nothing here runs on the caller's thread but copying what is handed over: a writer thread of its
// own seals, appends and syncs. It syncs at most once a second and not at all while nothing
// changes, so that what was handed over is durable within about a second. Room for the file's
// growth is taken on disk in advance, so a disk that fills meanwhile still takes the capture.
//
// "<sha-256 of the capture id>.journal", 0600 in the first folder that takes it (the kept copies'
// folders, in their order), sealed under the store's device key:
//   "KIVOJNL1", the capture id's length (4 bytes, little-endian) and the id,
//   then entries: a length (4 bytes, little-endian), the 12-byte nonce and the sealed bytes.
// Each entry opens to one JSON object: {"message": the page's mirror message} (read with
// read_capture_draft), {"refused": the sentence of a message that could not be read},
// {"heard": the running take's answer so far}, {"stored": true} once the capture store holds the
// page's saved version, or {"snapshot": the whole capture}. An entry cut
// short by a crash, or one that does not open, ends the replay: what came before it stands.
//
// Thread rules: every public call may come from any thread; record() and heard() keep the order in
// which they are called, so callers call them in the order they applied what they record.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/transcription/capture_draft.h"
#include "desktop/transcription/kept_copies.h"
#include "desktop/transcription/store.h"
#include "desktop/transcription/store_seal.h"

namespace kivo::transcription {

// What one journal holds, replayed: the capture as the page mirrored it, and the running take's
// lines as the engine heard them last.
struct JournalState {
    bool exists = false;  // a first message was applied
    CaptureDraft draft;
    // How many finished takes the draft had when its running take began: the heard lines belong to
    // that take only while the draft still has that many.
    std::size_t running_take_at = 0;
    std::optional<nlohmann::json> heard;
    // The capture store held the page's own saved version of it.
    bool stored = false;

    // Applies a mirror message as the backend's copy does (a refused one marks the notes as
    // awaiting their whole copy).
    void apply(CaptureDraftUpdate update);
    // The running take's lines so far; ignored when no take runs.
    void hear(nlohmann::json take);
    // The record to keep, ended at `ended_at`; none when it holds nothing to keep.
    std::optional<std::string> record(std::string_view ended_at) const;
};

// Where a journal lies: its file, and whether its folder outlasts a logout.
struct JournalPlace {
    std::filesystem::path file;
    bool lasting = true;
};

struct CaptureJournalOptions {
    // How long after a change its entry is made durable, at the most.
    std::chrono::milliseconds sync_every{1000};
    // How often the running take's lines are asked for while a journal is open; none: only when
    // take_changed() says they changed.
    std::optional<std::chrono::milliseconds> poll_every{std::chrono::milliseconds(500)};
    // A journal smaller than this is never compacted.
    std::uint64_t compact_floor = 64 * 1024;
};

class CaptureJournals {
  public:
    CaptureJournals(std::optional<CaptureSeal> seal, KeptCopyFolders folders, StoreLog log,
                    CaptureJournalOptions options = {});
    // Writes and syncs what was handed over, then stops the writer.
    ~CaptureJournals();
    CaptureJournals(const CaptureJournals&) = delete;
    CaptureJournals& operator=(const CaptureJournals&) = delete;

    bool can_write() const { return seal_.has_value(); }

    // A mirror message of `update.uuid`, applied by the caller (a capture's journal starts with its
    // first message). Not for "gone" messages: see release() and forget().
    void record(const CaptureDraftUpdate& update);
    // Starts the journal of `uuid` afresh from `state` (a capture mirrored before there was a
    // journal).
    void seed(std::string_view uuid, JournalState state);
    // The running take of `uuid` has heard this much so far (stop_capture's answer form).
    void heard(std::string_view uuid, nlohmann::json take);
    // The capture store holds the page's saved version of `uuid`: the journal says so, so that the
    // next start does not send again what the store has sent meanwhile.
    void mark_stored(std::string_view uuid);
    // The capture left the page's hands while its journal must stay on disk (it is queued in the
    // page's local storage only, or held): the file stays, the writer lets go of it.
    void release(std::string_view uuid);
    // A file or the service holds the capture: its journal goes, from the disk at once (on the
    // caller's thread).
    void forget(std::string_view uuid);
    // Called about every `poll_every` on the writer's thread while a journal is open, and soon
    // after take_changed(), to hand over the running take's lines through heard().
    void set_poll(std::function<void()> poll);
    // The running take's lines changed: the poll runs soon on the writer's thread (once for any
    // number of calls meanwhile; when no take runs yet, as soon as one does). Cheap, from any
    // thread: a recording calls it for each line it hears.
    void take_changed();
    // Waits until everything handed over before the call is written and synced, at most `wait`;
    // false when the writer did not finish in time (a disk that hangs).
    bool flush(std::chrono::milliseconds wait);
    // Where the journal of `uuid` lies when it holds everything handed over for it up to the last
    // sync: its last entry written and synced without an error (call flush() first to include what
    // was handed over just before). None when it has no journal, or a write or a sync of it failed
    // since its file was last written whole.
    std::optional<JournalPlace> whole(std::string_view uuid) const;

    // The journals that earlier runs left, replayed into their records (call before the first
    // record()). A journal that does not open (damaged header, another key) is logged and left
    // where it is; one that holds nothing to keep, and a compaction's file cut short, go.
    // Only for a start: it would tidy away a journal this process is still writing.
    std::vector<FoundCopy> recover();
    // The journal files there are now (for tests).
    std::vector<std::filesystem::path> files() const;

  private:
    struct Op {
        enum class Kind { message, seed, heard, stored, release, forget } kind = Kind::message;
        std::string uuid;
        std::optional<CaptureDraftUpdate> update;
        nlohmann::json take;
        std::optional<JournalState> state;
    };
    struct Journal;

    void enqueue(Op op);
    void run();
    void handle(Op& op);
    Journal* open_journal(const std::string& uuid);
    void append(Journal& journal, const nlohmann::json& entry);
    void maybe_compact(Journal& journal);
    bool rewrite(Journal& journal);
    void take_room(Journal& journal, std::uint64_t bytes);
    // Whether the file holds everything written to it, synced.
    bool close_journal(Journal& journal);
    void remove_files(std::string_view uuid) const;
    // Syncs the journals changed since their last sync; whether there was any.
    bool sync_dirty();
    // Notes (in whole_) where each open journal lies once it holds everything written.
    void note_whole();
    void log(std::string_view line) const;

    std::optional<CaptureSeal> seal_;
    KeptCopyFolders folders_;
    StoreLog log_;
    CaptureJournalOptions options_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable synced_;
    std::deque<Op> ops_;
    std::function<void()> poll_;
    bool stopping_ = false;
    std::uint64_t flush_asked_ = 0;
    std::uint64_t flush_done_ = 0;
    // The journals that hold everything handed over up to their last sync, open or let go of.
    std::map<std::string, JournalPlace> whole_;
    bool take_changed_ = false;

    // The writer's own; touched by the writer thread only.
    std::map<std::string, std::unique_ptr<Journal>> open_;
    std::thread writer_;
};

// The name of the journal of `uuid`.
std::string capture_journal_name(std::string_view uuid);

}  // namespace kivo::transcription
