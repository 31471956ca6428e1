/*
 * Runs one recording at a time on its own thread and turns what it heard into a capture result.
 * start launches the session and waits for its first report; stop asks it to end, joins it and
 * tidies its lines; peek and lines_mark read the same shared lines while it runs or closes down.
 * running_mutex_ guards which session is current, and each session's shared state has locks of its
 * own. Pausing and refreshed sessions reach the thread through engine_.
 */
#include "desktop/capture/capture.h"

#include <malloc.h>

#include <algorithm>

#include "desktop/transcription/segments.h"

namespace kivo::capture {

namespace {

// Blocks up to this size come from the heap, and the heap keeps up to the trim threshold of free
// memory at its end rather than returning it.
constexpr int kHeapBlockLimit = 4 << 20;
constexpr int kHeapTrimThreshold = 16 << 20;

// Returns a view into the caller's text, so it is valid only as long as that text stays where it
// is.
std::string_view trimmed(std::string_view text) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// An in-person recording's microphone hears the room, not only the member.
void name_room(std::vector<transcription::TranscriptSegment>& lines) {
    // Only "me" is renamed. Callers do this after keep_lines, so repeats are judged by the
    // speakers the session gave.
    for (auto& line : lines)
        if (line.speaker == "me")
            line.speaker = "Room";
}

}  // namespace

// The wait ends when the session is ready or the limit has passed, and doesn't say which. start
// therefore looks at the shared state again afterwards.
StartWait real_start_wait(std::chrono::milliseconds limit) {
    return [limit](std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                   const std::function<bool()>& ready) { cv.wait_for(lock, limit, ready); };
}

DesktopCapture::DesktopCapture(CaptureDeps deps, StartWait start_wait)
    : deps_(std::move(deps)), start_wait_(std::move(start_wait)) {}

DesktopCapture::~DesktopCapture() {
    std::lock_guard lock(running_mutex_);
    if (running_) {
        running_->shared->stop_requested.store(true);
        if (running_->thread.joinable())
            running_->thread.join();
    }
    // Abandoned threads were detached and can't be joined, yet they still hold a pointer to deps_.
    // Waiting for each to report its end keeps deps_ alive while they need it.
    for (auto& shared : abandoned_) {
        std::unique_lock wait(shared->report_mutex);
        shared->report_cv.wait(wait, [&] { return shared->ended; });
    }
}

std::expected<void, std::string> DesktopCapture::start(transcription::SessionConfig session) {
    if (recording_.load())
        return std::unexpected(std::string(kAlreadyRecording));
    if (session.value.empty() || session.ws_url.empty())
        return std::unexpected(std::string(kNoSession));
    // Clears what an earlier recording may have left behind: a pause still in force, or a
    // refreshed session that nobody picked up.
    engine_->paused->store(false);
    {
        std::lock_guard lock(engine_->pending_mutex);
        engine_->pending.reset();
    }
    auto shared = std::make_shared<SessionShared>();
    {
        std::lock_guard lock(running_mutex_);
        shared->serial = ++sessions_begun_;
        // The callback is handed over here, so one set later reaches the next session and not this
        // one.
        shared->segments.changed = lines_changed_;
    }
    // Taken before the thread starts, so the time spent connecting counts towards the recording's
    // length.
    auto started = deps_.clock.steady_now();
    std::thread thread;
    try {
        // The thread holds its own references; the engine's deps outlive every session (the engine
        // joins a running one when destroyed).
        thread = std::thread([deps = &deps_, session = std::move(session), started, shared,
                              engine = engine_]() mutable {
            run_capture_session(*deps, std::move(session), started, shared, engine);
        });
    } catch (const std::exception& e) {
        deps_.events.write_log(std::string("[capture] could not start the capture thread: ") +
                               e.what());
        return std::unexpected(std::string("Couldn't start the transcription runtime."));
    }

    std::optional<std::expected<void, std::string>> report;
    {
        std::unique_lock lock(shared->report_mutex);
        start_wait_(lock, shared->report_cv,
                    [&] { return shared->report.has_value() || shared->ended; });
        // No report yet means the limit passed or the session ended silently. The exchange on
        // claim settles the race with a session that is just connecting: one side alone can move
        // it away from Waiting. If start wins, the session is given up; if the session wins, start
        // waits for its report without a limit.
        if (!shared->report) {
            auto waiting = StartClaim::Waiting;
            if (shared->claim.compare_exchange_strong(waiting, StartClaim::Abandoned)) {
                // The session has not connected: it will find the claim taken and close down by
                // itself.
                shared->stop_requested.store(true);
                // The destructor takes running_mutex_ first and a report_mutex second. Holding
                // this lock while taking running_mutex_ below would reverse that order and could
                // deadlock.
                lock.unlock();
                thread.detach();
                std::lock_guard running(running_mutex_);
                abandoned_.push_back(shared);
                return std::unexpected(std::string(transcription::kStartTimeoutError));
            }
            // The session claimed the start; its report is on its way.
            shared->report_cv.wait(lock,
                                   [&] { return shared->report.has_value() || shared->ended; });
        }
        report = shared->report;
    }
    // The session ended without reporting at all. It is joined here because destroying a joinable
    // std::thread terminates the program.
    if (!report) {
        thread.join();
        return std::unexpected(std::string("Couldn't start transcription."));
    }
    if (!*report) {
        thread.join();
        return std::unexpected(report->error());
    }
    {
        std::lock_guard lock(running_mutex_);
        // The session becomes visible to peek, lines_mark and stop only now, after it has reported
        // success.
        running_ = RunningSession{std::move(thread), shared, started};
    }
    recording_.store(true);
    return {};
}

std::expected<transcription::CaptureResult, std::string> DesktopCapture::stop(
    const std::function<void(transcription::CaptureResult&)>& before_release) {
    std::optional<RunningSession> session;
    {
        std::lock_guard lock(running_mutex_);
        // Taking the session out under the lock means that a second stop finds nothing and gets
        // kNotRecording. stopping_ is set under the same lock, so peek never meets a gap between
        // the two.
        session.swap(running_);
        if (session)
            stopping_ = StoppingSession{session->shared, session->started};
    }
    if (!session)
        return std::unexpected(std::string(kNotRecording));
    // A copy stored while the session closes down still finds its lines (peek); they stay readable
    // until this stop has its result.
    struct EndStopping {
        // The destructor runs on every way out below, failures included, and only after
        // before_release has returned. running_mutex_ isn't held meanwhile, so that callback may
        // call peek.
        DesktopCapture& engine;
        ~EndStopping() {
            std::lock_guard lock(engine.running_mutex_);
            engine.stopping_.reset();
        }
    } end_stopping{*this};
    recording_.store(false);
    // Read before the join, so the time the session takes to close down isn't counted. Paused time
    // is, since nothing subtracts it.
    auto elapsed = deps_.clock.steady_now() - session->started;
    session->shared->stop_requested.store(true);
    if (session->thread.joinable())
        session->thread.join();
    auto& shared = *session->shared;
    bool failed = false;
    {
        std::lock_guard lock(shared.report_mutex);
        failed = shared.failed;
    }
    if (failed)
        return std::unexpected(std::string(kThreadPanicked));
    // If nothing was heard, the session's own explanation is returned and its lines are not looked
    // at.
    if (!shared.heard.load())
        return std::unexpected(std::string(shared.no_audio_error));
    std::vector<transcription::TranscriptSegment> segments;
    {
        std::lock_guard lock(shared.segments.mutex);
        segments = shared.segments.segments;
    }
    // Counted before the move below empties the vector.
    auto returned = segments.size();
    auto kept = keep_lines(std::move(segments));
    std::optional<transcription::CaptureDiagnostics> diagnostics;
    {
        std::lock_guard lock(shared.diagnostics_mutex);
        diagnostics.swap(shared.diagnostics);
    }
    if (diagnostics) {
        // Covers blank lines, non-speech and removed repeats alike: the same sentence three times
        // returns 3, keeps 1 and drops 2.
        diagnostics->lines_dropped = returned > kept.size() ? returned - kept.size() : 0;
        if (diagnostics->in_person == 1)
            name_room(kept);
    }
    // Whole seconds, rounded down: 59.9 seconds gives 59.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    auto result = transcription::make_capture_result(
        kept, static_cast<std::uint32_t>(std::max<std::int64_t>(0, seconds)),
        std::move(diagnostics));
    if (before_release)
        before_release(result);
    return result;
}

