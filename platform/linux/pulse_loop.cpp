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
        // Collect what has come; the next collection is a whole period away even when this one
        // was late (the process stood still), so a late loop does not spin to catch up.
        next_batch = std::max(next_batch + batch, now + batch / 2);
        return {0, 0};
    }
    int hold = ceil_ms(next_batch - now);
    if (timeout_ms > 0)
        hold = std::min(hold, timeout_ms);
    return {hold, 0};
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
    waiting_.fetch_add(1);
    // The loop may be holding off in a batch period: let it poll for the answer now.
    pa_mainloop_wakeup(loop_);
    signalled_.wait(lock);
    waiting_.fetch_sub(1);
    lock.release();
}

void PulseLoop::run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (pa_mainloop_iterate(loop_, 1, nullptr) < 0)
            break;
    }
}

// Runs on the loop thread with the lock held; releases it while waiting, like the threaded main
// loop of the client library does.
int PulseLoop::poll(pollfd* fds, unsigned long count, int timeout_ms, void* data) {
    auto* self = static_cast<PulseLoop*>(data);
    self->mutex_.unlock();
    // The main loop lists its wake-up pipe (written when another thread has work for it) first.
    PollPlan plan = plan_poll(timeout_ms, self->waiting_.load() > 0 || count < 2,
                              std::chrono::steady_clock::now(), self->next_batch_, self->batch_);
    // A failed hold (an interrupting signal) only ends the hold early.
    if (plan.hold_ms > 0)
        (void)::poll(fds, 1, plan.hold_ms);
    int result = ::poll(fds, count, plan.poll_ms);
    self->mutex_.lock();
    return result;
}

}  // namespace kivo::platform
