/*
 * Keeps one always-on-top window at the right side of a monitor, used both as a recording
 * indicator and as a prompt that asks a question. An ask is stored with a deadline and looked at
 * again after a delay; it is shown only if it is still pending, nothing is recording, and the main
 * window is not in use or the recorder window is already open. Delayed work remembers a generation
 * from the process flags and gives up once that has moved on. The callbacks hold a plain `this`,
 * so the object must outlive them.
 */
#include "desktop/shell/recorder_window.h"

#include <algorithm>
#include <cmath>

#include "desktop/shell/main_window.h"
#include "desktop/shell/notice_text.h"

namespace kivo::shell {

namespace {

constexpr std::size_t kQuestionLimit = 160;
constexpr std::size_t kSubLimit = 120;
constexpr std::size_t kTakeLimit = 40;
constexpr std::size_t kKeyLimit = 80;
// Two monitors whose origins lie closer than this are the same monitor.
constexpr double kMonitorIdentityTolerance = 1;
// A size closer than this to the target needs no resize.
constexpr double kSizeTolerance = 0.5;

Rect rect_of(const platform::Monitor& monitor) {
    return {monitor.position.x, monitor.position.y, monitor.size.width, monitor.size.height};
}

}  // namespace

// The limits are applied here, before the ask is stored, so the recheck compares cut texts with
// cut texts and the page never receives longer ones.
RecordAsk make_record_ask(std::string_view question, std::string_view sub, std::string_view take,
                          std::string_view key) {
    return {trim_and_cut(question, kQuestionLimit), trim_and_cut(sub, kSubLimit),
            trim_and_cut(take, kTakeLimit), trim_and_cut(key, kKeyLimit)};
}

// The same object serves the event to an open window and the start script of a new one, so the
// page sees one shape either way.
nlohmann::ordered_json to_json(const RecordAsk& ask) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["question"] = ask.question;
    out["sub"] = ask.sub;
    out["take"] = ask.take;
    out["key"] = ask.key;
    return out;
}

std::string recorder_init_script(const std::optional<RecordAsk>& ask) {
    if (!ask)
        return {};
    // Every character outside ASCII is written as a \u escape, so the JSON is also a valid
    // script literal whatever the texts hold (U+2028 and U+2029 included).
    std::string literal;
    // Dumping throws when a text is not valid UTF-8. The script then still sets prompt mode, with
    // null in place of the ask.
    try {
        literal = to_json(*ask).dump(-1, ' ', true);
    } catch (const nlohmann::json::exception&) {
        literal = "null";
    }
    return "window.__KIVO_RECORDER_MODE = 'prompt'; window.__KIVO_RECORD_ASK = " + literal + ";";
}

// A name that is not listed gets the pill's size rather than an error.
platform::LogicalSize recorder_preset_size(std::string_view name) {
    if (name == "prompt")
        return {426, 264};
    if (name == "transcript")
        return {506, 424};
    return kRecorderPillSize;
}

// How far the window may stick out past the right edge of `m`. With `m` at 0,0 and 1920x1080, a
// monitor starting at x 1920 and y 0 would show the part sticking out, so the answer is 0; one
// starting at 1920,1080 shares no rows with `m` and does not count. An unknown monitor list also
// gives 0, the cautious choice.
double recorder_hang(const Rect& m, const std::optional<std::vector<Rect>>& others) {
    if (!others)
        return 0;
    double right = m.x + m.w;
    for (const Rect& r : *others) {
        bool starts_at_right_edge = r.x > right - 1 && r.x < right + kRecorderHang;
        bool overlaps_vertically = r.y < m.y + m.h && r.y + r.h > m.y;
        if (starts_at_right_edge && overlaps_vertically)
            return 0;
    }
    return kRecorderHang;
}

std::optional<std::vector<Rect>> other_monitor_rects(platform::Shell& shell,
                                                     platform::LogicalPosition origin) {
    // A desktop always has at least the window's own monitor: an empty list means the listing
    // failed.
    auto all = shell.monitors();
    if (all.empty())
        return std::nullopt;
    std::vector<Rect> others;
    for (const auto& monitor : all) {
        // Monitors are told apart by origin alone, with a tolerance because the coordinates are
        // floating point.
        bool same = std::abs(monitor.position.x - origin.x) < kMonitorIdentityTolerance &&
                    std::abs(monitor.position.y - origin.y) < kMonitorIdentityTolerance;
        if (!same)
            others.push_back(rect_of(monitor));
    }
    return others;
}

