#include "desktop/shell/unsaved_capture.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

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

}  // namespace

void UnsavedCapture::set_hooks(UnsavedCaptureHooks hooks) {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

std::expected<void, std::string> UnsavedCapture::keep(transcription::CaptureDraftUpdate update) {
    std::lock_guard lock(mutex_);
    if (update.gone) {
        drafts_.erase(update.uuid);
        held_.erase(update.uuid);
        set_held_flag();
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
        running_uuid_ = uuid;
    }
    // The page holds the take now, or its stop failed and the page kept what it had.
    if (!draft.kept.take_running)
        draft.stopped_take.reset();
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

bool UnsavedCapture::store_one(const UnsavedCaptureHooks& hooks, const std::string& uuid,
                               const std::string& payload) {
    if (!hooks.store)
        return false;
    try {
        return hooks.store(uuid, payload);
    } catch (const std::exception& e) {
        log(hooks, std::string("[capture] the capture store failed: ") + e.what());
    } catch (...) {
        log(hooks, "[capture] the capture store failed with an unknown error");
    }
    return false;
}

UnsavedCaptureOutcome UnsavedCapture::store_all(const std::optional<nlohmann::json>& running_take,
                                                bool forget_stored, bool hold_refused) {
    std::lock_guard lock(mutex_);
    const UnsavedCaptureHooks& hooks = hooks_;
    bool stored = false;
    bool failed = false;
    std::string ended_at = hooks.now_utc ? hooks.now_utc() : "";
    std::vector<std::string> tried;
    for (auto it = drafts_.begin(); it != drafts_.end();) {
        const auto& [uuid, draft] = *it;
        tried.push_back(uuid);
        std::optional<nlohmann::json> take = draft.stopped_take;
        if (!take && uuid == running_uuid_)
            take = running_take;
        // Only while the page's draft does not hold the take yet.
        if (!draft.kept.take_running || draft.kept.takes.size() != draft.running_take_at)
            take.reset();
        std::optional<std::string> payload;
        try {
            if (auto record = transcription::complete_capture_draft(draft.kept, take, ended_at))
                payload = record->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } catch (const std::exception& e) {
            log(hooks, std::string("[capture] a recording could not be put together: ") + e.what());
            failed = true;
            ++it;
            continue;
        }
        bool kept = !payload || store_one(hooks, uuid, *payload);
        if (payload && kept) {
            stored = true;
            held_.erase(uuid);
        } else if (payload) {
            failed = true;
            if (hold_refused)
                held_[uuid] = std::move(*payload);
        }
        it = (forget_stored && kept) || (hold_refused && !kept) ? drafts_.erase(it) : std::next(it);
    }
    for (auto it = held_.begin(); it != held_.end();) {
        if (std::find(tried.begin(), tried.end(), it->first) != tried.end()) {
            ++it;
            continue;
        }
        if (store_one(hooks, it->first, it->second)) {
            stored = true;
            it = held_.erase(it);
        } else {
            failed = true;
            ++it;
        }
    }
    set_held_flag();
    if (failed)
        log(hooks, kRefusedLine);
    return failed ? UnsavedCaptureOutcome::failed
                  : (stored ? UnsavedCaptureOutcome::stored : UnsavedCaptureOutcome::nothing);
}

UnsavedCaptureOutcome UnsavedCapture::store_copy() {
    std::lock_guard storing(storing_);
    UnsavedCaptureHooks hooks = current_hooks();
    auto outcome = store_all(hooks.peek_take ? hooks.peek_take() : std::nullopt, false, false);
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
    std::lock_guard storing(storing_);
    UnsavedCaptureHooks hooks = current_hooks();
    // First what is there now, in case the engine's stop takes long or never ends (the program may
    // be ended meanwhile); then the whole take.
    std::optional<nlohmann::json> so_far = hooks.peek_take ? hooks.peek_take() : std::nullopt;
    auto first = store_all(so_far, false, false);
    // The engine stops outside the lock: a stop_capture of the page that is under way finishes
    // before it and hands its take over through take_stopped.
    std::optional<nlohmann::json> take = hooks.stop_take ? hooks.stop_take() : std::nullopt;
    if (take)
        take_stopped(*take);
    auto outcome = store_all(std::nullopt, true, true);
    bool recorded = so_far.has_value() || take.has_value();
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
                       return nlohmann::json{{"stopped_at", notice->stopped_at},
                                             {"stored", notice->stored}};
                   });
}

}  // namespace kivo::shell
