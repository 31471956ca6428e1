#include "desktop/shell/unsaved_capture.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace kivo::shell {

namespace {

using transcription::StoreFault;

constexpr std::string_view kKeptLine = "[capture] kept the recording the page could not save";
constexpr std::string_view kRefusedLine =
    "[capture] the recording the page left could not be stored";
// How long a store's refusal waits for the journals' sync before it seals a kept file instead.
constexpr std::chrono::milliseconds kJournalSyncWait{1'000};
// Room for the lines of a take that runs while its draft is kept: hours of speech.
constexpr std::uint64_t kRunningTakeRoom = 2 * 1024 * 1024;

void log(const UnsavedCaptureHooks& hooks, std::string_view line) {
    if (hooks.log_line)
        hooks.log_line(line);
}

// Why the store refused a copy, in the words every message about it uses.
std::string_view refusal_cause(StoreFault fault) {
    switch (fault) {
        case StoreFault::unavailable:
            return "Kivo’s capture store isn’t available";
        case StoreFault::full:
            return "the disk is full";
        case StoreFault::locked:
            return "another program is holding Kivo’s capture store";
        case StoreFault::damaged:
            return "Kivo’s capture store is damaged";
        case StoreFault::failed:
            break;
    }
    return "writing to the disk failed";
}

// What the member can do about it, when anything.
std::string_view refusal_remedy(StoreFault fault) {
    switch (fault) {
        case StoreFault::full:
            return "free up some disk space";
        case StoreFault::locked:
            return "close that program";
        default:
            return "";
    }
}

std::string capitalized(std::string_view text) {
    std::string out(text);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
        out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

constexpr std::string_view kUntilLogout =
    "it’s sealed only in a temporary folder, which logging out or restarting empties";

std::string_view only_in_memory(bool no_key) {
    return no_key ? "there’s no key to seal it with anywhere else, so it’s only in Kivo’s memory"
                  : "no folder on this computer took a sealed copy, so it’s only in Kivo’s memory";
}

// The page-loss notice's words for a recording that is not in the store.
std::string notice_words(UnsavedCaptureOutcome outcome, StoreFault fault, bool no_key) {
    std::string cause(refusal_cause(fault));
    std::string remedy(refusal_remedy(fault));
    if (outcome == UnsavedCaptureOutcome::kept_aside)
        return "What was recorded is sealed on this computer, but it couldn’t be stored yet "
               "because " +
               cause + ". " +
               (remedy.empty() ? std::string("Kivo will keep trying")
                               : capitalized(remedy) + " and Kivo will store it") +
               "; until then it stays sealed, also if Kivo quits.";
    if (outcome == UnsavedCaptureOutcome::kept_until_logout)
        return "What was recorded couldn’t be stored yet because " + cause + ", and " +
               std::string(kUntilLogout) + ". " +
               (remedy.empty() ? std::string("Kivo will keep trying.")
                               : capitalized(remedy) + " and Kivo will store it.");
    return "What was recorded couldn’t be stored because " + cause + ", and " +
           std::string(only_in_memory(no_key)) +
           ". Keep Kivo open: it tries again every 30 seconds" +
           (remedy.empty() ? std::string(".") : " — " + remedy + " and it’s stored.");
}

// The fuller of two answers for one take (the engine's lines only grow while a take runs).
const std::optional<nlohmann::json>& fuller(const std::optional<nlohmann::json>& a,
                                            const std::optional<nlohmann::json>& b) {
    if (!a)
        return b;
    if (!b)
        return a;
    return transcription::holds_at_least_as_much(a->dump(), b->dump()) ? a : b;
}

}  // namespace

std::string held_capture_quit_refusal(std::optional<StoreFault> fault, bool kept_until_logout,
                                      bool no_key) {
    StoreFault why = fault.value_or(StoreFault::failed);
    std::string remedy(refusal_remedy(why));
    std::string where =
        kept_until_logout ? std::string(kUntilLogout) : std::string(only_in_memory(no_key));
    std::string stay = "Stay open: Kivo keeps it and tries again every 30 seconds" +
                       (remedy.empty() ? std::string(".") : " — " + remedy + " and it’s stored.");
    std::string go = kept_until_logout
                         ? "Quit anyway: it stays in that folder until you log out or restart, "
                           "and if you start Kivo again before then, it’s stored."
                         : "Quit anyway: the recording is lost.";
    return "A recording Kivo kept couldn’t be stored on this computer because " +
           std::string(refusal_cause(why)) + ", and " + where + ". " + stay + " " + go;
}

void UnsavedCapture::set_hooks(UnsavedCaptureHooks hooks) {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

UnsavedCaptureHooks UnsavedCapture::current_hooks() const {
    std::lock_guard lock(mutex_);
    return hooks_;
}

void UnsavedCapture::adopt(std::vector<transcription::FoundCopy> found) {
    std::lock_guard keeping(keeping_);
    std::lock_guard lock(mutex_);
    for (auto& copy : found) {
        kept_files_[copy.uuid] = KeptFile{copy.payload, copy.place, std::nullopt};
        held_[copy.uuid] = Held{std::move(copy.payload), false, copy.kept_at_ms, copy.delivered};
    }
    set_held_flag();
}

void UnsavedCapture::set_journal(std::shared_ptr<transcription::CaptureJournals> journal) {
    std::lock_guard lock(mutex_);
    journal_ = std::move(journal);
    journaled_take_.reset();
    if (!journal_)
        return;
    journal_->set_poll([this] { journal_running_take(); });
    // Drafts the page mirrored before there was a journal start theirs whole.
    for (const auto& [uuid, draft] : drafts_) {
        transcription::JournalState state{
            true, draft.kept, draft.running_take_at,
            draft.stopped_take ? draft.stopped_take : draft.heard_so_far};
        journal_->seed(uuid, std::move(state));
    }
}

void UnsavedCapture::adopt_journals(std::vector<transcription::FoundCopy> found) {
    UnsavedCaptureHooks hooks = current_hooks();
    std::lock_guard keeping(keeping_);
    for (auto& copy : found) {
        bool delivered = false;
        std::optional<std::string> held_payload;
        // A capture the page mirrored again before this ran has this run's journal under the
        // same name now: that one stays.
        bool mirrored_again = false;
        {
            std::lock_guard lock(mutex_);
            if (auto held = held_.find(copy.uuid); held != held_.end()) {
                delivered = held->second.delivered;
                held_payload = held->second.payload;
            }
            mirrored_again = drafts_.contains(copy.uuid);
        }
        auto forget_earlier_journal = [&] {
            if (!mirrored_again)
                forget_journal(copy.uuid);
        };
        // A capture the page saved before Kivo ended is in the store, and its own queue sends it:
        // the journal has nothing more. One the store held and holds no more was sent (or thrown
        // away) since.
        auto stored = hooks.stored ? hooks.stored(copy.uuid) : std::nullopt;
        if (delivered || (copy.was_stored && !stored) ||
            (held_payload && transcription::holds_at_least_as_much(*held_payload, copy.payload)) ||
            (stored && transcription::holds_at_least_as_much(*stored, copy.payload))) {
            forget_earlier_journal();
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            held_[copy.uuid] = Held{copy.payload, false, copy.kept_at_ms};
        }
        // Sealed as a kept copy, the journal has nothing left to add; until then it stays.
        if (seal(hooks, copy.uuid, copy.payload,
                 "it was found in its journal after Kivo ended "
                 "without saving it") == Placed::kept)
            forget_earlier_journal();
    }
    std::lock_guard lock(mutex_);
    set_held_flag();
}

void UnsavedCapture::journal_running_take() {
    UnsavedCaptureHooks hooks;
    std::string uuid;
    std::size_t take_at = 0;
    // Not a share of it: this runs on the journal's own writer, which must never end up holding the
    // last reference.
    transcription::CaptureJournals* journal = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = drafts_.find(running_uuid_);
        if (!journal_ || it == drafts_.end() || !it->second.kept.take_running ||
            it->second.stopped_take || it->second.kept.takes.size() != it->second.running_take_at)
            return;
        uuid = running_uuid_;
        take_at = it->second.running_take_at;
        journal = journal_.get();
        hooks = hooks_;
    }
    // Read before the peek: lines that come in between move the mark again, so the next poll
    // peeks once more rather than never.
    const auto mark = hooks.take_mark ? hooks.take_mark() : std::nullopt;
    if (mark) {
        std::lock_guard lock(mutex_);
        if (journaled_take_ == JournaledTake{uuid, take_at, *mark})
            return;
    }
    auto take = hooks.peek_take ? hooks.peek_take() : std::nullopt;
    if (!take)
        return;
    journal->heard(uuid, std::move(*take));
    std::lock_guard lock(mutex_);
    if (mark)
        journaled_take_ = JournaledTake{uuid, take_at, *mark};
    else
        journaled_take_.reset();
}

void UnsavedCapture::forget_journal(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    if (journal_)
        journal_->forget(uuid);
}

void UnsavedCapture::mark_journal_stored(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    if (journal_)
        journal_->mark_stored(uuid);
}

void UnsavedCapture::release_journal(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    if (journal_)
        journal_->release(uuid);
}

std::expected<void, std::string> UnsavedCapture::keep(transcription::CaptureDraftUpdate update) {
    UnsavedCaptureHooks hooks = current_hooks();
    if (!update.gone) {
        {
            std::lock_guard lock(mutex_);
            auto it = drafts_.find(update.uuid);
            bool first = it == drafts_.end();
            Draft fresh;
            Draft& draft = first ? fresh : it->second;
            bool was_running = !first && draft.kept.take_running;
            std::string uuid = update.uuid;
            // The journal replays what this copy applies, refusals included, in the same order.
            std::optional<transcription::CaptureDraftUpdate> journaled;
            if (journal_)
                journaled = update;
            auto applied = transcription::apply_capture_draft(draft.kept, first, std::move(update));
            if (journaled && (applied || !first))
                journal_->record(*journaled);
            if (!applied)
                return applied;
            draft.version = ++next_version_;
            if (draft.kept.take_running && !was_running) {
                draft.running_take_at = draft.kept.takes.size();
                draft.stopped_take.reset();
                draft.heard_so_far.reset();
                running_uuid_ = uuid;
            }
            // The page holds the take now, or its stop failed and the page kept what it had.
            if (!draft.kept.take_running) {
                draft.stopped_take.reset();
                draft.heard_so_far.reset();
            }
            if (first)
                drafts_.emplace(uuid, std::move(fresh));
        }
        // A kept file being written never holds up the page's mirror: the next message asks.
        std::unique_lock keeping(keeping_, std::try_to_lock);
        if (keeping)
            update_reserve(hooks);
        return {};
    }

    forget_draft(update.uuid);
    settle_gone(update.uuid, update.delivered);
    return {};
}

void UnsavedCapture::forget_draft(std::string_view uuid) {
    std::lock_guard lock(mutex_);
    drafts_.erase(std::string(uuid));
}

void UnsavedCapture::settle_gone(std::string_view gone_uuid, bool delivered) {
    UnsavedCaptureHooks hooks = current_hooks();
    // A store under way settles first, so that what it stores or keeps of this capture is judged
    // here and nothing of it is stored after this call returned. The store is asked with no
    // kept-file lock held, so that a store that hangs never holds up the way out.
    std::lock_guard storing(storing_);
    const std::string uuid(gone_uuid);
    std::optional<std::string> held_payload;
    std::optional<std::string> kept_payload;
    bool kept_in_journal = false;
    bool handed_over = false;
    {
        std::lock_guard lock(mutex_);
        if (auto held = held_.find(uuid); held != held_.end() && !held->second.delivered) {
            held_payload = held->second.payload;
            handed_over = held->second.handed_over;
        } else if (held != held_.end()) {
            // Delivered already; what is left is the store's row.
        } else if (auto kept = kept_files_.find(uuid); kept != kept_files_.end()) {
            kept_payload = kept->second.payload;
            kept_in_journal = kept->second.journal.has_value();
        }
    }
    // What the store holds of the capture decides whether a kept copy holds more than the page
    // stored; a delivery of the page's own capture leaves a kept copy of it nothing to add.
    // Asked once at the most.
    std::optional<std::optional<std::string>> stored_row;
    auto stored_now = [&]() -> const std::optional<std::string>& {
        if (!stored_row)
            stored_row = hooks.stored ? hooks.stored(uuid) : std::nullopt;
        return *stored_row;
    };
    auto store_holds = [&](const std::string& copy) {
        const auto& stored = stored_now();
        return stored && transcription::holds_at_least_as_much(*stored, copy);
    };
    const bool held_delivered_now = held_payload && delivered && handed_over;
    const bool store_holds_held = held_payload && !delivered && store_holds(*held_payload);
    const bool store_holds_kept = kept_payload && !delivered && store_holds(*kept_payload);
    {
        std::lock_guard keeping(keeping_);
        if (held_payload) {
            if (held_delivered_now)
                held_delivered(hooks, uuid);
            else if (store_holds_held)
                clear_held(hooks, uuid);
            else if (delivered)
                log(hooks, "[capture] the service took an older version of recording " + uuid +
                               "; its kept copy stays");
            else
                log(hooks, "[capture] the page stored less of recording " + uuid +
                               " than its kept copy holds; the kept copy stays");
        } else if (kept_payload) {
            if (delivered || store_holds_kept) {
                forget_file(hooks, uuid);
            } else {
                {
                    std::lock_guard lock(mutex_);
                    held_[uuid] = Held{*kept_payload, false, hooks.now_ms ? hooks.now_ms() : 0};
                }
                log(hooks, "[capture] the page stored less of recording " + uuid +
                               " than its kept copy holds; the kept copy stays");
                // Held from now on, it gets a kept file: its journal is let go, and a new mirror
                // of the capture would start that afresh.
                if (kept_in_journal)
                    (void)seal(hooks, uuid, *kept_payload,
                               "the page let go of it before the store held all of it");
            }
        }
    }
    // Only the service's word lets the journal go: "safe" alone may mean the page's local storage,
    // which the web engine writes to disk when it pleases. A held copy keeps it until it is
    // cleared.
    bool still_held = false;
    {
        std::lock_guard lock(mutex_);
        auto held = held_.find(uuid);
        still_held = held != held_.end() && !held->second.delivered;
    }
    if (delivered && !still_held) {
        forget_journal(uuid);
    } else {
        // Saved by the page into the store: the journal says so before it is let go.
        if (!delivered && stored_now())
            mark_journal_stored(uuid);
        release_journal(uuid);
    }
    if (held_delivered_now)
        settle_delivered(hooks);
    {
        std::lock_guard lock(mutex_);
        set_held_flag();
    }
    std::lock_guard keeping(keeping_);
    update_reserve(hooks);
}

void UnsavedCapture::take_stopped(const nlohmann::json& result) {
    std::lock_guard lock(mutex_);
    auto it = drafts_.find(running_uuid_);
    if (it != drafts_.end() && it->second.kept.take_running && !it->second.stopped_take) {
        it->second.stopped_take = result;
        if (journal_)
            journal_->heard(running_uuid_, result);
    }
}

bool UnsavedCapture::holds_draft() const {
    std::lock_guard lock(mutex_);
    return !drafts_.empty();
}

bool UnsavedCapture::holds_refused() const {
    std::lock_guard lock(mutex_);
    return !held_.empty();
}

std::optional<StoreFault> UnsavedCapture::refusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
}

std::vector<transcription::HeldCapture> UnsavedCapture::held_copies() const {
    std::lock_guard lock(mutex_);
    std::vector<transcription::HeldCapture> copies;
    for (const auto& [uuid, held] : held_)
        copies.push_back({uuid, held.payload, held.since_ms, held.delivered});
    return copies;
}

std::optional<transcription::HeldCapture> UnsavedCapture::hand_over_held(std::string_view uuid) {
    std::lock_guard lock(mutex_);
    auto held = held_.find(std::string(uuid));
    if (held == held_.end())
        return std::nullopt;
    held->second.handed_over = true;
    return transcription::HeldCapture{held->first, held->second.payload, held->second.since_ms,
                                      held->second.delivered};
}

void UnsavedCapture::discard(std::string_view uuid) {
    UnsavedCaptureHooks hooks = current_hooks();
    std::lock_guard keeping(keeping_);
    clear_held(hooks, std::string(uuid));
    std::lock_guard lock(mutex_);
    set_held_flag();
}

std::optional<PageLossNotice> UnsavedCapture::take_notice() {
    std::lock_guard lock(mutex_);
    return std::exchange(notice_, std::nullopt);
}

std::string UnsavedCapture::quit_question() const {
    std::lock_guard lock(mutex_);
    bool in_memory = false;
    bool until_logout = false;
    for (const auto& [uuid, held] : held_) {
        if (held.delivered)
            continue;
        auto kept = kept_files_.find(uuid);
        if (kept == kept_files_.end())
            in_memory = true;
        else if (!kept->second.place.lasting)
            until_logout = true;
    }
    bool no_key = hooks_.can_seal && !hooks_.can_seal();
    return held_capture_quit_refusal(refusal_, until_logout && !in_memory, no_key);
}

void UnsavedCapture::set_held_flag() {
    bool at_risk = std::any_of(held_.begin(), held_.end(), [this](const auto& held) {
        if (held.second.delivered)
            return false;
        auto kept = kept_files_.find(held.first);
        return kept == kept_files_.end() || !kept->second.place.lasting;
    });
    held_flag_.store(at_risk);
}

void UnsavedCapture::update_reserve(const UnsavedCaptureHooks& hooks) {
    std::uint64_t needed = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [uuid, draft] : drafts_) {
            std::uint64_t bytes = draft.kept.head.dump().size() + 3 * draft.kept.notes.size();
            for (const auto& take : draft.kept.takes)
                bytes += take.size();
            needed = std::max(needed, transcription::kept_file_size(bytes) + kRunningTakeRoom);
        }
    }
    // Asked again only when the need grows past what was asked, or ends: the reserve never
    // shrinks while a capture is unsaved.
    if (needed == 0 ? reserved_ == 0 : needed <= reserved_)
        return;
    reserved_ = needed;
    if (hooks.reserve)
        hooks.reserve(needed);
}

