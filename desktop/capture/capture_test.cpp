/*
 * Drives the capture engine end to end against scripted audio devices, an in-process transcription
 * service and a virtual clock. A typical test builds an engine, starts a session, moves virtual
 * time with run_to while the feed hook hands the devices their samples, then stops and compares
 * the returned lines with what the service answered. The recorder collects the states, warnings,
 * payloads and log lines emitted on the way. Scripted audio, start_wait and service settings are
 * put in place before the step that uses them. Two parts stand apart: a table of cases for
 * keep_lines, and a test that reaches an engine through the shell's dispatcher.
 */
#include "desktop/capture/capture.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/capture/capture_commands.h"
#include "desktop/capture/capture_test_support.h"
#include "desktop/shell/dispatcher.h"
#include "platform/fake/scripted_audio.h"

namespace kivo::capture {
namespace {

using namespace std::chrono_literals;
using platform::AudioConfig;
using platform::SampleFormat;
using platform::ScriptedDevice;
using testing::bursts;

// Builds a session the engine accepts. Tests blank a single field to provoke a refusal, or pass
// false to record outside a meeting.
transcription::SessionConfig session(bool meeting_link = true) {
    transcription::SessionConfig config;
    config.value = "ek_test";
    config.model = "gpt-4o-transcribe";
    config.ws_url = "wss://127.0.0.1/v1/realtime";
    config.meeting_link = meeting_link;
    return config;
}

// One engine on scripted devices, the in-process service and a virtual clock. The microphone
// speaks in bursts of 1.5 s with 1 s pauses; the call answers in bursts of 1 s with 1.5 s pauses.
struct EngineFixture : ::testing::Test {
    platform::FakeClock clock;
    platform::ScriptedAudioHost host;
    std::shared_ptr<ScriptedDevice> mic =
        std::make_shared<ScriptedDevice>("mic", AudioConfig{SampleFormat::f32, 1, 48000});
    std::shared_ptr<ScriptedDevice> speakers =
        std::make_shared<ScriptedDevice>("speakers", AudioConfig{SampleFormat::f32, 2, 48000});
    testing::FakeService service;
    // The connector is built from the service and the run from the clock, so both must stay
    // declared below what they are built from.
    testing::FakeConnector connector{service};
    testing::VirtualRun run{clock};
    testing::Recorder recorder;
    // A test may replace this function, even before the engine exists: the feed hook looks it up
    // through the fixture on each call, so the replacement takes effect from the next stretch of
    // time.
    std::function<std::vector<float>(std::uint32_t, std::int64_t, std::int64_t)> mic_audio =
        [](std::uint32_t rate, std::int64_t from, std::int64_t to) {
            return bursts(rate, from, to, 1500, 1000);
        };
    std::function<std::vector<float>(std::uint32_t, std::int64_t, std::int64_t)> call_audio =
        [](std::uint32_t rate, std::int64_t from, std::int64_t to) {
            return bursts(rate, from, to, 1000, 1500, 0.1f);
        };
    // While set, the microphone gets nothing, but the call audio keeps flowing, so just one side
    // looks stuck.
    std::atomic<bool> mic_stalled{false};
    // Handed to the engine when make_engine builds it, so a test that swaps the wait must do so
    // first.
    StartWait start_wait = real_start_wait();
    // Declared last so that it is destroyed first: the engine's dependencies refer to the clock,
    // host, connector, run and recorder above, which must outlive any session it still has to end.
    std::unique_ptr<DesktopCapture> engine;

    void SetUp() override {
        host.set_input(mic);
        host.set_output(speakers);
        // Supplies the audio for the stretch of virtual milliseconds between from and to. Samples
        // skipped during a stall are lost rather than delivered later, because the next call
        // starts at its own from.
        run.feed = [this](std::int64_t from, std::int64_t to) {
            if (!mic_stalled.load())
                mic->feed(mic_audio(48000, from, to));
            speakers->feed(call_audio(48000, from, to));
        };
    }

