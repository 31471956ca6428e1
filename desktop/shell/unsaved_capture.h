#pragma once
// The captures the page has not saved yet, kept in the backend too, so that what a member recorded
// and typed outlives the page and the program. The page mirrors its composer here
// (keep_capture_draft) whenever it changes, and says when a capture is safe without the copy; the
// page's own save stays the normal path. The copy goes into the capture store under the page's own
// capture id (never over a row that holds more), where the next start of the page finds it:
//   - when the page cannot save any more (its process ended, or it left a quit unanswered until the
//     watchdog): the running take is stopped and its whole answer stored;
//   - when the page is asked to quit and has saved, whatever it left.
//
// One copy per capture outside the page: when the store refuses a copy the page can no longer save,
// the backend holds it, and a held copy is always sealed on disk as its kept file too (see
// kept_copies.h), written when it becomes held and replaced by every newer version. The kept files
// found at start-up are the held set of the new run. While a copy is held, the store's listing
// shows it instead of any older row of the same id, loading hands it over, and only its own
// delivery, or a store that holds as much, clears it and its file (after a delivery a marker stands
// in for the file until the store lets go of that older row, so that no later start sends it).
// Each chance the store may work again (a 30 s retry, the page's recovery, a quit) tries to store
// the held copies.
// When the program must end, every copy at risk is sealed into its kept file at once, without the
// store: a store whose disk hangs cannot hold up the end. A draft whose journal (below) holds all
// of it, written and synced without an error, needs no kept file there, nor when the store refuses
// it while it stays a draft (the page's quit): its journal is its copy. A draft that becomes held
// still gets a kept file, as its journal is let go.
//
// Before any of that, every draft is on disk as it goes, in its capture journal
// (capture_journal.h): each message of the mirror and the running take's lines so far, made durable
// within about a second. A crash, which leaves no time to store or seal anything, loses at most that
// second: the next start replays the journal into a held copy. A draft's journal goes once the
// store holds the draft, or its held copy is cleared or delivered; when the page says a capture is
// safe without the copy but not that the service has it (it may be only in the page's local
// storage, which the web engine writes to disk when it pleases), the journal stays on disk until
// the delivery, the member's discard or the next start.
//
// A copy is never replaced by one that holds less: the lines of the running take that the engine
// answered last are kept with its draft, so a store made while the engine is stopping (and answers
// nothing) still holds them, and a kept file is never written over by a version that holds less.
//
// Thread rules: every operation may be called from any thread. Three locks, always taken in this
// order: `storing_` orders stores (held across the store's write), `keeping_` orders kept-file
// writes (held across the file write, never across a hook that touches the store), `mutex_` guards
// the copies and is held only to read or change them, never across a hook that touches the store,
// a file or the engine (the journal's calls only queue). The engine is
// stopped with none of them held. Nothing on the
// way out (keep_before_end) waits for a store, and it waits for a kept-file write only so long.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands/command_table.h"
#include "desktop/shell/dispatcher.h"
#include "desktop/transcription/capture_draft.h"
#include "desktop/transcription/capture_journal.h"
#include "desktop/transcription/kept_copies.h"
#include "desktop/transcription/store.h"
#include "desktop/transcription/store_commands.h"