void UnsavedCapture::forget_file(const UnsavedCaptureHooks& hooks, const std::string& uuid) {
    {
        std::lock_guard lock(mutex_);
        auto kept = kept_files_.find(uuid);
        if (kept == kept_files_.end())
            return;
        const bool journal = kept->second.journal.has_value();
        kept_files_.erase(kept);
        // The journal goes with its draft, as ever.
        if (journal)
            return;
    }
    if (hooks.forget_aside)
        hooks.forget_aside(uuid);
}

void UnsavedCapture::clear_held(const UnsavedCaptureHooks& hooks, const std::string& uuid) {
    {
        std::lock_guard lock(mutex_);
        held_.erase(uuid);
    }
    forget_file(hooks, uuid);
    forget_journal(uuid);
}

void UnsavedCapture::held_delivered(const UnsavedCaptureHooks& hooks, const std::string& uuid) {
    {
        std::lock_guard lock(mutex_);
        auto held = held_.find(uuid);
        if (held == held_.end())
            return;
        held->second.delivered = true;
        held->second.payload.clear();
    }
    // The marker takes the kept file's place until the store's row is gone; without one, the kept
    // copy itself stays (a later start sends it again, which the service takes as the same).
    if (hooks.mark_aside_delivered && hooks.mark_aside_delivered(uuid)) {
        std::lock_guard lock(mutex_);
        if (auto kept = kept_files_.find(uuid); kept != kept_files_.end())
            kept->second.payload.clear();
    }
    forget_journal(uuid);
}

