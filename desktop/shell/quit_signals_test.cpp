#include "desktop/shell/quit_signals.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::shell {
namespace {

// Every quit signal reaches the function, each once, and none ends the process.
TEST(QuitSignals, TermIntAndHupReachTheWatcherInsteadOfEndingTheProcess) {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<int> seen;
    auto watching = watch_quit_signals([&](int signal) {
        std::lock_guard lock(mutex);
        seen.push_back(signal);
        arrived.notify_all();
    });
    ASSERT_TRUE(watching) << watching.error();
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    ASSERT_EQ(::raise(SIGHUP), 0);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
}

// Once they are no longer watched, a quit signal ends the process at once, and one that arrived
// before is still told, whether or not the watcher passed it on.
TEST(QuitSignalsDeathTest, NoLongerWatchedASignalEndsTheProcessAndOneBeforeIsTold) {
    for (bool before : {false, true}) {
        EXPECT_EXIT(
            {
                auto watching = watch_quit_signals([](int) {});
                if (!watching)
                    std::_Exit(9);
                if (before)
                    ::raise(SIGINT);
                std::fprintf(stderr, "one before: %s\n",
                             stop_watching_quit_signals() ? "yes" : "no");
                ::raise(SIGTERM);
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGTERM), before ? "one before: yes" : "one before: no");
    }
}

}  // namespace
}  // namespace kivo::shell
