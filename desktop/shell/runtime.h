#pragma once
// The shared asynchronous runtime and the threads beside it:
//   - the shared runtime: a few threads running one Asio io_context, for short task commands;
//   - the blocking pool: long and blocking work (child programs, disk scans, file dialogs, network
//     downloads). It starts a thread whenever work arrives and every thread it has is busy, up to
//     `blocking_limit` at once, and lets a thread go after it has been idle for `blocking_keep`, so
//     one long job never makes another wait for a thread;
//   - four lanes of one thread each, which no long job ever holds: the recording's (capture start,
//     stop and log), the sign-in's (the token store), the capture notices' and the capture
//     store's (whose disk may hang: only the store's own calls wait behind it). Each runs its work
//     in the order it came.
// Asio itself stays out of this header; code that needs the io_context includes
// desktop/shell/runtime_asio.h.

#include <chrono>
#include <memory>

#include "desktop/shell/dispatcher.h"

namespace kivo::shell {

inline constexpr unsigned kBlockingLimit = 64;
inline constexpr std::chrono::milliseconds kBlockingKeep{10'000};

class Runtime {
  public:
    explicit Runtime(unsigned workers = 2, unsigned blocking_limit = kBlockingLimit,
                     std::chrono::milliseconds blocking_keep = kBlockingKeep);
    ~Runtime();  // stops every thread; work still queued is dropped, work running ends first
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    TaskRunner& tasks();
    TaskRunner& blocking_pool();
    TaskRunner& recording_lane();
    TaskRunner& sign_in_lane();
    TaskRunner& notices_lane();
    TaskRunner& capture_store_lane();
    // What the dispatcher runs calls on.
    TaskRunners runners();

    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::shell
