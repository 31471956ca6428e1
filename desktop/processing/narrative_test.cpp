/*
 * Checks the subject classes, the AI attribution, the sentence joining and the finished card parts
 * on small pull requests built in memory. The card tests start from pr_with, which fixes the
 * number and merge time, so a change to the merge sentence shows up in the expected results. They
 * compare whole strings, so punctuation and the order of the joined pieces are covered too.
 */
#include "desktop/processing/narrative.h"

#include <gtest/gtest.h>

#include "base/unicode_text.h"

namespace kivo::processing {
namespace {

// The base branch is left unset, hence "main" in the expected sentence. The merge time is already
// 5 March in UTC, so expecting 4 March proves that the date follows the time's own offset.
ingestion::MergedPr pr_with(std::string title, std::string body) {
    ingestion::MergedPr pr;
    pr.title = std::move(title);
    pr.body = std::move(body);
    pr.number = 12;
    pr.merged_at = "2025-03-04T23:30:00-08:00";
    return pr;
}

TEST(ClassifySubject, MergesUpkeepAndWork) {
    struct Case {
        std::string subject;
        std::string body;
        SubjectClass kind;
    };
    // The last two rows guard the edges: "Promotional" only starts like a promotion, and a
    // user-impact heading outweighs a subject that is plain upkeep.
    for (const Case& c : {
             Case{"Merge pull request #5 from a/b", "", SubjectClass::merge_or_promotion},
             Case{"staging -> main", "", SubjectClass::merge_or_promotion},
             Case{"dev \u2192 main", "", SubjectClass::merge_or_promotion},
             Case{"Promote to prod", "", SubjectClass::merge_or_promotion},
             Case{"chore(deps): bump x", "", SubjectClass::upkeep},
             Case{"Bump lodash from 4.17.20 to 4.17.21", "", SubjectClass::upkeep},
             Case{"v1.2.3", "", SubjectClass::upkeep},
             Case{"Release v2.0", "", SubjectClass::upkeep},
             Case{"lock file maintenance", "", SubjectClass::upkeep},
             Case{"fix: crash on start", "", SubjectClass::substantive},
             Case{"docs: explain setup", "", SubjectClass::substantive},
             Case{"Promotional banner", "", SubjectClass::substantive},
             Case{"Bump version to 1.2.3", "## User impact\nFaster.", SubjectClass::substantive},
         }) {
        EXPECT_EQ(classify_subject(c.subject, c.body), c.kind) << c.subject;
    }
    EXPECT_EQ(count_substantive_commits({}), SubjectClass::substantive);
    EXPECT_EQ(count_substantive_commits({"Merge branch 'a'", "Merge branch 'b'"}), SubjectClass::merge_or_promotion);
    EXPECT_EQ(count_substantive_commits({"Merge branch 'a'", "v1.2.3"}), SubjectClass::upkeep);
}

TEST(IsAiAttributed, TrailersAndGeneratedLines) {
    EXPECT_TRUE(is_ai_attributed(pr_with("t", "x\nCo-Authored-By: Claude <noreply@anthropic.com>"), {}));
    EXPECT_TRUE(is_ai_attributed(pr_with("t", "co-authored-by: dependabot[bot]"), {}));
    EXPECT_TRUE(is_ai_attributed(pr_with("t", ""), {"Generated with [Claude Code]"}));
    EXPECT_FALSE(is_ai_attributed(pr_with("t", "We asked Claude about it."), {}));
}

TEST(PrNarrative, SectionsIssueAndMergeSentence) {
    // The four headings go to why, problem, result and, for the unknown "Notes", built. With a
    // single built heading no "Changes:" summary appears.
    auto pr = pr_with("feat(export): add CSV export",
                      "## Why it matters\nUsers can share data.\n## Context\nExports were JSON only.\n"
                      "## Numbers\nTwice as fast.\n## Notes\nAdded a writer.\n");
    auto parts = pr_narrative(pr, {"make csv work"});
    EXPECT_EQ(parts.title, "Add CSV export");
    EXPECT_EQ(parts.why, "Users can share data.");
    EXPECT_EQ(parts.problem, "Exports were JSON only.");
    EXPECT_EQ(parts.result, "Merged into main as pull request #12 on 4 Mar 2025. Twice as fast.");
    EXPECT_EQ(parts.built, "Added a writer.");
    EXPECT_EQ(parts.asked, "\u201Cmake csv work\u201D");

    auto two = pr_narrative(pr_with("x", "## API.\nNew route.\n## UI\nNew page.\n"), {});
    EXPECT_EQ(two.built, "Changes: API; UI. New route. New page.");

    // The title stands in for the missing description: prefix and dot are stripped, then one dot
    // is added.
    auto bare = pr_narrative(pr_with("feat: add export.", ""), {});
    EXPECT_EQ(bare.built, "Add export.");
    EXPECT_FALSE(bare.problem);
    bare = pr_narrative([] { auto p = pr_with("x", ""); p.merged_at = "soon"; return p; }(), {});
    EXPECT_EQ(bare.result, "Merged as pull request #12.");

    // An empty issue body adds no summary, so the problem is the issue title with exactly one dot.
    auto with_issue = pr_with("x", "");
    with_issue.issue_title = "Export fails on Windows.";
    with_issue.issue_body = "";
    EXPECT_EQ(pr_narrative(with_issue, {}).problem, "Export fails on Windows.");
}

TEST(JoinWithinLimit, StopsAtTheFirstOverflow) {
    // A single 800-letter word has no blank to break at and is cut at exactly 700.
    auto long_one = join_within_limit({std::string(800, 'a')}, 700);
    EXPECT_EQ(base::char_count(*long_one), 700u);
    // 400 letters, a blank and 400 more make 801. Joining stops there, although "c" alone would
    // still have fitted.
    EXPECT_EQ(join_within_limit({std::string(400, 'a'), std::string(400, 'b'), "c"}, 700),
              std::string(400, 'a'));
    EXPECT_EQ(join_within_limit({}, 10), std::nullopt);
}

}  // namespace
}  // namespace kivo::processing
