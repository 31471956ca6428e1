/*
 * Checks tray_title_for against a fixed present, kNow, with starts and ends given as offsets from
 * it. Most cases go through title_at, which passes a fresh list with the title switched on, so
 * that only times and names vary; the stale, hidden and empty conditions are tested by direct
 * calls.
 */
#include "desktop/tray/tray_title.h"

#include <gtest/gtest.h>

#include <limits>

namespace kivo::tray {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;

// The default end of 0 lies before any start near kNow, so such a meeting has no usable end and
// gets the two-minute grace.
MeetingReminder meeting(std::string title, std::int64_t start, std::int64_t end = 0) {
    return MeetingReminder{
        .id = title, .title = title, .body = "", .starts_at_ms = start, .ends_at_ms = end};
}

std::optional<std::string> title_at(std::vector<MeetingReminder> list, std::int64_t now = kNow) {
    return tray_title_for(list, false, true, now);
}

TEST(TrayTitle, Countdowns) {
    struct Case {
        std::int64_t until;
        std::optional<std::string> countdown;
    };
    // The pairs sit on either side of each boundary. 89,999 ms is just under 1.5 minutes and
    // rounds to 1, while 90,000 ms rounds up to 2; 3,630,000 ms is 60.5 minutes, rounds to 61 and
    // reads "1h 1m". The meeting 5 s past its start still shows because of the grace, and the last
    // case is one millisecond beyond the horizon.
    const Case cases[] = {
        {29'999, "now"},        {30'000, "now"},
        {-5'000, "now"},        {30'001, "in 1m"},
        {89'999, "in 1m"},      {90'000, "in 2m"},
        {3'570'000, "in 1h"},   {3'630'000, "in 1h 1m"},
        {43'200'000, "in 12h"}, {43'200'001, std::nullopt},
    };
    for (const Case& c : cases) {
        auto title = title_at({meeting("Standup", kNow + c.until)});
        if (!c.countdown) {
            EXPECT_FALSE(title) << c.until;
            continue;
        }
        ASSERT_TRUE(title) << c.until;
        EXPECT_EQ(*title, "Standup · " + *c.countdown) << c.until;
    }
}

TEST(TrayTitle, LiveWindows) {
    // Started 10 minutes ago, ends in 20: on now; a minute after its end it is gone.
    auto running = meeting("Review", kNow - 10 * kMinute, kNow + 20 * kMinute);
    EXPECT_EQ(title_at({running}), "Review · now");
    EXPECT_FALSE(title_at({running}, kNow + 21 * kMinute));
    // Review closed at 20 minutes, so at 21 it no longer hides the later meeting, which is 9
    // minutes away.
    EXPECT_EQ(title_at({running, meeting("Next", kNow + 30 * kMinute)}, kNow + 21 * kMinute),
              "Next · in 9m");

    // Without a usable end a meeting stays for two minutes after its start, not a moment longer.
    for (std::int64_t end : {std::int64_t{0}, kNow - 5 * kMinute}) {
        // The second end equals the start, which counts as no end just as 0 does.
        auto no_end = meeting("Sync", kNow - 5 * kMinute, end);
        EXPECT_EQ(title_at({no_end}, kNow - 5 * kMinute + 119'999), "Sync · now");
        EXPECT_FALSE(title_at({no_end}, kNow - 5 * kMinute + 120'000));
    }

    // An end three days out stops counting twelve hours after the start.
    auto offsite = meeting("Offsite", kNow, kNow + 3 * 86'400'000LL);
    // The window's end is exclusive: the last millisecond before twelve hours still shows, the
    // twelfth hour itself does not.
    EXPECT_TRUE(title_at({offsite}, kNow + 43'200'000 - 1));
    EXPECT_FALSE(title_at({offsite}, kNow + 43'200'000));
}

TEST(TrayTitle, PicksEarliestStartFirstOnTies) {
    EXPECT_EQ(title_at({meeting("B", kNow + 5 * kMinute), meeting("A", kNow + 5 * kMinute)}),
              "B · in 5m");
    // The meeting already under way is listed second but started earlier, so it wins over the one
    // to come.
    EXPECT_EQ(title_at({meeting("Later", kNow + 5 * kMinute),
                        meeting("On", kNow - kMinute, kNow + kMinute)}),
              "On · now");
}

TEST(TrayTitle, Names) {
    EXPECT_EQ(title_at({meeting(std::string(22, 'n'), kNow)}), std::string(22, 'n') + " · now");
    EXPECT_EQ(title_at({meeting(std::string(23, 'n'), kNow)}), std::string(21, 'n') + "… · now");
    // The name has 24 characters; its first 21 end in a space, which is trimmed, leaving 20
    // letters before the ellipsis.
    EXPECT_EQ(title_at({meeting(std::string(20, 'n') + " xyz", kNow)}),
              std::string(20, 'n') + "… · now");
    // A blank title still yields a text, with nothing before the separator.
    EXPECT_EQ(title_at({meeting("   ", kNow)}), " · now");
    EXPECT_EQ(title_at({meeting("  Standup  ", kNow)}), "Standup · now");
}

TEST(TrayTitle, NoTitleWhenStaleHiddenOrEmpty) {
    std::vector<MeetingReminder> list{meeting("Standup", kNow)};
    EXPECT_FALSE(tray_title_for(list, true, true, kNow));
    EXPECT_FALSE(tray_title_for(list, false, false, kNow));
    EXPECT_FALSE(tray_title_for({}, false, true, kNow));
}

TEST(TrayTitle, ExtremeTimesFromTheFrontEndDoNotOverflow) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    // Far starts saturate instead of wrapping into the past, and the horizon then rejects them.
    EXPECT_FALSE(title_at({meeting("Far", kMax)}));
    EXPECT_FALSE(title_at({meeting("Far", kMax - 1, kMax)}));
    // Here the end of 0 is later than the start and so is usable, but the twelve-hour cap closes
    // the window long before now.
    EXPECT_FALSE(title_at({meeting("Past", kMin)}));
    EXPECT_EQ(title_at({meeting("Endless", kMin, kMax)}, 0), std::nullopt);
    EXPECT_EQ(title_at({meeting("Soon", kNow + kMinute)}, kMax), std::nullopt);
}

}  // namespace
}  // namespace kivo::tray
