// The updater against a loopback HTTPS feed serving packages signed by the minisign tool.

#include <gtest/gtest.h>

#include <future>

#include "desktop/updater/updater.h"
#include "desktop/updater/updater_fixture.h"

namespace kivo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::Route;
using platform::testing::TestUpdateServer;
using Strings = std::vector<std::string>;

constexpr const char* kFeedPath = "/download/windows/latest.json";

// Runs the real self-update service against a local server; only the clock and the program's
// surroundings are fakes. Each test starts with 1.46.0 installed in a temporary folder and a
// 1.47.0 package on the server.
class UpdaterEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        cert_ = platform::testing::make_test_certificate(dir_.path());
        server_ = std::make_unique<TestUpdateServer>(cert_.cert, cert_.key);
        keys_ = platform::testing::make_minisign_keys(dir_.path(), "release");
        app_ = dir_.path() / "kivo";
        fs::create_directories(app_);
        platform::testing::write_file(app_ / "kivo-desktop", "1.46.0 program");
        platform::testing::write_file(app_ / std::string(platform::kReleaseMarker), "1.46.0\n");
        package_ = dir_.path() / "kivo-desktop-1.47.0.zip";
        platform::testing::write_zip(package_, {{std::string(platform::kReleaseMarker), "1.47.0\n"},
                                                {"kivo-desktop", "1.47.0 program", 0100755}});
        server_->set_route("/kivo-desktop-1.47.0.zip",
                           Route::ok(platform::testing::read_file(package_)));
        settings_ = release_updater_settings();
        // Stays the public name although the feed is local, so that the error texts have a host to
        // name that differs from the server's address.
        settings_.service_origin = "https://kivo.team";
        settings_.app_version = "1.46.0";
        // The feed address, key and certificate replace the build's own values, so the tests
        // depend on no deployed service.
        settings_.endpoints = {server_->url(kFeedPath)};
        settings_.public_key = keys_.configured();
        settings_.ca_file = cert_.cert;
        // Set explicitly because the stalled download test advances the clock by exactly this
        // much.
        settings_.package_limits.idle_timeout = 30s;
    }

    // Replaces the feed route, so a test can call it again to change the offer. The signature text
    // travels in base64, as the feed format has it.
    void serve_feed(const std::string& signature_text, const std::string& version = "1.47.0") {
        nlohmann::json feed{{"version", version},
                            {"notes", "What changed"},
                            {"pub_date", "2026-12-01T10:00:00Z"},
                            {"platforms",
                             {{platform::release_platform_key(),
                               {{"url", server_->url("/kivo-desktop-1.47.0.zip")},
                                {"signature", platform::base64_encode(signature_text)}}}}}};
        server_->set_route(kFeedPath, Route::ok(feed.dump()));
    }
    std::string sign(bool legacy = false) {
        return platform::testing::minisign_sign(keys_, package_, legacy);
    }
    // The updater copies settings_ here, so a test has to change them before this call. With
    // build_updater left empty, the constructor supplies the real service.
    std::unique_ptr<Updater> make_updater() {
        UpdaterEnvironment env;
        env.find_app_dir = [this] { return std::optional(app_); };
        env.cache_dir = [this] { return std::optional(dir_.path() / "cache"); };
        env.clock = &clock_;
        return std::make_unique<Updater>(
            settings_, UpdaterSeams{events_, tray_, shell_, flags_, recording_, install_lock_},
            env);
    }
    std::string installed_program() { return platform::testing::read_file(app_ / "kivo-desktop"); }
    int package_requests() {
        int n = 0;
        // Each comparison adds 0 or 1, which counts the requests for the package alone and leaves
        // out those for the feed.
        for (const auto& path : server_->requests())
            n += path == "/kivo-desktop-1.47.0.zip";
        return n;
    }

    // Declared first and so destroyed last, after the server that uses the certificate made in
    // this folder.
    platform::testing::TempFolder dir_;
    platform::testing::TestCertificate cert_;
    std::unique_ptr<TestUpdateServer> server_;
    platform::testing::MinisignKeys keys_;
    fs::path app_, package_;
    UpdaterSettings settings_;
    // One clock drives the transfer timeouts and the schedule, so 30 s or 6 h pass without real
    // waiting.
    platform::FakeClock clock_;
    testing::RecordingEvents events_;
    testing::CountingTray tray_;
    testing::FakeShell shell_;
    testing::FakeFlags flags_;
    testing::FakeRecording recording_;
    std::mutex install_lock_;
};

