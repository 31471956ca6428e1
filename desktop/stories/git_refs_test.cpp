/*
 * Pins the normalised texts and the refusals with tables of addresses, numbers and branch names,
 * each row printed when it fails. Several rows sit on a limit, such as 200 and 201 bytes or the
 * first number too large for 64 bits. Stored keys depend on these texts, so a changed expectation
 * here means changed keys.
 */
#include "desktop/stories/git_refs.h"

#include <gtest/gtest.h>

namespace kivo::stories {
namespace {

TEST(ParseRepoUrl, NormalisesEveryFormOfOneRepository) {
    struct Case {
        const char* url;
        std::optional<std::string> repo;
    };
    // A drive path such as "C:/Users/me/repo" has the scp form and so parses with "c" as its host.
    // The file address has nothing between its slashes, so its host is empty and it gives none.
    // The accented row goes through the full Unicode lower-casing.
    const std::vector<Case> cases = {
        {"git@Code-Host:Owner/Repo.git", "code-host/owner/repo"},
        {"ssh://git@code-host:2222/owner/repo.git", "code-host/owner/repo"},
        {"git://code-host/Owner/Repo/", "code-host/owner/repo"},
        {"https://user:p@ss@code-host/owner/repo", "code-host/owner/repo"},
        {"  https://GitHub.com/Owner/Repo.git \n", "github.com/owner/repo"},
        {"https://code-host/group/sub/repo", "code-host/group/sub/repo"},
        {"C:/Users/me/repo", "c/users/me/repo"},
        {"https://code-host/owner/Repo.GIT", "code-host/owner/repo.git"},
        {"https://h\xC3\x89ST/\xC3\x84/B", "h\xC3\xA9st/\xC3\xA4/b"},
        {"https://code-host/repo", std::nullopt},
        {"no-scheme-no-colon", std::nullopt},
        {"", std::nullopt},
        {"file:///srv/git/repo.git", std::nullopt},
        {"https://code-host", std::nullopt},
        {"a/b:c/d", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_repo_url(c.url), c.repo) << c.url;
}

TEST(ParsePrUrl, TakesTheNumberAfterTheLastPullSegment) {
    struct Case {
        const char* url;
        std::optional<PullRef> ref;
    };
    const PullRef twelve{"github.com/owner/repo", 12};
    // In the row with two pull segments the last one supplies the number and the earlier one stays
    // in the repository text. The row ending in "/pull/" loses its slash first and then has no
    // marker left. 18446744073709551616 is one above the 64-bit maximum, and "github.com/repo" has
    // one path segment where two are needed.
    const std::vector<Case> cases = {
        {"https://github.com/owner/repo/pull/12", twelve},
        {"https://github.com/owner/repo/pull/12/files", twelve},
        {"https://github.com/owner/repo/pull/12#discussion", twelve},
        {"https://github.com/owner/repo/pull/12?w=1", twelve},
        {"https://github.com/owner/repo/pull/12/", twelve},
        {"https://github.com/owner/repo/pull/0012", twelve},
        {"https://github.com/owner/repo/pull/+12", twelve},
        {"https://github.com/owner/pull/1/repo/pull/12", PullRef{"github.com/owner/pull/1/repo", 12}},
        {"https://github.com/owner/repo/pull/", std::nullopt},
        {"https://github.com/owner/repo/pull/12abc", std::nullopt},
        {"https://github.com/owner/repo/pull/-1", std::nullopt},
        {"https://github.com/owner/repo/pull/18446744073709551616", std::nullopt},
        {"https://github.com/repo/pull/3", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_pr_url(c.url), c.ref) << c.url;
}

TEST(IsTrunkBranch, CreditsOnlyUsableWorkBranches) {
    // The literal around U+0085 is split because a hex escape takes in every hex digit after it,
    // and the following b is one.
    for (const std::string& name : {std::string("main"), std::string("master"), std::string("HEAD"),
                                    std::string("dev"), std::string("develop"), std::string("trunk"), std::string(),
                                    std::string("-x"), std::string("a b"), std::string("a\xC2\x85" "b"),
                                    std::string("a\xE3\x80\x80"), std::string("tab\t"), std::string("del\x7F"),
                                    std::string(201, 'b')})
        EXPECT_TRUE(is_trunk_branch(name)) << name;
    // Trunk names are compared whole and by case, so "Main" and "maintenance" are usable, as are a
    // name of exactly 200 bytes and one with an accent.
    for (const std::string& name : {std::string("Main"), std::string("feature/x"), std::string("maintenance"),
                                    std::string(200, 'b'), std::string("caf\xC3\xA9")})
        EXPECT_FALSE(is_trunk_branch(name)) << name;
}

TEST(KeyTexts, AreFilledUnchanged) {
    EXPECT_EQ(branchwork_key_text("code-host/o/r", "Feature/X"), "branchwork:code-host/o/r|Feature/X");
    stories::Salt salt{};
    // Both sides use the same salt and derivation, so this fixes the text that is fed in and not
    // the derived key.
    EXPECT_EQ(pr_story_key(salt, "github.com/o/r", 12), stories::derive_story_key(salt, "pr:github.com/o/r#12"));
}

}  // namespace
}  // namespace kivo::stories
