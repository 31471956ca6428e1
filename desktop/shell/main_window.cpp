#include "desktop/shell/main_window.h"

#include "desktop/shell/capture_log.h"

namespace kivo::shell {

MainWindow::MainWindow(platform::Shell& shell, ProcessFlags& flags,
                       const capture::CaptureEngine& engine, Delays& delays,
                       UnsavedCapture& unsaved, MainWindowHooks hooks)
    : shell_(shell),
      flags_(flags),
      engine_(engine),
      delays_(delays),
      unsaved_(unsaved),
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

void MainWindow::request_quit() {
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
    // The page did not save: what it left is stored from the backend's copy first, and a capture
    // the store did not take keeps the program open (with the quit no longer pending, so that a
    // later quit asks again).
    if (unsaved_.store_now() == UnsavedCaptureOutcome::failed) {
        log_line(kQuitKeptOpenMessage);
        flags_.capture_unsaved.store(true);
        flags_.quit_pending.store(false);
        return;
    }
    log_line(kQuitWatchdogMessage);
    flags_.quit_forced.store(true);
    shell_.exit(0);
}

void MainWindow::page_gone() {
    log_line("[kivo] the page's process ended");
    delays_.after(std::chrono::milliseconds(0), [this] {
        auto outcome = unsaved_.store_now();
        shell_.post([this, outcome] { after_page_gone(outcome); });
    });
}

void MainWindow::after_page_gone(UnsavedCaptureOutcome outcome) {
    if (outcome == UnsavedCaptureOutcome::failed) {
        // Still only in memory: a quit keeps waiting for it (the watchdog tries the store again).
        log_line(kQuitKeptOpenMessage);
        flags_.capture_unsaved.store(true);
    } else {
        // The page that marked its work unsaved is gone, and its work is on disk.
        flags_.capture_unsaved.store(false);
        if (flags_.quit_pending.load()) {
            flags_.quit_forced.store(true);
            shell_.exit(0);
            return;
        }
    }
    if (!engine_.is_recording() && shell_.has_window(kRecorderWindow))
        (void)shell_.close(kRecorderWindow);
    (void)shell_.reload(kMainWindow);
}

void MainWindow::quit_app() {
    flags_.quit_forced.store(true);
    shell_.exit(0);
}

void MainWindow::cancel_quit() {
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