namespace kivo::shell {

struct UnsavedCaptureHooks {
    // The running take's lines as the engine holds them now, without stopping it, in stop_capture's
    // answer form; none when nothing records.
    std::function<std::optional<nlohmann::json>()> peek_take;
    // A value that changes whenever peek_take's lines may have changed (the take's clock aside);
    // none when nothing records. The journal's poll peeks only when it moved. Unset: every poll
    // peeks.
    std::function<std::optional<std::uint64_t>()> take_mark;
    // Stops the engine when it records, serialised with the page's starts and stops, and answers
    // the take as stop_capture does; none when nothing recorded or the stop failed.
    std::function<std::optional<nlohmann::json>()> stop_take;
    // Puts the record into the capture store under `uuid` unless the store's row of it holds more,
    // or says why it could not (an exception counts as a failed write).
    std::function<std::expected<void, transcription::StoreFault>(std::string_view uuid,
                                                                 std::string_view payload)>
        store;
    // The record the store holds of `uuid` (pending or failed); none when none opens.
    std::function<std::optional<std::string>(std::string_view uuid)> stored;
    // Seals the record into its kept file, replacing an older one; where it lies, or why nowhere.
    std::function<std::expected<transcription::KeptPlace, std::string>(std::string_view uuid,
                                                                       std::string_view payload)>
        keep_aside;
    // Deletes the kept file of `uuid`.
    std::function<void(std::string_view uuid)> forget_aside;
    // Replaces the kept file of `uuid` by a marker that the service has it, so that no later start
    // sends the store's older row; false when no marker could be written (the file then stays).
    std::function<bool(std::string_view uuid)> mark_aside_delivered;
    // Removes the store's row of `uuid`, which the service has; false when the store refused.
    std::function<bool(std::string_view uuid)> settle_delivered;
    // Keeps room on disk for kept files of at least `bytes` each; 0 gives it back.
    std::function<void(std::uint64_t bytes)> reserve;
    // Whether a copy can be sealed at all (there is a device key).
    std::function<bool()> can_seal;
    // Now, as ISO 8601 UTC text ("2026-12-16T07:23:51Z"), and as Unix milliseconds.
    std::function<std::string()> now_utc;
    std::function<std::int64_t()> now_ms;
    // One line to standard error and the capture log.
    std::function<void(std::string_view)> log_line;
};

enum class UnsavedCaptureOutcome {
    nothing,            // no capture at risk (the engine was stopped if it recorded)
    stored,             // every capture at risk is in the capture store
    kept_aside,         // every one is in the store or sealed in a kept file that outlasts a logout
    kept_until_logout,  // one is sealed only in the runtime folder, which a logout empties
    failed,             // one exists only in memory: neither the store nor a kept file took it
};

// Whether nothing at risk is lost when the program ends now.
inline bool kept_for_good(UnsavedCaptureOutcome outcome) {
    return outcome != UnsavedCaptureOutcome::failed &&
           outcome != UnsavedCaptureOutcome::kept_until_logout;
}

// What the page shows when it loads again after its process ended during a recording.
struct PageLossNotice {
    std::string stopped_at;  // ISO 8601 UTC: when the recording stopped
    bool stored = false;     // in the store (being sent)
    // When not stored: one or two sentences that say where the recording is and why it could not
    // be stored, in the words of a quit.
    std::string kept;
};

class UnsavedCapture {
  public:
    explicit UnsavedCapture(std::atomic<bool>& held_flag) : held_flag_(held_flag) {}

    void set_hooks(UnsavedCaptureHooks hooks);
    // Where every draft is written as it goes; none keeps drafts in memory only. Drafts the page
    // mirrored before it was set start their journals whole. Its poll hands it the running take's
    // lines.
    void set_journal(std::shared_ptr<transcription::CaptureJournals> journal);
    // The kept copies an earlier run left (kept_copies.h find): held from now on, as they were.
    void adopt(std::vector<transcription::FoundCopy> found);
    // The journals an earlier run left (CaptureJournals::recover), after adopt(): each one that
    // holds more than both the kept copy and the store's row of its capture is held and sealed
    // into its kept file, and its journal goes once that file lasts; one that holds no more, or
    // was delivered, goes (but for a capture the page mirrors again, whose journal is this run's).
    void adopt_journals(std::vector<transcription::FoundCopy> found);

    // One message of the page's mirror. A "gone" message forgets the capture's draft; it clears a
    // held copy of it (and its kept file) only when that holds no more than what the page stored,
    // or, for a delivery, when the held copy itself was handed over to be sent.
    std::expected<void, std::string> keep(transcription::CaptureDraftUpdate update);
    // A "gone" message in its two steps, for a caller that must not wait for a store: the draft is
    // forgotten at once, in order with the mirror's other messages, and what is held or kept of the
    // capture is judged afterwards, once a store under way has settled (settle_gone waits for it).
    void forget_draft(std::string_view uuid);
    void settle_gone(std::string_view uuid, bool delivered);
    // stop_capture's answer, for the running take: kept with the draft that ran it until the page's
    // next draft holds the take, so a page that ends between the stop and that draft loses nothing.
    void take_stopped(const nlohmann::json& result);

