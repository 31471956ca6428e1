#include "desktop/shell/main_window.h"

#include <algorithm>

#include "desktop/shell/capture_log.h"

namespace kivo::shell {

MainWindow::MainWindow(platform::Shell& shell, ProcessFlags& flags,
                       const capture::CaptureEngine& engine, Delays& delays,
                       UnsavedCapture& unsaved, TaskRunner& store_lane, MainWindowHooks hooks)
    : shell_(shell),
      flags_(flags),
      engine_(engine),
      delays_(delays),
      unsaved_(unsaved),
      store_lane_(store_lane),
      hooks_(std::move(hooks)) {}

void MainWindow::on_run_event(platform::RunEvent& event) {
    switch (event.kind) {
        case platform::RunEventKind::exiting:
            if (hooks_.wait_for_restart)
                hooks_.wait_for_restart();
            break;
        case platform::RunEventKind::exit_requested:
            if (!event.code && notes_busy(flags_, engine_)) {
                event.prevent_exit = true;
                request_quit();
            }
            break;
    }
}

void MainWindow::end_requested_by_system() {
    if (!flags_.ended_by_system.exchange(true)) {
        // Each on a delayed thread of its own: the end comes at its time whatever holds up the
        // rest (the seal before it waits for a kept-file write only so long).
        delays_.after(kSystemEndDeadline - kLastKeepLead, [this] { last_keep_before_deadline(); });
        delays_.after(kSystemEndDeadline, [this] { end_at_deadline(); });
    }
    // At a logout the page, the display and the sound server are ending at this same moment.
    (void)unsaved_.keep_before_end(kEndStoreWait);
    shell_.post([this] { request_quit(); });
}

void MainWindow::last_keep_before_deadline() {
    (void)unsaved_.keep_before_end(kEndStoreWait);
    log_line(kSystemEndLateMessage);
    if (!flags_.quit_forced.exchange(true))
        shell_.exit(0);
}

void MainWindow::end_at_deadline() {
    if (hooks_.end_at_once)
        hooks_.end_at_once(0);
}

void MainWindow::request_quit() {
    // A capture kept for a page that could not save it gets another try first, unless a store is
    // under way (the main thread never waits for one).
    if (unsaved_.holds_refused()) {
        (void)unsaved_.store_held(false);
        try_held_later();
    }
    if (!notes_busy(flags_, engine_)) {
        shell_.exit(0);
        return;
    }
    show_main_window();
    shell_.emit("quit-requested", nullptr);
    // Of two requests exactly one finds the flag clear and starts the watchdog; the event above
    // still goes out on every request.
    if (flags_.quit_pending.exchange(true))
        return;
    std::uint64_t generation = flags_.quit_generation.fetch_add(1) + 1;
    delays_.after(kQuitSaveDeadline, [this, generation] { quit_watchdog(generation); });
}

void MainWindow::quit_watchdog(std::uint64_t generation) {
    // A quit that was cancelled, or cancelled and asked again, is not forced by an old watchdog.
    if (!flags_.quit_pending.load() || flags_.quit_generation.load() != generation)
        return;
    if (flags_.ended_by_system.load()) {
        end_for_system();
        return;
    }
    // The page did not save: what it left is stored from the backend's copy first, and a capture
    // that has no lasting copy on disk makes the backend ask the member itself.
    if (!kept_for_good(unsaved_.store_now())) {
        ask_before_quitting();
        return;
    }
    log_line(kQuitWatchdogMessage);
    flags_.quit_forced.store(true);
    shell_.exit(0);
}

void MainWindow::end_for_system() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    delays_.after(std::chrono::milliseconds(0), [this, done] {
        (void)unsaved_.store_now();
        finish_system_end(done);
    });
    // A stop that hangs (a dead sound server or speech service) does not keep the program alive:
    // what the engine answered before it is on disk already.
    delays_.after(kSystemEndStopWait, [this, done] { finish_system_end(done); });
}

void MainWindow::finish_system_end(const std::shared_ptr<std::atomic<bool>>& done) {
    if (done->exchange(true))
        return;
    (void)unsaved_.keep_before_end(kEndStoreWait);
    log_line(kQuitWatchdogMessage);
    if (!flags_.quit_forced.exchange(true))
        shell_.exit(0);
}