    // Any engine already held is replaced. The waiter factory captures the fixture, so each
    // session waits on the same virtual run.
    DesktopCapture& make_engine() {
        engine = std::make_unique<DesktopCapture>(
            CaptureDeps{host, connector, clock, [this] { return run.waiter(); }, recorder.events()},
            start_wait);
        return *engine;
    }

    // Stops the engine; the session's final drain may let virtual time pass.
    std::expected<transcription::CaptureResult, std::string> stop(DesktopCapture& e) {
        // Must come before the stop: stop blocks this thread until the drain is over, and the
        // thread could then no longer move the clock the drain waits on.
        run.let_run_out();
        return e.stop();
    }

    // Reduces the result to its texts, in transcript order; a line without a text becomes an empty
    // string instead of throwing.
    std::vector<std::string> lines(const transcription::CaptureResult& result) {
        std::vector<std::string> out;
        for (auto& line : testing::transcript_lines(result))
            out.push_back(line.value("text", ""));
        return out;
    }

    // Every answered commit appears exactly once.
    void expect_each_answer_once(const transcription::CaptureResult& result) {
        // Two checks are needed. With answers 1 and 2, the lines "heard 1", "heard 1", "heard 2"
        // would pass the set comparison, which ignores repeats, and only the count catches the
        // doubled one. A lost or invented line passes the count and fails the set comparison.
        auto got = lines(result);
        std::multiset<std::string> seen(got.begin(), got.end());
        for (const auto& line : got)
            EXPECT_EQ(seen.count(line), 1u) << line;
        std::set<std::string> expected;
        for (int n : service.answered())
            expected.insert("heard " + std::to_string(n));
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), expected);
        // Without this, a recording that produced no answers and no lines would pass, since two
        // empty sets are equal.
        EXPECT_FALSE(got.empty());
    }
};

