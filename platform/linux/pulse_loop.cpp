#include "platform/linux/pulse_loop.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace kivo::platform {

namespace {

int ceil_ms(std::chrono::steady_clock::duration d) {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

}  // namespace

PollPlan plan_poll(int timeout_ms, bool urgent, std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::time_point& next_batch,
                   std::chrono::milliseconds batch) {
    if (urgent || timeout_ms == 0)
        return {0, timeout_ms};
    if (now >= next_batch) {
        next_batch_after(now, next_batch, batch);
        return {0, 0};
    }
    int hold = ceil_ms(next_batch - now);
    if (timeout_ms > 0)
        hold = std::min(hold, timeout_ms);
    return {hold, 0};
}

void next_batch_after(std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point& next_batch,
                      std::chrono::milliseconds batch) {
    next_batch = std::max(next_batch + batch, now + batch / 2);
}

PulseLoop::PulseLoop(std::chrono::milliseconds batch) : batch_(batch), loop_(pa_mainloop_new()) {
    if (loop_ != nullptr)
        pa_mainloop_set_poll_func(loop_, &PulseLoop::poll, this);
}

PulseLoop::~PulseLoop() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
            pa_mainloop_wakeup(loop_);
            handoff_.notify_all();
        }
        thread_.join();
    }
    if (loop_ != nullptr)
        pa_mainloop_free(loop_);
}

std::expected<void, std::string> PulseLoop::start() {
    if (loop_ == nullptr)
        return std::unexpected(std::string("could not create the PulseAudio main loop"));
    next_batch_ = std::chrono::steady_clock::now();
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        return std::unexpected(std::string("could not start the PulseAudio main loop"));
    }
    pthread_setname_np(thread_.native_handle(), "kivo-pulse");
    return {};
}

pa_mainloop_api* PulseLoop::api() {
    return pa_mainloop_get_api(loop_);
}

void PulseLoop::wait() {
    // The lock is held by the caller, as with pa_threaded_mainloop_wait.
    std::unique_lock lock(mutex_, std::adopt_lock);
    if (!handed_over_) {
        waiting_.fetch_add(1);
        // The loop may be holding off in a batch period: let it poll for the answer now.
        pa_mainloop_wakeup(loop_);
        signalled_.wait(lock);
        waiting_.fetch_sub(1);
    } else if (!driving_ && !thread_iterating_) {
        // Nobody runs the loop between two collections: run it here until something happens.
        // Callers wait in a loop on their own condition, so one pass is enough.
        iterate_here(true);
    } else {
        // Another thread runs it; it signals what it dispatches and when it stops.
        signalled_.wait(lock);
    }
    lock.release();
}

void PulseLoop::iterate_here(bool block) {
    driving_ = true;
    // Bounded, so that a server flooding the connection cannot hold the caller's clock.
    const int passes = block ? 1 : 64;
    for (int pass = 0; pass < passes; ++pass) {
        if (pa_mainloop_iterate(loop_, block ? 1 : 0, nullptr) <= 0)
            break;
    }
    driving_ = false;
    // A waiter that could not run the loop meanwhile takes it now; a loop thread given the loop
    // back meanwhile resumes (a parked one is not woken for nothing: that is the wake-up saved).
    signalled_.notify_all();
    if (!handed_over_)
        handoff_.notify_all();
}

void PulseLoop::hand_over() {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable() || handed_over_)
        return;
    handed_over_ = true;
    pa_mainloop_wakeup(loop_);
    handoff_.wait(lock, [this] { return !thread_iterating_; });
    // The recording's clock starts its own periods: its first tick collects what piled up.
    next_batch_ = std::chrono::steady_clock::now();
}

void PulseLoop::take_back() {
    std::lock_guard lock(mutex_);
    handed_over_ = false;
    handoff_.notify_all();
}

void PulseLoop::collect() {
    std::unique_lock lock(mutex_);
    if (!handed_over_ || driving_ || thread_iterating_)
        return;
    // On the batch period, as the loop thread would: collecting more often only makes the server
    // signal more often. A quarter period early still counts, so ticks of half the period that
    // jitter do not skip two in a row.
    auto now = std::chrono::steady_clock::now();
    if (now + batch_ / 4 < next_batch_)
        return;
    next_batch_after(now, next_batch_, batch_);
    iterate_here(false);
}

void PulseLoop::run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (handed_over_ || driving_) {
            handoff_.wait(lock);
            continue;
        }
        thread_iterating_ = true;
        int dispatched = pa_mainloop_iterate(loop_, 1, nullptr);
        thread_iterating_ = false;
        if (handed_over_) {
            // Parking: the hand-over goes on, and a thread that began to wait meanwhile runs the
            // loop itself from now on.
            handoff_.notify_all();
            signalled_.notify_all();
        }
        if (dispatched < 0)
            break;
    }
}

// Runs on the thread running the loop, with the lock held; releases it while waiting, like the
// threaded main loop of the client library does.
int PulseLoop::poll(pollfd* fds, unsigned long count, int timeout_ms, void* data) {
    auto* self = static_cast<PulseLoop*>(data);
    // The main loop lists its wake-up pipe (written when another thread has work for it) first.
    // Only the loop thread holds off; a thread running the loop after a hand-over polls as asked.
    bool urgent = self->handed_over_ || self->waiting_.load() > 0 || count < 2;
    self->mutex_.unlock();
    PollPlan plan = plan_poll(timeout_ms, urgent, std::chrono::steady_clock::now(),
                              self->next_batch_, self->batch_);
    // A failed hold (an interrupting signal) only ends the hold early.
    if (plan.hold_ms > 0)
        (void)::poll(fds, 1, plan.hold_ms);
    int result = ::poll(fds, count, plan.poll_ms);
    self->mutex_.lock();
    return result;
}

}  // namespace kivo::platform
