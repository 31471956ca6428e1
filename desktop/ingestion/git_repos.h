#pragma once
// What the machine's git knows about a coding session's folder: its repository (the origin
// remote, also through a linked worktree's `.git` file or a sibling parallel workspace), whether
// it lies in a work tree of its own, and the member's commits in a session's time window.
//
// Every git run goes through the program runner with a deadline, standard input closed and
// terminal prompts off; a git that does not answer in time (a stalled network mount, a credential
// helper) counts as no answer. Nothing here writes anything or reports an error text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ingestion/transcript_scan.h"

namespace kivo::ingestion {

inline constexpr std::uint64_t kGitTimeoutSecs = 10;
inline constexpr std::string_view kGithubHost = "github.com";

// git's standard output, or none when git is missing, fails or times out.
std::optional<std::string> run_git(const std::vector<std::string>& args);

// `git <leading> remote get-url origin`, trimmed; none when empty or failing.
std::optional<std::string> query_origin_url(const std::vector<std::string>& leading);
// The folder lies in a git work tree whose top level is not the home folder.
bool is_repo_folder(const std::string& dir, const std::optional<std::string>& home);
// The origin URL that best describes the repository of `dir`: its own, a linked worktree's main
// repository's, or a sibling workspace's under ".../conductor/workspaces/<repo>/".
std::optional<std::string> folder_origin_url(const std::string& dir);
// "host/owner/name" of the folder's repository, or none.
std::optional<std::string> folder_repo(const std::string& dir);

// "owner/name" of a repository text on GitHub whose two parts are safe git names, or none.
std::optional<std::string> github_slug(std::string_view repo);
// Not empty, not starting with "-" or ".", only ASCII letters, digits, ".", "_" and "-".
bool is_safe_git_name(std::string_view text);
// The part after the last "/".
std::string repo_short_name(std::string_view text);

// `git -C dir config user.email`, trimmed; none when blank or failing.
std::optional<std::string> git_user_email(const std::string& dir);
// At most five subjects of the member's own commits in the session's folder between its first
// and last timestamps, newest first; empty whenever anything is missing.
std::vector<std::string> git_commit_subjects(const SessionScan& scan);

}  // namespace kivo::ingestion
