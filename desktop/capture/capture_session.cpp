/*
 * Runs one recording from opening the devices to the final diagnostics. run_capture_session builds
 * a Session whose run() opens the audio, connects and claims the start, then repeats one loop
 * until a stop is requested: take a refreshed configuration, reconnect, check the devices, mix a
 * tick of audio, serve the link and wait. Stopping flushes the mix, finishes the link and
 * publishes the totals. SessionShared carries the report, segments, diagnostics and end marker out
 * to the engine, while EngineShared brings the pause flag and pending configuration in.
 */
#include "desktop/capture/capture_session.h"

#include <exception>

#include <fmt/format.h>

#include "desktop/capture/capture_desktop.h"
#include "desktop/capture/health.h"
#include "desktop/capture/mix_tick.h"
#include "desktop/transcription/pipeline_state.h"

namespace kivo::capture {

namespace {

using Clock = std::chrono::steady_clock;
using transcription::TranscriptionState;

// Measured from the session's start time, not from the moment it went live, so a slow connection
// uses up part of it.
constexpr std::chrono::seconds kCallCheckAfter{60};
constexpr std::chrono::seconds kMicSilence{5};
constexpr std::chrono::seconds kCallDigitalSilence{120};
constexpr std::chrono::seconds kRouteCheckEvery{3};
// Looked at only inside route_check, so a retry happens at the first route check on or after this
// delay.
constexpr std::chrono::seconds kCallRetry{15};

std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
    // The result is unsigned, so a reversed pair gives 0 instead of a huge number. Fractions are
    // cut off: 1.9 ms gives 1.
    if (to <= from)
        return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

const char* yes_no(bool value) {
    return value ? "true" : "false";
}

// Owned and driven by run_capture_session; other threads reach it through the shared objects and
// atomics only. state_ and collector_ are empty until start() has succeeded, so iterate(), stop()
// and all they call may run only after that.
class Session {
  public:
    Session(const CaptureDeps& deps, transcription::SessionConfig config,
            Clock::time_point started_at, std::shared_ptr<SessionShared> shared,
            std::shared_ptr<EngineShared> engine)
        : deps_(deps),
          config_(std::move(config)),
          started_at_(started_at),
          shared_(std::move(shared)),
          engine_(std::move(engine)),
          waiter_(deps.make_waiter()),
          link_(transcription::LinkDeps{deps.connector, deps.clock, *waiter_, deps.events,
                                        shared_->segments, call_louder_, started_at},
                config_) {
        call_wanted_ = config_.sources != transcription::CaptureSources::MicOnly;
        meeting_link_ = config_.meeting_link;
    }

    // Covers the ways out that never reach stop(), such as an exception during an iteration. The
    // body runs before the members are destroyed, so the streams are closed while collector_ still
    // exists.
    ~Session() { close_audio_streams(mic_, call_); }

    void run() {
        if (!start())
            return;
        // From here the tick's clock collects the audio; until now the audio system's own thread
        // did, so nothing recorded while connecting was lost.
        collector_ = deps_.audio.collect_here();
        live_ = true;
        // The flag is read between iterations, so a stop takes effect once the current wait
        // returns. If it was set while connecting, the loop is skipped and stop() still finishes
        // the session in order.
        while (!shared_->stop_requested.load())
            iterate();
        stop();
    }

    bool live() const { return live_; }
    void write_log(std::string_view line) const { deps_.events.write_log(line); }

  private:
    Clock::time_point now() const { return deps_.clock.steady_now(); }
    bool paused() const { return engine_->paused->load(); }

    CaptureLogLine log_fn() const {
        // The callback owns a copy of the events, so it does not depend on this Session staying
        // alive.
        auto events = deps_.events;
        return [events](std::string_view line) { events.write_log(line); };
    }

    void warn(std::string_view kind, std::string_view message) {
        transcription::emit_capture_warning(deps_.events, kind, message);
    }

    bool open_the_mic() {
        // Each reopened stream gets the same mic_shared_, so the health checks and the final
        // totals keep reading one object whichever stream is current.
        auto opened = open_mic(deps_.audio, mic_shared_, engine_->paused, log_fn());
        if (!opened) {
            mic_error_text_ = opened.error();
            return false;
        }
        mic_ = std::move(*opened);
        return true;
    }