platform::LogicalPosition resized_position(platform::LogicalPosition at,
                                           platform::LogicalSize current,
                                           platform::LogicalSize target,
                                           const std::optional<Rect>& monitor, double hang) {
    // The right edge and the vertical centre stay put while the size changes. From 426x264 at
    // 1000,400 to 506x424, x becomes 1000 + 426 - 506 = 920 and y becomes 400 - 80 = 320, so the
    // right edge stays at 1426 and the centre at 532.
    double x = at.x + current.width - target.width;
    double y = at.y + (current.height - target.height) / 2;
    if (monitor) {
        const Rect& m = *monitor;
        // The inner max keeps the upper bound from dropping below the lower one when the target is
        // larger than the monitor, which std::clamp does not allow; the window then sits at the
        // monitor's left or top edge.
        x = std::clamp(x, m.x, std::max(m.x + m.w - target.width + hang, m.x));
        y = std::clamp(y, m.y, std::max(m.y + m.h - target.height, m.y));
    }
    return {x, y};
}

// Returns a value only when the page has to be told of a change. Entering is reported at once,
// leaving only after the pointer has been outside for kHoverLeaveDelay. Coming back sooner clears
// `left_at`, so the next exit waits the full time again. An unknown reading changes nothing, not
// even a wait already running.
std::optional<bool> hover_step(HoverState& state, PointerReading reading,
                               std::chrono::steady_clock::time_point now) {
    switch (reading) {
        case PointerReading::unknown:
            return std::nullopt;
        case PointerReading::inside:
            state.left_at.reset();
            if (state.reported_inside)
                return std::nullopt;
            state.reported_inside = true;
            return true;
        case PointerReading::outside:
            if (!state.reported_inside)
                return std::nullopt;
            if (!state.left_at)
                state.left_at = now;
            if (now - *state.left_at < kHoverLeaveDelay)
                return std::nullopt;
            state.reported_inside = false;
            state.left_at.reset();
            return false;
    }
    return std::nullopt;
}

RecorderWindow::RecorderWindow(RecorderServices services) : services_(std::move(services)) {}

std::expected<void, std::string> RecorderWindow::show(const std::optional<RecordAsk>& ask) {
    auto& shell = services_.shell;
    if (ask) {
        // Each prompt takes a new generation, so the timer of an earlier one cannot close a later
        // one. It is compared here and once more after the post, because another prompt may arrive
        // in between.
        std::uint64_t generation = services_.flags.prompt_generation.fetch_add(1) + 1;
        services_.delays.after(kRecorderPromptTimeout, [this, generation] {
            if (services_.flags.prompt_generation.load() == generation)
                services_.shell.post([this, generation] { prompt_timeout_close(generation); });
        });
    }
    if (shell.has_window(kRecorderWindow)) {
        // The page acts on a new question only while it is in prompt mode.
        if (ask)
            shell.emit("recorder-prompt", to_json(*ask));
        // Placed before it is shown, so a hidden window reappears in its final position.
        place();
        (void)shell.show(kRecorderWindow);
        return {};
    }

    platform::WindowOptions options;
    options.label = std::string(kRecorderWindow);
    options.page = "recorder.html";
    options.title = "Recording";
    options.size = kRecorderPillSize;
    options.initialization_script = recorder_init_script(ask);
    options.commands = services_.commands;
    options.visible = true;
    // Opening must not take the keyboard focus from the program in use.
    options.focused = false;
    options.resizable = false;
    options.decorations = false;
    options.transparent = true;
    options.always_on_top = true;
    options.skip_taskbar = true;
    options.all_workspaces = true;
    if (auto made = shell.create_window(options); !made)
        return std::unexpected(made.error());

    place();
    // The watch starts only with a new window; an open one already has its own. If a window is
    // closed and another made between two ticks, the old watch would still find a window by this
    // label, and only the generation tells it to stop.
    std::uint64_t generation = services_.flags.hover_generation.fetch_add(1) + 1;
    services_.delays.after(kHoverPollPeriod,
                           [this, generation] { hover_tick(generation, HoverState{}); });
    return {};
}

// Hiding closes the window rather than concealing it, which also ends its hover watch at the next
// tick. With no window open it succeeds without doing anything.
std::expected<void, std::string> RecorderWindow::set_indicator(bool visible) {
    if (visible)
        return show(std::nullopt);
    if (services_.shell.has_window(kRecorderWindow))
        (void)services_.shell.close(kRecorderWindow);
    return {};
}

void RecorderWindow::place() {
    auto& shell = services_.shell;
    // A failed lookup falls back to the primary monitor; with neither, the window stays where it
    // is.
    auto monitor = shell.current_monitor(kRecorderWindow);
    if (!monitor)
        monitor = shell.primary_monitor();
    if (!monitor)
        return;
    Rect m = rect_of(*monitor);
    double hang = recorder_hang(m, other_monitor_rects(shell, {m.x, m.y}));
    // The position assumes the pill's size whatever size the window has now.
    (void)shell.set_position(kRecorderWindow, {m.x + m.w - kRecorderPillSize.width + hang,
                                               m.y + (m.h - kRecorderPillSize.height) / 2});
}

