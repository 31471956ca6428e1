// Recording end to end on a private PulseAudio server (tools/test-env/run starts one with two null
// sinks: "spk", the default output, and "mic", whose monitor is the default input). Speech made by
// espeak-ng is played into the virtual microphone and into the default output; the engine records
// through the real PulseAudio client and transcribes over TLS with the in-process realtime service.
// Real time: a few seconds per case.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "desktop/capture/capture.h"
#include "desktop/capture/capture_test_support.h"
#include "desktop/transcription/realtime_test_server.h"
#include "desktop/transcription/realtime_test_support.h"
#include "platform/audio.h"

namespace kivo::capture {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Returns the raw status of std::system, which is 0 when the shell command succeeded, so callers
// that care compare it with 0. The string goes through the shell, which is what makes the
// redirections, pipes and lists used below work.
int sh(const std::string& command) {
    return std::system(command.c_str());
}

class PulseEndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The variable is tested first, so outside the private session no command runs at all.
        // Returning here leaves ready_ false and dir_ empty: SetUp then skips each test and
        // TearDownTestSuite has nothing to delete.
        if (std::getenv("KIVO_TEST_ENV_INSIDE") == nullptr ||
            sh("pactl info >/dev/null 2>&1") != 0 ||
            sh("command -v espeak-ng >/dev/null && command -v paplay >/dev/null") != 0)
            return;
        // The process id keeps two runs at the same time from sharing, and deleting, one
        // directory.
        dir_ = fs::temp_directory_path() / ("kivo-capture-e2e-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        sh("espeak-ng -w " + (dir_ / "me.wav").string() +
           " 'Good morning, let us review the plan for the launch.'");
        sh("espeak-ng -v en-us -w " + (dir_ / "them.wav").string() +
           " 'Sounds good, I have the numbers ready here.'");
        // The exit codes of espeak-ng are not looked at; the presence of both files decides
        // whether the tests run.
        ready_ = fs::exists(dir_ / "me.wav") && fs::exists(dir_ / "them.wav");
    }
    static void TearDownTestSuite() {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    void SetUp() override {
        if (!ready_)
            GTEST_SKIP()
                << "needs the private PulseAudio session of tools/test-env/run and espeak-ng";
        // Set again for each test, because the default-output test below moves both defaults to
        // other sinks.
        sh("pactl set-default-sink spk; pactl set-default-source mic.monitor");
        transcription::testing::trust_test_authority();
        server_ = std::make_unique<transcription::testing::RealtimeTestServer>(
            transcription::testing::tls_server_options());
        connector_ = transcription::make_beast_connector();
        engine_ = std::make_unique<DesktopCapture>(CaptureDeps{
            platform::pulse_audio_host(), *connector_, platform::system_clock(),
            [] {
                // Called once per session, by the Session constructor, so each recording owns its
                // waiter.
                return std::unique_ptr<transcription::LinkWaiter>(
                    std::make_unique<transcription::SteadyWaiter>(platform::system_clock()));
            },
            recorder_.events()});
    }

    transcription::SessionConfig session() const {
        transcription::SessionConfig config;
        config.value = "ek_test";
        config.model = "gpt-4o-transcribe";
        config.ws_url = server_->url();
        // With a meeting link the session never counts as in person, even while no call audio has
        // been heard, and the warnings about a silent call side can fire.
        config.meeting_link = true;
        return config;
    }

    // Plays the phrase into a sink and waits until it has been played.
    void say(const std::string& who, const std::string& sink) {
        // paplay returns when playback is over, which is what makes this call block. A failed
        // ASSERT here only leaves say(); the calling test carries on.
        ASSERT_EQ(sh("paplay --device=" + sink + " " + (dir_ / (who + ".wav")).string()), 0);
    }

    // Every line is one of the service's answers, none twice, and every answer the service gave
    // on a socket that stayed up until it was read is there.
    void expect_answers_once(const transcription::CaptureResult& result) {
        auto got = testing::transcript_lines(result);
        ASSERT_FALSE(got.empty());
        std::set<std::string> texts;
        for (auto& line : got) {
            auto text = line.value("text", "");
            // insert().second is false when the text is already in the set, so a repeated answer
            // fails here with its text.
            EXPECT_TRUE(texts.insert(text).second) << "twice: " << text;
            EXPECT_EQ(text.rfind("heard ", 0), 0u) << text;
        }
        // An upper bound rather than an equality: a phrase committed on a socket that was then
        // dropped may have had no answer, and its second commit raises the count without adding a
        // line.
        EXPECT_LE(got.size(), server_->commits().size());
        auto partials = recorder_.payloads("capture-partial");
        // One partial event per line: a phrase announced again after a resend would make the
        // counts differ even if the final transcript were right.
        EXPECT_EQ(partials.size(), got.size());
    }

    static inline fs::path dir_;
    static inline bool ready_ = false;
    std::unique_ptr<transcription::testing::RealtimeTestServer> server_;
    std::unique_ptr<transcription::RealtimeConnector> connector_;
    testing::Recorder recorder_;
    // Declared last so that it is destroyed first: the engine was handed *connector_ and callbacks
    // from recorder_, which must still exist while it shuts down.
    std::unique_ptr<DesktopCapture> engine_;
};

