/*
 * Checks the microphone watchdog by passing it made-up times, so no test sleeps. Each test keeps
 * one watchdog across its calls, so the order of the calls matters.
 */
#include "desktop/capture/health.h"

#include <gtest/gtest.h>

namespace kivo::capture {
namespace {

using namespace std::chrono_literals;
using T = std::chrono::steady_clock::time_point;

TEST(MicWatchdog, StallsReopenThenGiveUpThenRetryEveryFiveSeconds) {
    T t0{};
    auto dog = new_mic_watchdog(t0);
    EXPECT_EQ(mic_watchdog(dog, t0 + 3s, true, 0, false, false).kind, MicActionKind::Keep);
    MicAction reopen{MicActionKind::Reopen, true};
    // Exactly 4 s is already a stall. The action restarts the measurement, so the next ones fall
    // at 8, 12 and 16 s.
    EXPECT_EQ(mic_watchdog(dog, t0 + 4s, true, 0, false, false), reopen);
    EXPECT_EQ(mic_watchdog(dog, t0 + 8s, true, 0, false, false), reopen);
    EXPECT_EQ(dog.reopens, 2u);
    EXPECT_EQ(mic_watchdog(dog, t0 + 12s, true, 0, false, false), reopen);
    // Three reopens without a frame in between use up the allowance, and giving up is not counted
    // as a reopen.
    EXPECT_EQ(mic_watchdog(dog, t0 + 16s, true, 0, false, false),
              (MicAction{MicActionKind::GiveUp, true}));
    EXPECT_EQ(dog.reopens_total, 3u);
    // Closed: tried again once next_retry has come.
    dog.next_retry = t0 + 21s;
    EXPECT_EQ(mic_watchdog(dog, t0 + 20s, false, 0, false, false).kind, MicActionKind::Keep);
    EXPECT_EQ(mic_watchdog(dog, t0 + 21s, false, 0, false, false).kind, MicActionKind::Retry);
    EXPECT_EQ(dog.next_retry, t0 + 26s);
}

TEST(MicWatchdog, ProgressAfterReopenResetsTheRunAndErrorsAreNotStalls) {
    T t0{};
    auto dog = new_mic_watchdog(t0);
    // Only 1 s has passed, so it is the error, not a stall, that causes the reopen.
    EXPECT_EQ(mic_watchdog(dog, t0 + 1s, true, 0, true, false),
              (MicAction{MicActionKind::Reopen, false}));
    // Stands in for the caller, which marks the reopen as done. Without the mark, the new frames
    // would leave reopens at 1.
    dog.reopened = true;
    EXPECT_EQ(mic_watchdog(dog, t0 + 2s, true, 100, false, false).kind, MicActionKind::Keep);
    EXPECT_EQ(dog.reopens, 0u);
    EXPECT_FALSE(dog.reopened);
    EXPECT_EQ(dog.reopens_total, 1u);
}

TEST(MicWatchdog, PausedNeverReopens) {
    T t0{};
    auto dog = new_mic_watchdog(t0);
    // Goes far beyond the 4 s limit without a single frame.
    for (int s = 1; s < 30; ++s)
        EXPECT_EQ(mic_watchdog(dog, t0 + std::chrono::seconds(s), true, 0, false, true).kind,
                  MicActionKind::Keep);
}

TEST(MicWatchdog, Describe) {
    EXPECT_EQ(describe({MicActionKind::Reopen, true}), "Reopen { stalled: true }");
    EXPECT_EQ(describe({MicActionKind::Reopen, false}), "Reopen { stalled: false }");
    EXPECT_EQ(describe({MicActionKind::Retry, false}), "Retry");
}

}  // namespace
}  // namespace kivo::capture
