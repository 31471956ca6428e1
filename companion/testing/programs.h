#pragma once
// Test helpers for child programs: writing small executable scripts, a clock that races ahead so
// deadlines pass without waiting for them, a scoped environment variable and running git.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/test_support.h"
#include "platform/clock.h"

namespace kivo::companion::testing {

inline void write_script(const std::filesystem::path& path, const std::string& body) {
    base::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

// Every reading of the monotonic clock moves it `step` further, so a polling loop reaches any
// deadline after a bounded number of polls.
class RacingClock final : public platform::Clock {
public:
    explicit RacingClock(std::chrono::milliseconds step) : step_(step) {}
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::time_point{} + step_ * ++reads_;
    }

private:
    std::chrono::milliseconds step_;
    mutable std::atomic<long> reads_{0};
};

using base::testing::ScopedEnv;

// Runs git in `folder` through the shell; true on success. For building fixtures only.
inline bool git(const std::filesystem::path& folder, const std::string& args) {
    const std::string command = "cd '" + folder.string() + "' && git -c user.name=t -c user.email=t@example.com " +
                                args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A repository on `branch` with an origin remote (when given) and one commit.
inline bool make_repository(const std::filesystem::path& folder, const std::string& branch,
                            const std::optional<std::string>& origin) {
    std::filesystem::create_directories(folder);
    return git(folder, "init -q -b " + branch) && git(folder, "commit -q --allow-empty -m start") &&
           (!origin || git(folder, "remote add origin '" + *origin + "'"));
}

}  // namespace kivo::companion::testing
