#pragma once
// The main window and the quit flow. Closing the main window only hides it: the program lives on in
// the tray. A quit exits at once when no work would be lost; otherwise the main window comes
// forward, the page hears "quit-requested" and saves, then calls quit_app (or cancel_quit to stay
// open). A watchdog forces the exit 12 s after the first pending request when the page does
// neither. Whatever the page has not saved is stored from the backend's copy (UnsavedCapture)
// before such an exit, and at once when the page's process ends; the program never exits over a
// capture that has no copy on disk.
//
// Every window operation and event emission here may fail; failures are dropped. Handlers and
// commands run on the main thread; the watchdog and the focus re-check run on their own threads and
// reach windows only through the shell (an exit request, a task posted to the main thread).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <functional>
#include <memory>
#include <string_view>

#include "desktop/shell/capture_state.h"
#include "desktop/shell/delays.h"
#include "desktop/shell/process_flags.h"
#include "desktop/shell/unsaved_capture.h"
#include "platform/global_shortcut.h"
#include "platform/question.h"
#include "platform/shell.h"

namespace kivo::shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kRecorderWindow = "recorder";
inline constexpr std::chrono::milliseconds kQuitSaveDeadline{12'000};
inline constexpr std::chrono::milliseconds kFocusLossRecheck{180};
inline constexpr std::string_view kQuitWatchdogMessage =
    "[quit] frontend didn't finish saving in time — quitting anyway";
inline constexpr std::string_view kQuitKeptOpenMessage =
    "[quit] a recording could not be stored on disk, so Kivo stays open";
// Told to end by the system, the program ends by this time whatever the page, the store, a lock or
// a disk does, a second within the 15 s it promises; what is unsaved is sealed once more this long
// before.
inline constexpr std::chrono::milliseconds kSystemEndDeadline{14'000};
inline constexpr std::chrono::milliseconds kLastKeepLead{1'000};
// How long an ending program waits for the engine's stop, and for a store already under way.
inline constexpr std::chrono::milliseconds kSystemEndStopWait{2'000};
inline constexpr std::chrono::milliseconds kEndStoreWait{1'000};
inline constexpr std::string_view kSystemEndLateMessage =
    "[quit] Kivo did not end in time after the system asked it to — ending now";
static_assert(kSystemEndDeadline == platform::kStartAgainWithin,
              "a start in place is over within the time a system's end has");
inline constexpr std::string_view kSuddenEndLateMessage =
    "[kivo] keeping what is unsaved before Kivo ends or starts again did not finish in time — "
    "ending now";
// How long a quit the page asked for waits for the capture store to store what is unsaved; a store
// that has not answered by then counts as one that refused, well before the quit's watchdog.
inline constexpr std::chrono::milliseconds kQuitStoreWait{3'000};
inline constexpr std::string_view kQuitStoreLateMessage =
    "[quit] the capture store did not answer in time — keeping what is unsaved without it";
// How often a capture the store refused is tried again.
inline constexpr std::chrono::milliseconds kHeldCaptureRetry{30'000};
// How long the backend's own question before a quit waits for an answer; unanswered, the program
// keeps the copy as it can and ends, as when the system ends it.
inline constexpr std::chrono::milliseconds kQuitQuestionWait{60'000};
inline constexpr std::string_view kQuitQuestionTitle = "Quit without storing a recording?";
// A page that ends within this time of its load is loaded again after a pause that doubles each
// time up to kMaxReloadPause; one that lived longer after 1 s.
inline constexpr std::chrono::milliseconds kPageSettleTime{30'000};
inline constexpr std::chrono::milliseconds kMaxReloadPause{60'000};

// What the main-window handling needs of parts that other areas provide.
struct MainWindowHooks {
    // Opens or re-places the floating recorder window without an ask.
    std::function<void()> show_recorder_window;
    // Returns once no restart into a staged update is in progress.
    std::function<void()> wait_for_restart;
    // Ends the process at once with `code`, without the event loop and without taking any lock:
    // a main thread, a lock or a disk that hangs cannot keep an ending program alive.
    std::function<void(int code)> end_at_once;
    // Asks the member in a window of the backend's own, for a quit the page cannot answer.
    platform::Questions* questions = nullptr;
    // From now on a quit signal ends the process at once; returns whether one arrived before
    // (stop_watching_quit_signals).
    std::function<bool()> stop_quit_signals;
    // Tells the member something in a desktop notification, without any window of ours.
    std::function<void(std::string_view text)> tell_member;
};

class MainWindow {
  public:
    // `store_lane` runs the quit's store, in order with the page's capture-store commands.
    MainWindow(platform::Shell& shell, ProcessFlags& flags, const capture::CaptureEngine& engine,
               Delays& delays, UnsavedCapture& unsaved, TaskRunner& store_lane,
               MainWindowHooks hooks = {});

    void set_hooks(MainWindowHooks hooks) { hooks_ = std::move(hooks); }

    // The run-event handler: an exit the shell raised by itself waits for the page while notes are
    // busy; an exit with a code goes through; the end of the loop waits for a restart in progress.
    void on_run_event(platform::RunEvent& event);
    // The window-event handler; acts on the main window only.
    void on_window_event(platform::WindowEvent& event);

    void request_quit();
    // The system asked the program to end (SIGTERM, SIGHUP, SIGINT; called on the signal thread):
    // what is unsaved goes to disk at once (the store, else the second place), the quit goes to the
    // page as the tray's Quit does, and the program ends by kSystemEndDeadline whatever happens.
    void end_requested_by_system();
    // The quit_app command: forced, exit 0. A capture the store refuses refuses a quit the member
    // asked for, with words that fit the store's fault; `anyway` (the member chose to quit all the
    // same) or a quit the system asked for keeps it in the second place instead and quits.
    // The store is asked on the store's lane, never on the calling thread; a store that has not
    // answered within kQuitStoreWait counts as one that refused. `answer` is called once, on the
    // thread that settled the quit.
    using QuitAnswer = std::function<void(std::expected<void, std::string>)>;
    void quit_app(bool anyway, QuitAnswer answer);
    // The cancel_quit command; a quit the system asked for is not cancelled.
    void cancel_quit();
    // A library is ending the program (platform::SuddenEnd), on the thread that noticed it, with
    // nothing else of the toolkit running. What is unsaved is kept first; then a quit asked for
    // before (by the member, the system or a signal only just arrived) ends the program with exit
    // code 0, and otherwise the answer is whether to start again in place: after the web engine's
    // launch failure, when the platform allows it. An end without a new start tells the member why.
    // All of it is over by kSystemEndDeadline, when the program ends whatever still runs.
    bool on_sudden_end(const platform::SuddenEnd& end);
    // Tries the held captures again every kHeldCaptureRetry while any is held.
    void try_held_later();

    // Unminimizes, shows and focuses the main window, then closes the recorder window.
    void show_main_window();
    // The focus_main_window command.
    void focus_main_window();
    // The set_window_theme command: dark for exactly "dark", light otherwise.
    void set_window_theme(std::string_view theme);
    // A left click on the tray icon, on release.
    void on_tray_icon_click();
    // The handler of every global shortcut.
    void on_shortcut(const platform::Shortcut& shortcut, platform::ShortcutState state);

    // After `delay`, when the engine still records, posts focus_loss_recheck to the main thread.
    void recheck_after_delay(std::chrono::milliseconds delay);
    void focus_loss_recheck();
    // True when the main window has the focus, and also when it does not exist or cannot tell.
    bool main_window_focused();

  private:
    void quit_watchdog(std::uint64_t generation);
    // The system's quit that the page did not finish: the engine gets kSystemEndStopWait to stop,
    // then what is unsaved is kept (the store, else the second place) and the program exits.
    void end_for_system();
    void finish_system_end(const std::shared_ptr<std::atomic<bool>>& done);
    void last_keep_before_deadline();
    void end_at_deadline();
    // A quit the member asked for would lose a held copy (or keep it only until logout) and the
    // page cannot ask: the backend asks itself; unanswered, it ends keeping what it can.
    void ask_before_quitting();
    void quit_keeping_what_it_can();
    // The page's process ended: what it had not saved is stored (off the main thread, as the engine
    // may take a while to stop), then a pending quit goes through, or else the page loads again.
    void page_gone();
    void after_page_gone(UnsavedCaptureOutcome outcome);
    // Loads the page again after a pause: 1 s, doubling while the page keeps ending before it settles.
    void load_page_again();
    // A quit left a capture at risk: the program stays open, says so, and tries again later.
    void kept_open();
    // The page's quit once what is unsaved is stored or kept (`outcome`): the program ends, or
    // stays open and answers the quit's question.
    void finish_quit(UnsavedCaptureOutcome outcome, const QuitAnswer& answer);
    // A quit was asked for and not cancelled: one waiting for the page or for the member's answer,
    // one forced, or one the system asked for.
    bool quit_under_way() const;
    // Minimized, or else not visible; failed queries count as neither.
    bool main_window_away();
    void show_recorder();

    platform::Shell& shell_;
    ProcessFlags& flags_;
    const capture::CaptureEngine& engine_;
    Delays& delays_;
    UnsavedCapture& unsaved_;
    TaskRunner& store_lane_;
    MainWindowHooks hooks_;
    std::atomic<bool> held_retry_armed_{false};
    std::atomic<std::uint64_t> question_generation_{0};
    // The backend's own question before a quit is open.
    std::atomic<bool> asking_to_quit_{false};
    // Main thread only: the page's loads after a loss, and whether the last one has settled.
    std::uint64_t page_generation_ = 0;
    bool page_settled_ = true;
    int losses_at_load_ = 0;
};

}  // namespace kivo::shell
