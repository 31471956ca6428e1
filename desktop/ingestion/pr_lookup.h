#pragma once
// Asking gh what became of a branch: one `gh pr list` per waiting piece of branch work, the answer
// classified against the work's time window, and for a merged pull request its text and the
// title and body of the issue it closes. Never writes the store and never reports an error text:
// every failure is `no_answer`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ingestion/job_deadline.h"
#include "platform/process.h"

namespace kivo::ingestion {

inline constexpr std::uint64_t kGhTimeoutSecs = 15;

struct PrQuery {
    std::string key;  // handed back beside the outcome, not read here
    std::string cwd;
    std::string branch;
    // RFC 3339 text of the work's first session: a pull request merged or closed strictly before
    // it belongs to earlier work on a branch of the same name.
    std::optional<std::string> first_ts;
    std::optional<std::string> repo;      // "host/owner/name" recorded for the work
};

struct MergedPr {
    std::string title;
    std::string body;
    std::string base_ref;
    std::string merged_at;
    // The normalised repository ("host/owner/name") of the pull request's address, else of the
    // work; empty when neither is known.
    std::string repo;
    // 12 hex digits naming the repository: of `repo`, else of the work's folder.
    std::string repo_tag;
    std::string url;
    std::optional<std::string> issue_title;
    std::optional<std::string> issue_body;
    std::uint64_t number = 0;
};

enum class PrState { open, closed, not_found, no_answer, merged };

struct PrLookup {
    PrState state = PrState::no_answer;
    std::optional<MergedPr> merged;  // set for `merged`
};

// The first 12 hex digits of SHA-256 of a repository text (or of a folder when no repository is
// known). One pull request gets one tag whichever way it is found.
std::string repo_tag(std::string_view repo_or_folder);

// gh on the absolute PATH entries, then in /usr/local/bin, /opt/homebrew/bin and /usr/bin: the
// first that base::is_trusted_program accepts (a link is followed to its final target).
std::optional<std::string> find_gh(const std::optional<std::string>& path_value);

// What gh can do before it is asked about any pull request; the import reports the same three
// states as "missing", "failed" (gh not signed in) and "ok".
enum class GhState {
    missing,     // not found
    signed_out,  // found, but holds no sign-in for GitHub, so every lookup would fail
    ready,
};

// The state of the gh program `gh` (none: missing). Asks `gh auth token`, which reads gh's own
// configuration and its token variables and asks no server, so a member who is offline still
// counts as signed in; the token it prints is dropped unread. The question gets 15 s, or what is
// left of the job when that is less; a gh that does not answer in time counts as signed out.
GhState gh_sign_in_state(const std::optional<std::string>& gh, const JobDeadline* job = nullptr);
// The same through `runner`.
GhState gh_sign_in_state(platform::ProcessRunner& runner, const std::optional<std::string>& gh,
                         const JobDeadline* job);

// The gh a refresh looks pull requests up with: find_gh's answer when that gh is ready. A gh that
// is not signed in answers no lookup, so branch work would wait its whole week for nothing: the
// refresh treats it as missing and makes its notes at once. `job` is the refresh's deadline.
std::optional<std::string> ready_gh(const std::optional<std::string>& path_value,
                                    const JobDeadline* job = nullptr);

// The arguments of the `pr list` query; without `closing_issues` the field gh versions before
// 2.27 do not know is left out.
std::vector<std::string> pr_list_args(const std::optional<std::string>& slug,
                                      std::string_view branch, bool closing_issues);

// Classifies a `pr list` reply. `repo` is the work's repository and `folder` its folder, for the
// tag when the reply's address does not parse.
PrLookup classify_pr_reply(std::string_view reply, const std::optional<std::string>& first_ts,
                           const std::optional<std::string>& repo, std::string_view folder);

// Runs gh (15 s a run, at most three runs, none beyond the deadline of the job when one is given)
// for one query.
PrLookup pr_for_branch(const PrQuery& query, const std::string& gh,
                       const std::optional<std::string>& home, const JobDeadline* job = nullptr);

}  // namespace kivo::ingestion
