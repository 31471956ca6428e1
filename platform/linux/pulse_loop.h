#pragma once
// The thread that runs the PulseAudio client's main loop, built to wake rarely while recording.
//
// The server sends a record stream's audio as soon as its device produces it, often every 20-80 ms
// for each stream, and a plain main loop thread wakes for every one of those packets. This loop
// instead lets the audio pile up in the connection and collects it once per `batch` period (the
// mixer drains the sources only every 120 ms anyway), while a request of another thread that waits
// for the server's answer (connect, a device query, cork) is served at once: the loop polls
// normally for as long as anyone waits.
//
// A recording can take collection over for its own clock (hand_over): the thread then parks
// outside the main loop, the recording's thread runs the loop's dispatch at each tick (collect),
// and a thread that waits for the server's answer meanwhile runs the loop itself until it has it.
// One clock then wakes the process, not two. take_back gives the loop back to its thread.
//
// Locking follows pa_threaded_mainloop: callbacks run with the lock held (on the loop thread, or
// after a hand-over on the thread that collects or waits); other threads take the lock around
// every call into the client library, and wait() for a callback's signal() with the lock held.

#include <poll.h>
#include <pulse/mainloop.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <thread>

namespace kivo::platform {

// One poll of the loop as two steps: first watch only the loop's wake-up pipe for `hold_ms`
// (skipped when 0), then poll every descriptor with `poll_ms` (-1: without a time limit).
struct PollPlan {
    int hold_ms = 0;
    int poll_ms = 0;
};

// The plan for a poll the client library asks for with `timeout_ms` (-1: none). `next_batch` is
// when the next collection is due; it moves on by `batch` once that time has come. `urgent`:
// someone waits for the server, so the poll runs unheld.
PollPlan plan_poll(int timeout_ms, bool urgent, std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::time_point& next_batch,
                   std::chrono::milliseconds batch);

// Moves `next_batch` on after a collection at `now`: a whole period on even when this one was
// late (the process stood still), so a late loop does not collect again at once to catch up.
void next_batch_after(std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point& next_batch,
                      std::chrono::milliseconds batch);

class PulseLoop {
  public:
    explicit PulseLoop(std::chrono::milliseconds batch);
    ~PulseLoop();
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    std::expected<void, std::string> start();
    pa_mainloop_api* api();

    // Not from the loop thread (callbacks already hold the lock).
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    // With the lock held: waits for the next signal(); the lock is released meanwhile.
    void wait();
    // From a callback: wakes every wait().
    void signal() { signalled_.notify_all(); }

    // Not from the loop thread, lock not held. hand_over returns once the thread has parked.
    void hand_over();
    void take_back();
    // After hand_over, lock not held: dispatches what the server has sent so far on the calling
    // thread, without waiting for more. Does nothing while another thread runs the loop (that
    // thread dispatches it) or when collection was not handed over.
    void collect();

  private:
    static int poll(pollfd* fds, unsigned long count, int timeout_ms, void* data);
    void run();
    // With the lock held, after hand_over: one pass of the main loop on the calling thread.
    void iterate_here(bool block);

    std::chrono::milliseconds batch_;
    pa_mainloop* loop_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable signalled_;
    // The hand-over between the loop thread and the threads that take collection over.
    std::condition_variable handoff_;
    std::atomic<int> waiting_{0};
    std::chrono::steady_clock::time_point next_batch_{};
    bool quit_ = false;
    // Collection is handed over; the loop thread is inside pa_mainloop_iterate; another thread is.
    bool handed_over_ = false;
    bool thread_iterating_ = false;
    bool driving_ = false;
};

}  // namespace kivo::platform
