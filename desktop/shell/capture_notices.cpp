/*
 * Words and shows the desktop notices about a recording. Commands from the front end are checked
 * argument by argument; a fixed notice then goes straight to the runner, while a capture problem
 * is registered under its key and waits. After its delay the registration circles through check, a
 * focus probe on the main thread and on_focus_answer until it is shown or dropped.
 * CaptureProblems, behind its own lock, is the shared state that settles which registrations are
 * still alive and when the next may appear. The waiting steps carry only a shared registration and
 * look it up again each time, so withdrawing one needs no timer to be cancelled.
 */
#include "desktop/shell/capture_notices.h"

#include <algorithm>

#include "desktop/shell/main_window.h"
#include "desktop/shell/notice_text.h"
#include "desktop/shell/process_utils.h"

namespace kivo::shell {

namespace {

// Applies to the title in call_switching_notice only; the other fixed notices pass their titles
// through trim_text without this limit.
constexpr std::size_t kSwitchTitleLimit = 120;

}  // namespace

// `absent` selects the silence wording. The 15 minutes are fixed text, nothing is measured here;
// only the countdown follows the argument, so 60 gives "in 60 seconds."
Notice call_ended_notice(std::uint32_t seconds, bool absent) {
    std::string tail = "Kivo will finish your notes in " + std::to_string(seconds) + " seconds.";
    if (absent)
        return {"Still recording?", "Nothing has been said for 15 minutes. " + tail};
    return {"Call ended", tail};
}

Notice call_switching_notice(std::uint32_t seconds, std::string_view title) {
    // The emptiness test comes after trimming, so a title of nothing but white space also becomes
    // "the next meeting".
    std::string t = trim_and_cut(title, kSwitchTitleLimit);
    std::string next = t.empty() ? "the next meeting" : t;
    return {"Moved to your next meeting?", "Kivo will save these notes and start on " + next +
                                               " in " + std::to_string(seconds) + " seconds."};
}

Notice record_failed_notice(std::string_view title) {
    std::string t = trim_text(title);
    return {"Couldn't start recording",
            t.empty() ? "Open Kivo to try again." : t + ": open Kivo to try again."};
}

Notice switch_failed_notice(std::string_view saved_title) {
    std::string s = trim_text(saved_title);
    return {"Couldn't save your notes",
            s.empty() ? "Your notes are still open in Kivo, so nothing new started."
                      : s + " is still open in Kivo, so nothing new started."};
}

// `queued` selects both the title and the first sentence. With "Retro", "Standup" and true the
// body is "Retro: writing them up. Now taking notes on Standup."; an empty new title leaves out
// the second sentence, and an empty saved title is replaced by "Your notes".
Notice recording_switched_notice(std::string_view saved_title, std::string_view title,
                                 bool queued) {
    std::string s = trim_text(saved_title);
    if (s.empty())
        s = "Your notes";
    std::string t = trim_text(title);
    std::string body = queued ? s + ": writing them up."
                              : s + " is safe on this Mac and syncs when you reopen Kivo online.";
    if (!t.empty())
        body += " Now taking notes on " + t + ".";
    return {queued ? "Notes saved" : "Notes kept on this Mac", body};
}

// All the tests and the insertion happen under one lock, so two threads adding the same key cannot
// both succeed. A refusal changes nothing. A full registry accepts keys again once an entry is
// shown, removed or cleared.
std::optional<std::uint64_t> CaptureProblems::add(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (key.empty() || pending_.size() >= kMaxPendingProblems)
        return std::nullopt;
    if (std::ranges::find(shown_, key) != shown_.end())
        return std::nullopt;
    if (std::ranges::any_of(pending_, [&](const Pending& p) { return p.key == key; }))
        return std::nullopt;
    // Ids are not reused, so a wake-up left over from a cleared registration does not match a
    // later one with the same key. The first id is 0: callers must test the optional, not the
    // number.
    std::uint64_t id = next_id_++;
    pending_.push_back({std::string(key), id});
    return id;
}

bool CaptureProblems::is_pending(std::string_view key, std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(pending_,
                               [&](const Pending& p) { return p.key == key && p.id == id; });
}

// Leaves shown_ alone, so a key dropped before it was shown can be registered again.
void CaptureProblems::remove(std::string_view key, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const Pending& p) { return p.key == key && p.id == id; });
}

// Matches on the key whatever the id, because the front end knows only keys. Wake-ups already
// scheduled still run, find nothing pending and end there.
void CaptureProblems::clear(std::string_view key) {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const Pending& p) { return p.key == key; });
}

