#pragma once
// The floating recorder window ("recorder", page recorder.html) and the record ask.
//
// The window is the small pill that stands at the right edge of the screen while the main window is
// hidden or behind a call. Its page draws two modes: the recording pill, and the prompt that asks a
// question (for instance whether to record this meeting) with a take-notes button. This side:
//   - creates the window the first time (an initialisation script puts the page in prompt mode when
//     there is a question) and afterwards only re-places and shows it;
//   - places it at the right edge of its monitor, vertically centred, hanging kRecorderHang px past
//     the edge unless another monitor adjoins that edge;
//   - resizes it to the page's presets, keeping the right edge and the vertical centre still;
//   - tells the page whether the pointer is over it ("recorder-hover"), since an inactive window
//     gets no reliable mouse events of its own;
//   - keeps the one pending record ask with its deadline, and its timers.
//
// Delayed work (the hover watch, the ask and prompt timers) runs through Delays and is never
// cancelled: each piece remembers a generation counter of ProcessFlags and acts only while it is
// unchanged. Timers never touch a window directly: they post a check to the main thread. Every
// window operation and event emission may fail; such failures are dropped unless a command says
// otherwise. All positions and sizes are logical pixels, as the platform shell reports them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/commands/command.h"
#include "desktop/shell/capture_state.h"
#include "desktop/shell/delays.h"
#include "desktop/shell/process_flags.h"
#include "platform/clock.h"
#include "platform/shell.h"

namespace kivo::shell {

inline constexpr double kRecorderHang = 16;
inline constexpr platform::LogicalSize kRecorderPillSize{84, 106};
inline constexpr std::chrono::milliseconds kHoverPollPeriod{80};
inline constexpr std::chrono::milliseconds kHoverLeaveDelay{250};
inline constexpr std::chrono::milliseconds kRecordAskShowDelay{1'500};
inline constexpr std::uint64_t kRecordAskMaxTtlSecs = 900;
inline constexpr std::chrono::milliseconds kRecorderPromptTimeout{60'000};

// The question of the prompt. Each text is trimmed of Unicode white space and cut to its limit in
// characters (scalar values) by make_record_ask.
struct RecordAsk {
    std::string question;  // the title line, 160 characters
    std::string sub;       // the line under it, 120 characters
    std::string take;      // the take-notes button, 40 characters
    std::string key;       // opaque; the page sends it back with the answer, 80 characters

    bool operator==(const RecordAsk&) const = default;
};

RecordAsk make_record_ask(std::string_view question, std::string_view sub, std::string_view take,
                          std::string_view key);
// {"question", "sub", "take", "key"} in that order.
nlohmann::ordered_json to_json(const RecordAsk& ask);

// The page's initialisation script: prompt mode with the ask, or the empty text without one.
std::string recorder_init_script(const std::optional<RecordAsk>& ask);

// The size of a preset name ("pill", "prompt", "transcript"); any other name is the pill.
platform::LogicalSize recorder_preset_size(std::string_view name);

struct Rect {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
};

// kRecorderHang, or 0 when the other monitors are unknown or one of them starts at the right edge
// of `monitor` (less than 16 px beyond it) and overlaps it vertically.
double recorder_hang(const Rect& monitor, const std::optional<std::vector<Rect>>& others);

// The monitors other than the one at `origin` (within 1 px), in the order the system lists them;
// none when they cannot be listed.
std::optional<std::vector<Rect>> other_monitor_rects(platform::Shell& shell,
                                                     platform::LogicalPosition origin);

// Where a window of the current size (cw, ch) at (px, py) goes when it becomes (tw, th): the right
// edge and vertical centre stay, clamped into `monitor` (the right edge may hang by `hang`).
platform::LogicalPosition resized_position(platform::LogicalPosition at,
                                           platform::LogicalSize current,
                                           platform::LogicalSize target,
                                           const std::optional<Rect>& monitor, double hang);

enum class PointerReading { inside, outside, unknown };

// One hover watch's memory between ticks: what the page was last told and since when the pointer
// has been outside after being reported inside.
struct HoverState {
    bool reported_inside = false;
    std::optional<std::chrono::steady_clock::time_point> left_at;
};

// One tick of the hover watch: the value to send in "recorder-hover", if any, updating `state`.
// Leaving is reported only once the pointer has stayed out for kHoverLeaveDelay.
std::optional<bool> hover_step(HoverState& state, PointerReading reading,
                               std::chrono::steady_clock::time_point now);

struct RecorderServices {
    platform::Shell& shell;
    ProcessFlags& flags;
    const capture::CaptureEngine& engine;
    Delays& delays;
    const platform::Clock& clock;
    // What the recorder page may call (the configuration's recorder_commands).
    platform::CommandAllowList commands;
};

// The recorder window, the pending record ask and the main-thread checks of their timers. One per
// program; it must outlive every piece of delayed work it starts (it lives as long as the program).
class RecorderWindow {
  public:
    explicit RecorderWindow(RecorderServices services);
    RecorderWindow(const RecorderWindow&) = delete;
    RecorderWindow& operator=(const RecorderWindow&) = delete;

    // Opens the window, or re-places and shows the one that exists; with an ask the page is (or
    // is told to be) in prompt mode, and the prompt closes after kRecorderPromptTimeout unless it
    // is answered or replaced. Fails only when a new window cannot be created (the builder's text).
    std::expected<void, std::string> show(const std::optional<RecordAsk>& ask);
    // set_recorder_indicator: true shows the window without an ask; false closes it if it exists.
    std::expected<void, std::string> set_indicator(bool visible);
    // set_recorder_size: resizes to a preset keeping the right edge and vertical centre; nothing
    // to do without a window.
    std::expected<void, std::string> set_size(std::string_view size);
    // Moves the window to the right edge of its monitor (primary when the current one is unknown).
    void place();

    // ask_record_meeting: stores the ask (replacing any other) for ttl seconds (at most 900) and
    // shows it after kRecordAskShowDelay when it still stands. A question or take that is empty
    // after trimming does nothing.
    void ask_record_meeting(std::string_view question, std::string_view sub, std::string_view take,
                            std::string_view key, std::optional<std::uint64_t> ttl_secs);
    // clear_record_ask: withdraws the ask; the window stays.
    void clear_record_ask();
    // A copy of the pending ask while its deadline has not passed; an expired ask is cleared.
    std::optional<RecordAsk> pending_record_ask();

    // Main-thread checks posted by the timers.
    void record_ask_recheck(const RecordAsk& ask);
    void ask_timeout_close(std::uint64_t generation);
    void prompt_timeout_close(std::uint64_t generation);

    // Inside, outside or unknown (a query failed) for the pointer against the window's bounds.
    PointerReading pointer_reading();

  private:
    struct PendingAsk {
        RecordAsk ask;
        std::chrono::steady_clock::time_point deadline;
    };

    void hover_tick(std::uint64_t generation, HoverState state);
    void close_unless_recording();

    RecorderServices services_;
    std::mutex ask_mutex_;  // guards pending_ask_; held only to copy it in or out
    std::optional<PendingAsk> pending_ask_;
};

void register_recorder_commands(commands::CommandTable& table, RecorderWindow& recorder);

}  // namespace kivo::shell
