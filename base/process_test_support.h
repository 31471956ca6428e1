#pragma once
// For tests of child runs: whether a process that a run might have left behind still runs.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kivo::base::testing {

// Whether the `sleep` with this process id still runs: a zombie waiting for its reaper counts as
// ended, and so does an id that another program has taken since.
inline bool sleep_still_runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    if (!(stat >> id >> comm >> state))
        return false;
    return comm == "(sleep)" && state != "Z" && state != "X";
}

}  // namespace kivo::base::testing