    // The page has saved and asks to quit: stores every capture at risk as it stands (the running
    // take's lines so far included) and seals into its kept file what the store refuses (a draft
    // whose journal holds all of it has that as its copy), without stopping anything or forgetting
    // a draft; tries the held copies again.
    UnsavedCaptureOutcome store_copy();
    // The page cannot save any more: stores what is there now, then stops the engine (nobody is
    // left to), stores again with the whole take, and forgets the page's drafts. A copy the store
    // refused is held and sealed. After a page loss during a recording, leaves a notice for the
    // page that loads next.
    UnsavedCaptureOutcome store_now(bool page_lost = false);
    // Tries the held copies again (and seals one that has no lasting kept file yet). With `wait`
    // false, returns `nothing` at once when a store is under way.
    UnsavedCaptureOutcome store_held(bool wait = true);
    // The program is about to end: seals every capture at risk into its kept file as it stands, the
    // running take's lines so far included, logging plainly each capture that could be kept
    // nowhere. A draft whose journal holds all of it (synced within `wait`, without an error) has
    // its journal as its copy instead of a kept file. No store is asked. Waits at most `wait` for
    // the journals' sync and for a kept-file write already under way.
    UnsavedCaptureOutcome keep_before_end(std::chrono::milliseconds wait);

    bool holds_draft() const;
    // Whether any copy is held.
    bool holds_refused() const;
    // Why the store refused the last copy it did not take; none once it takes them all.
    std::optional<transcription::StoreFault> refusal() const;
    // The held copies, for the store's listing, and the one of `uuid` handed over to be sent:
    // from then on a delivery of `uuid` is a delivery of this copy.
    std::vector<transcription::HeldCapture> held_copies() const;
    std::optional<transcription::HeldCapture> hand_over_held(std::string_view uuid);
    // The member threw the capture away: its held copy and kept file go.
    void discard(std::string_view uuid);
    // The notice of the last page loss, once.
    std::optional<PageLossNotice> take_notice();
    // The member-facing words of a quit that would lose a held copy (or keep it only until logout):
    // why it could not be stored, where it is, and what each answer does.
    std::string quit_question() const;

  private:
    struct Draft {
        transcription::CaptureDraft kept;
        // Counts the messages applied, so that a store of an older version never forgets a newer.
        std::uint64_t version = 0;
        // How many finished takes the draft had when its running take began: the take's answer is
        // added only while the draft still has that many, so a take the page already holds is
        // never added twice.
        std::size_t running_take_at = 0;
        std::optional<nlohmann::json> stopped_take;
        // The running take's lines as the engine answered them last.
        std::optional<nlohmann::json> heard_so_far;
    };
    struct Held {
        std::string payload;
        bool handed_over = false;
        std::int64_t since_ms = 0;
        // The service has it: only the store's older row is left to remove (the payload and the
        // kept file are gone).
        bool delivered = false;
    };
    // What the kept file of a capture holds and where it lies. For a draft whose journal holds
    // all of it, the journal is its copy and no kept file is written: `journal` names it.
    struct KeptFile {
        std::string payload;
        transcription::KeptPlace place;
        std::optional<std::filesystem::path> journal;
    };
    enum class Placed { stored, kept, kept_until_logout, nowhere };
    // One record a store run tries.
    struct Job {
        std::string uuid;
        bool is_draft = false;
        std::uint64_t version = 0;
        std::optional<std::string> payload;
        Placed placed = Placed::nowhere;
    };

