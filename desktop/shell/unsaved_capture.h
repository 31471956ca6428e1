#pragma once
// The captures the page has not saved yet, kept in the backend too, so that what a member recorded
// and typed outlives the page and the program. The page mirrors its composer here
// (keep_capture_draft) whenever it changes, and says when a capture is safe without the copy; the
// page's own save stays the normal path. The copy goes into the capture store, under the page's own
// capture id, where the next start of the page finds it and sends it:
//   - at once when the program is told to end (a signal, a lost display), without stopping anything:
//     the page's own save, if it still comes, replaces it (the same id);
//   - when the page cannot save any more (its process ended, or it left a quit unanswered until the
//     watchdog): then the running take is also stopped and its whole answer stored.
// A copy the store refused is held apart from the page's drafts until a later try stores it; while
// one is held, `held_flag` is set and a quit must ask. A held copy is the newest version of its
// capture the program has: while it is held the store's listing leaves out an older row of the same
// id (a checkpoint) and loading hands the held copy over instead, so that no older version is ever
// sent, and only the delivery of the held copy itself clears it.
// When the program must end and the store still refuses, the copies go sealed into a second place
// (keep_aside), which the next start puts into the store.
//
// A copy is never replaced by one that holds less: the lines of the running take that the engine
// answered last are kept with its draft, so a store made while the engine is stopping (and answers
// nothing) still holds them.
//
// Thread rules: every operation may be called from any thread. Stores run one at a time; the lock
// that orders them is never held while the engine stops, so a stop that hangs (a dead sound server
// or speech service) never holds up the signal thread, the lost-display hook or the main thread.
// keep and take_stopped wait at most for one store's disk write, so a capture the page has just
// called safe is never stored after that call returned.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands/command_table.h"
#include "desktop/transcription/capture_draft.h"
#include "desktop/transcription/store.h"

namespace kivo::shell {

struct UnsavedCaptureHooks {
    // The running take's lines as the engine holds them now, without stopping it, in stop_capture's
    // answer form; none when nothing records.
    std::function<std::optional<nlohmann::json>()> peek_take;
    // Stops the engine when it records, serialised with the page's starts and stops, and answers
    // the take as stop_capture does; none when nothing recorded or the stop failed.
    std::function<std::optional<nlohmann::json>()> stop_take;
    // Puts the record into the capture store under `uuid`, or says why it could not (an exception
    // counts as a failed write).
    std::function<std::expected<void, transcription::StoreFault>(std::string_view uuid,
                                                                 std::string_view payload)>
        store;
    // Seals the record into the second place, apart from the store; where it went, or why nowhere.
    std::function<std::expected<std::string, std::string>(std::string_view uuid,
                                                          std::string_view payload)>
        keep_aside;
    // Deletes what keep_aside kept of `uuid`: a newer version is in the store, or it is safe.
    std::function<void(std::string_view uuid)> forget_aside;
    // Now, as ISO 8601 UTC text ("2026-12-16T07:23:51Z").
    std::function<std::string()> now_utc;
    // One line to standard error and the capture log.
    std::function<void(std::string_view)> log_line;
};

enum class UnsavedCaptureOutcome {
    nothing,  // no capture at risk (the engine was stopped if it recorded)
    stored,   // every capture at risk is in the capture store
    kept_aside,  // every capture at risk is in the store or sealed in the second place
    failed,   // a capture exists only in memory: the store (and the second place, when it was
              // tried) did not take it
};

// What the page shows when it loads again after its process ended during a recording.
struct PageLossNotice {
    std::string stopped_at;  // ISO 8601 UTC: when the recording stopped
    bool stored = false;     // on disk (being sent), or held in memory until the store takes it
};

class UnsavedCapture {
  public:
    explicit UnsavedCapture(std::atomic<bool>& held_flag) : held_flag_(held_flag) {}

    void set_hooks(UnsavedCaptureHooks hooks);

