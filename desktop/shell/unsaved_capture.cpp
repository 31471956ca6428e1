#include "desktop/shell/unsaved_capture.h"

#include <utility>

namespace kivo::shell {

void UnsavedCapture::set_hooks(UnsavedCaptureHooks hooks) {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

void UnsavedCapture::keep(std::optional<transcription::CaptureDraft> draft) {
    std::lock_guard lock(mutex_);
    // A stopped take belongs to the draft that was running it; once the page's draft no longer
    // runs a take (it holds the take now, or the composer changed), or a new take starts, it goes.
    bool was_running = draft_ && draft_->take_running;
    if (!draft || !draft->take_running || !was_running || draft->uuid != draft_->uuid)
        stopped_take_.reset();
    draft_ = std::move(draft);
}

void UnsavedCapture::take_stopped(const nlohmann::json& result) {
    std::lock_guard lock(mutex_);
    if (draft_ && draft_->take_running)
        stopped_take_ = result;
}

bool UnsavedCapture::holds_draft() const {
    std::lock_guard lock(mutex_);
    return draft_.has_value();
}

UnsavedCaptureOutcome UnsavedCapture::store_now() {
    std::lock_guard storing(storing_);
    UnsavedCaptureHooks hooks;
    {
        std::lock_guard lock(mutex_);
        hooks = hooks_;
    }
    // The engine stops first, outside the lock: a stop_capture of the page that is under way
    // finishes before it and hands its take over through take_stopped.
    std::optional<nlohmann::json> take = hooks.stop_take ? hooks.stop_take() : std::nullopt;

    std::optional<transcription::CaptureDraft> draft;
    {
        std::lock_guard lock(mutex_);
        // Kept like a take the page's own stop answered, so a store that fails can be tried again.
        if (draft_ && draft_->take_running && take)
            stopped_take_ = take;
        take = stopped_take_;
        draft = draft_;
    }
    if (!draft)
        return UnsavedCaptureOutcome::nothing;
    auto record = transcription::complete_capture_draft(
        *draft, draft->take_running ? take : std::nullopt, hooks.now_utc ? hooks.now_utc() : "");
    bool stored = record && hooks.store && hooks.store(draft->uuid, record->dump());
    if (record && !stored) {
        if (hooks.log_line)
            hooks.log_line("[capture] the recording the page left could not be stored");
        return UnsavedCaptureOutcome::failed;
    }
    {
        std::lock_guard lock(mutex_);
        if (draft_ && draft_->uuid == draft->uuid) {
            draft_.reset();
            stopped_take_.reset();
        }
    }
    if (!record)
        return UnsavedCaptureOutcome::nothing;
    if (hooks.log_line)
        hooks.log_line("[capture] kept the recording the page could not save");
    return UnsavedCaptureOutcome::stored;
}

void register_unsaved_capture_commands(commands::CommandTable& table, UnsavedCapture& unsaved) {
    table.set_body("keep_capture_draft",
                   [&unsaved](const commands::CommandArgs& args,
                              commands::CommandContext&) -> commands::CommandResult {
                       auto draft = args.optional_record<transcription::CaptureDraft>(
                           "draft", transcription::read_capture_draft);
                       if (!draft)
                           return std::unexpected(draft.error());
                       unsaved.keep(std::move(*draft));
                       return nullptr;
                   });
}

}  // namespace kivo::shell