    std::expected<std::uint32_t, std::string> open_the_call() {
        auto opened = open_call_audio(deps_.audio, call_shared_, engine_->paused, log_fn());
        if (!opened)
            return std::unexpected(opened.error());
        // Read before opened is moved from.
        auto rate = opened->rate;
        call_ = std::move(*opened);
        return rate;
    }

    // Devices, connect, claim. False when the session ended before going live.
    bool start() {
        // A missing microphone does not end the start, and neither does missing call audio; only
        // the absence of both does. The user's warning about the microphone waits until the
        // session is live.
        if (open_the_mic()) {
            mic_rate_ = mic_->rate;
            announce_mic(deps_.events, mic_rate_);
        } else {
            write_log("[capture] mic unavailable: " + mic_error_text_);
        }
        if (call_wanted_) {
            // Taken before the stream is opened: if the default changes in between, the next route
            // check sees a different name and reopens. The other order could record the new name
            // for a stream on the old output.
            output_name_ = default_output_name(deps_.audio);
            auto call = open_the_call();
            if (!call) {
                write_log("[capture] call audio unavailable (" + call.error() +
                          ") — recording the mic only");
            } else {
                call_rate_ = *call;
                write_log(fmt::format("[capture] call audio via {} (rate {})",
                                      deps_.audio.host_name(), call_rate_));
            }
        } else {
            write_log("[capture] mic-only capture (dictation) — no call audio");
        }
        bool any = mic_.has_value() || call_.has_value();
        shared_->heard.store(any);
        if (!any) {
            // Separates a machine without usable devices from one whose sound server does not
            // respond. The message is stored before send_report, whose lock makes it visible to
            // the waiting start.
            bool server = deps_.audio.answers();
            shared_->no_audio_error = server ? kNoMicrophoneError : kNoSoundServerError;
            write_log(server ? std::string("[capture] no microphone and no call audio")
                             : "[capture] no sound server answers (" + deps_.audio.host_name() +
                                   ")");
            shared_->send_report(std::unexpected(std::string(shared_->no_audio_error)));
            return false;
        }
        auto connected = link_.connect_first();
        if (!connected) {
            // The devices are released before the failure is reported, so the caller does not get
            // its error while they are still in use.
            close_audio_streams(mic_, call_);
            shared_->send_report(std::unexpected(connected.error()));
            return false;
        }
        write_log(
            fmt::format("[capture] OpenAI transcription WS connected (model: {})", config_.model));
        auto expected = StartClaim::Waiting;
        // The swap succeeds only while the claim is still Waiting, so a start that gave up and a
        // session that connected late cannot both win. The loser closes its streams and leaves
        // without a report or a "live" event.
        if (!shared_->claim.compare_exchange_strong(expected, StartClaim::Claimed)) {
            write_log("[capture] connected after the start timed out — closing");
            close_audio_streams(mic_, call_);
            return false;
        }
        shared_->send_report({});
        transcription::emit_capture_state(deps_.events, "live", "");

        // Created only after the claim. A side that could not be opened passes a rate of 0.
        state_ = transcription::new_transcription_state(mic_rate_, call_rate_, log_fn());
        state_->segmenter_config =
            transcription::session_segmenter_config(config_.merge_short_segments);
        state_->segmenter = new_segmenter(state_->segmenter_config, transcription::kPipelineRate,
                                          transcription::kPrerollSamples);
        // One clock reading anchors all the timers. The first tick is due at once, while the first
        // route check and the first call retry wait their full intervals.
        auto at = now();
        next_tick_ = at;
        last_route_check_ = at;
        call_retry_at_ = at + kCallRetry;
        // A recording that wants no call audio counts the one-minute call check as done, so it is
        // never warned about a missing call side.
        call_check_done_ = !call_wanted_;
        dog_ = new_mic_watchdog(at);
        // Both flags are set here because the warning is sent directly below; mic_unavailable()
        // then does not repeat it when a retry fails.
        mic_unavailable_warned_ = !mic_.has_value();
        mic_warned_ = !mic_.has_value();
        if (!mic_)
            warn("mic-unavailable", kMicUnavailableMessage);
        return true;
    }