TEST_F(EngineFixture, RecordsBothSidesAndReturnsEveryAnswerOnce) {
    auto& e = make_engine();
    ASSERT_TRUE(e.start(session()));
    EXPECT_TRUE(e.is_recording());
    // The refused second start must leave the first recording untouched, which the rest of the
    // test relies on.
    EXPECT_EQ(e.start(session()).error(), "already recording");
    run.run_to(20'000);
    auto result = stop(e);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(e.is_recording());
    expect_each_answer_once(*result);
    // Exactly the 20,000 ms that were run: time that passes in the final drain must not lengthen
    // the recording.
    EXPECT_EQ(result->duration_seconds, 20u);
    EXPECT_EQ(recorder.states(), (std::vector<std::string>{"live"}));
    EXPECT_FALSE(recorder.payloads("capture-level").empty());
    EXPECT_EQ(recorder.payloads("capture-mic").front(), (nlohmann::json{{"class", "other"}}));
    EXPECT_TRUE(recorder.warnings().empty());
    ASSERT_TRUE(result->diagnostics);
    // These totals include the pauses. Twenty seconds hold eight cycles of 2.5 s, so the
    // microphone speaks for only 12 s and the call for 8 s, and neither could exceed 15 by speech
    // alone.
    EXPECT_GT(result->diagnostics->mic_seconds, 15u);
    EXPECT_GT(result->diagnostics->system_seconds, 15u);
    // Checked right after the stop: both devices must already be released when it returns, not at
    // some later point.
    EXPECT_EQ(mic->open_streams(), 0);
    EXPECT_EQ(speakers->open_streams(), 0);
    EXPECT_EQ(e.stop().error(), "not recording");
    EXPECT_TRUE(recorder.logged("[capture] call audio via scripted (rate 48000)"));
    EXPECT_TRUE(recorder.logged("[capture] session ended — mic_samples="));
}

TEST_F(EngineFixture, WhatWasHeardStaysReadableWhileAStopEndsTheSession) {
    auto& e = make_engine();
    // Before a start there is nothing to show, so peek answers empty rather than with an empty
    // recording.
    EXPECT_FALSE(e.peek());
    ASSERT_TRUE(e.start(session()));
    run.run_to(20'000);
    auto so_far = e.peek();
    ASSERT_TRUE(so_far);
    auto heard = lines(*so_far);
    ASSERT_FALSE(heard.empty());
    // The stop waits for the session's last drain, which needs time to pass: meanwhile a copy of
    // the recording still finds the lines.
    auto stopping = std::async(std::launch::async, [&] { return e.stop(); });
    // Lets the stop finish however this test ends (before `stopping` is waited for).
    struct RunOut {
        testing::VirtualRun& run;
        ~RunOut() { run.let_run_out(); }
    } run_out{run};
    // The engine stops counting as recording before the drain is over, and virtual time is still
    // held back here. Once this loop ends, the next peek therefore falls inside the stop.
    while (e.is_recording())
        std::this_thread::yield();
    auto during = e.peek();
    ASSERT_TRUE(during);
    // The drain may still add lines, so the count may grow, but none that was already shown may
    // disappear.
    EXPECT_GE(lines(*during).size(), heard.size());
    run.let_run_out();
    auto result = stopping.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_GE(lines(*result).size(), heard.size());
    // Once the stop has handed out the result, the engine no longer shows the recording.
    EXPECT_FALSE(e.peek());
}

// A reader of the transcript is told when lines come, and reads the mark first to peek only when
// it moved: the mark must move, and the reader be told, whenever a peek would show more lines; the
// mark says nothing when nothing records.
TEST_F(EngineFixture, TheLinesMarkMovesAndTheReaderIsToldWhenThePeekedLinesDo) {
    auto& e = make_engine();
    // Atomic because the callback can run on the capture thread while the test thread reads the
    // count.
    std::atomic<std::size_t> told{0};
    e.set_lines_changed([&] { ++told; });
    EXPECT_FALSE(e.lines_mark());
    ASSERT_TRUE(e.start(session()));
    auto first = e.lines_mark();
    // A mark exists as soon as the recording does, even before its first line, so a reader has
    // something to compare with.
    ASSERT_TRUE(first);
    auto before = e.peek();
    ASSERT_TRUE(before);
    run.run_to(20'000);
    auto second = e.lines_mark();
    auto after = e.peek();
    ASSERT_TRUE(after);
    // Makes sure lines really arrived; otherwise the comparison of the marks below would prove
    // nothing.
    ASSERT_GT(lines(*after).size(), lines(*before).size());
    EXPECT_NE(second, first);
    // At least one call for each line: if peek shows five lines, five or more calls must have
    // come. Extra calls are allowed.
    EXPECT_GE(told.load(), lines(*after).size());
    ASSERT_TRUE(stop(e));
    EXPECT_FALSE(e.lines_mark());
}

TEST_F(EngineFixture, AnInPersonRecordingNamesTheRoomWhileItRunsAsItsStopWill) {
    // Outside a meeting, with nothing heard from the call: the microphone hears the room.
    call_audio = [](std::uint32_t rate, std::int64_t from, std::int64_t to) {
        // A level of zero still delivers samples, so the call side is open and silent rather than
        // stalled.
        return bursts(rate, from, to, 1000, 1500, 0.0f);
    };
    auto& e = make_engine();
    // The other half of the in-person case: the session carries no meeting link.
    ASSERT_TRUE(e.start(session(false)));
    run.run_to(20'000);
    auto so_far = e.peek();
    ASSERT_TRUE(so_far);
    auto heard = testing::transcript_lines(*so_far);
    ASSERT_FALSE(heard.empty());
    // Read while the session still runs, so the label has to come from its verdict so far and not
    // from the diagnostics of the stop.
    for (const auto& line : heard)
        EXPECT_EQ(line.value("speaker", ""), "Room") << line.dump();
    auto result = stop(e);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->diagnostics);
    EXPECT_EQ(result->diagnostics->in_person, 1u);
    for (const auto& line : testing::transcript_lines(*result))
        EXPECT_EQ(line.value("speaker", ""), "Room") << line.dump();
}

// All refusals run on one engine, so each also shows that the failed start before it left the
// engine ready for another.
TEST_F(EngineFixture, StartRefusals) {
    auto& e = make_engine();
    auto empty = session();
    empty.ws_url.clear();
    EXPECT_EQ(e.start(empty).error(), "no transcription session — could not start recording");
    // The missing address is noticed before any connection is tried.
    EXPECT_EQ(service.connect_calls, 0);

    // The user gets a general message while the log keeps the precise reason. This setting stays
    // on for the rest of the test, yet the later starts report missing devices, so the devices are
    // judged before the connection.
    service.refuse_connects = "connect: refused";
    EXPECT_EQ(e.start(session()).error(), "Couldn't start transcription — check your connection.");
    EXPECT_TRUE(
        recorder.logged("[capture] realtime transcription connect failed: connect: refused"));
    EXPECT_EQ(mic->open_streams(), 0);

    // Nothing to record: the error says why, in the Linux member's terms.
    host.set_input(nullptr);
    // The output has to go as well: the refusal is for a session with neither side to record.
    host.set_output(nullptr);
    EXPECT_EQ(e.start(session()).error(), std::string(kNoMicrophoneError));
    EXPECT_TRUE(recorder.logged("[capture] no microphone and no call audio"));
    // With no sound server answering, that reason takes precedence over the missing microphone,
    // although both hold here.
    host.set_answers(false);
    EXPECT_EQ(e.start(session()).error(), std::string(kNoSoundServerError));
    EXPECT_TRUE(recorder.logged("[capture] no sound server answers (scripted)"));
    EXPECT_TRUE(recorder.states().empty());
    EXPECT_FALSE(e.is_recording());
}

// A start that gave up after 12 s never leaves a recording running: the session that connects
// later finds the start abandoned and closes its devices.
TEST_F(EngineFixture, TimedOutStartLeavesNoHiddenRecording) {
    service.hold_connects = true;
    // Stands in for the real wait and ignores its condition. The lock is released so that the
    // session can use the shared state meanwhile, and taken again because the caller expects to
    // hold it on return, as after a condition variable's wait.
    start_wait = [this](std::unique_lock<std::mutex>& lock, std::condition_variable&,
                        const std::function<bool()>&) {
        lock.unlock();
        // The 5 s here are real time, a limit for a session that never reaches the connector; the
        // 12 s below are virtual.
        EXPECT_TRUE(service.wait_connect_entered(5s));
        clock.advance(12s);
        lock.lock();
    };
    auto& e = make_engine();
    EXPECT_EQ(e.start(session()).error(), "Couldn't start transcription — connection timed out.");
    EXPECT_FALSE(e.is_recording());
    // Only now may the connection succeed, when the start has already given up, so the session
    // finds its claim taken.
    service.release_connects();
    engine.reset();  // waits for the abandoned session to end
    EXPECT_TRUE(recorder.logged("[capture] connected after the start timed out — closing"));
    EXPECT_TRUE(recorder.states().empty());
    EXPECT_EQ(mic->open_streams(), 0);
    EXPECT_EQ(speakers->open_streams(), 0);
}

TEST_F(EngineFixture, DroppedSocketMidSentenceLosesAndDoublesNothing) {
    auto& e = make_engine();
    ASSERT_TRUE(e.start(session()));
    // Two full cycles of speech and pause take 5,000 ms, so the socket drops 600 ms into the
    // third, with speech not yet committed.
    run.run_to(5'600);
    service.drop_all();
    run.run_to(16'000);
    auto result = stop(e);
    ASSERT_TRUE(result);
    // The service may see more than one new connection attempt succeed, but the diagnostics below
    // must count the single drop as one reconnect.
    EXPECT_GE(service.connects(), 2);
    expect_each_answer_once(*result);
    auto states = recorder.states();
    EXPECT_NE(std::find(states.begin(), states.end(), "reconnecting"), states.end());
    EXPECT_EQ(states.back(), "live");
    EXPECT_EQ(result->diagnostics->reconnects, 1u);
}

// The laptop sleeps for a minute mid-recording and the service drops the idle socket meanwhile:
// the session resynchronises its clock, reconnects, and keeps the speech of both sides of the gap.
TEST_F(EngineFixture, SleepOfAMinuteKeepsTheSpeechOnBothSides) {
    auto& e = make_engine();
    ASSERT_TRUE(e.start(session()));
    run.run_to(7'400);
    auto before = service.answered().size();
    EXPECT_GE(before, 2u);
    service.drop_all();
    // Moves the clock from 7,400 to 67,400 ms in one step, as a sleeping machine would see it.
    run.jump(60'000);
    run.run_to(75'000);
    auto result = stop(e);
    ASSERT_TRUE(result);
    expect_each_answer_once(*result);
    // From 67,400 to 75,000 ms there are 7,600 ms, room for three cycles of 2.5 s, hence at least
    // three further answers.
    EXPECT_GE(service.answered().size(), before + 3);
    EXPECT_GE(service.connects(), 2);
    auto states = recorder.states();
    EXPECT_EQ(states.back(), "live");
    // The minute asleep counts towards the duration.
    EXPECT_EQ(result->duration_seconds, 75u);
}

TEST_F(EngineFixture, StalledMicrophoneIsReopened) {
    auto& e = make_engine();
    ASSERT_TRUE(e.start(session()));
    run.run_to(2'000);
    // The device reports no error during these five seconds; the missing samples alone must lead
    // to the reopening.
    mic_stalled = true;
    run.run_to(7'000);
    mic_stalled = false;
    run.run_to(10'000);
    auto result = stop(e);
    ASSERT_TRUE(result);
    EXPECT_TRUE(recorder.logged(
        "[capture] mic reopened on the current input (Reopen { stalled: true }, rate 48000)"));
    // The first stream and one replacement: the stall must not lead to a string of rebuilds.
    EXPECT_EQ(mic->streams_built(), 2);
    EXPECT_EQ(result->diagnostics->mic_rebuilds, 1u);
}

TEST_F(EngineFixture, VanishedMicrophoneWarnsAndComesBackOnTheNewDefault) {
    auto& e = make_engine();
    ASSERT_TRUE(e.start(session()));
    run.run_to(2'000);
    // The default input is removed before the stream fails, so the first attempt to reopen finds
    // no device and the session has to keep retrying.
    host.set_input(nullptr);
    mic->fail("the device was removed");
    run.run_to(3'000);
    EXPECT_TRUE(recorder.logged("[capture] mic couldn't be reopened: no default input device"));
    // Sample format and rate both differ from the first microphone, so the session must take them
    // from the new device; the log lines below name 16000.
    auto other =
        std::make_shared<ScriptedDevice>("usb mic", AudioConfig{SampleFormat::i16, 1, 16000});
    host.set_input(other);
    run.run_to(9'000);
    auto result = stop(e);
    ASSERT_TRUE(result);
    EXPECT_EQ(recorder.warnings(), (std::vector<std::string>{"mic-unavailable"}));
    EXPECT_EQ(other->streams_built(), 1);
    EXPECT_TRUE(recorder.logged("[capture] mic reopened on the current input (Retry, rate 16000)"));
    EXPECT_TRUE(recorder.logged("[capture] mic: default input at 16000 Hz"));
}

TEST_F(EngineFixture, CallAudioFollowsTheDefaultOutput) {
    auto& e = make_engine();
    ASSERT_TRUE(e.start(session()));
    run.run_to(2'000);
    auto headset =
        std::make_shared<ScriptedDevice>("headset", AudioConfig{SampleFormat::f32, 2, 44100});
    host.set_output(headset);
    run.run_to(5'500);
    EXPECT_TRUE(recorder.logged("[capture] call audio moved to the current output (rate 44100)"));
    // Read before the stop, which closes the streams: the new output is open and the old one has
    // already been let go.
    EXPECT_EQ(headset->open_streams(), 1);
    EXPECT_EQ(speakers->open_streams(), 0);
    ASSERT_TRUE(stop(e));
}

TEST_F(EngineFixture, SilentMicAndSilentCallRaiseTheirWarnings) {
    mic_audio = [](std::uint32_t rate, std::int64_t from, std::int64_t to) {
        // Delivers the full number of samples, all zero: 120 ms at 48000 Hz gives 5,760 of them.
        // The device is thus alive but silent, which is a different case from one that delivers
        // nothing.
        return std::vector<float>(static_cast<std::size_t>((to - from) * rate / 1000), 0.0f);
    };
    call_audio = mic_audio;
    auto& e = make_engine();
    ASSERT_TRUE(e.start(session()));
    // Together with the next step this brackets the microphone warning: not yet at 4.8 s, raised
    // by 6 s.
    run.run_to(4'800);
    EXPECT_TRUE(recorder.warnings().empty());
    run.run_to(6'000);
    EXPECT_EQ(recorder.warnings(), (std::vector<std::string>{"mic-unavailable"}));
    // Just past the two minutes of silence that the call-side warning speaks of.
    run.run_to(121'000);
    auto result = stop(e);
    ASSERT_TRUE(result);
    // Comparing the whole list also shows that the microphone warning was not repeated during
    // those two minutes.
    EXPECT_EQ(recorder.warnings(),
              (std::vector<std::string>{"mic-unavailable", "system-audio-digital-silence"}));
    EXPECT_EQ(result->diagnostics->call_side_warnings, 1u);
    EXPECT_EQ(result->diagnostics->mic_warned, 1u);
}

TEST_F(EngineFixture, NoCallAudioAfterAMinuteWarnsAndRecoveryIsAnnounced) {
    std::atomic<bool> call_on{false};
    call_audio = [&](std::uint32_t rate, std::int64_t from, std::int64_t to) {
        // An empty block means no samples at all, unlike the zeros of the silent call, and so
        // leads to a different warning.
        if (!call_on.load())
            return std::vector<float>{};
        // A pause of zero makes the call sound without a break once it is on.
        return bursts(rate, from, to, 1000, 0, 0.1f);
    };
    auto& e = make_engine();
    ASSERT_TRUE(e.start(session()));
    run.run_to(61'000);
    EXPECT_EQ(recorder.warnings(), (std::vector<std::string>{"system-audio-silent"}));
    call_on = true;
    run.run_to(66'000);
    auto result = stop(e);
    ASSERT_TRUE(result);
    EXPECT_EQ(recorder.warnings(),
              (std::vector<std::string>{"system-audio-silent", "system-audio-recovered"}));
    // Tells a call side that came back after its warning from one that stayed unheard.
    EXPECT_EQ(result->diagnostics->call_side_warned_then_heard, 1u);
}

TEST_F(EngineFixture, PausedTimeIsCountedAndNotRecorded) {
    auto& e = make_engine();
    ASSERT_TRUE(e.start(session()));
    run.run_to(3'000);
    ASSERT_TRUE(e.pause());
    auto frames_before = service.commits();
    run.run_to(9'000);
    ASSERT_TRUE(e.resume());
    run.run_to(12'000);
    auto result = stop(e);
    ASSERT_TRUE(result);
    // The pause lasts from 3,000 to 9,000 ms; asking for five of the six seconds leaves room for
    // rounding and for the session's tick.
    EXPECT_GE(result->diagnostics->paused_seconds, 5u);
    // Time spent paused must not be taken for a microphone or a call that has gone quiet.
    EXPECT_TRUE(recorder.warnings().empty());
    EXPECT_GE(service.commits(), frames_before);
}

TEST_F(EngineFixture, MicOnlySessionOpensNoLoopback) {
    auto& e = make_engine();
    auto dictation = session(false);
    dictation.sources = transcription::CaptureSources::MicOnly;
    ASSERT_TRUE(e.start(dictation));
    // Runs beyond the minute after which a session with call audio warns that it hears none, so
    // the empty warning list shows that this check is off here.
    run.run_to(65'000);
    ASSERT_TRUE(stop(e));
    // Counts the streams ever built, so it also rules out a loopback that was opened and closed
    // again.
    EXPECT_EQ(speakers->streams_built(), 0);
    EXPECT_TRUE(recorder.logged("[capture] mic-only capture (dictation) — no call audio"));
    EXPECT_TRUE(recorder.warnings().empty());
}

// A fault inside the capture thread ends the session and the stop answers it as a failure; the
// lines transcribed before it already reached the page live, which keeps them.
TEST_F(EngineFixture, AFailedCaptureThreadIsTheStopsErrorAfterItsLinesWentLive) {
    // The fault strikes at the fourth commit, so exactly the first three are answered and sent
    // live.
    service.throw_at_commit = 4;
    auto& e = make_engine();
    ASSERT_TRUE(e.start(session()));
    run.run_to(15'000);
    // The start had already succeeded, so the failure can only surface here.
    auto result = stop(e);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "capture thread panicked");
    EXPECT_TRUE(recorder.logged("[capture] the capture session failed: scripted fault"));
    std::vector<std::string> sent;
    for (const auto& payload : recorder.payloads("capture-partial"))
        sent.push_back(payload["text"].get<std::string>());
    EXPECT_EQ(sent, (std::vector<std::string>{"heard 1", "heard 2", "heard 3"}));
    // The devices must be released on the failing path too.
    EXPECT_EQ(mic->open_streams(), 0);
    EXPECT_FALSE(e.is_recording());
}

TEST(KeepLines, RepeatsBlanksAndNonSpeech) {
    using S = transcription::TranscriptSegment;
    struct Case {
        std::vector<S> in;
        std::vector<std::string> out;
    };
    // The first two rows set the limit for repeats: three equal lines in a row from one speaker
    // shrink to one, while two are kept. The third keeps equal words from different speakers. The
    // fourth drops blank text and a bracketed sound label. The last shows that the number orders
    // the lines, so 1 comes before 5 whatever the input order.
    const Case cases[] = {
        {{{"me", "a", 1}, {"me", "a", 2}, {"me", "a", 3}, {"me", "b", 4}}, {"a", "b"}},
        {{{"me", "a", 1}, {"me", "a", 2}, {"me", "b", 3}}, {"a", "a", "b"}},
        {{{"me", "a", 1}, {"them", "a", 2}}, {"a", "a"}},
        {{{"me", "  ", 1}, {"me", "[Music]", 2}, {"me", "ok", 3}}, {"ok"}},
        {{{"me", "late", 5}, {"them", "early", 1}}, {"early", "late"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (auto& s : keep_lines(c.in))
            got.push_back(s.text);
        EXPECT_EQ(got, c.out);
    }
}

TEST_F(EngineFixture, RefreshAndStubs) {
    auto& e = make_engine();
    auto empty = session();
    empty.value.clear();
    EXPECT_EQ(e.refresh_session(empty).error(), "empty transcription session");
    // Accepted although nothing is recording; only the empty value above is refused.
    EXPECT_TRUE(e.refresh_session(session()));
    EXPECT_EQ(e.refresh_catchup_session("x", session()).error(), "no catch-up running");
    EXPECT_EQ(e.cancel_catchup("x").error(), "no catch-up running");
    EXPECT_EQ(e.set_speaker_names(true), false);
    EXPECT_EQ(e.set_shared_screens(true), false);
    EXPECT_TRUE(e.enable_system_audio_fallback());
}

// The shell's dispatcher with its tasks run at once on the calling thread.
class InlineRunner final : public shell::TaskRunner {
  public:
    // Because the work is done before post returns, a command has answered by the time invoke
    // does.
    void post(std::function<void()> work) override { work(); }
};

class Table {
  public:
    Table() { dispatcher.set_managed(commands::ManagedState::app_state); }
    // The responder writes into a local variable by reference, which works only because the runner
    // finishes the command before this method returns.
    commands::CommandResult call(const std::string& name, const nlohmann::json& args) {
        std::optional<commands::CommandResult> answer;
        platform::Responder responder(
            [&](commands::CommandResult result) { answer = std::move(result); });
        EXPECT_TRUE(dispatcher.invoke({"main", "kivo://app", name, args, responder}));
        EXPECT_TRUE(answer.has_value()) << name;
        // A failed expectation does not end the function, so a missing answer becomes an error
        // value instead of an access to an empty optional.
        return answer.value_or(std::unexpected(std::string("no answer")));
    }
    // Declared before the dispatcher, which is constructed with it and serves it for both of its
    // runner arguments.
    InlineRunner runner;
    shell::Dispatcher dispatcher{runner, runner};
};

TEST_F(EngineFixture, CommandsStartPauseResumeStopAndLog) {
    // A separate engine rather than the fixture's, built without a wait of its own so that the
    // constructor's default applies.
    auto owned = std::make_unique<DesktopCapture>(
        CaptureDeps{host, connector, clock, [this] { return run.waiter(); }, recorder.events()});
    auto& e = *owned;
    bool step_active = false;
    bool unsaved = false;
    std::vector<std::string> logged;
    std::vector<std::chrono::milliseconds> rechecks;
    std::vector<nlohmann::json> takes;
    std::vector<bool> shown_while_handed;
    Table table;
    register_capture_commands(
        table.dispatcher,
        {[&](const std::function<commands::CommandResult()>& step) {
             // Marks the time in which the command's step runs, so the test can check that the
             // step is over once the command has answered.
             step_active = true;
             auto answer = step();
             step_active = false;
             return answer;
         },
         [&] { unsaved = true; }, e, [&](std::chrono::milliseconds d) { rechecks.push_back(d); },
         [] { return std::optional<std::string>("2.0.0"); },
         [&](std::string_view l) { logged.emplace_back(l); },
         [&](const nlohmann::json& take) {
             takes.push_back(take);
             // Peeks from inside the hand-over, the only moment at which the order of handing over
             // and clearing can be observed.
             shown_while_handed.push_back(e.peek().has_value());
         }});

    // The session as tools/fake-service issues it, with the front end's meeting flag.
    nlohmann::json args = {{"session",
                            {{"value", "ek_0123456789abcdef01234567"},
                             {"model", "gpt-4o-transcribe"},
                             {"ws_url", "wss://127.0.0.1:8443/v1/realtime"},
                             {"session_ttl_seconds", 1800},
                             {"speaker_names", false},
                             {"speaker_names_teams", false},
                             {"speaker_separation", false},
                             {"shared_screens", false},
                             {"mic_auto_select", true},
                             {"problem_banners", true},
                             {"meeting_link", true}}}};
    // The missing key is reported by name, and the single recheck expected further down shows that
    // this failed call requested none.
    auto bad = table.call("start_capture", nlohmann::json::object());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("missing required key session"), std::string::npos);

    auto started = table.call("start_capture", args);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(rechecks, (std::vector<std::chrono::milliseconds>{180ms}));
    EXPECT_FALSE(step_active);
    run.run_to(4'000);
    EXPECT_TRUE(e.pause());
    run.run_to(6'000);
    EXPECT_TRUE(e.resume());
    run.run_to(10'000);
    // The stop command runs on this thread, so time has to be released before the call or its
    // drain would wait on a clock nobody moves.
    run.let_run_out();
    auto stopped = table.call("stop_capture", nlohmann::json());
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_TRUE(unsaved);
    EXPECT_EQ((*stopped)["diagnostics"]["update_staged"], 1);
    EXPECT_FALSE((*stopped)["transcript_jsonl"].get<std::string>().empty());
    // The backend's copy of the page's capture hears the very take the page receives.
    EXPECT_EQ(takes, std::vector<nlohmann::json>{*stopped});
    // Handed over while the engine still shows it: a copy stored meanwhile misses nothing.
    EXPECT_EQ(shown_while_handed, std::vector<bool>{true});
    // The engine's own error reaches the page unchanged through the command.
    EXPECT_EQ(table.call("stop_capture", nlohmann::json()).error(), "not recording");

    EXPECT_TRUE(table.call("capture_log", {{"reason", "engine_refused"}}));
    // This reason, with capitals and a space, is answered as a success but leaves no trace: the
    // log below holds only the first one.
    EXPECT_TRUE(table.call("capture_log", {{"reason", "Engine Refused"}}));
    EXPECT_EQ(logged, (std::vector<std::string>{"[app] recording not started: engine_refused"}));
    EXPECT_EQ(
        table.call("refresh_catchup_session", {{"id", "x"}, {"session", args["session"]}}).error(),
        "no catch-up running");
    // A refresh that arrives after the recording has ended is still accepted.
    EXPECT_TRUE(table.call("refresh_capture_session", args));
}

}  // namespace
}  // namespace kivo::capture