// Gives the lines so far without disturbing the recording, or nothing when no session is running
// or closing down. The shared pointer is copied under the lock, so the session's state stays alive
// even if stop finishes in the meantime.
std::optional<transcription::CaptureResult> DesktopCapture::peek() {
    std::shared_ptr<SessionShared> shared;
    std::chrono::steady_clock::time_point started;
    {
        std::lock_guard lock(running_mutex_);
        if (running_) {
            shared = running_->shared;
            started = running_->started;
        } else if (stopping_) {
            shared = stopping_->shared;
            started = stopping_->started;
        } else {
            return std::nullopt;
        }
    }
    std::vector<transcription::TranscriptSegment> segments;
    {
        // The lines are copied and the lock released at once, so sorting and filtering don't hold
        // up the thread that adds to them.
        std::lock_guard lock(shared->segments.mutex);
        segments = shared->segments.segments;
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deps_.clock.steady_now() -
                                                                    started)
                       .count();
    auto kept = keep_lines(std::move(segments));
    // stop reads this from the diagnostics; here the live flag is used and no diagnostics are
    // returned.
    if (shared->in_person.load())
        name_room(kept);
    return transcription::make_capture_result(
        kept, static_cast<std::uint32_t>(std::max<std::int64_t>(0, seconds)), std::nullopt);
}

