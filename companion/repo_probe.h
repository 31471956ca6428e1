#pragma once
// The three questions the companion asks git and gh about the repository an agent works in. The
// save tool and the Stop hook reach git and gh only through this interface, so tests can answer
// for them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/files.h"

namespace kivo::companion {

struct PullRequestInfo {
    std::string state;  // exactly as gh gives it ("OPEN", "MERGED", "CLOSED")
    std::string url;
    std::uint64_t number = 0;
};
struct NoPullRequest {};
struct PullRequestLookupFailed {};
using PullRequestLookup = std::variant<PullRequestInfo, NoPullRequest, PullRequestLookupFailed>;

class RepoProbe {
public:
    virtual ~RepoProbe() = default;
    virtual std::optional<std::string> git_current_branch(const base::Path& folder) = 0;
    virtual std::optional<std::string> git_origin_url(const base::Path& folder) = 0;
    virtual PullRequestLookup gh_pr_for_branch(const base::Path& folder, std::string_view branch) = 0;
};

}  // namespace kivo::companion