    // Builds the records of the drafts (with `running_take` for the running one; none when
    // `held_only`) and of the held copies not yet delivered, as they are now. Locks mutex_.
    std::vector<Job> snapshot(const std::optional<nlohmann::json>& running_take,
                              const UnsavedCaptureHooks& hooks, bool held_only = false);
    // Stores every record of `jobs` (the caller holds storing_); one the store refuses is sealed
    // when `seal`, and the drafts' fate follows `hold`: stored ones are forgotten, refused ones are
    // held. Then the held copies that were stored leave.
    UnsavedCaptureOutcome store_jobs(std::vector<Job> jobs, const UnsavedCaptureHooks& hooks,
                                     bool seal, bool hold);
    std::optional<transcription::StoreFault> store_one(const UnsavedCaptureHooks& hooks,
                                                       const std::string& uuid,
                                                       const std::string& payload);
    // Seals `payload` as the kept file of `uuid` unless that file already holds it or more; the
    // caller holds keeping_. Logs where it went, or that it is kept nowhere.
    Placed seal(const UnsavedCaptureHooks& hooks, const std::string& uuid,
                const std::string& payload, std::string_view why);
    // Takes the journal of draft `uuid` as its copy when it holds everything handed over (flushed
    // by the caller) and the capture has no kept file; the caller holds keeping_. Logs where it
    // is, as seal() does; none when a kept file must be written instead.
    std::optional<Placed> keep_in_journal(const UnsavedCaptureHooks& hooks,
                                          transcription::CaptureJournals* journal,
                                          const std::string& uuid, const std::string& payload,
                                          std::string_view why);
    // Deletes the kept file of `uuid`; the caller holds keeping_.
    void forget_file(const UnsavedCaptureHooks& hooks, const std::string& uuid);
    // Clears held copy `uuid` and its kept file; the caller holds keeping_.
    void clear_held(const UnsavedCaptureHooks& hooks, const std::string& uuid);
    // The held copy `uuid` was delivered: a marker takes its kept file's place until the store's
    // older row of it is removed (settle_delivered, called next). The caller holds storing_ and
    // keeping_.
    void held_delivered(const UnsavedCaptureHooks& hooks, const std::string& uuid);
    // Tries again to remove the store's rows of delivered held copies; the caller holds storing_
    // and not keeping_, which it takes only to delete a file once its row is gone.
    void settle_delivered(const UnsavedCaptureHooks& hooks);
    UnsavedCaptureOutcome outcome_of(const std::vector<Job>& jobs) const;
    UnsavedCaptureHooks current_hooks() const;
    // Sets the held flag: a held copy lacks a kept file that outlasts a logout. mutex_ held.
    void set_held_flag();
    // Asks for room for the kept files of what is at risk now.
    void update_reserve(const UnsavedCaptureHooks& hooks);
    // Hands the journal the running take's lines as the engine holds them now.
    void journal_running_take();
    // The journal of `uuid` goes (a file or the service holds the capture), or stays on disk while
    // the writer lets go of it.
    void forget_journal(const std::string& uuid);
    void release_journal(const std::string& uuid);
    void mark_journal_stored(const std::string& uuid);

    std::atomic<bool>& held_flag_;
    mutable std::mutex mutex_;
    std::timed_mutex storing_;
    std::timed_mutex keeping_;
    UnsavedCaptureHooks hooks_;
    std::map<std::string, Draft> drafts_;
    std::uint64_t next_version_ = 0;
    // The draft whose take runs (or ran last) in the engine.
    std::string running_uuid_;
    // Completed records the store refused, by capture id.
    std::map<std::string, Held> held_;
    // The kept file of each capture that has one (changed only with keeping_ and mutex_ held).
    std::map<std::string, KeptFile> kept_files_;
    std::optional<transcription::StoreFault> refusal_;
    std::optional<PageLossNotice> notice_;
    std::uint64_t reserved_ = 0;  // what the reserve was last asked for; guarded by keeping_
    std::shared_ptr<transcription::CaptureJournals> journal_;  // guarded by mutex_
    // The running take whose lines the journal was last handed, and the engine's take_mark then:
    // while the mark stays, the journal holds what a peek would answer. Guarded by mutex_.
    struct JournaledTake {
        std::string uuid;
        std::size_t take_at = 0;
        std::uint64_t mark = 0;
        bool operator==(const JournaledTake&) const = default;
    };
    std::optional<JournaledTake> journaled_take_;
};

// keep_capture_draft {draft}; capture_rescue_notice (the page-loss notice, once, or null). A "gone"
// message forgets the draft inside the call and is settled on `settle_gone_on`, the capture store's
// lane, so that the window's thread never waits for a store and the page's store commands that
// follow see it settled; with none, inside the call.
void register_unsaved_capture_commands(commands::CommandTable& table, UnsavedCapture& unsaved,
                                       TaskRunner* settle_gone_on = nullptr);

// The member-facing words of a quit that would lose a held copy: why the store refused it
// (`fault`), where the copy is (`kept_until_logout`: sealed in the runtime folder; otherwise only
// in memory, because there is no key to seal it with when `no_key`), and what each answer does.
std::string held_capture_quit_refusal(std::optional<transcription::StoreFault> fault,
                                      bool kept_until_logout = false, bool no_key = false);

}  // namespace kivo::shell