// A cheap way to see whether peek would have something new: it reads counters and copies no lines.
// Compare marks for equality with an earlier one.
std::optional<std::uint64_t> DesktopCapture::lines_mark() {
    std::shared_ptr<SessionShared> shared;
    {
        std::lock_guard lock(running_mutex_);
        if (running_)
            shared = running_->shared;
        else if (stopping_)
            shared = stopping_->shared;
        else
            return std::nullopt;
    }
    // The session in the high bits, then the lines, then whether the microphone is the room.
    return (shared->serial << 40) | (shared->segments.appended.load() << 1) |
           (shared->in_person.load() ? 1 : 0);
}

void DesktopCapture::set_lines_changed(std::function<void()> changed) {
    std::lock_guard lock(running_mutex_);
    lines_changed_ = std::move(changed);
}

std::expected<void, std::string> DesktopCapture::refresh_session(
    transcription::SessionConfig session) {
    if (session.value.empty() || session.ws_url.empty())
        return std::unexpected(std::string(kEmptySession));
    std::lock_guard lock(engine_->pending_mutex);
    // A second refresh replaces one still waiting. One stored while nothing is recording succeeds
    // too, but the next start discards it.
    engine_->pending = std::move(session);
    return {};
}

std::expected<void, std::string> DesktopCapture::refresh_catchup_session(
    std::string_view, transcription::SessionConfig) {
    return std::unexpected(std::string(kNoCatchUp));
}

std::expected<void, std::string> DesktopCapture::pause() {
    // Only sets a flag: the session stays open, recording_ stays true, and the call succeeds even
    // when nothing is recording.
    engine_->paused->store(true);
    return {};
}

std::expected<void, std::string> DesktopCapture::resume() {
    engine_->paused->store(false);
    return {};
}

std::unique_ptr<DesktopCapture> make_desktop_capture(transcription::LiveEvents events) {
    // A recording holds each segment's audio (up to about 2 MB) until its transcript comes back.
    // By default the allocator hands freed blocks of that size back to the system, and every
    // segment then faults in fresh pages, which costs more than the whole signal path: keep such
    // blocks in the heap for the next segment.
    mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
    // Both settings apply to the whole process. The larger blocks now sit in the heap, so without
    // this one the allocator could still give free memory at its end back to the system between
    // segments.
    mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
    // The engine lives as long as the program; its connector with it.
    static const std::unique_ptr<transcription::RealtimeConnector> connector =
        transcription::make_beast_connector();
    auto& clock = platform::system_clock();
    return std::make_unique<DesktopCapture>(
        CaptureDeps{platform::pulse_audio_host(), *connector, clock,
                    [&clock] {
                        return std::unique_ptr<transcription::LinkWaiter>(
                            std::make_unique<transcription::SteadyWaiter>(clock));
                    },
                    std::move(events)});
}

// Sorts the lines by time, drops blank and non-speech ones, and thins out repeats by the same
// speaker. Two equal lines in a row both stay, since people do repeat themselves; from three on,
// only the first is left. "yes" twice gives two lines, "yes" five times gives one.
std::vector<transcription::TranscriptSegment> keep_lines(
    std::vector<transcription::TranscriptSegment> segments) {
    // A stable sort keeps lines with the same time in the order they arrived.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return a.at < b.at; });
    std::vector<transcription::TranscriptSegment> kept;
    std::optional<std::pair<std::string, std::string>> last;
    int run = 0;
    for (auto& segment : segments) {
        auto text = trimmed(segment.text);
        // Skipped lines don't touch last, so "ok", a blank and "ok" still count as a run of two.
        if (text.empty() || transcription::is_non_speech_segment(text))
            continue;
        if (last && last->first == segment.speaker && last->second == text) {
            ++run;
            if (run == 2) {
                kept.push_back(std::move(segment));
            } else if (run == 3) {
                // The last kept line is certainly the second copy, because keeping any other line
                // would have started a new run. The third and later copies are never added.
                kept.pop_back();
            }
            continue;
        }
        // Copies the text while the segment still owns it: text is a view into the segment, which
        // is moved away below.
        last = std::make_pair(segment.speaker, std::string(text));
        run = 1;
        kept.push_back(std::move(segment));
    }
    return kept;
}

}  // namespace kivo::capture