void UnsavedCapture::settle_delivered(const UnsavedCaptureHooks& hooks) {
    std::vector<std::string> delivered;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [uuid, held] : held_)
            if (held.delivered)
                delivered.push_back(uuid);
    }
    for (const auto& uuid : delivered) {
        if (!hooks.settle_delivered || !hooks.settle_delivered(uuid))
            continue;
        {
            std::lock_guard lock(mutex_);
            if (auto held = held_.find(uuid); held != held_.end() && held->second.delivered)
                held_.erase(held);
        }
        std::lock_guard keeping(keeping_);
        forget_file(hooks, uuid);
    }
}

UnsavedCapture::Placed UnsavedCapture::seal(const UnsavedCaptureHooks& hooks,
                                            const std::string& uuid, const std::string& payload,
                                            std::string_view why) {
    std::optional<KeptFile> existing;
    {
        std::lock_guard lock(mutex_);
        if (auto it = kept_files_.find(uuid); it != kept_files_.end())
            existing = it->second;
    }
    auto placed_as = [](const KeptFile& file) {
        return file.place.lasting ? Placed::kept : Placed::kept_until_logout;
    };
    // A kept file that already holds this version, or more, stays as it is. A journal taken as
    // the copy earlier may have failed since: it never stands in for the file.
    if (existing && !existing->journal &&
        ((existing->payload == payload && existing->place.lasting) ||
         !transcription::holds_at_least_as_much(payload, existing->payload)))
        return placed_as(*existing);
    std::expected<transcription::KeptPlace, std::string> kept =
        std::unexpected(std::string("nothing seals it"));
    if (hooks.keep_aside)
        kept = hooks.keep_aside(uuid, payload);
    if (!kept) {
        log(hooks, "[capture] recording " + uuid +
                       " could not be kept anywhere and is lost when Kivo ends: " +
                       std::string(why) + ", and " + kept.error());
        return existing ? placed_as(*existing) : Placed::nowhere;
    }
    KeptFile file{payload, *kept, std::nullopt};
    {
        std::lock_guard lock(mutex_);
        kept_files_[uuid] = file;
    }
    log(hooks, "[capture] recording " + uuid + " was sealed into " + kept->folder.string() +
                   (kept->lasting ? "" : ", which a logout empties,") +
                   (kept->in_reserve ? ", in the room kept for it in advance," : "") +
                   " until the next start: " + std::string(why));
    return placed_as(file);
}