// Without a window this succeeds and does nothing. Position and size are both read before the
// resize, because the new position is worked out from the old geometry.
std::expected<void, std::string> RecorderWindow::set_size(std::string_view size) {
    auto& shell = services_.shell;
    if (!shell.has_window(kRecorderWindow))
        return {};
    platform::LogicalSize target = recorder_preset_size(size);
    auto at = shell.outer_position(kRecorderWindow);
    if (!at)
        return std::unexpected(at.error());
    auto current = shell.outer_size(kRecorderWindow);
    if (!current)
        return std::unexpected(current.error());
    if (std::abs(current->width - target.width) < kSizeTolerance &&
        std::abs(current->height - target.height) < kSizeTolerance)
        return {};

    // Without a known monitor the position is neither clamped nor given any overhang.
    std::optional<Rect> bounds;
    double hang = 0;
    if (auto monitor = shell.current_monitor(kRecorderWindow)) {
        bounds = rect_of(*monitor);
        hang = recorder_hang(*bounds, other_monitor_rects(shell, {bounds->x, bounds->y}));
    }
    platform::LogicalPosition next = resized_position(*at, *current, target, bounds, hang);
    // Resized first, so a refused size leaves the window unmoved. If the move fails instead, the
    // new size stays.
    if (auto sized = shell.set_size(kRecorderWindow, target); !sized)
        return std::unexpected(sized.error());
    if (auto moved = shell.set_position(kRecorderWindow, next); !moved)
        return std::unexpected(moved.error());
    return {};
}

PointerReading RecorderWindow::pointer_reading() {
    auto& shell = services_.shell;
    auto at = shell.outer_position(kRecorderWindow);
    auto size = shell.outer_size(kRecorderWindow);
    auto cursor = shell.cursor_position();
    // One failed query makes the whole reading unknown, so a passing failure is not taken for the
    // pointer leaving.
    if (!at || !size || !cursor)
        return PointerReading::unknown;
    // The right and bottom edges are exclusive: a window at x 100 with width 50 holds 149 but not
    // 150.
    bool inside = cursor->x >= at->x && cursor->x < at->x + size->width && cursor->y >= at->y &&
                  cursor->y < at->y + size->height;
    return inside ? PointerReading::inside : PointerReading::outside;
}

void RecorderWindow::hover_tick(std::uint64_t generation, HoverState state) {
    auto& shell = services_.shell;
    // A newer window has its own watch; a closed window needs none.
    if (services_.flags.hover_generation.load() != generation || !shell.has_window(kRecorderWindow))
        return;
    auto visible = shell.is_visible(kRecorderWindow);
    // A hidden window, or one whose visibility cannot be read, counts as outside, so the page is
    // told in time that the hover has ended.
    PointerReading reading = visible && *visible ? pointer_reading() : PointerReading::outside;
    if (auto inside = hover_step(state, reading, services_.clock.steady_now()))
        shell.emit("recorder-hover", nlohmann::ordered_json{{"inside", *inside}});
    // Each tick schedules the next and hands the state on by value, so no hover state lives in the
    // object and a replaced window's watch cannot disturb the new one's.
    services_.delays.after(kHoverPollPeriod,
                           [this, generation, state] { hover_tick(generation, state); });
}

void RecorderWindow::ask_record_meeting(std::string_view question, std::string_view sub,
                                        std::string_view take, std::string_view key,
                                        std::optional<std::uint64_t> ttl_secs) {
    RecordAsk ask = make_record_ask(question, sub, take, key);
    // Nothing has been touched yet, so an ask without a question or take leaves an earlier pending
    // one in force.
    if (ask.question.empty() || ask.take.empty())
        return;
    // A missing lifetime, or one at or above the cap, becomes the cap, which also keeps a huge
    // unsigned value out of the signed cast below. A lifetime of 0 expires at once, so the recheck
    // does not show the ask.
    std::uint64_t ttl =
        ttl_secs && *ttl_secs < kRecordAskMaxTtlSecs ? *ttl_secs : kRecordAskMaxTtlSecs;
    std::chrono::seconds lifetime{static_cast<std::chrono::seconds::rep>(ttl)};
    {
        std::lock_guard lock(ask_mutex_);
        pending_ask_ = PendingAsk{ask, services_.clock.steady_now() + lifetime};
    }
    // A second ask moves the generation from 1 to 2, say; the first one's timer then finds 2
    // instead of 1 and leaves the window alone.
    std::uint64_t generation = services_.flags.ask_generation.fetch_add(1) + 1;
    services_.delays.after(lifetime, [this, generation] {
        services_.shell.post([this, generation] { ask_timeout_close(generation); });
    });
    services_.delays.after(kRecordAskShowDelay, [this, ask] {
        services_.shell.post([this, ask] { record_ask_recheck(ask); });
    });
}

