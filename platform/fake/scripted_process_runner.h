#pragma once
// A process runner that answers scripted results by program name and records every request.
// Prefer real programs (fake scripts on PATH with PosixProcessRunner) where the child's behaviour
// matters; this is for callers whose logic only reads the result.

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/process.h"

namespace kivo::platform {

class ScriptedProcessRunner final : public ProcessRunner {
  public:
    using Script = std::function<std::expected<ProcessResult, std::string>(const ProcessRequest&)>;

    std::expected<ProcessResult, std::string> run(const ProcessRequest& request) override {
        Script script;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            auto it = scripts_.find(request.program);
            if (it == scripts_.end())
                return std::unexpected("program not found: " + request.program);
            script = it->second;
        }
        return script(request);
    }

    void script(std::string program, Script answer) {
        std::lock_guard lock(mutex_);
        scripts_[std::move(program)] = std::move(answer);
    }
    void answer(std::string program, ProcessResult result) {
        script(std::move(program), [result](const ProcessRequest&) { return result; });
    }
    std::vector<ProcessRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Script> scripts_;
    std::vector<ProcessRequest> requests_;
};

}  // namespace kivo::platform
