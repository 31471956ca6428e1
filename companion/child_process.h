#pragma once
// git and gh run under a hard deadline, so a slow network, a credential prompt or an update notice
// can never hold the Stop hook or the save tool for long. Programs are found by absolute path on
// absolute PATH entries only and run by the desktop program's own rule (base::run_child): no
// shell, output kept only up to a cap, and at the deadline, or when the program ends, every
// process it started is ended, even one that left its group or session.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/repo_probe.h"
#include "platform/clock.h"

namespace kivo::companion {

// The first `name` in an absolute PATH entry, then in `fallback_folders`, that
// base::is_trusted_program accepts (a link is followed to its final target); empty and relative
// entries (the current folder among them) are never searched. None without a match.
std::optional<base::Path> find_program(std::string_view name,
                                          const std::vector<base::Path>& fallback_folders = {});

// Where gh is looked for after PATH: agents run hooks with a bare PATH that may leave out the
// system folders a package manager installs gh into.
const std::vector<base::Path>& gh_fallback_folders();

// Runs `program` with `args` in `folder` with the environment plus GH_PROMPT_DISABLED=1,
// GH_NO_UPDATE_NOTIFIER=1, GIT_TERMINAL_PROMPT=0 and NO_COLOR=1; standard input is closed and
// standard error is dropped. Returns standard output (invalid UTF-8 replaced) when the program
// exits with 0 and closes its output before the deadline, having written no more than a megabyte;
// none otherwise (a cut output is never taken for the whole answer).
std::optional<std::string> run_with_deadline(
    const base::Path& program, const std::vector<std::string>& args, const base::Path& folder,
    std::chrono::milliseconds deadline, const platform::Clock& clock = platform::system_clock());

// gh's answer to "pr list --json number,state,url", or failure for anything but an array of such
// objects.
PullRequestLookup parse_gh_pr_list(std::string_view output);

// The RepoProbe that runs git (3 s) and gh (5 s).
class ProcessRepoProbe final : public RepoProbe {
public:
    explicit ProcessRepoProbe(const platform::Clock& clock = platform::system_clock()) : clock_(clock) {}
    std::optional<std::string> git_current_branch(const base::Path& folder) override;
    std::optional<std::string> git_origin_url(const base::Path& folder) override;
    PullRequestLookup gh_pr_for_branch(const base::Path& folder, std::string_view branch) override;

private:
    std::optional<std::string> git_line(const base::Path& folder, std::vector<std::string> args);
    const platform::Clock& clock_;
};

}  // namespace kivo::companion