TEST_F(UpdaterEndToEnd, CheckAnnounceInstallAndRestart) {
    // Goes through the whole path once for each signature form. Every round needs a new updater,
    // because one left in ready would restart instead of installing.
    for (bool legacy : {false, true}) {
        platform::testing::write_file(app_ / "kivo-desktop", "1.46.0 program");
        events_.clear();
        serve_feed(sign(legacy));
        auto updater = make_updater();

        EXPECT_TRUE(updater->run_update_job(UpdateMode::manual_check));
        EXPECT_EQ(events_.states(), (Strings{"checking", "available 1.47.0"}));
        EXPECT_EQ(events_.statuses().back()["notes"], "What changed");
        EXPECT_EQ(update_menu_item(updater->current_update_status()).label,
                  "Install Kivo 1.47.0\u2026");

        EXPECT_TRUE(updater->run_update_job(UpdateMode::install));
        // Checking appears a second time because an install job runs its own check before it
        // downloads.
        EXPECT_EQ(events_.states(), (Strings{"checking", "available 1.47.0", "checking",
                                             "downloading 1.47.0", "ready 1.47.0"}));
        EXPECT_EQ(installed_program(), "1.47.0 program");
        EXPECT_EQ(update_menu_item(updater->current_update_status()).id, "restart_to_update");

        // The shell is shared by both rounds, so the count is compared with its value before the
        // request.
        int restarts = shell_.restarts;
        updater->restart_to_update();
        // The restart runs on its own thread; this waits for it at most 500 times 5 ms, which is
        // 2.5 s.
        for (int i = 0; i < 500 && updater->restart_in_progress(); ++i)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(shell_.restarts, restarts + 1);
        EXPECT_TRUE(flags_.forced);
        // Reset so that the second round has to raise the flag itself and its busy tests start
        // from the same state.
        flags_.forced = false;
    }
}

TEST_F(UpdaterEndToEnd, UnverifiablePackagesAreNeverInstalled) {
    auto other = platform::testing::make_minisign_keys(dir_.path(), "other");
    std::string good = sign();
    std::string tampered_comment = good;
    // Swaps four letters for four others, so only the signed comment's content changes and the
    // package stays good.
    tampered_comment.replace(tampered_comment.find("kivo test release"), 4, "evil");
    std::string flipped = platform::testing::read_file(package_);
    // Flips a single bit and keeps the size, so the damage can't be noticed by length.
    flipped[flipped.size() / 3] ^= 0x01;
    struct Case {
        const char* what;
        std::string signature;
        // When empty, the intact package is served and the signature alone is at fault.
        std::optional<std::string> served_package;
    };
    std::vector<Case> cases{
        {"tampered package", good, flipped},
        {"wrong key", platform::testing::minisign_sign(other, package_, false), std::nullopt},
        {"tampered trusted comment", tampered_comment, std::nullopt},
        {"unsigned", "", std::nullopt},
    };
    for (const auto& c : cases) {
        events_.clear();
        // The log is shared by all cases, so each one checks that it added exactly one line.
        auto log_before = shell_.log().size();
        serve_feed(c.signature);
        if (c.signature.empty()) {  // no signature field at all
            nlohmann::json feed{{"version", "1.47.0"},
                                {"platforms",
                                 {{platform::release_platform_key(),
                                   {{"url", server_->url("/kivo-desktop-1.47.0.zip")}}}}}};
            server_->set_route(kFeedPath, Route::ok(feed.dump()));
        }
        server_->set_route(
            "/kivo-desktop-1.47.0.zip",
            Route::ok(c.served_package.value_or(platform::testing::read_file(package_))));
        auto updater = make_updater();
        EXPECT_FALSE(updater->run_update_job(UpdateMode::install)) << c.what;
        // The feed itself was readable, so the state ends at available rather than idle. The error
        // is the download text because the package is refused in the download step, before
        // install_when_idle is reached.
        EXPECT_EQ(events_.states().back(), "available 1.47.0") << c.what;
        EXPECT_EQ(events_.statuses().back()["error"], std::string(kDownloadFailedText)) << c.what;
        EXPECT_EQ(installed_program(), "1.46.0 program") << c.what;
        auto log = shell_.log();
        ASSERT_EQ(log.size(), log_before + 1) << c.what;
        EXPECT_TRUE(log.back().starts_with("[update] download of 1.47.0 failed: ")) << log.back();
        EXPECT_FALSE(updater->update_installed());
    }
}