std::optional<UnsavedCapture::Placed> UnsavedCapture::keep_in_journal(
    const UnsavedCaptureHooks& hooks, transcription::CaptureJournals* journal,
    const std::string& uuid, const std::string& payload, std::string_view why) {
    if (journal == nullptr)
        return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        // Only a draft's open journal follows it; a kept file once written is kept current.
        auto kept = kept_files_.find(uuid);
        if (!drafts_.contains(uuid) || (kept != kept_files_.end() && !kept->second.journal))
            return std::nullopt;
    }
    auto place = journal->whole(uuid);
    if (!place)
        return std::nullopt;
    const Placed placed = place->lasting ? Placed::kept : Placed::kept_until_logout;
    {
        std::lock_guard lock(mutex_);
        KeptFile& kept = kept_files_[uuid];
        // Said once for each version.
        if (kept.journal == place->file && kept.payload == payload)
            return placed;
        kept =
            KeptFile{payload, transcription::KeptPlace{place->file.parent_path(), place->lasting},
                     place->file};
    }
    log(hooks, "[capture] recording " + uuid + " was sealed into " + place->file.string() +
                   (place->lasting ? "" : ", which a logout empties,") +
                   ", its journal, until the next start: " + std::string(why));
    return placed;
}

std::optional<StoreFault> UnsavedCapture::store_one(const UnsavedCaptureHooks& hooks,
                                                    const std::string& uuid,
                                                    const std::string& payload) {
    if (!hooks.store)
        return StoreFault::unavailable;
    try {
        auto stored = hooks.store(uuid, payload);
        return stored ? std::nullopt : std::optional(stored.error());
    } catch (const std::exception& e) {
        log(hooks, std::string("[capture] the capture store failed: ") + e.what());
    } catch (...) {
        log(hooks, "[capture] the capture store failed with an unknown error");
    }
    return StoreFault::failed;
}

