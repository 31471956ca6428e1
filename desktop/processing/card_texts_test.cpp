/*
 * Pins the card texts, the section reader and the key helpers to exact strings, so a change to a
 * label, separator or cut shows up here. Each test builds a small input by hand and often alters
 * the same object between checks, so later expectations depend on the values set earlier in that
 * test. The key test compares against keys derived directly from the spelled-out key text.
 */
#include "desktop/processing/card_texts.h"

#include <gtest/gtest.h>

#include "base/unicode_text.h"
#include "base/record_text.h"

namespace kivo::processing {
namespace {

TEST(RenderCardText, LabelsFoldingAndLimits) {
    CardParts parts;
    // 200 characters come out as 159 plus the ellipsis, so the mark counts towards the limit of
    // 160.
    parts.title = std::string(200, 't');
    EXPECT_EQ(render_card_text(parts).text, "");
    EXPECT_EQ(render_card_text(parts).title, std::string(159, 't') + "\u2026");
    parts.built = "  fixed   the\nbug  ";
    parts.why = " ";
    // Set after the built section but expected before it: the renderer fixes the order of the
    // sections, and the blank "why" gets no label.
    parts.problem = "It broke.";
    EXPECT_EQ(render_card_text(parts).text, "The problem: It broke.\nWhat was built: fixed the bug");
    parts.problem = std::string(2100, 'p');
    auto long_card = render_card_text(parts);
    // Counted in characters, since the closing ellipsis takes three bytes in UTF-8 and the byte
    // length would be over 2000.
    EXPECT_EQ(base::char_count(long_card.text), 2000u);
    EXPECT_TRUE(long_card.text.ends_with("\u2026"));
    CardParts blank_title;
    blank_title.title = "   ";
    EXPECT_EQ(render_card_text(blank_title).title, "");
}

TEST(CardTexts, ParagraphsAndChanges) {
    // Repeats and blanks are dropped before the limit of three applies, so "ship" is still the
    // third text and only "more" falls away.
    EXPECT_EQ(what_happened_paragraph({"fix it", "fix it", " ", "add tests", "ship", "more"}),
              "\u201Cfix it\u201D \u00B7 \u201Cadd tests\u201D \u00B7 \u201Cship\u201D");
    EXPECT_EQ(what_happened_paragraph({" "}), std::nullopt);
    // Merge and chore subjects vanish, the "feat(ui):" prefix and the subject's own full stop are
    // removed, and the first letter is raised.
    EXPECT_EQ(changes_line({"Merge branch 'x' into main", "chore: bump deps",
                            "feat(ui): add export button.", "Fix crash on start"}),
              "Add export button; Fix crash on start.");
    EXPECT_EQ(changes_line({"Merge pull request #5 from a/b", "v1.2.3"}), std::nullopt);
}

TEST(CardTexts, SessionAndBranchWorkCards) {
    ingestion::SessionScan scan;
    scan.title = "please add a dark mode toggle to settings";
    scan.asks = {{std::string("feature/x"), "please add a dark mode toggle to settings"},
                 {std::string("feature/x"), "and make it remember the choice too"}};
    scan.last_reply = "Added the toggle.";
    auto card = session_card(scan, {"Merge branch 'x'", "chore: bump deps",
                                    "feat(ui): add export button.", "Fix crash on start"});
    EXPECT_EQ(card.title, "please add a dark mode toggle to settings");
    EXPECT_EQ(card.text,
              "What was built: Add export button; Fix crash on start.\n"
              "The result: Added the toggle.\n"
              "What I asked for: \u201Cplease add a dark mode toggle to settings\u201D \u00B7 "
              "\u201Cand make it remember the choice too\u201D");
    // Only the first line can become the title; when it is empty the fallback is used, not the
    // second line.
    scan.title = "\nsecond line";
    EXPECT_EQ(session_card(scan, {}).title, "A coding session");

    stories::PendingWork work;
    EXPECT_EQ(branch_work_card(work, false).title, "Work in progress");
    work.commits = {"feat: add csv export"};
    auto branch = branch_work_card(work, true);
    EXPECT_EQ(branch.title, "Add csv export");
    EXPECT_EQ(branch.text, "What was built: Add csv export.\nThe result: No pull request for it was merged within a week.");
}

TEST(CardTexts, ChatCards) {
    ChatCardInput chat;
    chat.title = "Plans\nsecond";
    chat.prompt_count = 7;
    chat.vendor = "ChatGPT";
    auto card = chat_card(chat);
    EXPECT_EQ(card.title, "Plans");
    EXPECT_EQ(card.text, "7 messages from me in ChatGPT.");
    // The empty first line rules this out as a title, yet the body still shows the text with its
    // line break folded away.
    chat.first_ask = "\nset out";
    chat.asks = {"a", "b"};
    chat.last_reply = "done";
    card = chat_card(chat);
    EXPECT_EQ(card.title, "A chat in ChatGPT");
    EXPECT_EQ(card.text, "What I set out to do: set out\nWhat I asked for along the way: a; b\n"
                         "How it ended: done\n7 messages from me in ChatGPT.");
}

TEST(CardTexts, SectionsKeysAndDates) {
    EXPECT_EQ(parse_card_sections("no labels"), std::nullopt);
    auto asked = parse_card_sections("What I asked for: x");
    // Stops the test here on a missing value, before the dereferences below.
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->decision, "x");
    EXPECT_FALSE(asked->what);
    // "what" runs from the problem to the result and keeps the unlabelled line between them; a
    // label with only blanks after it gives no section.
    auto full = parse_card_sections("The problem: p\nmiddle\nThe result: r\nWhy it mattered: w\n"
                                    "What others can reuse:  \n");
    EXPECT_EQ(full->what, "The problem: p\nmiddle\nThe result: r");
    EXPECT_EQ(full->why, "w");
    EXPECT_FALSE(full->reuse);
    EXPECT_EQ(text_before_dash("a-b-c"), "a-b");
    EXPECT_EQ(text_before_dash("abc"), "abc");
    EXPECT_EQ(text_before_dash("-x"), "");
    EXPECT_EQ(date_of_timestamp(std::string("2025-03-04T10:00:00Z")), "2025-03-04");
    // Seven bytes cannot hold a full day, so the result is empty, not a partial date.
    EXPECT_EQ(date_of_timestamp(std::string("2025-03")), "");

    stories::Salt salt{};
    ingestion::SessionScan scan;
    // Two branches but one key expected below: "main" is not treated as a work branch.
    scan.branches = {"main", "feature/x"};
    scan.first_ts = "2025-03-04T10:00:00Z";
    EXPECT_TRUE(session_branch_keys(salt, scan).branch_keys.empty());
    scan.repo = "github.com/acme/tool";
    auto keys = session_branch_keys(salt, scan);
    ASSERT_EQ(keys.branch_keys.size(), 1u);
    EXPECT_EQ(keys.branch_keys[0],
              stories::derive_story_key(salt, "branch:github.com/acme/tool|feature/x|2025-03-04"));
    EXPECT_EQ(keys.work_keys[0],
              stories::derive_story_key(salt, "branchwork:github.com/acme/tool|feature/x"));
}

}  // namespace
}  // namespace kivo::processing
