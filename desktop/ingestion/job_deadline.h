#pragma once
// One deadline for a whole job (a refresh, an import, an AI-fluency scan) on top of each child
// program's own. A job that runs many children, a gh view for each of 150 pull requests or a git
// log for each of 25 repositories, would otherwise wait for every hung child to its own limit in
// turn. Once the deadline has passed the job starts no more children and reads no more sources:
// what it read so far is kept, the rest is left for its next run, and it tells the member so.
//
// The time comes from the job's clock, so tests drive it with a fake one. A job runs on one
// thread; the deadline is not shared between threads.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace kivo::ingestion {

// A refresh runs every few minutes while the pane is open: a minute is many times what its few gh
// lookups and git reads take when the tools answer.
inline constexpr std::chrono::seconds kRefreshJobLimit{60};
// An import views up to 150 pull requests, about a second each, after a search of a few windows:
// five minutes is ample for that, where one hung gh would otherwise cost 15 s on every view.
inline constexpr std::chrono::seconds kImportJobLimit{300};
// A scan reads local files and runs git in up to 25 repositories: two minutes is ample, where one
// hung git would otherwise cost two minutes a repository.
inline constexpr std::chrono::seconds kFluencyScanJobLimit{120};

class JobDeadline {
  public:
    // No deadline: the children's own limits alone.
    JobDeadline() = default;
    JobDeadline(const platform::Clock& clock, std::chrono::milliseconds limit)
        : clock_(&clock), end_(clock.steady_now() + limit) {}

    // True once the deadline has passed. A job asking this before a piece of work it then leaves
    // for its next run says so with leave_rest().
    bool passed() const { return clock_ && clock_->steady_now() >= end_; }
    void leave_rest() const { rest_left_ = true; }
    // Some work was left because the deadline passed.
    bool rest_left() const { return rest_left_; }

    // How long a child may run: its own limit, or what is left of the job when that is shorter.
    std::chrono::milliseconds child_limit(std::chrono::milliseconds own) const {
        if (!clock_)
            return own;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end_ - clock_->steady_now());
        return std::clamp(left, std::chrono::milliseconds(0), own);
    }
    // The same in whole seconds, rounded up, for runs limited in seconds.
    std::uint64_t child_secs(std::uint64_t own) const {
        if (!clock_)
            return own;
        const auto left = child_limit(std::chrono::seconds(std::min<std::uint64_t>(own, 1ULL << 40)));
        return static_cast<std::uint64_t>((left.count() + 999) / 1000);
    }

  private:
    const platform::Clock* clock_ = nullptr;
    std::chrono::steady_clock::time_point end_{};
    mutable bool rest_left_ = false;
};

}  // namespace kivo::ingestion
