#include "desktop/shell/unsaved_capture.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "desktop/transcription/kept_copies.h"

namespace kivo::shell {

namespace {

constexpr std::string_view kKeptLine = "[capture] kept the recording the page could not save";
constexpr std::string_view kCopiedLine =
    "[capture] stored a copy of the unsaved recording while Kivo ends";
constexpr std::string_view kRefusedLine =
    "[capture] the recording the page left could not be stored";

void log(const UnsavedCaptureHooks& hooks, std::string_view line) {
    if (hooks.log_line)
        hooks.log_line(line);
}

std::string_view fault_words(transcription::StoreFault fault) {
    using transcription::StoreFault;
    switch (fault) {
        case StoreFault::unavailable:
            return "the capture store is not open";
        case StoreFault::full:
            return "the disk is full";
        case StoreFault::locked:
            return "another program holds the capture store's lock";
        case StoreFault::damaged:
            return "the capture store's file is damaged";
        case StoreFault::failed:
            break;
    }
    return "the write failed";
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

std::string held_capture_quit_refusal(std::optional<transcription::StoreFault> fault) {
    using transcription::StoreFault;
    switch (fault.value_or(StoreFault::failed)) {
        case StoreFault::full:
            return "kivo didn’t quit — a recording it kept couldn’t be stored on this computer "
                   "because the disk is full, and quitting would lose it. Free up some disk space, "
                   "then try again.";
        case StoreFault::locked:
            return "kivo didn’t quit — a recording it kept couldn’t be stored on this computer "
                   "because another program is holding kivo’s capture store, and quitting would "
                   "lose it. Close that program, then try again.";
        case StoreFault::damaged:
            return "kivo didn’t quit — a recording it kept couldn’t be stored on this computer "
                   "because kivo’s capture store is damaged, and quitting would lose it.";
        case StoreFault::unavailable:
            return "kivo didn’t quit — a recording it kept couldn’t be stored on this computer "
                   "because kivo’s secure store isn’t available, and quitting would lose it.";
        case StoreFault::failed:
            break;
    }
    return "kivo didn’t quit — a recording it kept couldn’t be stored on this computer because "
           "writing to the disk failed, and quitting would lose it. Try again in a moment.";
}

void UnsavedCapture::set_hooks(UnsavedCaptureHooks hooks) {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

std::expected<void, std::string> UnsavedCapture::keep(transcription::CaptureDraftUpdate update) {
    std::lock_guard lock(mutex_);
    if (update.gone) {
        drafts_.erase(update.uuid);
        auto held = held_.find(update.uuid);
        if (held != held_.end() && update.delivered && !held->second.handed_over) {
            // The service took an older version, sent before this copy was held: the copy stays.
            log(hooks_, "[capture] the service took an older version of a kept recording; the "
                        "newer one stays kept");
            return {};
        }
        if (held != held_.end())
            held_.erase(held);
        set_held_flag();
        forget_aside(hooks_, update.uuid);
        return {};
    }
    auto it = drafts_.find(update.uuid);
    bool first = it == drafts_.end();
    Draft fresh;
    Draft& draft = first ? fresh : it->second;
    bool was_running = !first && draft.kept.take_running;
    std::string uuid = update.uuid;
    if (auto applied = transcription::apply_capture_draft(draft.kept, first, std::move(update));
        !applied)
        return applied;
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
    return {};
}

void UnsavedCapture::take_stopped(const nlohmann::json& result) {
    std::lock_guard lock(mutex_);
    auto it = drafts_.find(running_uuid_);
    if (it != drafts_.end() && it->second.kept.take_running && !it->second.stopped_take)
        it->second.stopped_take = result;
}

bool UnsavedCapture::holds_draft() const {
    std::lock_guard lock(mutex_);
    return !drafts_.empty();
}

bool UnsavedCapture::holds_refused() const {
    std::lock_guard lock(mutex_);
    return !held_.empty();
}

std::optional<transcription::StoreFault> UnsavedCapture::refusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
}

bool UnsavedCapture::holds_copy_of(std::string_view uuid) const {
    std::lock_guard lock(mutex_);
    return held_.contains(std::string(uuid));
}

std::optional<std::string> UnsavedCapture::hand_over_held(std::string_view uuid) {
    std::lock_guard lock(mutex_);
    auto held = held_.find(std::string(uuid));
    if (held == held_.end())
        return std::nullopt;
    held->second.handed_over = true;
    return held->second.payload;
}

std::optional<PageLossNotice> UnsavedCapture::take_notice() {
    std::lock_guard lock(mutex_);
    return std::exchange(notice_, std::nullopt);
}

UnsavedCaptureHooks UnsavedCapture::current_hooks() const {
    std::lock_guard lock(mutex_);
    return hooks_;
}

void UnsavedCapture::set_held_flag() {
    held_flag_.store(!held_.empty());
}

void UnsavedCapture::forget_aside(const UnsavedCaptureHooks& hooks, const std::string& uuid) {
    if (kept_aside_.erase(uuid) > 0 && hooks.forget_aside)
        hooks.forget_aside(uuid);
}

UnsavedCapture::Placed UnsavedCapture::store_one(const UnsavedCaptureHooks& hooks,
                                                 const std::string& uuid,
                                                 const std::string& payload, bool aside,
                                                 StoreRun& run) {
    std::optional<transcription::StoreFault> fault = transcription::StoreFault::unavailable;
    if (hooks.store) {
        try {
            auto stored = hooks.store(uuid, payload);
            fault = stored ? std::nullopt : std::optional(stored.error());
        } catch (const std::exception& e) {
            log(hooks, std::string("[capture] the capture store failed: ") + e.what());
            fault = transcription::StoreFault::failed;
        } catch (...) {
            log(hooks, "[capture] the capture store failed with an unknown error");
            fault = transcription::StoreFault::failed;
        }
    }
    if (!fault) {
        run.stored = true;
        // What an earlier end sealed aside is older than what the store holds now.
        forget_aside(hooks, uuid);
        return Placed::stored;
    }
    refusal_ = fault;
    if (aside && hooks.keep_aside) {
        auto kept = hooks.keep_aside(uuid, payload);
        if (kept) {
            kept_aside_.insert(uuid);
            run.kept_aside = true;
            log(hooks, "[capture] the capture store refused a recording (" +
                           std::string(fault_words(*fault)) + "), so it was sealed into " + *kept +
                           " until the next start");
            return Placed::aside;
        }
        log(hooks, "[capture] a recording could not be kept anywhere and is lost when Kivo ends: "
                   "the capture store refused it (" +
                       std::string(fault_words(*fault)) + ") and " + kept.error());
    }
    run.failed = true;
    return Placed::nowhere;
}

UnsavedCaptureOutcome UnsavedCapture::store_all(const std::optional<nlohmann::json>& running_take,
                                                bool forget_stored, bool hold_refused,
                                                bool aside) {
    std::lock_guard lock(mutex_);
    const UnsavedCaptureHooks& hooks = hooks_;
    StoreRun run;
    std::string ended_at = hooks.now_utc ? hooks.now_utc() : "";
    std::vector<std::string> tried;
    for (auto it = drafts_.begin(); it != drafts_.end();) {
        auto& [uuid, draft] = *it;
        tried.push_back(uuid);
        std::optional<nlohmann::json> take = draft.stopped_take;
        if (!take && uuid == running_uuid_) {
            // The engine answers nothing once its stop has begun: what it answered before stands.
            draft.heard_so_far = fuller(running_take, draft.heard_so_far);
            take = draft.heard_so_far;
        }
        // Only while the page's draft does not hold the take yet.
        if (!draft.kept.take_running || draft.kept.takes.size() != draft.running_take_at)
            take.reset();
        std::optional<std::string> payload;
        try {
            if (auto record = transcription::complete_capture_draft(draft.kept, take, ended_at))
                payload = record->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (const std::exception& e) {
            log(hooks, std::string("[capture] a recording could not be put together: ") + e.what());
            run.failed = true;
            ++it;
            continue;
        }
        Placed placed = payload ? store_one(hooks, uuid, *payload, aside, run) : Placed::stored;
        bool stored = placed == Placed::stored;
        if (payload && stored)
            held_.erase(uuid);
        else if (payload && hold_refused)
            held_[uuid] = Held{std::move(*payload), false};
        it = (forget_stored && stored) || (hold_refused && !stored) ? drafts_.erase(it)
                                                                   : std::next(it);
    }
    for (auto it = held_.begin(); it != held_.end();) {
        if (std::find(tried.begin(), tried.end(), it->first) != tried.end()) {
            ++it;
            continue;
        }
        bool stored = store_one(hooks, it->first, it->second.payload, aside, run) == Placed::stored;
        it = stored ? held_.erase(it) : std::next(it);
    }
    if (!run.failed && !run.kept_aside)
        refusal_.reset();
    set_held_flag();
    if (run.failed)
        log(hooks, kRefusedLine);
    if (run.failed)
        return UnsavedCaptureOutcome::failed;
    if (run.kept_aside)
        return UnsavedCaptureOutcome::kept_aside;
    return run.stored ? UnsavedCaptureOutcome::stored : UnsavedCaptureOutcome::nothing;
}

UnsavedCaptureOutcome UnsavedCapture::store_copy() {
    std::lock_guard storing(storing_);
    UnsavedCaptureHooks hooks = current_hooks();
    auto outcome = store_all(hooks.peek_take ? hooks.peek_take() : std::nullopt, false, false);
    if (outcome == UnsavedCaptureOutcome::stored)
        log(hooks, kCopiedLine);
    return outcome;
}

UnsavedCaptureOutcome UnsavedCapture::keep_before_end(std::chrono::milliseconds wait) {
    std::unique_lock storing(storing_, std::defer_lock);
    UnsavedCaptureHooks hooks = current_hooks();
    if (!storing.try_lock_for(wait)) {
        log(hooks, "[capture] a store under way did not finish, so what it holds may not be kept "
                   "when Kivo ends");
        return UnsavedCaptureOutcome::failed;
    }
    auto outcome =
        store_all(hooks.peek_take ? hooks.peek_take() : std::nullopt, false, false, true);
    if (outcome == UnsavedCaptureOutcome::stored)
        log(hooks, kCopiedLine);
    return outcome;
}

UnsavedCaptureOutcome UnsavedCapture::store_held() {
    std::lock_guard storing(storing_);
    {
        std::lock_guard lock(mutex_);
        if (held_.empty())
            return UnsavedCaptureOutcome::nothing;
    }
    return store_all(std::nullopt, false, false);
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
        first = store_all(so_far, false, false);
    }
    // The engine stops with no lock of ours held: a stop_capture of the page that is under way
    // finishes before it and hands its take over through take_stopped.
    std::optional<nlohmann::json> take = hooks.stop_take ? hooks.stop_take() : std::nullopt;
    if (take)
        take_stopped(*take);
    UnsavedCaptureOutcome outcome;
    {
        std::lock_guard storing(storing_);
        outcome = store_all(std::nullopt, true, true);
    }
    // A take the page's own stop was ending counts too: it recorded until the page was lost.
    bool recorded = so_far.has_value() || take.has_value() || take_was_running;
    if (outcome != UnsavedCaptureOutcome::failed &&
        (outcome == UnsavedCaptureOutcome::stored || first == UnsavedCaptureOutcome::stored))
        outcome = UnsavedCaptureOutcome::stored;
    if (outcome == UnsavedCaptureOutcome::stored)
        log(hooks, kKeptLine);
    if (page_lost && recorded && outcome != UnsavedCaptureOutcome::nothing) {
        std::lock_guard lock(mutex_);
        notice_ = PageLossNotice{hooks.now_utc ? hooks.now_utc() : "",
                                 outcome == UnsavedCaptureOutcome::stored};
    }
    return outcome;
}

void register_unsaved_capture_commands(commands::CommandTable& table, UnsavedCapture& unsaved) {
    table.set_body("keep_capture_draft",
                   [&unsaved](const commands::CommandArgs& args,
                              commands::CommandContext&) -> commands::CommandResult {
                       auto draft = args.optional_record<transcription::CaptureDraftUpdate>(
                           "draft", transcription::read_capture_draft);
                       if (!draft)
                           return std::unexpected(draft.error());
                       if (!*draft)
                           return nullptr;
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
                       return nlohmann::ordered_json{{"stopped_at", notice->stopped_at},
                                                     {"stored", notice->stored}};
                   });
}

}  // namespace kivo::shell
