/*
 * Checks the rule for when notes count as busy and the way an engine call is wrapped, using an
 * engine whose only varying answer is whether it records. The wrapper is tested once with a call
 * that returns a failure and once with one that throws, since the two take different paths to the
 * caller.
 */
#include "desktop/shell/capture_state.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "desktop/shell/process_flags.h"

namespace kivo::shell {
namespace {

class FakeEngine final : public capture::CaptureEngine {
  public:
    bool recording = false;
    bool is_recording() const override { return recording; }
    std::expected<void, std::string> pause() override { return {}; }
    std::expected<void, std::string> resume() override { return {}; }
    std::expected<void, std::string> enable_system_audio_fallback() override { return {}; }
    std::expected<bool, std::string> set_speaker_names(bool) override { return false; }
    std::expected<bool, std::string> set_shared_screens(bool) override { return false; }
    std::expected<void, std::string> cancel_catchup(std::string_view) override {
        return std::unexpected(std::string("no catch-up running"));
    }
};

TEST(NotesBusy, ForcedQuitWinsOverUnsavedRecordingAndActive) {
    struct Case {
        bool forced, unsaved, recording, active, busy;
    };
    const Case cases[] = {
        {false, false, false, false, false}, {false, true, false, false, true},
        {false, false, true, false, true},   {false, false, false, true, true},
        {true, true, true, true, false},     {true, false, false, false, false},
    };
    for (const Case& c : cases) {
        // Flags and engine are made afresh for each row, so a row sees only its own values. The
        // fifth row sets everything and still expects false, because a forced quit overrides the
        // other three.
        ProcessFlags flags;
        FakeEngine engine;
        flags.quit_forced = c.forced;
        flags.capture_unsaved = c.unsaved;
        engine.recording = c.recording;
        flags.capture_active = c.active;
        EXPECT_EQ(notes_busy(flags, engine), c.busy);
    }
}

TEST(RunCaptureCall, MarksTheCallActiveAndAnswersItsResult) {
    ProcessFlags flags;
    AppState state(std::make_unique<FakeEngine>());
    auto result = run_capture_call(state, flags, [&]() -> commands::CommandResult {
        // The mark exists only while the call runs, so it has to be checked in here. The fake
        // engine is not recording, which leaves `capture_active` as the one reason to be busy.
        EXPECT_TRUE(flags.capture_active.load());
        EXPECT_TRUE(notes_busy(flags, *state.engine));
        return std::unexpected(std::string("already recording"));
    });
    // A failure that is returned keeps its own text; it does not become kCaptureStepFailed.
    EXPECT_EQ(result, commands::CommandResult(std::unexpected(std::string("already recording"))));
    EXPECT_FALSE(flags.capture_active.load());
}

TEST(RunCaptureCall, AFailingCallReleasesTheLockWithAPlainSentence) {
    // The failure is logged: into a capture log of the test's own, never the member's.
    base::testing::TempDir log_folder;
    // Set before the throwing call, because the log is written inside that call.
    base::testing::ScopedEnv state_home("XDG_STATE_HOME", log_folder.path().string());
    ProcessFlags flags;
    AppState state(std::make_unique<FakeEngine>());
    auto failed = run_capture_call(
        state, flags, []() -> commands::CommandResult { throw std::runtime_error("device vanished"); });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), kCaptureStepFailed);
    EXPECT_EQ(failed.error().find("poison"), std::string::npos);
    EXPECT_FALSE(flags.capture_active.load());
    EXPECT_NE(base::testing::read_file(log_folder.path() / "team.kivo.desktop" / "capture.log")
                  .find("[capture] a capture start or stop failed: device vanished"),
              std::string::npos);
    // The lock is free again: the next start or stop runs.
    ASSERT_TRUE(state.capture_lock.try_lock());
    // The probe's hold must end here: run_capture_call locks the same non-recursive mutex on this
    // thread.
    state.capture_lock.unlock();
    // A null value is still a success.
    auto next = run_capture_call(state, flags, []() -> commands::CommandResult { return nullptr; });
    EXPECT_TRUE(next.has_value());
}

}  // namespace
}  // namespace kivo::shell