bool MainWindow::quit_under_way() const {
    return flags_.quit_pending.load() || flags_.quit_forced.load() ||
           flags_.ended_by_system.load() || asking_to_quit_.load();
}

namespace {

// What the member hears when a library ended Kivo and it does not start again.
std::string sudden_end_words(const platform::SuddenEnd& end, UnsavedCaptureOutcome kept) {
    std::string words = end.kind == platform::SuddenEndKind::web_engine_launch
                            ? "Kivo closed because the page of its window stopped twice within "
                              "a minute while it was being started."
                            : "Kivo closed after an error it could not recover from.";
    if (kept == UnsavedCaptureOutcome::kept_until_logout)
        words +=
            " What you had not saved is kept only until you log out, so open Kivo again "
            "before then.";
    else if (kept == UnsavedCaptureOutcome::failed)
        words += " What you had not saved could not be kept.";
    else if (kept != UnsavedCaptureOutcome::nothing)
        words += " What you had not saved is kept, and comes back when you open Kivo again.";
    return words;
}

}  // namespace

bool MainWindow::on_sudden_end(const platform::SuddenEnd& end) {
    // Each on a delayed thread of its own, as at a system's end: this thread may be held up by
    // the keeping (a lock, a disk), and the program neither hangs nor starts again late.
    delays_.after(kSystemEndDeadline - kLastKeepLead, [] { log_line(kSuddenEndLateMessage); });
    delays_.after(kSystemEndDeadline, [this] {
        if (hooks_.end_at_once)
            hooks_.end_at_once(quit_under_way() ? 0 : 1);
    });
    log_line("[kivo] " + std::string(end.why) + " — keeping what is unsaved");
    const auto kept = unsaved_.keep_before_end(kEndStoreWait);
    // A quit signal that arrived meanwhile may not have reached the quit flow yet, and one arriving
    // from now on ends the program at once: none is lost to a new start.
    const bool signalled = hooks_.stop_quit_signals && hooks_.stop_quit_signals();
    if (end.can_start_again && (signalled || quit_under_way())) {
        log_line("[quit] a quit was asked for — ending instead of starting Kivo again");
        if (hooks_.end_at_once)
            hooks_.end_at_once(0);
        return false;
    }
    if (end.can_start_again) {
        log_line("[kivo] kept what is unsaved, then starting Kivo again");
        return true;
    }
    if (end.kind == platform::SuddenEndKind::display_lost) {
        log_line("[quit] kept what is unsaved, then ending");
        return false;
    }
    log_line(end.kind == platform::SuddenEndKind::web_engine_launch
                 ? "[quit] kept what is unsaved, then ending: Kivo started again less than a "
                   "minute ago"
                 : "[quit] kept what is unsaved, then ending: Kivo starts again only when its web "
                   "engine could not start the page");
    if (hooks_.tell_member)
        hooks_.tell_member(sudden_end_words(end, kept));
    return false;
}

void MainWindow::kept_open() {
    log_line(kQuitKeptOpenMessage);
    try_held_later();
}

void MainWindow::try_held_later() {
    if (held_retry_armed_.exchange(true))
        return;
    delays_.after(kHeldCaptureRetry, [this] {
        held_retry_armed_.store(false);
        (void)unsaved_.store_held();
        if (unsaved_.holds_refused())
            try_held_later();
    });
}

void MainWindow::ask_before_quitting() {
    std::uint64_t generation = question_generation_.fetch_add(1) + 1;
    if (!hooks_.questions) {
        quit_keeping_what_it_can();
        return;
    }
    // The quit waits for the answer; the watchdog of a later quit is the page's again.
    asking_to_quit_.store(true);
    flags_.quit_pending.store(false);
    try_held_later();
    hooks_.questions->ask(
        {std::string(kQuitQuestionTitle), unsaved_.quit_question(), "Stay open", "Quit anyway"},
        [this, generation](bool quit) {
            if (question_generation_.exchange(generation + 1) != generation)
                return;
            if (quit) {
                quit_keeping_what_it_can();
            } else {
                asking_to_quit_.store(false);
                log_line(kQuitKeptOpenMessage);
            }
        });
    delays_.after(kQuitQuestionWait, [this, generation] {
        if (question_generation_.exchange(generation + 1) != generation)
            return;
        log_line("[quit] nobody answered whether to quit without storing a recording — quitting");
        shell_.post([this] { quit_keeping_what_it_can(); });
    });
}

