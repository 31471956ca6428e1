#pragma once
// One running kivo-desktop per member session. The first launch listens on a Unix socket in
// $XDG_RUNTIME_DIR; a later launch hands its command line (program path first) and working folder
// to the first one and exits. On Linux: platform/linux/unix_single_instance.h; in tests:
// InProcessSingleInstance (platform/fake/in_process_single_instance.h).

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kivo::platform {

struct SecondLaunch {
    std::vector<std::string> args;  // the second launch's argv, program path first
    std::string cwd;
};

enum class InstanceRole {
    first,      // this process is the running instance: keep going
    handed,     // another instance took the command line: exit now with code 0
    too_large,  // another instance runs and refused a command line over its size limit: exit
    unanswered, // another instance runs but did not answer in time: exit, never start a second
};

class SingleInstance {
  public:
    virtual ~SingleInstance() = default;
    // Becomes the running instance, or hands `launch` to the one already running. When this process
    // becomes the first, `on_second_launch` is called for every later launch, on the main thread.
    // An instance counts as gone only when nothing listens on its socket; one that is slow or busy
    // still runs, and this launch must end rather than start a second program beside it. An error
    // means neither could be done (no runtime folder, socket refused); the caller may then go on as
    // a lone instance.
    virtual std::expected<InstanceRole, std::string> claim(
        const SecondLaunch& launch, std::function<void(SecondLaunch)> on_second_launch) = 0;
};

}  // namespace kivo::platform
