#pragma once
// Desktop notifications and the capture-problem notices.
//
// While a meeting is recorded the main window is usually behind the call, so what the member must
// know arrives as desktop notifications:
//   - show_notification, the one way the program shows one (a title and a body), off the calling
//     thread; a notification the desktop refuses is lost silently;
//   - five notices with fixed wording that the front end sends when a recording cannot start,
//     moves to the next meeting, or is about to be finished;
//   - capture-problem notices: a keyed notice registered by the front end, shown after its delay
//     only while it is still pending, a recording runs and the main window is not in front; at
//     most one every 30 s, and never twice for the same key in the life of the process.
//
// The waiting of a registration runs through Delays (never cancelled: each step first checks that
// the registration is still pending). The main window's focus is read on the main thread only, by
// a probe posted there; no answer within 2 s counts as the main window being in front.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/command.h"
#include "desktop/shell/capture_state.h"
#include "desktop/shell/delays.h"
#include "desktop/shell/dispatcher.h"
#include "platform/clock.h"
#include "platform/notifications.h"
#include "platform/shell.h"

namespace kivo::shell {

inline constexpr std::size_t kMaxPendingProblems = 8;
inline constexpr std::size_t kRememberedProblemKeys = 200;
inline constexpr std::uint32_t kProblemDelayCapSecs = 300;
inline constexpr std::chrono::seconds kProblemSpacing{30};
inline constexpr std::chrono::milliseconds kFocusAnswerWait{2'000};
inline constexpr std::chrono::milliseconds kMainInFrontRetry{5'000};
inline constexpr std::chrono::seconds kProblemGiveUp{7'200};
inline constexpr std::size_t kProblemTitleLimit = 80;
inline constexpr std::size_t kProblemBodyLimit = 240;

struct Notice {
    std::string title;
    std::string body;
    bool operator==(const Notice&) const = default;
};

// The fixed notices. Titles and names are trimmed of Unicode white space; `seconds` is decimal.
Notice call_ended_notice(std::uint32_t seconds, bool absent);
Notice call_switching_notice(std::uint32_t seconds, std::string_view title);
Notice record_failed_notice(std::string_view title);
Notice switch_failed_notice(std::string_view saved_title);
Notice recording_switched_notice(std::string_view saved_title, std::string_view title, bool queued);

// The registry of capture-problem notices; every method takes its lock for the call only.
class CaptureProblems {
  public:
    // Registers `key` and returns its registration id; none when the key is empty, already
    // pending, already shown, or kMaxPendingProblems are pending.
    std::optional<std::uint64_t> add(std::string_view key);
    bool is_pending(std::string_view key, std::uint64_t id) const;
    void remove(std::string_view key, std::uint64_t id);
    // Withdraws every pending registration of `key`; a shown key stays shown.
    void clear(std::string_view key);

    struct Decision {
        enum class Kind { gone, wait, show } kind = Kind::gone;
        std::chrono::steady_clock::duration wait{};  // for Kind::wait
    };
    // Whether the registration may be shown at `now`: gone when it is no longer pending; wait
    // while the last capture-problem notice is less than kProblemSpacing old; otherwise show,
    // which removes it from pending, remembers the key as shown and the time as the last shown.
    Decision decide(std::string_view key, std::uint64_t id,
                    std::chrono::steady_clock::time_point now);

    std::size_t pending_count() const;

  private:
    struct Pending {
        std::string key;
        std::uint64_t id;
    };
    mutable std::mutex mutex_;
    std::vector<Pending> pending_;
    std::deque<std::string> shown_;  // oldest first, at most kRememberedProblemKeys
    std::optional<std::chrono::steady_clock::time_point> last_shown_;
    std::uint64_t next_id_ = 0;
};

struct NoticeServices {
    platform::Shell& shell;
    platform::Notifications& notifications;
    // Where a notification is handed to the desktop, off the calling thread: a lane of its own, so
    // that a notification server slow to answer holds back nothing but later notices.
    TaskRunner& runner;
    const capture::CaptureEngine& engine;
    Delays& delays;
    const platform::Clock& clock;
};

// One per program; it must outlive every piece of delayed work it starts.
class CaptureNotices {
  public:
    explicit CaptureNotices(NoticeServices services);
    CaptureNotices(const CaptureNotices&) = delete;
    CaptureNotices& operator=(const CaptureNotices&) = delete;

    // Returns at once; the notification is shown on the runner. No result, no failure.
    void show_notification(std::string title, std::string body);

    // notify_capture_problem: the title and body are cleaned (control characters and runs of white
    // space become one space, cut to 80 and 240 characters); an empty title does nothing.
    // `delay_secs` is capped at 300 s, 0 when absent.
    void notify_capture_problem(std::string_view key, std::string_view title, std::string_view body,
                                std::optional<std::uint32_t> delay_secs);
    void clear_capture_problem(std::string_view key);

    CaptureProblems& problems() { return problems_; }

  private:
    struct Registration {
        std::string key;
        std::uint64_t id = 0;
        std::string title;
        std::string body;
        std::chrono::steady_clock::time_point start;
    };
    using Shared = std::shared_ptr<const Registration>;

    void check(const Shared& registration);
    void on_focus_answer(const Shared& registration, bool main_focused);
    // True when the main window has the focus, and also when it is missing or cannot tell.
    bool main_window_focused();

    NoticeServices services_;
    CaptureProblems problems_;
};

void register_notice_commands(commands::CommandTable& table, CaptureNotices& notices);

}  // namespace kivo::shell