void MainWindow::quit_keeping_what_it_can() {
    if (!kept_for_good(unsaved_.keep_before_end(kEndStoreWait)))
        log_line("[quit] quitting although a recording is kept only until logout, or nowhere");
    flags_.quit_forced.store(true);
    shell_.exit(0);
}

void MainWindow::page_gone() {
    log_line("[kivo] the page's process ended");
    // Stored off the main thread, as the engine may take a while to stop.
    delays_.after(std::chrono::milliseconds(0), [this] {
        auto outcome = unsaved_.store_now(true);
        shell_.post([this, outcome] { after_page_gone(outcome); });
    });
}

void MainWindow::after_page_gone(UnsavedCaptureOutcome outcome) {
    // The page that marked its work unsaved is gone; what it left is on disk, or held apart (which
    // keeps a quit asking) until the store takes it.
    flags_.capture_unsaved.store(false);
    bool at_risk = !kept_for_good(outcome);
    if (flags_.quit_pending.load() && flags_.ended_by_system.load()) {
        if (at_risk)
            (void)unsaved_.keep_before_end(kEndStoreWait);
        flags_.quit_forced.store(true);
        shell_.exit(0);
        return;
    }
    if (flags_.quit_pending.load() && !at_risk) {
        flags_.quit_forced.store(true);
        shell_.exit(0);
        return;
    }
    if (flags_.quit_pending.load())
        ask_before_quitting();
    else if (unsaved_.holds_refused())
        try_held_later();
    if (!engine_.is_recording() && shell_.has_window(kRecorderWindow))
        (void)shell_.close(kRecorderWindow);
    load_page_again();
}

void MainWindow::load_page_again() {
    // Never at once, and longer each time the page ends again before it settled: loading it in a
    // loop would only keep the machine busy. No pause shields the new page's process while the web
    // engine starts it: one that dies then (a second kill, a crash at its start) ends the whole
    // program from within the engine, and Kivo starts again in its place.
    losses_at_load_ = page_settled_ ? 0 : losses_at_load_ + 1;
    auto pause = std::chrono::milliseconds(1000);
    for (int doubling = 1; doubling < losses_at_load_ && pause < kMaxReloadPause; ++doubling)
        pause *= 2;
    pause = std::min(pause, kMaxReloadPause);
    std::uint64_t generation = ++page_generation_;
    page_settled_ = false;
    log_line("[kivo] loading the page again in " + std::to_string(pause.count() / 1000) + " s");
    delays_.after(pause, [this, generation] {
        shell_.post([this, generation] {
            if (generation != page_generation_)
                return;
            (void)shell_.reload(kMainWindow);
            delays_.after(kPageSettleTime, [this, generation] {
                shell_.post([this, generation] {
                    if (generation == page_generation_)
                        page_settled_ = true;
                });
            });
        });
    });
}

void MainWindow::quit_app(bool anyway, QuitAnswer answer) {
    // What the page could not store (its drafts the store refused) and the held copies get one more
    // try, and are sealed on disk when the store refuses them; a quit the member asked for stays
    // open while one has no lasting copy on disk, and one the member insisted on, or the system
    // asked for, keeps them as it can (sealing waits for no store).
    if (anyway || flags_.ended_by_system.load()) {
        if (!kept_for_good(unsaved_.keep_before_end(kEndStoreWait)))
            log_line("[quit] quitting although a recording is kept only until logout, or nowhere");
        flags_.quit_forced.store(true);
        shell_.exit(0);
        answer({});
        return;
    }
    // The store runs on its lane, behind any store of the page's still under way, and may never
    // answer (a hung disk): whichever comes first, its answer or the deadline, settles the quit.
    struct Asked {
        std::atomic<bool> settled{false};
        QuitAnswer answer;
    };
    auto asked = std::make_shared<Asked>();
    asked->answer = std::move(answer);
    delays_.after(kQuitStoreWait, [this, asked] {
        if (asked->settled.exchange(true))
            return;
        log_line(kQuitStoreLateMessage);
        finish_quit(unsaved_.keep_before_end(kEndStoreWait), asked->answer);
    });
    store_lane_.post([this, asked] {
        auto outcome = unsaved_.store_copy();
        if (!asked->settled.exchange(true))
            finish_quit(outcome, asked->answer);
    });
}