TEST_F(PulseEndToEnd, MicrophoneAndCallAreTranscribedOnceEach) {
    ASSERT_TRUE(engine_->start(session()));
    say("me", "mic");
    std::this_thread::sleep_for(700ms);
    say("them", "spk");
    std::this_thread::sleep_for(1500ms);
    auto result = engine_->stop();
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(result) << result.error();
    expect_answers_once(*result);
    // Exactly one state: a reconnect during this undisturbed recording would add more and fail the
    // test.
    EXPECT_EQ(recorder_.states(), (std::vector<std::string>{"live"}));
    EXPECT_FALSE(recorder_.payloads("capture-level").empty());
    // The microphone is announced at the start and again after each reopening, so a single event
    // also shows that the stream was never reopened.
    EXPECT_EQ(recorder_.payloads("capture-mic").size(), 1u);
    std::set<std::string> speakers(result->speakers.begin(), result->speakers.end());
    EXPECT_EQ(speakers, (std::set<std::string>{"me", "them"}));
    // Only the text up to the rate is compared, because the number depends on the device.
    EXPECT_TRUE(recorder_.logged("[capture] call audio via PulseAudio (rate "));
    EXPECT_GT(result->diagnostics->mic_active_seconds, 0u);
    EXPECT_GT(result->diagnostics->system_active_seconds, 0u);
}

TEST_F(PulseEndToEnd, ASocketDroppedMidSentenceReconnectsWithNothingLostOrDoubled) {
    ASSERT_TRUE(engine_->start(session()));
    // say() blocks until the phrase is over, so it runs on its own thread to let the drop fall in
    // the middle of the sentence. No ASSERT stands between here and join(), so this thread is
    // always joined.
    std::thread talk([&] { say("me", "mic"); });
    std::this_thread::sleep_for(1200ms);
    server_->drop_connections();
    talk.join();
    std::this_thread::sleep_for(1500ms);
    say("them", "spk");
    std::this_thread::sleep_for(1500ms);
    auto result = engine_->stop();
    ASSERT_TRUE(result) << result.error();
    expect_answers_once(*result);
    auto states = recorder_.states();
    EXPECT_NE(std::find(states.begin(), states.end(), "reconnecting"), states.end());
    EXPECT_EQ(states.back(), "live");
    // The first connection counts as one handshake; further attempts after the drop are accepted.
    EXPECT_GE(server_->handshakes(), 2);
    // Both phrases made it: the one cut by the drop was sent again.
    std::set<std::string> speakers(result->speakers.begin(), result->speakers.end());
    EXPECT_EQ(speakers, (std::set<std::string>{"me", "them"}));
}

