#include "platform/linux/pulse_loop.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PlanPoll, HoldsDataUntilTheBatchIsDueButNeverWhenSomeoneWaits) {
    const Clock::time_point t0{std::chrono::seconds(100)};
    struct Case {
        const char* what;
        int timeout_ms;
        bool urgent;
        Clock::duration now_after_t0;
        PollPlan plan;
        Clock::duration next_batch_after_t0;
    };
    // next_batch starts at t0 + 120 ms in every case.
    const Case cases[] = {
        {"a waiter polls as asked", -1, true, 0ms, {0, -1}, 120ms},
        {"a waiter with a library timer", 35, true, 0ms, {0, 35}, 120ms},
        {"pending work polls at once", 0, false, 0ms, {0, 0}, 120ms},
        {"before the batch: hold until it", -1, false, 20ms, {100, 0}, 120ms},
        {"a part millisecond rounds up", -1, false, 20ms + 500us, {100, 0}, 120ms},
        {"a sooner library timer ends the hold", 30, false, 20ms, {30, 0}, 120ms},
        {"due: collect and move on one period", -1, false, 120ms, {0, 0}, 240ms},
        {"slightly late: the period keeps its phase", -1, false, 150ms, {0, 0}, 240ms},
        {"long stopped: no burst of catch-up polls", -1, false, 10s, {0, 0}, 10s + 60ms},
    };
    for (const Case& c : cases) {
        Clock::time_point next_batch = t0 + 120ms;
        PollPlan plan = plan_poll(c.timeout_ms, c.urgent, t0 + c.now_after_t0, next_batch, 120ms);
        EXPECT_EQ(plan.hold_ms, c.plan.hold_ms) << c.what;
        EXPECT_EQ(plan.poll_ms, c.plan.poll_ms) << c.what;
        EXPECT_EQ(next_batch - t0, c.next_batch_after_t0) << c.what;
    }
}

// What a callback on the loop thread saw, guarded by the loop's lock.
struct Seen {
    PulseLoop* loop = nullptr;
    int reads = 0;
    bool deferred = false;
    std::thread::id reader;
};

// Reads one byte of the pipe per call and notes on which thread.
void read_one(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* data) {
    auto* s = static_cast<Seen*>(data);
    char byte = 0;
    if (read(fd, &byte, 1) == 1) {
        ++s->reads;
        s->reader = std::this_thread::get_id();
    }
    s->loop->signal();
}

// A started loop with a batch period far longer than any test, watching a pipe that the test
// writes to.
class PipeOnLoop : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(loop.start());
        ASSERT_EQ(pipe(fds), 0);
        seen.loop = &loop;
        loop.lock();
        api = loop.api();
        io = api->io_new(api, fds[0], PA_IO_EVENT_INPUT, &read_one, &seen);
        loop.unlock();
    }
    void TearDown() override {
        loop.lock();
        if (io != nullptr)
            api->io_free(io);
        loop.unlock();
        close(fds[0]);
        close(fds[1]);
    }
    void send(const char* byte) { ASSERT_EQ(write(fds[1], byte, 1), 1); }

    PulseLoop loop{std::chrono::hours(1)};
    int fds[2] = {-1, -1};
    Seen seen;
    pa_mainloop_api* api = nullptr;
    pa_io_event* io = nullptr;
};

// Requests of other threads must be served at once through the long batch period: the loop wakes
// for them and polls without holding while someone waits.
TEST_F(PipeOnLoop, ServesOtherThreadsAtOnceThroughALongBatchPeriod) {
    loop.lock();
    pa_defer_event* defer = api->defer_new(
        api,
        [](pa_mainloop_api* a, pa_defer_event* e, void* data) {
            auto* s = static_cast<Seen*>(data);
            s->deferred = true;
            a->defer_enable(e, 0);
            s->loop->signal();
        },
        &seen);
    while (!seen.deferred)
        loop.wait();

    for (int round = 1; round <= 3; ++round) {
        // Let the loop settle into its hold (the audio-collecting state) before asking.
        loop.unlock();
        std::this_thread::sleep_for(20ms);
        loop.lock();
        send("x");
        while (seen.reads < round)
            loop.wait();
    }
    api->defer_free(defer);
    EXPECT_EQ(seen.reads, 3);
    loop.unlock();
}

// A recording that took collection over gets the callbacks on its own thread when it collects, at
// most once a period; a thread that waits for an answer meanwhile runs the loop itself; once given
// back, the loop thread serves again.
TEST_F(PipeOnLoop, HandsCollectionToTheRecordingsThreadAndTakesItBack) {
    // The loop thread has collected once and settled into its hold: the recording's first
    // collection still takes what is there.
    std::this_thread::sleep_for(50ms);
    loop.hand_over();
    send("x");
    loop.collect();
    loop.lock();
    EXPECT_EQ(seen.reads, 1);
    EXPECT_EQ(seen.reader, std::this_thread::get_id());
    loop.unlock();

    // Within the period a second collection does nothing...
    send("y");
    loop.collect();
    loop.lock();
    EXPECT_EQ(seen.reads, 1);
    loop.unlock();
    // ...but a thread waiting for the server is served at once, by running the loop itself.
    std::thread::id waiter;
    std::thread other([&] {
        waiter = std::this_thread::get_id();
        loop.lock();
        while (seen.reads < 2)
            loop.wait();
        loop.unlock();
    });
    other.join();
    loop.lock();
    EXPECT_EQ(seen.reads, 2);
    EXPECT_EQ(seen.reader, waiter);
    loop.unlock();

    loop.take_back();
    send("z");
    loop.lock();
    while (seen.reads < 3)
        loop.wait();
    EXPECT_NE(seen.reader, std::this_thread::get_id());
    EXPECT_NE(seen.reader, waiter);
    loop.unlock();
}

TEST(PulseLoop, StopsWhileHoldingAndWithoutHavingStarted) {
    {
        PulseLoop idle(std::chrono::hours(1));
        ASSERT_TRUE(idle.start());
        // Give the thread no work: it is holding off in its first period when it is destroyed.
    }
    PulseLoop never_started(120ms);
}

}  // namespace
}  // namespace kivo::platform