std::vector<UnsavedCapture::Job> UnsavedCapture::snapshot(
    const std::optional<nlohmann::json>& running_take, const UnsavedCaptureHooks& hooks,
    bool held_only) {
    std::string ended_at = hooks.now_utc ? hooks.now_utc() : "";
    struct Pending {
        transcription::CaptureDraft draft;
        std::optional<nlohmann::json> take;
    };
    std::vector<Job> jobs;
    std::vector<std::optional<Pending>> drafts;
    {
        std::lock_guard lock(mutex_);
        if (!held_only) {
            for (auto& [uuid, draft] : drafts_) {
                std::optional<nlohmann::json> take = draft.stopped_take;
                if (!take && uuid == running_uuid_) {
                    // The engine answers nothing once its stop has begun: what it answered before
                    // stands.
                    draft.heard_so_far = fuller(running_take, draft.heard_so_far);
                    take = draft.heard_so_far;
                }
                // Only while the page's draft does not hold the take yet.
                if (!draft.kept.take_running || draft.kept.takes.size() != draft.running_take_at)
                    take.reset();
                jobs.push_back(Job{uuid, true, draft.version, std::nullopt, Placed::nowhere});
                drafts.push_back(Pending{draft.kept, std::move(take)});
            }
        }
        for (const auto& [uuid, held] : held_) {
            if (held.delivered || (!held_only && drafts_.contains(uuid)))
                continue;
            jobs.push_back(Job{uuid, false, 0, held.payload, Placed::nowhere});
            drafts.push_back(std::nullopt);
        }
    }
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (!drafts[i])
            continue;
        try {
            if (auto record = transcription::complete_capture_draft(drafts[i]->draft,
                                                                    drafts[i]->take, ended_at))
                jobs[i].payload =
                    record->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            else
                jobs[i].placed = Placed::stored;  // it holds nothing to keep
        } catch (const std::exception& e) {
            log(hooks, std::string("[capture] a recording could not be put together: ") + e.what());
        }
    }
    return jobs;
}