// The lookup, the spacing test and the recording of the result share one lock, so two
// registrations that become ready together cannot both be shown. If one was shown at 0 s, another
// asking at 12 s is told to wait 18 s, and at exactly 30 s it may be shown.
CaptureProblems::Decision CaptureProblems::decide(std::string_view key, std::uint64_t id,
                                                  std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = std::ranges::find_if(pending_,
                                   [&](const Pending& p) { return p.key == key && p.id == id; });
    if (it == pending_.end())
        return {Decision::Kind::gone, {}};
    // Before the first notice last_shown_ is empty and there is no wait. A waiting entry stays in
    // pending_, still counts towards the limit and can still be cleared.
    if (last_shown_ && now - *last_shown_ < kProblemSpacing)
        return {Decision::Kind::wait, kProblemSpacing - (now - *last_shown_)};
    // The key and the time are recorded at the decision, before the notification reaches the
    // desktop. One that the desktop then refuses still uses up its key and the spacing.
    pending_.erase(it);
    last_shown_ = now;
    // Dropping the oldest key before adding the new one keeps the list at kRememberedProblemKeys.
    // A dropped key can be registered and shown once more.
    if (shown_.size() >= kRememberedProblemKeys)
        shown_.pop_front();
    shown_.emplace_back(key);
    return {Decision::Kind::show, {}};
}

std::size_t CaptureProblems::pending_count() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

CaptureNotices::CaptureNotices(NoticeServices services) : services_(services) {}

void CaptureNotices::show_notification(std::string title, std::string body) {
    // The task owns its strings because the caller may be gone by the time it runs. It also holds
    // `this`, so the object must still exist then.
    services_.runner.post([this, title = std::move(title), body = std::move(body)] {
        // A notice the desktop cannot show is lost; nothing waits for it.
        (void)services_.notifications.show(title, body);
    });
}

void CaptureNotices::notify_capture_problem(std::string_view key, std::string_view title,
                                            std::string_view body,
                                            std::optional<std::uint32_t> delay_secs) {
    // Cleaning comes before registration, so a title that cleans to nothing takes no pending slot
    // and does not block its key.
    std::string clean_title = clean_notice_text(title, kProblemTitleLimit);
    if (clean_title.empty())
        return;
    std::string clean_body = clean_notice_text(body, kProblemBodyLimit);
    auto id = problems_.add(key);
    if (!id)
        return;
    // An absent delay counts as 0 and a long one is cut, so 1000 becomes 300 seconds.
    std::uint32_t delay = std::min(delay_secs.value_or(0), kProblemDelayCapSecs);
    auto registration = std::make_shared<Registration>();
    registration->key = std::string(key);
    registration->id = *id;
    registration->title = std::move(clean_title);
    registration->body = std::move(clean_body);
    services_.delays.after(std::chrono::seconds(delay), [this, registration] {
        // The time for giving up starts when the delay is over, not at registration: a problem
        // delayed by 300 s still has the full kProblemGiveUp after that. This is the last write to
        // the registration; from here on it is passed around as const.
        registration->start = services_.clock.steady_now();
        check(registration);
    });
}

void CaptureNotices::clear_capture_problem(std::string_view key) {
    problems_.clear(key);
}

// Every round begins here: after the first delay, after a retry behind a focused window and after
// a wait for the spacing. Each round therefore tests again whether the registration is pending,
// the recording runs and the time is not used up.
void CaptureNotices::check(const Shared& registration) {
    const Registration& r = *registration;
    // Cleared or otherwise gone: returning without scheduling anything ends the chain for this
    // registration.
    if (!problems_.is_pending(r.key, r.id))
        return;
    // A notice about a recording that has stopped is dropped; its key may be used again.
    if (!services_.engine.is_recording() ||
        services_.clock.steady_now() - r.start > kProblemGiveUp) {
        problems_.remove(r.key, r.id);
        return;
    }
    // Whoever comes first, the main thread's answer or the time-out, carries the registration on.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // exchange returns the earlier value, so exactly one of the two lambdas sees false and goes
    // on. If both did, the registration would continue in two chains of checks. The flag is shared
    // and atomic because the lambdas may run on different threads and either can outlive the
    // other.
    services_.shell.post([this, registration, answered] {
        bool focused = main_window_focused();
        if (!answered->exchange(true))
            on_focus_answer(registration, focused);
    });
    // A main thread that does not answer is taken as focused, which leads to a later retry and not
    // to a notice. An answer that arrives after this is ignored, even if it says the window is not
    // in front.
    services_.delays.after(kFocusAnswerWait, [this, registration, answered] {
        if (!answered->exchange(true))
            on_focus_answer(registration, true);
    });
}

// Ends the chain when the notice is shown or gone; otherwise it schedules exactly one further
// check.
void CaptureNotices::on_focus_answer(const Shared& registration, bool main_focused) {
    if (main_focused) {
        // The retry goes through check and not straight to a new probe, so a recording that stops
        // meanwhile drops the notice at the next round.
        services_.delays.after(kMainInFrontRetry, [this, registration] { check(registration); });
        return;
    }
    const Registration& r = *registration;
    // Time has passed since check looked, and the key may have been cleared meanwhile, so decide
    // does its own lookup.
    auto decision = problems_.decide(r.key, r.id, services_.clock.steady_now());
    switch (decision.kind) {
        case CaptureProblems::Decision::Kind::gone:
            return;
        case CaptureProblems::Decision::Kind::wait: {
            // Rounded up, so the wake-up never falls short of the spacing.
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(decision.wait);
            // Back to check rather than to showing: by then the window may be in front again, the
            // recording may have stopped, or another problem may have been shown and started a new
            // spacing.
            services_.delays.after(wait, [this, registration] { check(registration); });
            return;
        }
        case CaptureProblems::Decision::Kind::show:
            show_notification(r.title, r.body);
            return;
    }
}

