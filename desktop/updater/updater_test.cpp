/*
 * Drives an Updater through its status broadcasts, update jobs, restarts and start-up, and checks
 * what comes out: events, tray rebuilds, log lines and calls to the scripted service. Most tests
 * build an UpdaterRig, set the service's answer and the busy flags, run a job and compare the
 * sequence of states. A job runs on the calling thread, so its results can be read at once; a
 * restart runs on its own thread, so those tests wait for it before reading counts. Two tests
 * build a second Updater over the rig's doubles, because they need an environment of their own.
 * Where steps must overlap, latches, hooks or a held install lock fix the order.
 */
#include "desktop/updater/updater.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "desktop/frontend/app_config.h"
#include "desktop/updater/updater_commands.h"
#include "desktop/updater/updater_fixture.h"

namespace kivo::updater {
namespace {

using platform::UpdateError;
using testing::update_of;
using testing::UpdaterRig;
using testing::VirtualSleeper;
using Strings = std::vector<std::string>;

// What the member reads when a check fails, whatever the cause. The technical reason, such as
// "timed out", goes to the capture log instead.
const std::string kCheckFailed = "Couldn\u2019t reach kivo.team to check for updates.";

// ---- status ------------------------------------------------------------------------------------

TEST(UpdaterStatus, UpdateStatusCommandBroadcastsTheCurrentState) {
    UpdaterRig rig;
    testing::BodyTable table;
    register_updater_commands(table, *rig.updater);
    auto answer = table.call("update_status");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    ASSERT_EQ(rig.events.statuses().size(), 1u);
    // Compared as text, so the order of the keys is fixed as well as their values. An idle state
    // has no version key at all, while error and notes are present as null.
    EXPECT_EQ(
        rig.events.statuses()[0].dump(),
        R"({"state":"idle","current_version":"1.46.0","manual":false,"error":null,"notes":null})");
}

// Each call broadcasts, but a rebuild needs a different state or version. Available 1.2.0 makes
// one rebuild and its repeat none, 1.3.0 makes the second, and checking makes the third with none
// for its repeat. The manual flag is not part of the comparison, though it does reach the payload.
TEST(UpdaterStatus, TheTrayIsRebuiltOnlyWhenTheStateChanges) {
    UpdaterRig rig;
    auto& u = *rig.updater;
    u.set_update_status(UpdateState::available("1.2.0"), false, std::nullopt);
    u.set_update_status(UpdateState::available("1.2.0"), true, std::nullopt);
    EXPECT_EQ(rig.events.statuses().size(), 2u);
    EXPECT_EQ(rig.tray.rebuilds, 1);
    u.set_update_status(UpdateState::available("1.3.0"), false, std::nullopt);
    EXPECT_EQ(rig.tray.rebuilds, 2);
    u.set_update_status(UpdateState::checking(), false, std::nullopt);
    u.set_update_status(UpdateState::checking(), true, std::nullopt);
    EXPECT_EQ(rig.tray.rebuilds, 3);
    EXPECT_EQ(rig.events.statuses().back()["manual"], true);
    EXPECT_EQ(u.current_update_status(), UpdateState::checking());
}

TEST(UpdaterStatus, NotesGoOnlyWithTheirOwnVersion) {
    UpdaterRig rig;
    // The leading spaces are there on purpose: notes are passed on as they came, not trimmed.
    rig.script.check = std::optional(update_of("1.47.0", "  Faster sync"));
    ASSERT_TRUE(rig.updater->run_update_job(UpdateMode::manual_check));
    EXPECT_EQ(rig.events.statuses().back()["notes"], "  Faster sync");

    // Broadcasts a given state and returns the notes that went out with it, so the remembered
    // notes of 1.47.0 can be tried against other states and versions.
    auto notes_for = [&](const UpdateState& state) {
        rig.updater->emit_update_status(state, false, std::nullopt);
        return rig.events.statuses().back()["notes"];
    };
    EXPECT_EQ(notes_for(UpdateState::downloading("1.47.0")), "  Faster sync");
    EXPECT_EQ(notes_for(UpdateState::ready("1.47.0")), "  Faster sync");
    // The notes on hand belong to 1.47.0, so a status for 1.48.0 must go out without them, or the
    // member would read about the wrong release.
    EXPECT_TRUE(notes_for(UpdateState::available("1.48.0")).is_null());
    for (const auto& state : {UpdateState::idle(), UpdateState::checking(),
                              UpdateState::up_to_date(), UpdateState::unsupported()})
        EXPECT_TRUE(notes_for(state).is_null());

    // Notes made of nothing but blanks and line breaks count as no notes, so the front end gets
    // null and not an empty-looking text.
    rig.script.check = std::optional(update_of("1.48.0", " \n \n"));
    ASSERT_TRUE(rig.updater->run_update_job(UpdateMode::manual_check));
    EXPECT_TRUE(rig.events.statuses().back()["notes"].is_null());
}

// ---- busy test ---------------------------------------------------------------------------------

TEST(UpdaterBusy, ForcedQuitOverridesEveryOtherFlag) {
    UpdaterRig rig;
    EXPECT_FALSE(rig.updater->notes_busy());
    rig.flags.active = true;
    EXPECT_TRUE(rig.updater->notes_busy());
    rig.flags.active = false;
    rig.recording.recording = true;
    EXPECT_TRUE(rig.updater->notes_busy());
    // Recording is still on from above, so two flags say busy here. The forced flag wins over
    // both, which lets a forced quit go ahead with a restart.
    rig.flags.unsaved = true;
    rig.flags.forced = true;
    EXPECT_FALSE(rig.updater->notes_busy());
}

// ---- the update job ----------------------------------------------------------------------------

TEST(UpdateJob, NoProgramFolderMeansUnsupported) {
    // A fresh rig for each mode, so the single expected event cannot be left over from an earlier
    // pass.
    for (auto mode : {UpdateMode::scheduled, UpdateMode::manual_check, UpdateMode::install}) {
        UpdaterRig rig;
        rig.app_dir.reset();
        // Being unsupported is an answer and not a failure: the job returns true and its status
        // has no error. The folder is looked for before the service is asked, hence no checks.
        EXPECT_TRUE(rig.updater->run_update_job(mode));
        EXPECT_EQ(rig.events.states(), Strings{"unsupported"});
        EXPECT_TRUE(rig.events.statuses()[0]["error"].is_null());
        EXPECT_EQ(rig.script.checks, 0);
    }
}

TEST(UpdateJob, StatusSequencesByMode) {
    // One run of a job: the mode and the service's answer go in; the return value, the full
    // sequence of states and the error of the last status come out.
    struct Case {
        const char* what;
        UpdateMode mode;
        std::expected<std::optional<platform::AvailableUpdate>, UpdateError> check;
        bool result;
        Strings states;
        std::optional<std::string> last_error;
    };
    // A scheduled job skips "checking" and reports just the outcome, while the other two modes
    // announce the check first. A failed check with no update known ends in "idle" with the error
    // attached, even when it was scheduled, and the job returns false.
    std::vector<Case> cases{
        {"scheduled, nothing new",
         UpdateMode::scheduled,
         std::optional<platform::AvailableUpdate>{},
         true,
         {"up_to_date"},
         std::nullopt},
        {"scheduled, update",
         UpdateMode::scheduled,
         std::optional(update_of("1.47.0")),
         true,
         {"available 1.47.0"},
         std::nullopt},
        {"scheduled, failure",
         UpdateMode::scheduled,
         std::unexpected(UpdateError{UpdateError::Kind::network, "no route", false}),
         false,
         {"idle"},
         kCheckFailed},
        {"manual, nothing new",
         UpdateMode::manual_check,
         std::optional<platform::AvailableUpdate>{},
         true,
         {"checking", "up_to_date"},
         std::nullopt},
        {"manual, update",
         UpdateMode::manual_check,
         std::optional(update_of("1.47.0")),
         true,
         {"checking", "available 1.47.0"},
         std::nullopt},
        {"manual, failure",
         UpdateMode::manual_check,
         std::unexpected(UpdateError{UpdateError::Kind::network, "no route", false}),
         false,
         {"checking", "idle"},
         kCheckFailed},
        {"install, nothing new",
         UpdateMode::install,
         std::optional<platform::AvailableUpdate>{},
         true,
         {"checking", "up_to_date"},
         std::nullopt},
        {"install, update",
         UpdateMode::install,
         std::optional(update_of("1.47.0")),
         true,
         {"checking", "downloading 1.47.0", "ready 1.47.0"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        UpdaterRig rig;
        rig.script.check = c.check;
        EXPECT_EQ(rig.updater->run_update_job(c.mode), c.result) << c.what;
        EXPECT_EQ(rig.events.states(), c.states) << c.what;
        auto last = rig.events.statuses().back();
        // An install is asked for by the member too, so both it and a manual check carry manual; a
        // scheduled job does not.
        EXPECT_EQ(last["manual"], c.mode != UpdateMode::scheduled) << c.what;
        if (c.last_error)
            EXPECT_EQ(last["error"], *c.last_error) << c.what;
        else
            EXPECT_TRUE(last["error"].is_null()) << c.what;
    }
}

TEST(UpdateJob, AnInstallThatReturnsWaitsForARestart) {
    UpdaterRig rig;
    rig.script.check = std::optional(update_of("1.47.0"));
    ASSERT_TRUE(rig.updater->run_update_job(UpdateMode::install));
    EXPECT_TRUE(rig.updater->update_installed());
    EXPECT_EQ(rig.script.verifies, 1);  // checked again under the install lock
    EXPECT_EQ(rig.script.installs, 1);
    EXPECT_EQ(rig.shell.log(), Strings{"[update] installed 1.47.0; waiting for a restart"});
    // Installing does not restart by itself. The job stops at ready, and the restart is a separate
    // request that the menu item now offers.
    EXPECT_EQ(rig.shell.restarts, 0);
    EXPECT_EQ(update_menu_item(rig.updater->current_update_status()).id, "restart_to_update");
}

TEST(UpdateJob, AFailedCheckKeepsTheKnownUpdateAndItsNotes) {
    UpdaterRig rig;
    rig.script.check = std::optional(update_of("1.47.0", "What changed"));
    ASSERT_TRUE(rig.updater->run_update_job(UpdateMode::scheduled));
    rig.script.check = std::unexpected(UpdateError{UpdateError::Kind::network, "timed out", false});
    EXPECT_FALSE(rig.updater->run_update_job(UpdateMode::manual_check));
    auto last = rig.events.statuses().back();
    EXPECT_EQ(rig.events.states().back(), "available 1.47.0");
    EXPECT_EQ(last["error"], kCheckFailed);
    EXPECT_EQ(last["notes"], "What changed");
    // Just one line: the first job, which found the update, wrote nothing to the log.
    EXPECT_EQ(rig.shell.log(), Strings{"[update] check failed: timed out"});
}

TEST(UpdaterSettings, ReleaseSettingsComeFromTheApplicationConfiguration) {
    auto deployment = frontend::build_deployment();
    auto settings = release_updater_settings();
    EXPECT_EQ(settings.service_origin, deployment.service_origin);
    // The deployment's single endpoint becomes a list of one.
    EXPECT_EQ(settings.endpoints, Strings{deployment.update_endpoint});
    EXPECT_EQ(settings.public_key, deployment.update_public_key);
}

// A key that cannot be read, or none at all (a build made without KIVO_UPDATE_PUBLIC_KEY): nothing
// can be verified, so the check fails before anything is downloaded or installed, and the log says
// why.
TEST(UpdateJob, AServiceThatCannotBeBuiltIsAFailedCheck) {
    struct Case {
        std::string public_key;
        std::string log_start;
        std::string told;  // the member's sentence
    };
    const Case cases[] = {
        {"not a key", "[update] check failed: ", kCheckFailed},
        {"",
         "[update] check failed: no update public key is configured (KIVO_UPDATE_PUBLIC_KEY), so "
         "no update can be verified or installed",
         std::string(kNoReleaseKeyText)},
    };
    for (const auto& c : cases) {
        UpdaterRig rig;
        auto settings = UpdaterRig::test_settings();
        settings.public_key = c.public_key;
        platform::testing::TempFolder dir;
        // build_updater is left unset, unlike in the rig, so the updater builds its service in its
        // own way, and that is where the key is read. The scripted service would accept whatever
        // key it was given.
        UpdaterEnvironment env;
        env.find_app_dir = [&] { return std::optional(dir.path()); };
        // A second updater that reports to the rig's doubles. The rig's own updater stays idle, so
        // the events and log lines below come from this one.
        Updater updater(settings,
                        UpdaterSeams{rig.events, rig.tray, rig.shell, rig.flags, rig.recording,
                                     rig.install_lock},
                        env);
        EXPECT_FALSE(updater.run_update_job(UpdateMode::manual_check));
        EXPECT_EQ(rig.events.states(), (Strings{"checking", "idle"}));
        EXPECT_EQ(rig.events.statuses().back()["error"], c.told);
        // Fatal, because the next line indexes the log and an empty one would be read out of
        // bounds.
        ASSERT_EQ(rig.shell.log().size(), 1u);
        EXPECT_TRUE(rig.shell.log()[0].starts_with(c.log_start)) << rig.shell.log()[0];
    }
}

TEST(UpdateJob, BusyFlagsDeferTheInstall) {
    const std::string deferral(kDeferralText);
    // Busy before the check: nothing is asked of the service.
    {
        UpdaterRig rig;
        rig.recording.recording = true;
        EXPECT_FALSE(rig.updater->run_update_job(UpdateMode::install));
        EXPECT_EQ(rig.events.states(), Strings{"idle"});
        EXPECT_EQ(rig.events.statuses()[0]["error"], deferral);
        // A scheduled job that finds the program busy gives up without a word. The event count
        // stays at one, the one from the install above.
        EXPECT_FALSE(rig.updater->run_update_job(UpdateMode::scheduled));
        EXPECT_EQ(rig.events.statuses().size(), 1u);
        EXPECT_EQ(rig.script.checks, 0);
    }
    // A manual check still runs; the update is announced without the deferral text.
    {
        UpdaterRig rig;
        rig.flags.unsaved = true;
        rig.script.check = std::optional(update_of("1.47.0"));
        // False although the check worked and found an update: the return value tells that the job
        // was held back by the busy flag. The member asked for a check and not an install, so
        // there is no deferral text.
        EXPECT_FALSE(rig.updater->run_update_job(UpdateMode::manual_check));
        EXPECT_EQ(rig.events.states(), (Strings{"checking", "available 1.47.0"}));
        EXPECT_TRUE(rig.events.statuses().back()["error"].is_null());
    }
    // Recording starts during the check, or during the download: available with the deferral text.
    for (bool during_download : {false, true}) {
        // The flag is off when the job starts and turns on in a hook, so the job must test again
        // after the check and after the download. Testing just at the start would install in the
        // middle of a recording.
        UpdaterRig rig;
        rig.script.check = std::optional(update_of("1.47.0"));
        (during_download ? rig.script.during_download : rig.script.during_check) = [&] {
            rig.recording.recording = true;
        };
        EXPECT_FALSE(rig.updater->run_update_job(UpdateMode::install));
        // Just the last state is compared, because the sequences differ: the download case passes
        // through "downloading" first.
        EXPECT_EQ(rig.events.states().back(), "available 1.47.0");
        EXPECT_EQ(rig.events.statuses().back()["error"], deferral);
        EXPECT_EQ(rig.script.installs, 0);
        // A deferral is not a failure, so it leaves no trace in the log.
        EXPECT_TRUE(rig.shell.log().empty());
    }
    // The restart holds the install lock: blocked, deferral text, no log line.
    {
        UpdaterRig rig;
        rig.script.check = std::optional(update_of("1.47.0"));
        std::unique_lock held(rig.install_lock);
        EXPECT_FALSE(rig.updater->run_update_job(UpdateMode::install));
        // A taken install lock is answered like a busy flag: the job gives up with the same text
        // and does not wait for the lock.
        EXPECT_EQ(rig.events.statuses().back()["error"], deferral);
        EXPECT_EQ(rig.script.installs, 0);
        EXPECT_TRUE(rig.shell.log().empty());
    }
}

TEST(UpdateJob, DownloadAndInstallFailuresKeepTheUpdateOnOffer) {
    // One failing step per case, with the sentence shown to the member and the line written to the
    // log. The step that fails is the one whose error is set; the others succeed.
    struct Case {
        const char* what;
        std::optional<UpdateError> download, verify, install;
        std::string error;
        std::string log;
    };
    // Shared by a failed verification and an ordinary failed install. The last two cases differ in
    // the error's final flag: with it false "disk full" gives this sentence, with it true the
    // member is told to download the new version or ask the IT team.
    const std::string general = "The update didn\u2019t install. Try again in a bit.";
    std::vector<Case> cases{
        {"download",
         UpdateError{UpdateError::Kind::signature, "bad signature", false},
         {},
         {},
         std::string(kDownloadFailedText),
         "[update] download of 1.47.0 failed: bad signature"},
        {"verify",
         {},
         UpdateError{UpdateError::Kind::signature, "bad signature", false},
         {},
         general,
         "[update] install of 1.47.0 failed: bad signature"},
        {"install",
         {},
         {},
         UpdateError{UpdateError::Kind::io, "disk full", false},
         general,
         "[update] install of 1.47.0 failed: disk full"},
        {"permission",
         {},
         {},
         UpdateError{UpdateError::Kind::io, "Permission denied", true},
         "kivo couldn\u2019t replace its own files to update. Download the new version from "
         "kivo.team, or ask your IT team to install it.",
         "[update] install of 1.47.0 failed: Permission denied"},
    };
    for (const auto& c : cases) {
        UpdaterRig rig;
        rig.script.check = std::optional(update_of("1.47.0"));
        rig.script.download_error = c.download;
        rig.script.verify_error = c.verify;
        rig.script.install_error = c.install;
        EXPECT_FALSE(rig.updater->run_update_job(UpdateMode::install)) << c.what;
        // The same for each case, as verify and install run after the download without a state of
        // their own. The job falls back from downloading to available, so the member can try
        // again, and does not reach ready.
        EXPECT_EQ(rig.events.states(),
                  (Strings{"checking", "downloading 1.47.0", "available 1.47.0"}))
            << c.what;
        EXPECT_EQ(rig.events.statuses().back()["error"], c.error) << c.what;
        EXPECT_EQ(rig.shell.log(), Strings{c.log}) << c.what;
        EXPECT_FALSE(rig.updater->update_installed());
        // The job ended: a next one runs.
        rig.script.check = std::optional<platform::AvailableUpdate>{};
        // A failed job must give up its claim to be the running one. If it did not, this call
        // would return without checking and the state would stay "available 1.47.0".
        EXPECT_TRUE(rig.updater->run_update_job(UpdateMode::manual_check)) << c.what;
        EXPECT_EQ(rig.events.states().back(), "up_to_date") << c.what;
    }
}

TEST(UpdateJob, OnlyOneJobChecksAtATime) {
    UpdaterRig rig;
    // Two gates: in_check tells the test that the first job is inside its check, and release keeps
    // it there until the test has tried the others.
    std::latch in_check(1), release(1);
    rig.script.check = std::optional<platform::AvailableUpdate>{};
    rig.script.during_check = [&] {
        in_check.count_down();
        release.wait();
    };
    auto running = std::async(std::launch::async,
                              [&] { return rig.updater->run_update_job(UpdateMode::scheduled); });
    // Without this wait the manual job could start first, and the test would no longer show what
    // happens to a latecomer.
    in_check.wait();
    // Drops whatever the first job may have sent, so the single event counted below belongs to the
    // two calls that follow.
    rig.events.clear();
    // Finding another job at work is not a failure, so both calls return true at once. The manual
    // one repeats the current state so that the member's click gets an answer; the scheduled one
    // stays silent.
    EXPECT_TRUE(rig.updater->run_update_job(UpdateMode::manual_check));
    EXPECT_TRUE(rig.updater->run_update_job(UpdateMode::scheduled));
    // One event, for the manual job: the unchanged state, manual, no error.
    ASSERT_EQ(rig.events.statuses().size(), 1u);
    EXPECT_EQ(rig.events.statuses()[0]["state"], "idle");
    EXPECT_EQ(rig.events.statuses()[0]["manual"], true);
    EXPECT_TRUE(rig.events.statuses()[0]["error"].is_null());
    // Must come before get(), which waits for a job that is itself waiting on this latch.
    release.count_down();
    EXPECT_TRUE(running.get());
    // One check in total, so neither latecomer queued up a check for later.
    EXPECT_EQ(rig.script.checks, 1);
}

TEST(UpdateJob, InstallWhileReady) {
    // Not busy: no check, the restart starts.
    {
        UpdaterRig rig;
        // Sets the state directly, without an install, to show that the job acts on ready alone.
        rig.updater->set_update_status(UpdateState::ready("1.47.0"), false, std::nullopt);
        rig.events.clear();
        // Install on a ready update means restart. The job returns as soon as the restart is
        // started, so the counts are read after its thread has finished.
        EXPECT_TRUE(rig.updater->run_update_job(UpdateMode::install));
        rig.wait_for_restart_thread();
        EXPECT_EQ(rig.shell.restarts, 1);
        EXPECT_TRUE(rig.flags.forced);
        EXPECT_EQ(rig.script.checks, 0);
        EXPECT_TRUE(rig.events.statuses().empty());
    }
    // Busy: ready again with the deferral text; a check or schedule just repeats ready.
    {
        UpdaterRig rig;
        rig.updater->set_update_status(UpdateState::ready("1.47.0"), false, std::nullopt);
        rig.events.clear();
        rig.flags.unsaved = true;
        // True even though the restart was held back, unlike an install that is deferred before it
        // is ready: the update is in place and nothing is left for the job to do.
        EXPECT_TRUE(rig.updater->run_update_job(UpdateMode::install));
        EXPECT_EQ(rig.events.states(), Strings{"ready 1.47.0"});
        EXPECT_EQ(rig.events.statuses()[0]["error"], std::string(kDeferralText));
        // Repeats ready with the error cleared, so the deferral text goes with the request that
        // was refused and does not stick to the state.
        EXPECT_TRUE(rig.updater->run_update_job(UpdateMode::manual_check));
        EXPECT_TRUE(rig.events.statuses()[1]["error"].is_null());
        EXPECT_EQ(rig.shell.restarts, 0);
        EXPECT_EQ(rig.script.checks, 0);
    }
}

TEST(UpdateJob, CommandsStartJobsAsTasks) {
    UpdaterRig rig;
    testing::BodyTable table;
    register_updater_commands(table, *rig.updater);
    // One answer serves both commands below, because install_update makes a check of its own
    // before it downloads.
    rig.script.check = std::optional(update_of("1.47.0"));
    auto answer = table.call("check_for_updates");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(rig.events.states(), (Strings{"checking", "available 1.47.0"}));
    answer = table.call("install_update");
    ASSERT_TRUE(answer);
    EXPECT_EQ(rig.events.states().back(), "ready 1.47.0");
    // Answers null before the restart is complete; the thread has to be waited for before the
    // count is read.
    answer = table.call("restart_to_update");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    rig.wait_for_restart_thread();
    EXPECT_EQ(rig.shell.restarts, 1);
}

// ---- restart -----------------------------------------------------------------------------------

TEST(RestartToUpdate, NothingInstalledMeansNothingHappens) {
    UpdaterRig rig;
    // No update is in place, so the request ends before the busy test: no event, no window and no
    // thread.
    rig.updater->restart_to_update();
    EXPECT_EQ(rig.events.count("update-restart-blocked"), 0);
    EXPECT_EQ(rig.shell.windows_shown, 0);
    EXPECT_FALSE(rig.updater->restart_in_progress());
    EXPECT_EQ(rig.updater->staged_update_version(), std::nullopt);
}

// A rig that has already installed 1.47.0 and waits for a restart. The events of that install are
// cleared, so a test sees just what the restart sends; the service counts and the log still hold
// the install's entries.
class InstalledRig : public UpdaterRig {
  public:
    InstalledRig() {
        script.check = std::optional(update_of("1.47.0"));
        // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(updater->run_update_job(UpdateMode::install));
        EXPECT_TRUE(updater->update_installed());
        events.clear();
    }
};

TEST(RestartToUpdate, BusyBringsTheWindowAndTellsTheFrontEnd) {
    InstalledRig rig;
    rig.recording.recording = true;
    rig.updater->restart_to_update();
    EXPECT_EQ(rig.shell.windows_shown, 1);
    EXPECT_EQ(rig.events.count("update-restart-blocked"), 1);
    EXPECT_EQ(rig.shell.restarts, 0);
    // A refused restart leaves the installed update in place, so the member can ask again later,
    // as the second half does.
    EXPECT_TRUE(rig.updater->update_installed());

    rig.flags.forced = true;  // a forced quit restarts anyway
    rig.updater->restart_to_update();
    rig.wait_for_restart_thread();
    EXPECT_EQ(rig.shell.restarts, 1);
}

TEST(RestartToUpdate, OneRestartAtATime) {
    InstalledRig rig;
    std::latch release(1);
    rig.shell.on_restart = [&] { release.wait(); };  // the first restart is still under way
    rig.updater->restart_to_update();
    // Waits until the first restart has reached the shell. The double counts the call before it
    // blocks, so the loop ends while that restart is still held.
    for (int i = 0; i < 500 && rig.shell.restarts == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Dropped without a message. A restart that is already under way is not a blocked one, so no
    // update-restart-blocked goes out.
    rig.updater->restart_to_update();
    release.count_down();
    rig.wait_for_restart_thread();
    EXPECT_EQ(rig.shell.restarts, 1);
    EXPECT_EQ(rig.events.count("update-restart-blocked"), 0);
}

TEST(RestartToUpdate, TheThreadTestsAgainUnderTheInstallLock) {
    InstalledRig rig;
    {
        std::unique_lock held(rig.install_lock);  // an install is under way
        rig.updater->restart_to_update();
        // The lock has to stay held until the thread has reported. If it were let go sooner, the
        // thread might take it and restart.
        for (int i = 0; i < 500 && rig.events.count("update-restart-blocked") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rig.wait_for_restart_thread();
    EXPECT_EQ(rig.events.count("update-restart-blocked"), 1);
    EXPECT_EQ(rig.shell.windows_shown, 0);  // the thread does not bring the window forward
    EXPECT_EQ(rig.shell.restarts, 0);
    // The forced quit may be set just once the restart is certain. The flag is not cleared again
    // and makes notes_busy() answer false, so setting it on a refused restart would switch off the
    // protection of unsaved notes.
    EXPECT_FALSE(rig.flags.forced);
    // A later request goes through.
    rig.updater->restart_to_update();
    // The refused attempt must have cleared its in-progress mark, or this second request would
    // have been dropped.
    rig.wait_for_restart_thread();
    EXPECT_EQ(rig.shell.restarts, 1);
}

TEST(RestartToUpdate, TheExitWaitsOnlyForARestartThatHasNotLetItGo) {
    UpdaterRig rig;
    rig.updater->wait_for_restart();  // nothing under way: returns at once, flag left clear
    EXPECT_FALSE(rig.updater->restart_in_progress());
    InstalledRig installed;
    installed.updater->restart_to_update();
    installed.updater->wait_for_restart();  // the restart cleared the exit's wait: at once
    // wait_for_restart() may return while the thread is still at work, so the count is safe to
    // read just after this second wait.
    installed.wait_for_restart_thread();
    EXPECT_EQ(installed.shell.restarts, 1);
}

// ---- start-up ----------------------------------------------------------------------------------

TEST(UpdaterStartup, WithoutAProgramFolderUpdatesAreUnsupported) {
    UpdaterRig rig;
    rig.app_dir.reset();
    // Found from the cache folder, which does not depend on the program folder, so there is a path
    // even though app_dir is empty.
    auto staged = *rig.updater->staged_update_dir();
    std::filesystem::create_directories(staged);
    rig.updater->start_updater();
    EXPECT_TRUE(rig.events.statuses().empty());
    EXPECT_EQ(rig.tray.rebuilds, 0);
    // Start-up ends before the clean-up when there is no program folder, so an existing staging
    // folder is left alone.
    EXPECT_TRUE(std::filesystem::exists(staged));
    // Start-up changed the state without an event or a tray rebuild. The first broadcast on
    // request is what makes it known.
    rig.updater->broadcast_current_status();
    EXPECT_EQ(rig.events.states(), Strings{"unsupported"});
}

TEST(UpdaterStartup, RemovesTheStagingFolderAndStartsTheChecker) {
    auto settings = UpdaterRig::test_settings();
    // Start-up needs a key that is not empty; it does not have to be a readable one here, as the
    // rig's factory builds the scripted service without it.
    settings.public_key = "a release key";
    UpdaterRig rig(settings);
    auto staged = *rig.updater->staged_update_dir();
    // A file inside a nested folder, so the clean-up passes just when it removes the whole tree
    // and not merely an empty folder.
    std::filesystem::create_directories(staged / "inner");
    platform::testing::write_file(staged / "inner" / "package.zip", "old");
    EXPECT_EQ(staged, rig.dir.path() / "cache" / "staged-update");
    rig.updater->start_updater();
    EXPECT_FALSE(std::filesystem::exists(staged));
    // The checker waits 60 s before its first check; destroying the updater stops it.
    EXPECT_EQ(rig.script.checks, 0);
}

// A build without a release key says once, plainly, that updates are off, and schedules no check;
// with a key the checker starts (and here stops at its first wait).
TEST(UpdaterStartup, WithoutAReleaseKeyUpdatesAreOffAndNoCheckIsScheduled) {
    for (const bool keyed : {false, true}) {
        UpdaterRig rig;
        auto settings = UpdaterRig::test_settings();
        settings.public_key = keyed ? "a release key" : "";
        // With no wakes allowed the first wait is recorded and refused, so the checker ends before
        // it asks the service anything.
        VirtualSleeper sleeper(rig.clock, 0);
        UpdaterEnvironment env;
        env.find_app_dir = [&] { return std::optional(rig.dir.path()); };
        env.sleeper = &sleeper;
        env.clock = &rig.clock;
        {
            // Lives in an inner scope so that it is destroyed, and its checker stopped, before the
            // waits are read below: the sleeper keeps them in a plain vector without a lock.
            Updater updater(settings,
                            UpdaterSeams{rig.events, rig.tray, rig.shell, rig.flags, rig.recording,
                                         rig.install_lock},
                            env);
            updater.start_updater();
        }
        // One wait proves that the checker started, none that it did not. The 60 s are not spent,
        // since the sleeper returns at once.
        EXPECT_EQ(sleeper.waits.size(), keyed ? 1u : 0u) << keyed;
        EXPECT_EQ(
            rig.shell.log(),
            keyed ? Strings{} : Strings{"[update] updates are off: this build has no release key"});
        // Updates being off is told through the log alone; the front end gets no status from
        // start-up in either case.
        EXPECT_TRUE(rig.events.statuses().empty());
    }
}

}  // namespace
}  // namespace kivo::updater
