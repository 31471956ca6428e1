/*
 * Pins the cleaner's text rules with exact pairs of input and output: how markdown splits into
 * sections, which lines go, and how summaries, titles and sentences come out. Section structure is
 * checked on the cleaner's result directly, while the line cases go through a helper that flattens
 * it to bare sentences. The tests share no state, so their order is free.
 */
#include "desktop/processing/pr_body.h"

#include <gtest/gtest.h>

namespace kivo::processing {
namespace {

std::vector<std::string> all_sentences(std::string_view body) {
    std::vector<std::string> out;
    for (const auto& section : clean_pr_body(body))
        out.insert(out.end(), section.sentences.begin(), section.sentences.end());
    return out;
}

TEST(CleanPrBody, TemplatesTestPlansAndHeadings) {
    auto sections = clean_pr_body(
        "<!-- template -->\n## Summary\nAdds dark mode. Fixes the toggle.\n## Test plan\n- [x] ran it\n");
    // Stops the test before the indexing below could run out of bounds; the dropped test plan
    // leaves no empty section.
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0], BodySection{});
    EXPECT_EQ(sections[1].heading, "Summary");
    EXPECT_EQ(sections[1].sentences, (std::vector<std::string>{"Adds dark mode.", "Fixes the toggle."}));

    auto numbered = clean_pr_body("### 2. Changes:\nMoved the helper into src/util.js.\n");
    EXPECT_EQ(numbered[1].heading, "Changes");
    EXPECT_EQ(numbered[1].sentences, std::vector<std::string>{"Moved the helper into src/util.js."});

    // The deeper "####" heading stays inside the skipped "## QA"; "## Why", on the same level,
    // ends the skip.
    auto skipped = clean_pr_body("## QA\nChecked it.\n#### Notes\nHidden too.\n## Why\nShown again.\n");
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[1].heading, "Why");
    EXPECT_EQ(skipped[1].sentences, std::vector<std::string>{"Shown again."});
}

TEST(CleanPrBody, LineRules) {
    struct Case {
        std::string body;
        std::vector<std::string> sentences;
    };
    // "**Testing:**" takes the next line with it up to the blank line, while "**Summary**" only
    // loses its stars.
    for (const Case& c : {
             Case{"Closes #12", {}},
             Case{"Closes #12. Adds X.", {"Adds X."}},
             Case{"**Testing:** ran locally\nand on staging\n\nKept again.", {"Kept again."}},
             Case{"- **Adds caching.** Saves a round trip.", {"Adds caching.", "Saves a round trip."}},
             Case{"**Summary**: adds caching", {"Summary: adds caching"}},
             Case{"This PR adds retries.\nThis branch is stacked on another.", {}},
             Case{"Builds on #412 with retries.\nFixes 3 bugs.", {"Fixes 3 bugs."}},
             Case{"Touches src/a.js src/b.js.", {}},
             Case{"Uses `a` b.", {}},
             Case{"Now the `retry` loop waits before it tries again.", {"Now the retry loop waits before it tries again."}},
             Case{"\U0001F916 Generated with a tool\nCo-Authored-By: Bot <b@x>\n---", {}},
             Case{"```\ncode here.\n```\n1. First item done.", {"First item done."}},
             Case{"See [the docs](https://x.example/a) for more.", {"See the docs for more."}},
         }) {
        // Streams the body because every case fails at this same line.
        EXPECT_EQ(all_sentences(c.body), c.sentences) << c.body;
    }
}

TEST(PrBodyText, SummaryTitlesAndSentences) {
    EXPECT_EQ(pr_body_summary("Adds caching. Saves a round trip.", 20), "Adds caching.");
    EXPECT_EQ(pr_body_summary("", 20), "");
    // The limit counts characters, not bytes: nine letters and the ellipsis make 10, though they
    // fill 12 bytes in UTF-8.
    EXPECT_EQ(pr_body_summary("Averyveryverylongsentence indeed here.", 10), "Averyvery\u2026");
    EXPECT_EQ(strip_title_prefix("feat(ui): add dark mode"), "Add dark mode");
    // Nothing follows the prefix, so it stays, less its trailing space.
    EXPECT_EQ(strip_title_prefix("fix!: "), "fix!:");
    EXPECT_EQ(strip_title_prefix("Note: check logs"), "Check logs");
    EXPECT_EQ(split_sentences("v1.2 ships. Then more."), (std::vector<std::string>{"v1.2 ships.", "Then more."}));
    EXPECT_EQ(split_sentences("e.g. this one"), std::vector<std::string>{"e.g. this one"});
    EXPECT_TRUE(is_process_heading("CI checks"));
    EXPECT_TRUE(is_process_heading("Verification"));
    // Starts with "ci" too, so a bare prefix match would fail here.
    EXPECT_FALSE(is_process_heading("circle"));
}

}  // namespace
}  // namespace kivo::processing