TEST_F(PulseEndToEnd, CallAudioFollowsTheDefaultOutputAndTheMicrophoneIsReopened) {
    sh("pactl load-module module-null-sink sink_name=spk2 >/dev/null");
    sh("pactl load-module module-null-sink sink_name=mic2 >/dev/null");
    ASSERT_TRUE(engine_->start(session()));
    say("me", "mic");
    sh("pactl set-default-sink spk2");
    // The session compares the default output every 3 s, so 3.5 s leaves about half a second to
    // reopen the call audio before the next phrase is played into spk2.
    std::this_thread::sleep_for(3500ms);
    EXPECT_TRUE(recorder_.logged("[capture] call audio moved to the current output (rate "));
    say("them", "spk2");
    // The microphone goes away: its stream fails and it is reopened on the new default input.
    sh("pactl set-default-source mic2.monitor");
    // The third tab-separated field holds the module's arguments. Comparing it as a whole picks
    // the module of mic and leaves mic2 loaded; awk prints its index for unload-module.
    sh("pactl unload-module $(pactl list short modules | awk -F'\\t' '$3 == \"sink_name=mic\" "
       "{print $1}')");
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(recorder_.logged("[capture] mic stream error: "));
    // "stalled: false" shows that the reopening came from the stream's error, not from a stream
    // that stayed open without delivering frames.
    EXPECT_TRUE(
        recorder_.logged("[capture] mic reopened on the current input (Reopen { stalled: false }"))
        << fmt::format("{}", fmt::join(recorder_.log(), "\n"));
    say("me", "mic2");
    std::this_thread::sleep_for(1500ms);
    auto result = engine_->stop();
    // Puts the sink and the defaults back before the result is asserted, since a failed ASSERT
    // would end the test without restoring them for the next one.
    sh("pactl load-module module-null-sink sink_name=mic >/dev/null; pactl set-default-source "
       "mic.monitor; "
       "pactl set-default-sink spk");
    ASSERT_TRUE(result) << result.error();
    expect_answers_once(*result);
    auto lines_got = testing::transcript_lines(*result);
    // Three phrases were spoken: one before the output change, one after it and one into the
    // second microphone.
    EXPECT_GE(lines_got.size(), 3u);
}

// The recording process stops (SIGSTOP, what a laptop's sleep does) mid-recording and continues:
// the speech before and after the pause is transcribed, each answer once.
TEST_F(PulseEndToEnd, AProcessStoppedMidRecordingKeepsTheSpeechOnBothSides) {
    const char* probe = std::getenv("KIVO_CAPTURE_PROBE");
    if (probe == nullptr)
        GTEST_SKIP() << "KIVO_CAPTURE_PROBE names the recording probe";
    int seconds = 20;
    // atoi gives 0 for text that is not a number, so both "0" and "abc" become a pause of 1 s.
    if (const char* env = std::getenv("KIVO_E2E_SLEEP_SECONDS"))
        seconds = std::max(1, std::atoi(env));
    int to_child[2];
    int from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    std::string url = server_->url();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child only calls functions that are allowed after fork in a process with several
    // threads. If execl fails, _exit leaves with 127 without flushing copied stdio buffers or
    // running the parent's exit handlers.
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        ::execl(probe, probe, url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent has closed its copies of the child's pipe ends, so reading reaches end of file
    // once the child is gone. A probe that could not be executed therefore fails the next
    // assertion instead of blocking it.
    FILE* out = ::fdopen(from_child[0], "r");
    char buffer[4096];
    ASSERT_NE(std::fgets(buffer, sizeof buffer, out), nullptr);
    // fgets keeps the newline. A probe whose start failed prints "failed ..." instead and is
    // caught here.
    ASSERT_EQ(std::string(buffer), "live\n");

    say("me", "mic");
    std::this_thread::sleep_for(1500ms);
    ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ::kill(pid, SIGCONT);
    std::this_thread::sleep_for(1000ms);
    say("them", "spk");
    std::this_thread::sleep_for(1500ms);
    // The newline completes the probe's getline, which is its signal to stop recording.
    ASSERT_EQ(::write(to_child[1], "stop\n", 5), 5);
    std::vector<std::string> texts;
    std::set<std::string> speakers;
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
        std::string line(buffer);
        if (line == "end\n")
            break;
        // The probe adds a newline after the transcript, so a transcript that is empty or already
        // ends in one yields a blank line before "end".
        if (line == "\n")
            continue;
        // With exceptions turned off, a malformed line comes back as a discarded value and is
        // reported with its text.
        auto json = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << line;
        texts.push_back(json.value("text", ""));
        speakers.insert(json.value("speaker", ""));
    }
    std::fclose(out);
    ::close(to_child[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The probe returns 1 when starting or stopping fails, so 0 means that both succeeded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::set<std::string> unique(texts.begin(), texts.end());
    EXPECT_EQ(unique.size(), texts.size());
    EXPECT_EQ(speakers, (std::set<std::string>{"me", "them"}));
}

}  // namespace
}  // namespace kivo::capture