    // One message of the page's mirror. A "gone" message forgets the capture's draft; it forgets a
    // held copy of it too, unless it says a delivery that was not of that copy (an older version
    // of the capture, sent before the copy was held).
    std::expected<void, std::string> keep(transcription::CaptureDraftUpdate update);
    // stop_capture's answer, for the running take: kept with the draft that ran it until the page's
    // next draft holds the take, so a page that ends between the stop and that draft loses nothing.
    void take_stopped(const nlohmann::json& result);

    // Stores every capture at risk as it stands, the running take's lines so far included, without
    // stopping anything or forgetting a draft; and tries the held copies again.
    UnsavedCaptureOutcome store_copy();
    // The page cannot save any more: stores as store_copy does, then stops the engine (nobody is left
    // to), stores again with the whole take, and forgets the page's drafts. A copy the store refused
    // is held. After a page loss during a recording, leaves a notice for the page that loads next.
    UnsavedCaptureOutcome store_now(bool page_lost = false);
    // Tries the held copies again.
    UnsavedCaptureOutcome store_held();
    // The program is about to end: stores as store_copy does, and seals whatever the store refuses
    // into the second place, logging plainly each capture that could be kept nowhere. Waits at most
    // `wait` for a store already under way, so that an ending program never waits on a disk that
    // hangs.
    UnsavedCaptureOutcome keep_before_end(std::chrono::milliseconds wait);

    bool holds_draft() const;
    bool holds_refused() const;
    // Why the store refused the last copy it did not take; none once it takes them all.
    std::optional<transcription::StoreFault> refusal() const;
    // Whether a copy of `uuid` is held.
    bool holds_copy_of(std::string_view uuid) const;
    // The held copy of `uuid`, handed to the page to send: from now on a delivery of `uuid` is a
    // delivery of this copy.
    std::optional<std::string> hand_over_held(std::string_view uuid);
    // The notice of the last page loss, once.
    std::optional<PageLossNotice> take_notice();

  private:
    struct Draft {
        transcription::CaptureDraft kept;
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
    };
    struct StoreRun {
        bool stored = false;
        bool kept_aside = false;
        bool failed = false;
    };
    enum class Placed { stored, aside, nowhere };

    // Completes and stores the drafts (as they are now) and the held copies, under mutex_, with
    // `running_take` as the running draft's take. A refused draft is held when `hold_refused`; a
    // refused record is sealed into the second place when `aside`.
    UnsavedCaptureOutcome store_all(const std::optional<nlohmann::json>& running_take,
                                    bool forget_stored, bool hold_refused, bool aside = false);
    // Stores one record, or seals it aside when the store refuses it and `aside`.
    Placed store_one(const UnsavedCaptureHooks& hooks, const std::string& uuid,
                     const std::string& payload, bool aside, StoreRun& run);
    UnsavedCaptureHooks current_hooks() const;
    void set_held_flag();
    void forget_aside(const UnsavedCaptureHooks& hooks, const std::string& uuid);

    std::atomic<bool>& held_flag_;
    mutable std::mutex mutex_;
    std::timed_mutex storing_;  // one store at a time; never held while the engine stops
    UnsavedCaptureHooks hooks_;
    std::map<std::string, Draft> drafts_;
    // The draft whose take runs (or ran last) in the engine.
    std::string running_uuid_;
    // Completed records the store refused, by capture id.
    std::map<std::string, Held> held_;
    // Captures sealed into the second place by this run of the program.
    std::set<std::string> kept_aside_;
    std::optional<transcription::StoreFault> refusal_;
    std::optional<PageLossNotice> notice_;
};

// keep_capture_draft {draft}; capture_rescue_notice (the page-loss notice, once, or null).
void register_unsaved_capture_commands(commands::CommandTable& table, UnsavedCapture& unsaved);

// The member-facing sentence of a refused quit, fitting the store's refusal.
std::string held_capture_quit_refusal(std::optional<transcription::StoreFault> fault);

}  // namespace kivo::shell
