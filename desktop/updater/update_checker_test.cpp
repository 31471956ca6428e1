/*
 * Tests the update schedule at three levels: the due rule on plain time points, the updater's
 * run_checker loop on a virtual clock, and the real sleeper's reaction to a stop. In the loop
 * tests the sleeper drives everything: it moves the rig's clock forward and, by returning false,
 * ends run_checker, so hours of schedule need no real waiting.
 */
#include "desktop/updater/update_checker.h"

#include <gtest/gtest.h>

#include "desktop/updater/updater_fixture.h"

namespace kivo::updater {
namespace {

using namespace std::chrono_literals;
using testing::update_of;
using testing::UpdaterRig;
using testing::VirtualSleeper;

TEST(ScheduledCheck, DueAfterSixHoursOrWhenTheClockWentBack) {
    const std::chrono::system_clock::time_point success{std::chrono::seconds{1'700'000'000}};
    struct Case {
        std::optional<std::chrono::system_clock::time_point> last;
        std::chrono::system_clock::time_point now;
        bool due;
    };
    // Equal times mean zero seconds elapsed, not a clock that went back, so the second case is not
    // due.
    for (const Case& c : {
             Case{std::nullopt, success, true}, Case{success, success, false},
             Case{success, success + 21'599s, false},
             Case{success, success + 21'599s + 999ms, false},  // whole seconds only
             Case{success, success + 21'600s, true},
             Case{success, success - 1s, true},  // the wall clock went back
         })
        EXPECT_EQ(scheduled_check_due(c.last, c.now), c.due);
}

TEST(BackgroundChecker, FirstCheckAfterAMinuteThenEverySixHours) {
    UpdaterRig rig;
    // A successful answer that offers no update, which starts the six-hour interval.
    rig.script.check = std::optional<platform::AvailableUpdate>{};
    std::vector<int> checks_at_wake;
    // Forty wakes reach past the second check, since 36 waits of 600 s make exactly 21,600 s, but
    // end well before a third at wake 72.
    VirtualSleeper sleeper(rig.clock, 40);
    // The wait that has just ended is already in the list, so its size less one is the index of
    // the current wake.
    rig.script.during_check = [&] { checks_at_wake.push_back(int(sleeper.waits.size()) - 1); };
    rig.updater->run_checker(std::stop_token{}, sleeper);
    EXPECT_EQ(sleeper.waits.front(), 60s);
    for (size_t i = 1; i < sleeper.waits.size(); ++i)
        EXPECT_EQ(sleeper.waits[i], 600s);
    // Wake 0 comes 60 s after start; the next check is the 36th wake after the success.
    EXPECT_EQ(checks_at_wake, (std::vector<int>{0, 36}));
    // Scheduled checks never show checking.
    for (const auto& state : rig.events.states())
        EXPECT_EQ(state, "up_to_date");
}

TEST(BackgroundChecker, FailedOrBusyChecksAreRetriedAtEveryWake) {
    UpdaterRig rig;
    // A failure records no success, so the check stays due at each wake instead of being put off
    // for six hours.
    rig.script.check = std::unexpected(
        platform::UpdateError{platform::UpdateError::Kind::network, "unreachable", false});
    VirtualSleeper sleeper(rig.clock, 3);
    rig.updater->run_checker(std::stop_token{}, sleeper);
    EXPECT_EQ(rig.script.checks, 3);  // the first wake and the two after it

    UpdaterRig busy;
    // Unsaved work makes the updater busy: the wake passes without a check or a status event. The
    // skipped wake does not count as a success either, so once the flag is cleared the same
    // updater checks at its next first wake.
    busy.flags.unsaved = true;
    VirtualSleeper busy_sleeper(busy.clock, 3);
    busy.updater->run_checker(std::stop_token{}, busy_sleeper);
    EXPECT_EQ(busy.script.checks, 0);  // no network while busy
    EXPECT_TRUE(busy.events.statuses().empty());
    busy.flags.unsaved = false;
    VirtualSleeper later(busy.clock, 1);
    busy.updater->run_checker(std::stop_token{}, later);
    EXPECT_EQ(busy.script.checks, 1);
}

TEST(BackgroundChecker, AClockSetBackChecksAtOnce) {
    UpdaterRig rig;
    rig.script.check = std::optional(update_of("1.47.0"));
    // Moves the clock forward like a normal wait, but sets the wall time back by an hour on the
    // second wake.
    class SetBackSleeper final : public Sleeper {
      public:
        explicit SetBackSleeper(platform::FakeClock& clock) : clock_(clock) {}
        bool sleep_for(std::chrono::seconds duration, std::stop_token) override {
            // Allows three wakes; the fourth call ends the run.
            if (++wakes > 3)
                return false;
            clock_.advance(duration);
            if (wakes == 2)  // within ten minutes of the first success
                clock_.set_wall(clock_.now() - 1h);
            return true;
        }
        int wakes = 0;

      private:
        platform::FakeClock& clock_;
    } sleeper(rig.clock);
    rig.updater->run_checker(std::stop_token{}, sleeper);
    // The second wake reads 600 s - 3,600 s = 3,000 s before the first success, so a check is due.
    // The third comes 600 s after the new success, so it is not, which also shows that the success
    // time was replaced by the earlier one.
    EXPECT_EQ(rig.script.checks, 2);  // at the first wake, then again after the clock went back
}

TEST(ThreadSleeper, EndsEarlyWhenStopped) {
    ThreadSleeper sleeper;
    std::stop_source source;
    // The stop comes before the wait begins, so the hour-long sleep must return at once.
    source.request_stop();
    EXPECT_FALSE(sleeper.sleep_for(3600s, source.get_token()));
}

}  // namespace
}  // namespace kivo::updater