UnsavedCaptureOutcome UnsavedCapture::outcome_of(const std::vector<Job>& jobs) const {
    auto any = [&](Placed placed) {
        return std::any_of(jobs.begin(), jobs.end(), [placed](const Job& job) {
            return job.placed == placed && (job.payload || placed == Placed::nowhere);
        });
    };
    if (any(Placed::nowhere))
        return UnsavedCaptureOutcome::failed;
    if (any(Placed::kept_until_logout))
        return UnsavedCaptureOutcome::kept_until_logout;
    if (any(Placed::kept))
        return UnsavedCaptureOutcome::kept_aside;
    return any(Placed::stored) ? UnsavedCaptureOutcome::stored : UnsavedCaptureOutcome::nothing;
}

UnsavedCaptureOutcome UnsavedCapture::store_jobs(std::vector<Job> jobs,
                                                 const UnsavedCaptureHooks& hooks,
                                                 bool seal_refused, bool hold) {
    bool refused = false;
    for (Job& job : jobs) {
        if (!job.payload)
            continue;
        auto fault = store_one(hooks, job.uuid, *job.payload);
        if (!fault) {
            job.placed = Placed::stored;
            continue;
        }
        refused = true;
        {
            std::lock_guard lock(mutex_);
            refusal_ = fault;
        }
        // A held copy always keeps its kept file; a draft gets one when asked, unless it stays a
        // draft and its journal holds all of it. A draft that becomes held gets a kept file: its
        // journal is let go, and the page's next mirror of the capture would start it afresh.
        if (seal_refused || !job.is_draft) {
            const std::string why =
                "the capture store refused it (" + std::string(refusal_cause(*fault)) + ")";
            std::shared_ptr<transcription::CaptureJournals> journal;
            if (job.is_draft && !hold) {
                std::lock_guard lock(mutex_);
                journal = journal_;
            }
            const bool journaled = journal && journal->flush(kJournalSyncWait);
            std::lock_guard keeping(keeping_);
            std::optional<Placed> in_journal;
            if (journaled)
                in_journal = keep_in_journal(hooks, journal.get(), job.uuid, *job.payload, why);
            job.placed = in_journal ? *in_journal : seal(hooks, job.uuid, *job.payload, why);
        }
    }
    std::lock_guard keeping(keeping_);
    for (const Job& job : jobs) {
        if (!job.payload)
            continue;
        std::optional<std::string> kept_payload;
        bool kept_in_journal = false;
        bool same_draft = false;
        {
            std::lock_guard lock(mutex_);
            if (auto kept = kept_files_.find(job.uuid); kept != kept_files_.end()) {
                kept_payload = kept->second.payload;
                kept_in_journal = kept->second.journal.has_value();
            }
            auto draft = drafts_.find(job.uuid);
            same_draft = draft != drafts_.end() && draft->second.version == job.version;
        }
        if (job.placed == Placed::stored) {
            // The store holds at least this record now; a kept file that holds no more goes, one
            // that holds more stays, held. A journal kept as the copy is an earlier state of this
            // same draft.
            if (kept_payload && (kept_in_journal || transcription::holds_at_least_as_much(
                                                        *job.payload, *kept_payload))) {
                if (job.is_draft) {
                    forget_file(hooks, job.uuid);
                } else {
                    clear_held(hooks, job.uuid);
                }
            } else if (kept_payload) {
                std::lock_guard lock(mutex_);
                held_.try_emplace(job.uuid, Held{*kept_payload, false, 0});
            } else if (!job.is_draft) {
                clear_held(hooks, job.uuid);
            }
            if (hold && same_draft) {
                {
                    std::lock_guard lock(mutex_);
                    drafts_.erase(job.uuid);
                }
                forget_journal(job.uuid);
            }
        } else if (job.is_draft && hold && same_draft) {
            {
                std::lock_guard lock(mutex_);
                held_[job.uuid] = Held{*job.payload, false, hooks.now_ms ? hooks.now_ms() : 0};
                drafts_.erase(job.uuid);
            }
            // The journal stays beside the held copy until that is cleared.
            release_journal(job.uuid);
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (!refused)
            refusal_.reset();
        set_held_flag();
    }
    if (hold)
        update_reserve(hooks);
    return outcome_of(jobs);
}

UnsavedCaptureOutcome UnsavedCapture::store_copy() {
    std::lock_guard storing(storing_);
    UnsavedCaptureHooks hooks = current_hooks();
    auto take = hooks.peek_take ? hooks.peek_take() : std::nullopt;
    return store_jobs(snapshot(take, hooks), hooks, true, false);
}

UnsavedCaptureOutcome UnsavedCapture::store_held(bool wait) {
    std::unique_lock storing(storing_, std::defer_lock);
    if (wait)
        storing.lock();
    else if (!storing.try_lock())
        return UnsavedCaptureOutcome::nothing;
    UnsavedCaptureHooks hooks = current_hooks();
    settle_delivered(hooks);
    auto jobs = snapshot(std::nullopt, hooks, true);
    if (jobs.empty())
        return UnsavedCaptureOutcome::nothing;
    return store_jobs(std::move(jobs), hooks, true, false);
}

UnsavedCaptureOutcome UnsavedCapture::keep_before_end(std::chrono::milliseconds wait) {
    UnsavedCaptureHooks hooks = current_hooks();
    // The journals first: they hold every draft already, up to the last second, and take the
    // running take's lines as they stand now.
    std::shared_ptr<transcription::CaptureJournals> journal;
    {
        std::lock_guard lock(mutex_);
        journal = journal_;
    }
    bool journaled = false;
    if (journal) {
        journal_running_take();
        journaled = journal->flush(wait);
        if (!journaled)
            log(hooks, "[capture] the capture journals did not finish writing in time");
    }
    std::unique_lock keeping(keeping_, std::defer_lock);
    if (!keeping.try_lock_for(wait)) {
        log(hooks,
            "[capture] a kept copy being written did not finish, so what is unsaved may "
            "not be kept when Kivo ends");
        return UnsavedCaptureOutcome::failed;
    }
    auto take = hooks.peek_take ? hooks.peek_take() : std::nullopt;
    auto jobs = snapshot(take, hooks);
    for (Job& job : jobs) {
        if (!job.payload)
            continue;
        std::optional<Placed> in_journal;
        if (journaled && job.is_draft)
            in_journal =
                keep_in_journal(hooks, journal.get(), job.uuid, *job.payload, "Kivo is ending");
        job.placed =
            in_journal ? *in_journal : seal(hooks, job.uuid, *job.payload, "Kivo is ending");
    }
    {
        std::lock_guard lock(mutex_);
        set_held_flag();
    }
    return outcome_of(jobs);
}

UnsavedCaptureOutcome UnsavedCapture::store_now(bool page_lost) {
    UnsavedCaptureHooks hooks = current_hooks();
    // First what is there now, in case the engine's stop takes long or never ends (the program may
    // be ended meanwhile); then the whole take.
    std::optional<nlohmann::json> so_far;
    bool take_was_running = false;
    UnsavedCaptureOutcome first;
    {
        std::lock_guard storing(storing_);
        so_far = hooks.peek_take ? hooks.peek_take() : std::nullopt;
        {
            std::lock_guard lock(mutex_);
            take_was_running = std::any_of(drafts_.begin(), drafts_.end(), [](const auto& draft) {
                return draft.second.kept.take_running;
            });
        }
        first = store_jobs(snapshot(so_far, hooks), hooks, false, false);
    }
    // The engine stops with no lock of ours held: a stop_capture of the page that is under way
    // finishes before it and hands its take over through take_stopped.
    std::optional<nlohmann::json> take = hooks.stop_take ? hooks.stop_take() : std::nullopt;
    if (take)
        take_stopped(*take);
    UnsavedCaptureOutcome outcome;
    {
        std::lock_guard storing(storing_);
        outcome = store_jobs(snapshot(std::nullopt, hooks), hooks, true, true);
    }
    // A take the page's own stop was ending counts too: it recorded until the page was lost.
    bool recorded = so_far.has_value() || take.has_value() || take_was_running;
    if (outcome == UnsavedCaptureOutcome::nothing && first == UnsavedCaptureOutcome::stored)
        outcome = UnsavedCaptureOutcome::stored;
    if (outcome == UnsavedCaptureOutcome::stored)
        log(hooks, kKeptLine);
    if (!kept_for_good(outcome))
        log(hooks, kRefusedLine);
    if (page_lost && recorded && outcome != UnsavedCaptureOutcome::nothing) {
        std::lock_guard lock(mutex_);
        bool stored = outcome == UnsavedCaptureOutcome::stored;
        bool no_key = hooks_.can_seal && !hooks_.can_seal();
        notice_ = PageLossNotice{
            hooks.now_utc ? hooks.now_utc() : "", stored,
            stored ? std::string()
                   : notice_words(outcome, refusal_.value_or(StoreFault::failed), no_key)};
    }
    return outcome;
}

void register_unsaved_capture_commands(commands::CommandTable& table, UnsavedCapture& unsaved,
                                       TaskRunner* settle_gone_on) {
    table.set_body(
        "keep_capture_draft",
        [&unsaved, settle_gone_on](const commands::CommandArgs& args,
                                   commands::CommandContext&) -> commands::CommandResult {
            auto draft = args.optional_record<transcription::CaptureDraftUpdate>(
                "draft", transcription::read_capture_draft);
            if (!draft)
                return std::unexpected(draft.error());
            if (!*draft)
                return nullptr;
            if ((*draft)->gone && settle_gone_on) {
                unsaved.forget_draft((*draft)->uuid);
                settle_gone_on->post(
                    [&unsaved, uuid = (*draft)->uuid, delivered = (*draft)->delivered] {
                        unsaved.settle_gone(uuid, delivered);
                    });
                return nullptr;
            }
            if (auto kept = unsaved.keep(std::move(**draft)); !kept)
                return std::unexpected(args.invalid("draft", kept.error()));
            return nullptr;
        });
    table.set_body("capture_rescue_notice",
                   [&unsaved](const commands::CommandArgs&,
                              commands::CommandContext&) -> commands::CommandResult {
                       auto notice = unsaved.take_notice();
                       if (!notice)
                           return nullptr;
                       nlohmann::ordered_json answer{{"stopped_at", notice->stopped_at},
                                                     {"stored", notice->stored}};
                       if (!notice->stored)
                           answer["kept"] = notice->kept;
                       return answer;
                   });
}

}  // namespace kivo::shell
