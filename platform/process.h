#pragma once
// Running child programs (git, gh, claude, codex) behind an interface, so tests can script
// children; PosixProcessRunner is the real one. The rule every run follows (no shell, absolute
// paths, capped output, a deadline, no descendant left behind) is base::run_child's, which the
// companion uses too.

#include <expected>
#include <string>

#include "base/child_process.h"

namespace kivo::platform {

using ProcessRequest = base::ChildRequest;
using ProcessResult = base::ChildResult;
using base::find_program;
using base::read_capped;

class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;
    // Runs the child to its end (or the deadline). An error means it could not be started: the
    // program was not found, or the system refused.
    virtual std::expected<ProcessResult, std::string> run(const ProcessRequest& request) = 0;
};

class PosixProcessRunner final : public ProcessRunner {
  public:
    std::expected<ProcessResult, std::string> run(const ProcessRequest& request) override {
        return base::run_child(request);
    }
};

}  // namespace kivo::platform