bool CaptureNotices::main_window_focused() {
    auto& shell = services_.shell;
    if (!shell.has_window(kMainWindow))
        return true;
    auto focused = shell.is_focused(kMainWindow);
    // `!focused` is tested first because only a present answer may be read; a failed query holds
    // the notice back just as a focused window does.
    return !focused || *focused;
}

namespace {

// Reads every argument of a fixed notice (in the order of its parameters), then shows it.
template <typename Read>
commands::CommandBody notice_body(CaptureNotices& notices, Read read) {
    // The command keeps a reference to `notices`, which must live as long as the table can run it.
    // A refused argument returns its error before anything is shown; success answers null, whether
    // or not the desktop accepts the notification.
    return [&notices, read](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
        std::expected<Notice, std::string> notice = read(args);
        if (!notice)
            return std::unexpected(notice.error());
        notices.show_notification(notice->title, notice->body);
        return nullptr;
    };
}

}  // namespace

// Arguments are read one at a time and the first bad one ends the command, so the order of the
// reads decides which error is reported when several are wrong.
void register_notice_commands(commands::CommandTable& table, CaptureNotices& notices) {
    table.set_body(
        "notify_call_ended",
        notice_body(notices, [](const commands::CommandArgs& args) -> std::expected<Notice, std::string> {
            auto seconds = args.u32("seconds");
            if (!seconds)
                return std::unexpected(seconds.error());
            // The countdown does not reach the notice, but a value of the wrong type still refuses
            // the command.
            if (auto countdown = args.optional_u64("countdown"); !countdown)
                return std::unexpected(countdown.error());
            auto absent = args.optional_boolean("absent");
            if (!absent)
                return std::unexpected(absent.error());
            // Two layers are unpacked here: the error was handled above, and an argument that is
            // missing or null then counts as false.
            return call_ended_notice(*seconds, absent->value_or(false));
        }));
    table.set_body(
        "notify_call_switching",
        notice_body(notices, [](const commands::CommandArgs& args) -> std::expected<Notice, std::string> {
            auto seconds = args.u32("seconds");
            if (!seconds)
                return std::unexpected(seconds.error());
            auto title = args.text("title");
            if (!title)
                return std::unexpected(title.error());
            if (auto countdown = args.optional_u64("countdown"); !countdown)
                return std::unexpected(countdown.error());
            return call_switching_notice(*seconds, *title);
        }));
    table.set_body(
        "notify_record_failed",
        notice_body(notices, [](const commands::CommandArgs& args) -> std::expected<Notice, std::string> {
            // The meeting id is required although the wording does not use it; without it the
            // command is refused.
            if (auto meeting = args.text("meetingId"); !meeting)
                return std::unexpected(meeting.error());
            auto title = args.text("title");
            if (!title)
                return std::unexpected(title.error());
            return record_failed_notice(*title);
        }));
    table.set_body(
        "notify_recording_switched",
        notice_body(notices, [](const commands::CommandArgs& args) -> std::expected<Notice, std::string> {
            if (auto meeting = args.text("meetingId"); !meeting)
                return std::unexpected(meeting.error());
            auto saved = args.text("savedTitle");
            if (!saved)
                return std::unexpected(saved.error());
            auto title = args.text("title");
            if (!title)
                return std::unexpected(title.error());
            auto queued = args.boolean("queued");
            if (!queued)
                return std::unexpected(queued.error());
            return recording_switched_notice(*saved, *title, *queued);
        }));
    table.set_body(
        "notify_switch_failed",
        notice_body(notices, [](const commands::CommandArgs& args) -> std::expected<Notice, std::string> {
            auto saved = args.text("savedTitle");
            if (!saved)
                return std::unexpected(saved.error());
            return switch_failed_notice(*saved);
        }));
    table.set_body("notify_capture_problem",
                   [&notices](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto key = args.text("key");
                       if (!key)
                           return std::unexpected(key.error());
                       auto title = args.text("title");
                       if (!title)
                           return std::unexpected(title.error());
                       auto body = args.text("body");
                       if (!body)
                           return std::unexpected(body.error());
                       auto delay = args.optional_u32("delaySecs");
                       if (!delay)
                           return std::unexpected(delay.error());
                       // The command succeeds even when the problem is not registered, for example
                       // because its key is already pending or was shown before, so the front end
                       // cannot tell from the answer.
                       notices.notify_capture_problem(*key, *title, *body, *delay);
                       return nullptr;
                   });
    table.set_body("clear_capture_problem",
                   [&notices](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto key = args.text("key");
                       if (!key)
                           return std::unexpected(key.error());
                       // Clearing a key that is not pending is a success as well.
                       notices.clear_capture_problem(*key);
                       return nullptr;
                   });
}

}  // namespace kivo::shell
