/*
 * Checks the timestamp arithmetic against known dates and the clock functions against a fake clock
 * set by hand.
 */
#include "companion/context.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_clock.h"

namespace kivo::companion {
namespace {

// The cases sit on the edges of the calculation: the epoch, a negative time, the first and last
// second of a leap day, a leap day in a century year divisible by 400, single digits that need
// padding, and the last second with a four-digit year.
TEST(UtcTimestamp, FormatsProlepticGregorianDates) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    for (const Case& c : {Case{0, "1970-01-01T00:00:00Z"}, Case{-5, "1970-01-01T00:00:00Z"},
                          Case{1'709'164'800, "2024-02-29T00:00:00Z"}, Case{1'709'251'199, "2024-02-29T23:59:59Z"},
                          Case{1'772'701'447, "2026-03-05T09:04:07Z"}, Case{951'782'400, "2000-02-29T00:00:00Z"},
                          Case{253'402'300'799, "9999-12-31T23:59:59Z"}})
        EXPECT_EQ(utc_timestamp_of(c.seconds), c.text) << c.seconds;
}

// The extra 999 milliseconds must be cut off, not rounded up to second 08. Moving the same clock
// to 100 seconds before the epoch then gives 0 from both functions.
TEST(UtcTimestamp, ReadsTheInjectedClockAndClampsBefore1970) {
    platform::FakeClock clock(std::chrono::system_clock::time_point{std::chrono::seconds{1'772'701'447}} +
                              std::chrono::milliseconds(999));
    EXPECT_EQ(utc_timestamp(clock), "2026-03-05T09:04:07Z");
    EXPECT_EQ(now_unix_secs(clock), 1'772'701'447u);
    clock.set_wall(std::chrono::system_clock::time_point{std::chrono::seconds{-100}});
    EXPECT_EQ(now_unix_secs(clock), 0u);
    EXPECT_EQ(utc_timestamp(clock), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kivo::companion
