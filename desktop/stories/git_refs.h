#pragma once
// Pure helpers over git remotes, pull-request addresses and branch names that both programs share:
// one normalised repository text per repository, whatever form its address takes, and the key texts
// of branch work and pull requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/stories/member_prompts.h"  // content_text, for callers that scan transcripts
#include "desktop/stories/story_keys.h"

namespace kivo::stories {

// A parsed pull-request address: the normalised repository text and the number.
struct PullRef {
    std::string repo;
    std::uint64_t number = 0;
    bool operator==(const PullRef&) const = default;
};

// "host/path" in lower case from a scheme-form ("ssh://git@host:22/owner/repo.git") or scp-form
// ("git@host:owner/repo.git") remote, or none when the host or a two-segment path is missing.
std::optional<std::string> parse_repo_url(std::string_view url);

// The repository text and number of ".../owner/repo/pull/12[/files|#...|?...]", or none.
std::optional<PullRef> parse_pr_url(std::string_view url);

// True when no branch work may be credited to the name: empty, over 200 bytes, starting with "-",
// holding white space or a control character, or one of the trunk names.
bool is_trunk_branch(std::string_view name);

// "branchwork:<repo>|<branch>", unchanged.
std::string branchwork_key_text(std::string_view repo, std::string_view branch);

// The story key of "pr:<repo>#<number>" under the member's salt.
std::string pr_story_key(const stories::Salt& salt, std::string_view repo, std::uint64_t number);

}  // namespace kivo::stories