TEST_F(UpdaterEndToEnd, AStalledDownloadFailsAndFreesTheJob) {
    serve_feed(sign());
    server_->set_route("/kivo-desktop-1.47.0.zip",
                       Route::stall(platform::testing::read_file(package_), 0));
    auto updater = make_updater();
    // The job runs on another thread because it blocks in the download until this one moves the
    // clock.
    auto job = std::async(std::launch::async,
                          [&] { return updater->run_update_job(UpdateMode::install); });
    // The clock may move only once the server is stalling, or the 30 s could pass before the
    // transfer has begun. The wait is at most 500 times 10 ms, 5 s.
    for (int i = 0; i < 500 && !server_->stalling(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server_->stalling());
    EXPECT_EQ(update_menu_item(updater->current_update_status()).label, "Downloading update\u2026");
    // Reaches the idle timeout set in SetUp.
    clock_.advance(30s);
    ASSERT_EQ(job.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(job.get());
    EXPECT_EQ(events_.states().back(), "available 1.47.0");
    EXPECT_EQ(events_.statuses().back()["error"], std::string(kDownloadFailedText));
    EXPECT_EQ(shell_.log().back(),
              "[update] download of 1.47.0 failed: the update server sent nothing for 30 s");

    // The job is no longer marked running: the next one goes through.
    server_->set_route("/kivo-desktop-1.47.0.zip",
                       Route::ok(platform::testing::read_file(package_)));
    // Uses the same updater on purpose: had the running flag stayed set, this call would return
    // true without reaching ready.
    EXPECT_TRUE(updater->run_update_job(UpdateMode::install));
    EXPECT_EQ(events_.states().back(), "ready 1.47.0");
}

TEST_F(UpdaterEndToEnd, AnOversizedDownloadFails) {
    serve_feed(sign());
    // Set before make_updater, which copies the settings, and far smaller than the package.
    settings_.package_limits.max_bytes = 64;
    auto updater = make_updater();
    EXPECT_FALSE(updater->run_update_job(UpdateMode::install));
    EXPECT_EQ(events_.statuses().back()["error"], std::string(kDownloadFailedText));
    EXPECT_EQ(
        shell_.log().back(),
        "[update] download of 1.47.0 failed: the download is larger than its limit of 64 bytes");
    EXPECT_EQ(installed_program(), "1.46.0 program");
}

TEST_F(UpdaterEndToEnd, BusyFlagsDeferTheInstallWithoutTouchingTheNetwork) {
    serve_feed(sign());
    auto updater = make_updater();
    // Raises one flag at a time, so each is shown to defer the install by itself.
    for (auto* flag : {&recording_.recording, &flags_.unsaved}) {
        *flag = true;
        events_.clear();
        EXPECT_FALSE(updater->run_update_job(UpdateMode::install));
        EXPECT_EQ(events_.statuses().back()["error"], std::string(kDeferralText));
        // The first busy test in run_update_job comes before any service is built, so not even the
        // feed is asked for.
        EXPECT_TRUE(server_->requests().empty());
        *flag = false;
    }
    // A manual check still reaches the feed; the install then waits.
    recording_.recording = true;
    // False although the check succeeded: the busy test after it announces the version and leaves
    // the job not done.
    EXPECT_FALSE(updater->run_update_job(UpdateMode::manual_check));
    EXPECT_EQ(events_.states().back(), "available 1.47.0");
    EXPECT_EQ(package_requests(), 0);
}

TEST_F(UpdaterEndToEnd, TheScheduleChecksTheFeedAtItsTimes) {
    // The feed offers the version already running, so each check ends as up to date and counts as
    // a success.
    serve_feed(sign(), "1.46.0");
    auto updater = make_updater();
    testing::VirtualSleeper sleeper(clock_, 40);
    // An empty stop token can't request a stop, so the run ends when the sleeper returns false.
    // The 6 h between the checks are 36 wake-ups of 600 s, and those in between find nothing due.
    updater->run_checker(std::stop_token{}, sleeper);
    EXPECT_EQ(server_->requests(), (Strings{kFeedPath, kFeedPath}));  // at 60 s and 6 h later
    // No checking state appears, because only manual jobs set it.
    EXPECT_EQ(events_.states(), (Strings{"up_to_date", "up_to_date"}));
    EXPECT_EQ(events_.statuses()[0]["manual"], false);
}

TEST_F(UpdaterEndToEnd, AnUnreachableFeedNamesTheServiceDomain) {
    // The server has no route at this path and answers 404, which counts as a failed check.
    settings_.endpoints = {server_->url("/nothing-here.json")};
    auto updater = make_updater();
    EXPECT_FALSE(updater->run_update_job(UpdateMode::manual_check));
    // The updater was idle before the check, so the failure puts idle back.
    EXPECT_EQ(events_.states(), (Strings{"checking", "idle"}));
    EXPECT_EQ(events_.statuses().back()["error"],
              "Couldn\u2019t reach kivo.team to check for updates.");
    EXPECT_EQ(shell_.log().back(), "[update] check failed: the update server answered 404");
}

}  // namespace
}  // namespace kivo::updater