    void iterate() {
        {
            std::optional<transcription::SessionConfig> fresh;
            {
                std::lock_guard lock(engine_->pending_mutex);
                // Swapping with an empty optional takes the configuration and clears the slot in
                // one step, so each refresh is applied once. The lock is released before the link
                // is called.
                fresh.swap(engine_->pending);
            }
            if (fresh)
                link_.set_pending_session(std::move(*fresh));
        }
        link_.reconnect_if_due(*state_);
        health_checks();
        auto at = now();
        if (at >= next_tick_) {
            collector_->collect();
            tick(at);
            // Adding to the planned time, not to the current one, keeps small delays from piling
            // up. With a period P and a tick due at 0 that runs at P/2, the next is due at P. If
            // it runs at 20P, the next is due at 21P: the missed ticks are dropped instead of
            // being run in a burst after a long stall.
            next_tick_ += kTickPeriod;
            if (next_tick_ <= at)
                next_tick_ = at + kTickPeriod;
        }
        // Runs on every pass, whether or not a tick was due. The wait is given the time of the
        // next tick as its limit, so link work and audio share this one thread.
        link_.after_tick(*state_);
        link_.wait_for_tick(*state_, next_tick_);
    }

    void tick(Clock::time_point at) {
        auto& s = *state_;
        bool is_paused = paused();
        if (is_paused) {
            // Counts a fixed 120 ms per paused tick, not measured time: ten paused ticks add 1200
            // ms. Clearing call_zero_since makes the digital silence period start afresh after a
            // resume.
            s.paused_ms += 120;
            s.call_zero_since.reset();
        }
        std::uint64_t t = ms_between(started_at_, at);
        // The first paused tick opens an interval and the first tick after the resume closes it,
        // in milliseconds since the start: paused at 6000 and running again at 8400 gives (6000,
        // 8400). A pause that begins and ends between two ticks leaves no interval.
        if (is_paused && !s.pause_open_at)
            s.pause_open_at = t;
        if (!is_paused && s.pause_open_at) {
            s.pause_intervals.emplace_back(*s.pause_open_at, t);
            s.pause_open_at.reset();
        }
        auto events = deps_.events;
        std::function<void(double)> level = [events](double value) {
            events.send("capture-level", value);
        };
        // call_louder_ is the same atomic that link_ was given at construction, so what the mixer
        // writes there is visible to the link without passing through the state.
        auto flags = mix_tick(s, totals_,
                              {*mic_shared_, *call_shared_, call_louder_, started_at_, at, level});
        if ((flags & kCallHeardAgain) != 0)
            warn("system-audio-recovered", kRecoveredMessage);
        if (!is_paused && mic_) {
            s.mic_open_ms += 120;
            // A rate of 0 means that none is known and is left out. 16000 and 24000 count as low,
            // 48000 does not.
            if (mic_rate_ >= 1 && mic_rate_ <= 24'000)
                s.mic_low_rate_ms += 120;
        }
    }

    // The digital flag marks a stream that delivers only zeros; without it the warning is about a
    // stream that is missing, lost or without frames. This method does not check for earlier
    // warnings, so each caller must decide whether another may be sent.
    void call_side_warning(std::string_view kind, std::string_view message, bool digital) {
        auto& s = *state_;
        system_warned_ = true;
        (digital ? s.call_digital_warned : s.call_silent_warned) = true;
        ++s.call_warnings_pending;
        ++s.call_side_warnings;
        warn(kind, message);
    }

    void mic_unavailable() {
        // The flag is never cleared, so the user sees this warning at most once per session,
        // however often the microphone fails.
        if (mic_unavailable_warned_)
            return;
        mic_unavailable_warned_ = true;
        mic_warned_ = true;
        warn("mic-unavailable", kMicUnavailableMessage);
    }

    // A recording with a call side that heard (almost) nothing outside a meeting is taken in
    // person: its microphone is the room. Read while it runs too, by a copy kept before the stop.
    bool in_person_so_far() const {
        // A meeting link or a microphone-only recording makes this false whatever was heard.
        // Otherwise it starts out true and turns false once the call side has been heard for
        // kCallHeardAgainMs, so its value can change while recording.
        return state_->call_heard_ms < kCallHeardAgainMs && !meeting_link_ && call_wanted_;
    }

    void health_checks() {
        auto& s = *state_;
        auto at = now();
        // The exchange returns the previous value, so the listener is called only when the answer
        // flips, not on each pass.
        const bool in_person = in_person_so_far();
        // The microphone's lines change their speaker's name with it.
        if (shared_->in_person.exchange(in_person) != in_person && shared_->segments.changed)
            shared_->segments.changed();
        bool is_paused = paused();
        // 1. Call audio after 60 s.
        if (!call_check_done_ && at - started_at_ >= kCallCheckAfter) {
            // Marked done whatever the outcome, so the check happens once.
            call_check_done_ = true;
            // Warns when there is no call stream, or when the microphone has delivered frames and
            // the call none. If both counts are 0 it stays quiet, since the comparison then says
            // nothing about the call side in particular.
            if (meeting_link_ &&
                (!call_ || (mic_shared_->frames.load() > 0 && call_shared_->frames.load() == 0)))
                call_side_warning("system-audio-silent", kSystemSilentMessage, false);
        }
        // 2. A microphone delivering only zeros.
        if (!mic_unavailable_warned_ && !is_paused && s.mic_zero_since &&
            at - *s.mic_zero_since >= kMicSilence)
            mic_unavailable();
        // 3. Call audio delivering only zeros.
        std::uint64_t heard_since =
            s.call_heard_ms > s.call_heard_at_open ? s.call_heard_ms - s.call_heard_at_open : 0;
        // heard_since leaves out what was heard before the current opening: 9000 ms in total with
        // 9000 at the opening gives 0, so a stream that went dead after a route change can still
        // be reported. An earlier call warning of either kind suppresses this one.
        if (!is_paused && s.call_zero_since && at - *s.call_zero_since >= kCallDigitalSilence &&
            meeting_link_ && heard_since < kCallHeardAgainMs && !s.call_silent_warned &&
            !s.call_digital_warned)
            call_side_warning("system-audio-digital-silence", kDigitalSilenceMessage, true);
        // 4-5. The microphone watchdog.
        bool error = mic_shared_->error.exchange(false);
        // Reading the error flag also cleared it, so one failure leads to one decision. The frame
        // count lets the watchdog notice a stream that stopped delivering without an error, and
        // the pause state is passed along with it.
        auto action =
            mic_watchdog(dog_, at, mic_.has_value(), mic_shared_->frames.load(), error, is_paused);
        if (action.kind != MicActionKind::Keep)
            act_on_mic(action, at);
        // 6. The output route.
        if (call_wanted_ && at - last_route_check_ >= kRouteCheckEvery)
            route_check(at);
    }

    // Carries out the watchdog's decision: the old stream is always closed first, then Reopen and
    // Retry try the current default input. Afterwards the watchdog's fields are set for the
    // result, so the next pass judges the new situation and not the old stream.
    void act_on_mic(const MicAction& action, Clock::time_point at) {
        if (mic_) {
            // close_audio_streams takes both sides; the empty optional stands in for the call so
            // that its stream keeps running.
            std::optional<SourceStream> none;
            close_audio_streams(mic_, none);
        }
        if (action.kind == MicActionKind::Reopen || action.kind == MicActionKind::Retry) {
            if (open_the_mic()) {
                write_log(fmt::format("[capture] mic reopened on the current input ({}, rate {})",
                                      describe(action), mic_->rate));
                adopt_reopened_mic(*state_, mic_rate_, mic_->rate);
                announce_mic(deps_.events, mic_rate_);
            } else if (action.kind != MicActionKind::Retry) {
                write_log("[capture] mic couldn't be reopened: " + mic_error_text_);
            }
        }
        // The next attempt is scheduled from the time of this pass. A failed Retry gives no
        // warning because the microphone was already reported when it was first lost or found
        // missing.
        if (!mic_) {
            dog_.next_retry = at + kMicRetry;
            if (action.kind == MicActionKind::Reopen || action.kind == MicActionKind::GiveUp)
                mic_unavailable();
        } else {
            dog_.reopened = true;
            // The current frame count and time become the new baseline, so the reopened stream is
            // not blamed for the time its predecessor stood still.
            dog_.last_frames = mic_shared_->frames.load();
            dog_.last_progress = at;
            // A stream that opens but has stalled repeatedly is reported even though mic_ is set:
            // from the second counted reopening on, opening alone no longer passes for a working
            // microphone.
            if (action.kind == MicActionKind::Reopen && action.stalled && dog_.reopens >= 2)
                mic_unavailable();
        }
    }

    // Reopens the call stream when the default output has changed, when the stream reported an
    // error, or when there is no stream and its retry time has come. In the ordinary case it only
    // compares names and returns.
    void route_check(Clock::time_point at) {
        auto& s = *state_;
        last_route_check_ = at;
        bool error = call_shared_->error.exchange(false);
        auto name = default_output_name(deps_.audio);
        // The name is optional, so an output that disappears or comes back counts as a change too.
        bool changed = name != output_name_;
        if (!(changed || error || (!call_ && at >= call_retry_at_)))
            return;
        if (call_) {
            std::optional<SourceStream> none;
            close_audio_streams(none, call_);
        }
        // Stored before the opening is tried: if that fails, the same change is not acted on again
        // at the next check, and call_retry_at_ sets the pace instead.
        output_name_ = name;
        auto opened = open_the_call();
        if (!opened) {
            call_retry_at_ = at + kCallRetry;
            // Later retries without a change or an error fail quietly, so only the loss itself is
            // logged.
            if (changed || error)
                write_log("[capture] call audio lost with the output change: " + opened.error());
            // Marks all that was heard so far as belonging to earlier streams, so it does not
            // count as proof that a later one works.
            s.call_heard_at_open = s.call_heard_ms;
            if (!s.call_silent_warned && !s.call_digital_warned && meeting_link_)
                call_side_warning("system-audio-silent", kSystemSilentMessage, false);
            return;
        }
        write_log(
            fmt::format("[capture] call audio moved to the current output (rate {})", *opened));
        reset_call_path(s, call_rate_, *opened);
    }

    // The order matters: the last audio is collected, the mixer flushes it into the state, and
    // only then does the link finish. The totals are read after that, since finishing can still
    // change what is left in the outbox and the ledger.
    void stop() {
        auto& s = *state_;
        auto at = now();
        collector_->collect();
        flush_mix(s, std::chrono::duration<double>(at - started_at_).count());
        auto ended = link_.finish(s);
        // Asked after finish(), so it concerns speech that the link could not get transcribed even
        // at the end.
        bool stranded = speech_left_untranscribed(s.outbox, s.ledger);

        transcription::MixerTotals mixer{totals_.mic_samples,      totals_.call_samples,
                                         totals_.mic_active_ms,    s.call_heard_ms,
                                         totals_.mic_zero_samples, totals_.call_zero_samples};
        transcription::SessionTotals session;
        session.reconnects = s.reconnects;
        session.paused_ms = s.paused_ms;
        session.pause_intervals = s.pause_intervals;
        // A recording stopped while paused still has an open interval; its start is passed on
        // separately because no later tick will close it.
        session.pause_open_at = s.pause_open_at;
        session.mic_open_ms = s.mic_open_ms;
        session.mic_low_rate_ms = s.mic_low_rate_ms;
        session.meeting_link = meeting_link_;
        auto summary = clock_summary(s);
        std::vector<transcription::TranscriptSegment> segments;
        {
            // The list is shared with other threads, so it is copied under its lock and the
            // diagnostics are built from the copy without holding it.
            std::lock_guard lock(shared_->segments.mutex);
            segments = shared_->segments.segments;
        }
        transcription::DiagnosticsInputs inputs{link_.config(),
                                                mixer,
                                                s.send,
                                                session,
                                                summary.segmenter,
                                                s.ledger,
                                                call_shared_->frames.load(),
                                                summary.mic_dropped_samples,
                                                summary.call_dropped_samples,
                                                s.outbox.dropped_samples,
                                                stranded,
                                                segments};
        auto diagnostics = transcription::build_capture_diagnostics(inputs);
        diagnostics.in_person = in_person_so_far() ? 1 : 0;
        diagnostics.split_on_speakers = 0;
        diagnostics.mic_rebuilds = dog_.reopens_total;
        diagnostics.mic_warned = mic_warned_ ? 1 : 0;
        diagnostics.system_warned = system_warned_ ? 1 : 0;
        diagnostics.call_side_warnings = s.call_side_warnings;
        diagnostics.call_side_warned_then_heard = s.call_side_warned_then_heard;
        {
            std::lock_guard lock(shared_->diagnostics_mutex);
            // Published before run_capture_session marks the session as ended, so whoever waits
            // for the end finds the diagnostics in place.
            shared_->diagnostics = diagnostics;
        }
        // Brings the displayed level back to zero, since no further tick will update it.
        deps_.events.send("capture-level", 0);
        // Written before the streams are closed, because sys_armed is read from call_ and would no
        // longer tell whether the call side was open at the stop.
        write_log(fmt::format(
            "[capture] session ended — mic_samples={}, sys_samples={}, sys_armed={}, "
            "clock_dropped={}, "
            "backlog_dropped={}, socket_down_at_stop={}, outage_backlog={}, tail_stranded={}, "
            "failed_segments={}, "
            "account_refused={}",
            mic_shared_->frames.load(), call_shared_->frames.load(), yes_no(call_.has_value()),
            summary.mic_dropped_samples + summary.call_dropped_samples,
            yes_no(s.outbox.backlog_dropped), yes_no(!ended.connected_at_stop),
            yes_no(s.outbox.outage_backlog), yes_no(stranded), s.ledger.failed_segments,
            yes_no(link_.reconnect_state().refused ||
                   link_.reconnect_state().refused_since_caught_up)));
        close_audio_streams(mic_, call_);
    }

    // Held by reference, so the dependencies must outlive the session.
    const CaptureDeps& deps_;
    transcription::SessionConfig config_;
    Clock::time_point started_at_;
    std::shared_ptr<SessionShared> shared_;
    std::shared_ptr<EngineShared> engine_;
    std::atomic<bool> call_louder_{false};
    std::unique_ptr<transcription::LinkWaiter> waiter_;
    // Its constructor takes *waiter_, call_louder_, the segments in shared_ and config_. Members
    // are initialised in the order of declaration, so all of these must stay above it.
    transcription::RealtimeLink link_;

    std::shared_ptr<SourceShared> mic_shared_ = std::make_shared<SourceShared>();
    std::shared_ptr<SourceShared> call_shared_ = std::make_shared<SourceShared>();
    // Given back after the streams are closed (the destructor closes them first).
    std::unique_ptr<platform::AudioCollector> collector_;
    std::optional<SourceStream> mic_;
    std::optional<SourceStream> call_;
    std::string mic_error_text_;
    std::uint32_t mic_rate_ = 0;
    std::uint32_t call_rate_ = 0;
    std::optional<std::string> output_name_;
    bool call_wanted_ = true;
    bool meeting_link_ = false;
    bool live_ = false;

    // Empty until the start is claimed; the methods that dereference it do not check.
    std::optional<TranscriptionState> state_;
    TickTotals totals_;
    Clock::time_point next_tick_{};
    Clock::time_point last_route_check_{};
    Clock::time_point call_retry_at_{};
    MicWatchdog dog_;
    bool call_check_done_ = false;
    bool mic_unavailable_warned_ = false;
    bool mic_warned_ = false;
    bool system_warned_ = false;
};

}  // namespace

// The first report wins and later ones are dropped, so a waiting start sees one stable outcome.
// The lock is released before the notification, so a woken thread need not wait for it.
void SessionShared::send_report(std::expected<void, std::string> value) {
    {
        std::lock_guard lock(report_mutex);
        if (report)
            return;
        report = std::move(value);
    }
    report_cv.notify_all();
}

// Used at the start and after each reopening, so listeners get one capture-mic event per opened
// microphone stream.
void announce_mic(const transcription::LiveEvents& events, std::uint32_t rate) {
    events.write_log(fmt::format("[capture] mic: default input at {} Hz", rate));
    events.send("capture-mic", {{"class", "other"}});
}

// Body of the session's thread. Exceptions from building or running the session are caught here,
// because one that left the thread function would end the whole program.
void run_capture_session(const CaptureDeps& deps, transcription::SessionConfig config,
                         std::chrono::steady_clock::time_point started_at,
                         std::shared_ptr<SessionShared> shared,
                         std::shared_ptr<EngineShared> engine) {
    std::unique_ptr<Session> session;
    try {
        // Built inside the try block, since the constructor can already throw, for example while
        // making the waiter or the link.
        session = std::make_unique<Session>(deps, std::move(config), started_at, shared, engine);
        session->run();
    } catch (const std::exception& e) {
        deps.events.write_log(std::string("[capture] the capture session failed: ") + e.what());
        std::lock_guard lock(shared->report_mutex);
        // Set under the same mutex as the report, so a start waiting on report_cv reads a
        // consistent pair.
        shared->failed = true;
    } catch (...) {
        deps.events.write_log("[capture] the capture session failed with an unknown error");
        std::lock_guard lock(shared->report_mutex);
        shared->failed = true;
    }
    // A session that failed before it reported leaves the report empty: the waiting start sees the
    // thread end without one. The streams close with the session.
    try {
        // Destroys the session, and with it the streams, before ended is set: a thread that sees
        // the end can count on the devices having been given back.
        session.reset();
    } catch (...) {
    }
    {
        std::lock_guard lock(shared->report_mutex);
        // Reached after success, an early return and a caught exception alike. It is what wakes a
        // start that would otherwise wait for a report that never comes, such as after a lost
        // claim.
        shared->ended = true;
    }
    shared->report_cv.notify_all();
}

}  // namespace kivo::capture
