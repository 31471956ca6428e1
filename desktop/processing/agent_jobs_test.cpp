/*
 * Checks the pure half of the agent jobs by feeding fixed input to the prompt builders and the
 * answer readers and comparing exact text, with no agent run and no store. Most cases follow one
 * job at a time, from the prompt built out of redacted cards to the reading of a JSON answer into
 * plain values. The prompt tests share one word list that blocks a single client name, so
 * redaction shows up in the expected strings. Many inputs are sized just past a limit, so the
 * expected output shows where a text or list is cut and that the ellipsis counts toward the limit.
 */
#include "desktop/processing/agent_jobs.h"

#include <string>

#include <gtest/gtest.h>

#include "desktop/processing/redact_test_support.h"

namespace kivo::processing {
namespace {

using nlohmann::json;

// The expectations below rely on this entry matching in either case: both "Acme" and "acme" come
// out as "[client]".
RedactionContext acme_blocked() {
    return work_notes::testing::word_list({{"acme", std::nullopt}});
}

TEST(WriterAgent, ArgumentAndCodexWording) {
    EXPECT_EQ(parse_writer_agent(std::nullopt), WriterAgent::claude_code);
    EXPECT_EQ(parse_writer_agent("claude"), WriterAgent::claude_code);
    EXPECT_EQ(parse_writer_agent("codex"), WriterAgent::codex);
    // An empty string is not the same as an absent argument: absent picks Claude Code, while "" is
    // refused like any unknown name. "Codex" is refused because the match is case-sensitive.
    for (std::string_view refused : {"Codex", "", "gemini"})
        EXPECT_EQ(parse_writer_agent(refused).error(), kOnlyClaudeOrCodex);

    EXPECT_EQ(agent_error_text(WriterAgent::codex, kCardChanged),
              "This card changed while Codex was writing. Your card is unchanged: try again.");
    EXPECT_EQ(agent_error_text(WriterAgent::codex, kClaudeNotInstalled),
              "Codex isn't installed on this Mac.");
    // A text outside the reworded set must pass through untouched, so callers can hand over any
    // failure text without checking it first.
    EXPECT_EQ(agent_error_text(WriterAgent::codex, "That note is gone."), "That note is gone.");
    EXPECT_EQ(agent_error_text(WriterAgent::claude_code, kWriteUpFailed), kWriteUpFailed);
}

TEST(AgentSchemas, FixedTexts) {
    // The lengths pin the schema texts and two of the messages, so a deliberate edit that changes
    // a length needs its number here updated too.
    EXPECT_EQ(kWriteUpSchemas.claude.size(), 280u);
    EXPECT_EQ(kWriteUpSchemas.codex.size(), 363u);
    EXPECT_EQ(kThemesSchemas.claude.size(), 247u);
    EXPECT_EQ(kThemesSchemas.codex.size(), 313u);
    EXPECT_EQ(kStorySchemas.claude.size(), 163u);
    EXPECT_EQ(kStorySchemas.codex.size(), 201u);
    EXPECT_EQ(kOnlyClaudeOrCodex.size(), 48u);
    EXPECT_EQ(kNoWordListForAgent.size(), 143u);
}

TEST(ReadClaudeOutput, Cases) {
    const json answer = {{"title", "t"}};
    struct Case {
        const char* what;
        std::string output;
        std::optional<json> expected;
    };
    // Each row isolates one rule. With two objects in `result`, the slice from the first "{" to
    // the last "}" is `{"a":1} and {"b":2}`, which is not JSON, so there is no answer. In the
    // reversed row the last "}" comes before the first "{", so there is nothing to slice.
    const Case cases[] = {
        {"structured output", R"({"type":"result","structured_output":{"title":"t"}})", answer},
        {"is_error wins over a full answer",
         R"({"is_error":true,"structured_output":{"title":"t"},"result":"{}"})", std::nullopt},
        {"prose around the JSON in result",
         R"({"result":"Here it is: {\"title\":\"t\"} Hope that helps."})", answer},
        {"structured output not an object falls back to result",
         R"({"structured_output":"x","result":"{\"title\":\"t\"}"})", answer},
        {"two objects in result", R"({"result":"{\"a\":1} and {\"b\":2}"})", std::nullopt},
        {"brace order reversed", R"({"result":"} {"})", std::nullopt},
        {"no braces", R"({"result":"nothing"})", std::nullopt},
        {"not JSON", "Error: not signed in", std::nullopt},
        {"neither key", R"({"type":"result"})", std::nullopt},
        {"white space around", "\n  {\"structured_output\":{\"title\":\"t\"}}\n", answer},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_claude_output(c.output), c.expected) << c.what;

    EXPECT_EQ(read_codex_reply(" {\"title\":\"t\"}\n"), answer);
    // An array is valid JSON but still no answer, since the job readers look members up by key.
    EXPECT_EQ(read_codex_reply("[1]"), std::nullopt);
    EXPECT_EQ(read_codex_reply(""), std::nullopt);
}

TEST(WriteUpPrompt, RedactsTheCardAndNeedsAWordList) {
    // Without a word list the card cannot be redacted, so no prompt may be built at all.
    EXPECT_EQ(write_up_prompt("t", "x", nullptr).error(), kNoWordListForAgent);
    const RedactionContext context = acme_blocked();
    auto prompt = write_up_prompt("Acme billing", "Mail bob@example.com about acme", &context);
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(prompt->starts_with("Write a story seed for Kivo from the material below"));
    // The title and the text are both redacted, and the two kinds of mark differ: the listed word
    // becomes "[client]", while the email address becomes the quoted "redacted" mark. The material
    // must also be the last thing in the prompt.
    EXPECT_TRUE(
        prompt->ends_with("<material>\nTitle: [client] billing\n\nMail "
                          "\u2039redacted\u203a about [client]\n</material>"));
    EXPECT_NE(prompt->find("Use \"\" or [] for a part you leave out.\n\n- `title`: a plain"),
              std::string::npos);
    EXPECT_NE(prompt->find("or who noticed.\n\nRules: use only facts"), std::string::npos);
}

TEST(SeedReplyFields, TrimsClipsAndRequiresTitleAndWhatHappened) {
    // Mixes values to keep with values to drop: a number where text belongs reads as an empty
    // decision, and a blank or non-text question is skipped.
    json answer = {{"title", std::string(100, 'a') + "\n\n" + std::string(100, 'b')},
                   {"what_happened", "  line one\nline two  "},
                   {"decision", 7},
                   {"open_questions", {"q1", " \t", "q3", 5, "q4", "q5", "q6", "q7"}}};
    auto reply = seed_reply_fields(answer, true);
    ASSERT_TRUE(reply);
    // The two line breaks fold into one space, making 201 characters, and the cut keeps 100 + 1 +
    // 18 characters plus the ellipsis, exactly 120.
    EXPECT_EQ(reply->title, std::string(100, 'a') + " " + std::string(18, 'b') + "\u2026");
    EXPECT_EQ(reply->what_happened, "line one\nline two");
    EXPECT_EQ(reply->decision, "");
    // Skipped entries do not use up the limit of five: " \t" and 5 fall out, q1, q3, q4, q5 and q6
    // fill it, and q7 is left over.
    EXPECT_EQ(reply->open_questions, (std::vector<std::string>{"q1", "q3", "q4", "q5", "q6"}));
    EXPECT_TRUE(reply->by_codex);

    // The requirement applies after trimming, so a `what_happened` of spaces counts as missing.
    EXPECT_FALSE(seed_reply_fields({{"title", "t"}, {"what_happened", "  "}}, false));
    EXPECT_FALSE(seed_reply_fields(json::array(), false));
    auto bare = seed_reply_fields({{"title", "t"}, {"what_happened", "w"}}, false);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->reuse.empty() && bare->open_questions.empty());
}

TEST(ThemesPrompt, ItemsGistAndLimits) {
    const RedactionContext context = acme_blocked();
    EXPECT_EQ(themes_prompt({{"a", "t", "x", "2024-01-01T00:00:00Z", {}}}, &context).error(),
              kNothingToGroup);
    // Both conditions fail here, and the missing word list is the one reported, so it is checked
    // before the number of cards.
    EXPECT_EQ(themes_prompt({}, nullptr).error(), kNoWordListForAgent);

    std::vector<ThemeItemSource> cards;
    // 250 cards exceed the limit of 200, so id199 is the last one in the prompt. In each text the
    // three labelled lines, one of them ending in "\r\n", must vanish from the gist, leaving
    // "Fixed it." and "More" joined by a space.
    for (int i = 0; i < 250; ++i)
        cards.push_back({"id" + std::to_string(i), "Card for Acme",
                         "Fixed it.\nWhat I asked for: speed\r\nThe result: fast\nResult: ok\nMore",
                         "2024-05-06T07:08:09Z",
                         i == 0 ? std::optional<std::string>("acme/web") : std::nullopt});
    auto prompt = themes_prompt(cards, &context);
    ASSERT_TRUE(prompt);
    EXPECT_NE(
        prompt->find("\n\n<items>\nid: id0\nproject: [client]/web\ndate: 2024-05-06\n"
                     "title: Card for [client]\ngist: Fixed it. More\n\nid: id1\nproject: none"),
        std::string::npos);
    EXPECT_NE(prompt->find("id: id199\n"), std::string::npos);
    EXPECT_EQ(prompt->find("id: id200\n"), std::string::npos);
    EXPECT_TRUE(prompt->ends_with("gist: Fixed it. More\n\n</items>"));
    EXPECT_NE(prompt->find("at least two items and at most 40. Items from"), std::string::npos);
}

// The agent reads these prompts on the member's Linux machine: they name it "this computer" and the
// program "Kivo", never "Mac" or "kivo".
TEST(AgentPrompts, NameThisComputerAndKivo) {
    const RedactionContext context = acme_blocked();
    const auto write_up = write_up_prompt("Faster export", "What I did: sped it up", &context);
    const auto themes = themes_prompt({{"a", "One", "x", "2024-01-01T00:00:00Z", {}},
                                       {"b", "Two", "y", "2024-01-02T00:00:00Z", {}}},
                                      &context);
    ASSERT_TRUE(write_up && themes);
    for (const auto& [prompt, phrase] :
         {std::pair{*write_up, "the card Kivo made on this computer from my pull request"},
          std::pair{*themes, "one piece of work Kivo found on this computer:"}}) {
        EXPECT_NE(prompt.find(phrase), std::string::npos) << phrase;
        EXPECT_EQ(prompt.find("Mac"), std::string::npos) << phrase;
        // The search is case-sensitive, so "Kivo" in the prompt does not trip it.
        EXPECT_EQ(prompt.find("kivo"), std::string::npos) << phrase;
    }
}

TEST(ParseThemes, ReadsStrictlyAgainstKnownIds) {
    std::vector<std::string> known;
    for (int i = 0; i < 60; ++i)
        known.push_back("n" + std::to_string(i));
    json many = json::array();
    // n10 to n54 are 45 known ids, five more than a theme may hold, so the theme named "Big" must
    // come back with 40.
    for (int i = 10; i < 55; ++i)
        many.push_back("n" + std::to_string(i));
    // Themes are read in order and an id belongs to the first theme that keeps it. A dropped theme
    // gives its ids back: n3 goes from "Steals" to "Takes freed", and n6 and n7 go from the
    // blank-named theme to "Free again". Ids are compared exactly, so "n5 " with its trailing
    // space matches nothing.
    json answer = {{"themes",
                    {
                        {{"name", "Dup ids"}, {"ids", {"n1", "n1", "n2"}}},
                        {{"name", "Steals"}, {"ids", {"n2", "n3"}}},  // keeps only n3: dropped
                        {{"name", "Takes freed"}, {"ids", {"n3", "n4", "n5 "}}, {"value", 3}},
                        {{"name", "   "}, {"ids", {"n6", "n7"}}},
                        {{"name", "Big"}, {"ids", many}, {"value", "  Adds up.  "}},
                        {{"name", 5}, {"ids", {"n8", "n9"}}},
                        {{"name", "Free again"}, {"ids", {"n6", "n7", 4, "zzz"}}},
                    }}};
    auto themes = parse_themes(answer, known);
    ASSERT_TRUE(themes);
    ASSERT_EQ(themes->size(), 4u);
    EXPECT_EQ((*themes)[0], (Theme{"Dup ids", "", {"n1", "n2"}}));
    EXPECT_EQ((*themes)[1], (Theme{"Takes freed", "", {"n3", "n4"}}));
    EXPECT_EQ((*themes)[2].ids.size(), 40u);
    EXPECT_EQ((*themes)[2].value, "Adds up.");
    EXPECT_EQ((*themes)[3], (Theme{"Free again", "", {"n6", "n7"}}));

    // An empty array is a valid answer with no themes, whereas a missing "themes" key is no
    // answer. Callers turn only the second into a failure.
    EXPECT_EQ(parse_themes({{"themes", json::array()}}, known), std::vector<Theme>{});
    EXPECT_EQ(parse_themes({{"other", 1}}, known), std::nullopt);
    EXPECT_EQ(themes_json({{"n", "v", {"a", "b"}}}).dump(),
              R"([{"name":"n","value":"v","ids":["a","b"]}])");
}

TEST(StoryPrompt, CardsThemeAndLimits) {
    const RedactionContext context = acme_blocked();
    EXPECT_EQ(story_prompt("", {{"a", "b"}}, &context).error(), kStoryNeedsTwoCards);
    EXPECT_EQ(story_prompt("", {}, nullptr).error(), kNoWordListForAgent);

    // 45 cards of 2000 characters pass both limits at once: 40 cards are kept, and each text is
    // cut to 1599 characters plus the ellipsis, 1600 in all.
    std::vector<StoryCard> cards(45, StoryCard{"Title", std::string(2000, 'x')});
    cards[0].title = "Acme launch";
    auto prompt = story_prompt(" \n ", cards, &context);
    ASSERT_TRUE(prompt);
    // A theme made only of white space counts as none, so the whole sentence about it is left out
    // rather than ending in nothing.
    EXPECT_EQ(prompt->find("I grouped these cards under"), std::string::npos);
    EXPECT_NE(prompt->find("or []}.\n\n<cards>\nCard 1\nTitle: [client] launch\n" +
                           std::string(1599, 'x') + "\u2026\n\nCard 2\n"),
              std::string::npos);
    EXPECT_NE(prompt->find("Card 40\n"), std::string::npos);
    EXPECT_EQ(prompt->find("Card 41\n"), std::string::npos);
    EXPECT_TRUE(prompt->ends_with("\u2026\n\n</cards>"));

    // The theme has its own limit: 300 characters become 159 plus the ellipsis, 160 in all.
    auto themed = story_prompt(std::string(300, 'y'), {{"a", "b"}, {"c", "d"}}, &context);
    ASSERT_TRUE(themed);
    EXPECT_NE(themed->find("I grouped these cards under: " + std::string(159, 'y') +
                           "\u2026\n\n<cards>\n"),
              std::string::npos);
}

TEST(ParseStoryReply, RedactsClipsAndFiltersClaims) {
    const RedactionContext context = acme_blocked();
    json claims = json::array({"We cut latency for Acme.", "cut  latency", 5, "Shipped."});
    for (int i = 0; i < 6; ++i)
        claims.push_back("Shipped.");
    auto story = parse_story_reply({{"title", "  Acme\n speed "},
                                    {"body", "We cut latency for Acme. Shipped."},
                                    {"claims", claims}},
                                   context);
    ASSERT_TRUE(story);
    EXPECT_EQ(story->title, "[client] speed");
    EXPECT_EQ(story->body, "We cut latency for [client]. Shipped.");
    // Nine of the ten claims are text and six are kept. Since only three of the nine differ,
    // repeated claims are not merged.
    EXPECT_EQ(story->claims.size(), 6u);
    // Claims are redacted as well as the title and body, so a name the agent repeats does not come
    // through in this list.
    EXPECT_EQ(story->claims[0], "We cut latency for [client].");

    EXPECT_FALSE(parse_story_reply({{"body", "b"}}, context));
    EXPECT_FALSE(parse_story_reply({{"title", "t"}, {"body", " "}}, context));
    auto bare = parse_story_reply({{"title", "t"}, {"body", "b"}}, context);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->claims.empty());
    EXPECT_EQ(story_failed_text(WriterAgent::codex),
              "Codex couldn't write the story. Your cards are unchanged.");
}

}  // namespace
}  // namespace kivo::processing
