#pragma once
// The command dispatcher: the one handler of every page call. It matches the name against the
// fixed table, runs main commands inside the call on the main thread, hands task commands to the
// shared runtime, blocking-pool commands to the blocking pool and the commands of the recording,
// the sign-in and the capture store to their own lanes, and answers every call exactly once: the
// body's value, the body's failure text unchanged, or one of the bridge's refusals. A name without
// a registered body answers kNotAvailableYet.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>

#include "desktop/commands/command.h"
#include "desktop/commands/command_table.h"
#include "platform/shell.h"

namespace kivo::shell {

inline constexpr std::string_view kNotAvailableYet = "This part of Kivo is not available yet.";
inline constexpr std::string_view kCommandFailed = "Kivo couldn't finish that. Try again.";

// Somewhere to run work later, off the calling thread: the shared runtime or its blocking pool.
class TaskRunner {
  public:
    virtual void post(std::function<void()> work) = 0;

  protected:
    ~TaskRunner() = default;
};

// Where the dispatcher runs calls off the main thread.
struct TaskRunners {
    TaskRunner& tasks;          // the shared runtime
    TaskRunner& blocking_pool;  // long and blocking work
    TaskRunner& recording;      // the recording's lane
    TaskRunner& sign_in;        // the sign-in's lane
    TaskRunner& capture_store;  // the capture store's lane
};

// "state not managed for field `KEY` on command `NAME`. You must call `.manage()` ..."
std::string state_not_managed(std::string_view key, std::string_view command);

class Dispatcher final : public commands::CommandTable {
  public:
    explicit Dispatcher(TaskRunners runners);
    // The lanes' commands on `runtime` too: for tests whose runners run each task in place.
    Dispatcher(TaskRunner& runtime, TaskRunner& blocking_pool);

    void set_body(std::string_view name, commands::CommandBody body) override;
    bool has_body(std::string_view name) const;

    // Marks a managed state as registered; commands that take a state not yet registered are
    // refused with state_not_managed.
    void set_managed(commands::ManagedState state);

    // The invoke handler: false for a name that is not one of the commands (the bridge then answers
    // "Command NAME not found"); true otherwise, with the call answered now or by its task.
    bool invoke(platform::InvokeCall call);

    // Until release_held(), a call whose body or managed state is not registered yet waits instead
    // of being refused: start-up registers them after the page has loaded, and the page may ask
    // sooner. release_held() then runs the waiting calls in the order they came (refusing those
    // still without a body or state, as any later call would be). Both on the main thread.
    void hold_until_ready();
    void release_held();

  private:
    struct Entry {
        const commands::CommandSpec* spec = nullptr;
        std::shared_ptr<const commands::CommandBody> body;
    };
    // Runs one call to its answer; never throws.
    void run(const commands::CommandSpec& spec, std::shared_ptr<const commands::CommandBody> body,
             const platform::InvokeCall& call) const;
    std::shared_ptr<const commands::CommandBody> body_of(const commands::CommandSpec& spec) const;
    TaskRunner& runner_of(const commands::CommandSpec& spec) const;

    TaskRunners runners_;
    mutable std::mutex mutex_;  // guards bodies_ (set at setup, read by every call)
    std::vector<Entry> bodies_;
    std::array<std::atomic<bool>, 6> managed_{};
    bool holding_ = false;  // main thread only, as are the held calls
    std::vector<platform::InvokeCall> held_;
};

}  // namespace kivo::shell