void MainWindow::finish_quit(UnsavedCaptureOutcome outcome, const QuitAnswer& answer) {
    if (!kept_for_good(outcome)) {
        kept_open();
        flags_.quit_pending.store(false);
        answer(std::unexpected(unsaved_.quit_question()));
        return;
    }
    flags_.quit_forced.store(true);
    shell_.exit(0);
    answer({});
}

void MainWindow::cancel_quit() {
    if (flags_.ended_by_system.load())
        return;
    flags_.quit_pending.exchange(false);
}

void MainWindow::show_main_window() {
    if (shell_.has_window(kMainWindow)) {
        (void)shell_.unminimize(kMainWindow);
        (void)shell_.show(kMainWindow);
        (void)shell_.focus(kMainWindow);
    }
    if (shell_.has_window(kRecorderWindow))
        (void)shell_.close(kRecorderWindow);
}

void MainWindow::focus_main_window() {
    show_main_window();
    if (engine_.is_recording())
        shell_.emit("tray-open-recording", nullptr);
}

void MainWindow::set_window_theme(std::string_view theme) {
    if (shell_.has_window(kMainWindow))
        (void)shell_.set_theme(kMainWindow, theme == "dark" ? platform::WindowTheme::dark
                                                            : platform::WindowTheme::light);
}

void MainWindow::on_tray_icon_click() {
    show_main_window();
}

void MainWindow::on_shortcut(const platform::Shortcut& shortcut, platform::ShortcutState state) {
    if (state != platform::ShortcutState::pressed || !(shortcut == platform::new_note_shortcut()))
        return;
    show_main_window();
    shell_.emit("hotkey-new-note", nullptr);
}

void MainWindow::on_window_event(platform::WindowEvent& event) {
    if (event.label != kMainWindow)
        return;
    switch (event.kind) {
        case platform::WindowEventKind::focus_gained:
            if (shell_.has_window(kRecorderWindow))
                (void)shell_.close(kRecorderWindow);
            break;
        case platform::WindowEventKind::focus_lost:
            if (!engine_.is_recording())
                break;
            if (main_window_away())
                show_recorder();
            recheck_after_delay(kFocusLossRecheck);
            break;
        case platform::WindowEventKind::close_requested:
            event.prevent_close = true;
            (void)shell_.hide(kMainWindow);
            if (engine_.is_recording())
                show_recorder();
            break;
        case platform::WindowEventKind::page_gone:
            page_gone();
            break;
        case platform::WindowEventKind::destroyed:
            break;
    }
}

void MainWindow::recheck_after_delay(std::chrono::milliseconds delay) {
    delays_.after(delay, [this] {
        if (engine_.is_recording())
            shell_.post([this] { focus_loss_recheck(); });
    });
}

void MainWindow::focus_loss_recheck() {
    if (!engine_.is_recording() || !shell_.has_window(kMainWindow))
        return;
    if (main_window_away() || !main_window_focused())
        show_recorder();
}

bool MainWindow::main_window_focused() {
    if (!shell_.has_window(kMainWindow))
        return true;
    auto focused = shell_.is_focused(kMainWindow);
    return !focused || *focused;
}

bool MainWindow::main_window_away() {
    auto minimized = shell_.is_minimized(kMainWindow);
    if (minimized && *minimized)
        return true;
    auto visible = shell_.is_visible(kMainWindow);
    return visible && !*visible;
}

void MainWindow::show_recorder() {
    if (hooks_.show_recorder_window)
        hooks_.show_recorder_window();
}

}  // namespace kivo::shell