void RecorderWindow::clear_record_ask() {
    {
        std::lock_guard lock(ask_mutex_);
        pending_ask_.reset();
    }
    // Makes the running expiry timer stale. The delayed recheck needs no such mark, as it finds no
    // pending ask. A window already open is not closed here.
    services_.flags.ask_generation.fetch_add(1);
}

std::optional<RecordAsk> RecorderWindow::pending_record_ask() {
    std::lock_guard lock(ask_mutex_);
    if (!pending_ask_)
        return std::nullopt;
    // Expiry is noticed on reading: at the exact deadline the ask is already over, and it is
    // dropped here whether or not the timer has run.
    if (services_.clock.steady_now() < pending_ask_->deadline)
        return pending_ask_->ask;
    pending_ask_.reset();
    return std::nullopt;
}

void RecorderWindow::record_ask_recheck(const RecordAsk& ask) {
    if (services_.engine.is_recording())
        return;
    // The ask may have been cleared, replaced or expired during the delay, so the copy this call
    // carries must still match the pending one.
    auto pending = pending_record_ask();
    if (!pending || !(*pending == ask))
        return;
    auto& shell = services_.shell;
    // An open recorder window takes the question whatever state the main window is in.
    if (shell.has_window(kRecorderWindow)) {
        (void)show(ask);
        return;
    }
    // The member looking at the main window sees the ask there; the prompt is for when it is away.
    bool has_main = shell.has_window(kMainWindow);
    bool away = !has_main;
    if (has_main) {
        auto minimized = shell.is_minimized(kMainWindow);
        auto visible = shell.is_visible(kMainWindow);
        // A query that fails counts as not minimized and as visible, so an error alone does not
        // bring up the prompt.
        away = (minimized && *minimized) || (visible && !*visible);
    }
    bool focused = true;
    if (has_main) {
        auto answer = shell.is_focused(kMainWindow);
        // Failure again leans toward silence: an unreadable focus state is taken as focused.
        focused = !answer || *answer;
    }
    if (away || !focused)
        (void)show(ask);
}

void RecorderWindow::ask_timeout_close(std::uint64_t generation) {
    if (services_.flags.ask_generation.load() != generation)
        return;
    close_unless_recording();
}

void RecorderWindow::prompt_timeout_close(std::uint64_t generation) {
    if (services_.flags.prompt_generation.load() != generation)
        return;
    close_unless_recording();
}

// Both timeouts end here. During a recording the window serves as its indicator, so an expired ask
// must not take it away.
void RecorderWindow::close_unless_recording() {
    if (services_.engine.is_recording())
        return;
    if (services_.shell.has_window(kRecorderWindow))
        (void)services_.shell.close(kRecorderWindow);
}

// The bodies keep a reference to `recorder`, so it must outlive the table. Arguments are read in
// turn, and the first bad one is returned as the error before the recorder is touched.
void register_recorder_commands(commands::CommandTable& table, RecorderWindow& recorder) {
    table.set_body("set_recorder_indicator",
                   [&recorder](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto visible = args.boolean("visible");
                       if (!visible)
                           return std::unexpected(visible.error());
                       if (auto done = recorder.set_indicator(*visible); !done)
                           return std::unexpected(done.error());
                       return nullptr;
                   });
    table.set_body("set_recorder_size",
                   [&recorder](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto size = args.text("size");
                       if (!size)
                           return std::unexpected(size.error());
                       if (auto done = recorder.set_size(*size); !done)
                           return std::unexpected(done.error());
                       return nullptr;
                   });
    table.set_body("ask_record_meeting",
                   [&recorder](const commands::CommandArgs& args, commands::CommandContext&) -> commands::CommandResult {
                       auto question = args.text("question");
                       if (!question)
                           return std::unexpected(question.error());
                       auto sub = args.text("sub");
                       if (!sub)
                           return std::unexpected(sub.error());
                       auto take = args.text("take");
                       if (!take)
                           return std::unexpected(take.error());
                       auto key = args.optional_text("key");
                       if (!key)
                           return std::unexpected(key.error());
                       auto ttl = args.optional_u64("ttlSecs");
                       if (!ttl)
                           return std::unexpected(ttl.error());
                       // A missing key becomes an empty text, which is accepted; a missing
                       // lifetime is passed on as none and gets the cap.
                       recorder.ask_record_meeting(*question, *sub, *take, key->value_or(""), *ttl);
                       return nullptr;
                   });
    table.set_body("clear_record_ask",
                   [&recorder](const commands::CommandArgs&, commands::CommandContext&) -> commands::CommandResult {
                       recorder.clear_record_ask();
                       return nullptr;
                   });
}

}  // namespace kivo::shell
