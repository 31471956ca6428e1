/*
 * Pins down the prompt filter from the inside out: one text, the block remover, a content array,
 * then a whole transcript line. The two line-level tests are tables of input and expected result,
 * where none and an empty string are different answers. The block remover is instead compared with
 * a slower, simpler version of itself, first on hand-picked texts and then on generated ones. A
 * change to the fast version is right only while both agree on each of those texts.
 */
#include "desktop/stories/member_prompts.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unicode_text.h"

namespace kivo::stories {
namespace {

using nlohmann::json;

// Each row goes through the whole cleaning. The nested row shows the pairing rule: the first close
// tag ends the block, so "z" and the outer close tag survive, and the two spaces after "a" are the
// original one plus the one that replaced the block.
TEST(CleanMemberPrompt, KeepsOnlyTheMembersWords) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const std::vector<Case> cases = {
        {"<system-reminder>be brief</system-reminder>  Fix the login bug ", "Fix the login bug"},
        {"Fix<ide_selection>x</ide_selection>it", "Fix it"},
        {"<system-reminder>no end, then words", std::nullopt},
        {"Please explain <system-reminder> to me", "Please explain <system-reminder> to me"},
        {"a <system-reminder>x<system-reminder>y</system-reminder>z</system-reminder> b",
         "a  z</system-reminder> b"},
        {"<command-name>/seed</command-name><command-args>  ship it </command-args>", "ship it"},
        {"<command-name>/clear</command-name>", std::nullopt},
        {"<command-name>/x</command-name><command-args> \t</command-args>", std::nullopt},
        {"Caveat: the messages below", std::nullopt},
        {"Caveat the colon is missing", "Caveat the colon is missing"},
        {"[Request interrupted by user]", std::nullopt},
        {"<bash-stdout>ok</bash-stdout>", std::nullopt},
        {" \t\n", std::nullopt},
        {"<system_instruction>a</system_instruction><environment_context>b</environment_context>", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_member_prompt(c.in), c.out) << c.in;
}

// The first form of the block removal, kept as the oracle: it rebuilt the text at every block and
// searched again from the start, which gave the right answer in quadratic time.
void remove_paired_block_oracle(std::string& text, std::string_view open, std::string_view close) {
    // Moves only past open tags that stay in the text. After a replacement it keeps its value, so
    // the shortened text is searched again from the same place.
    std::size_t search = 0;
    while (true) {
        const std::size_t start = text.find(open, search);
        if (start == std::string::npos) return;
        const std::size_t end = text.find(close, start);
        if (end != std::string::npos) {
            // The space keeps the two sides from fusing into a new tag: "<system-" and "reminder>"
            // around a removed block become "<system- reminder>", which the next search does not
            // match.
            text = text.substr(0, start) + " " + text.substr(end + close.size());
            continue;
        }
        // Blocks already removed count as white space here, since each left a space. So
        // "<system-reminder>a</system-reminder>  <system-reminder>the rest goes" is cut down to
        // three spaces.
        if (base::trim_white_space(std::string_view(text).substr(0, start)).empty()) {
            text.resize(start);
            return;
        }
        // Steps over the whole kept tag; without this the same unpaired tag would be found
        // forever.
        search = start + open.size();
    }
}

TEST(RemovePairedBlock, GivesWhatTheFirstFormGave) {
    const std::string open = "<system-reminder>", close = "</system-reminder>";
    const std::vector<std::string> cases = {
        "",
        "plain words",
        "<system-reminder>a</system-reminder>b",
        "a<system-reminder>b</system-reminder>c<system-reminder>d</system-reminder>e",
        // nested: the inner close ends the block, the outer close stays
        "a <system-reminder>x<system-reminder>y</system-reminder>z</system-reminder> b",
        // unpaired, first with only white space before it, then after words
        "  \t<system-reminder>never closed",
        "words <system-reminder>never closed <system-reminder> again",
        "<system-reminder>a</system-reminder>  <system-reminder>the rest goes",
        "<system-reminder>a</system-reminder>w<system-reminder>stays",
        // a close before any open, and a close with no open after the last block
        "</system-reminder>a<system-reminder>b</system-reminder></system-reminder>",
        // overlapping and cut tags
        "<system-reminder</system-reminder>",
        "<system-reminder><system-reminder>/system-reminder>",
        "<system-reminder></system-reminder</system-reminder>>",
        "<system-<system-reminder>x</system-reminder>reminder>",
    };
    for (const std::string& c : cases) {
        // Both functions edit their argument in place, so each needs its own copy.
        std::string fast = c, slow = c;
        remove_paired_block(fast, open, close);
        remove_paired_block_oracle(slow, open, close);
        EXPECT_EQ(fast, slow) << c;
    }

    // Texts made of tag pieces, white space and words, in every mix.
    const std::vector<std::string> pieces = {open, close, " ", "\n", "w", "<system-", "reminder>",
                                             "</", "<", ">"};
    // The fixed seed gives the same texts on every run, so a mismatch can be reproduced.
    std::mt19937 random(44);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        // Zero to eleven pieces, so the empty text is covered too.
        const int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i)
            text += pieces[random() % pieces.size()];
        std::string fast = text, slow = text;
        remove_paired_block(fast, open, close);
        remove_paired_block_oracle(slow, open, close);
        // Stops at the first mismatch and prints the text that caused it.
        ASSERT_EQ(fast, slow) << text;
    }
}

// The image part is skipped because of its type although it has a "text" field. The last part
// cleans to nothing and is dropped before joining, so "one two" has no trailing space.
TEST(PromptTextOfContent, JoinsCleanedTextParts) {
    const json content = json::parse(R"([{"type":"text","text":"one"},{"type":"image","text":"no"},
        {"type":"input_text","text":"  two  "},{"type":"text","text":"<system-reminder>x</system-reminder>"}])");
    EXPECT_EQ(prompt_text_of_content(content), "one two");
    EXPECT_EQ(content_text(content), (std::vector<std::string>{"one", "two"}));
    // When no part survives, the answer is none, not an empty string.
    EXPECT_EQ(prompt_text_of_content(json::parse(R"([{"type":"text","text":"Caveat: x"}])")), std::nullopt);
    EXPECT_EQ(prompt_text_of_content(json(3)), std::nullopt);
}

TEST(MemberPromptText, FollowsNoiseHolderAndRole) {
    struct Case {
        const char* line;
        std::optional<std::string> out;
    };
    // "isMeta" counts only as a real true, so the string "yes" does not hide the prompt. A
    // "message" that is a plain string is passed over and the line's own "content" is used if
    // there is one. An array in place of an object gives none.
    const std::vector<Case> cases = {
        {R"({"type":"user","message":{"role":"user","content":"Hello there"}})", "Hello there"},
        {R"({"type":"user","isMeta":true,"message":{"role":"user","content":"Hello"}})", std::nullopt},
        {R"({"type":"user","isMeta":"yes","message":{"role":"user","content":"Hello"}})", "Hello"},
        {R"({"type":"summary","message":{"role":"user","content":"Hello"}})", std::nullopt},
        {R"({"type":"user","message":{"role":"assistant","content":"Hello"}})", std::nullopt},
        {R"({"type":"user","message":"plain"})", std::nullopt},
        {R"({"type":"user","message":"plain","content":"from the line"})", "from the line"},
        {R"({"type":"response_item","payload":{"role":"user","content":[{"type":"input_text","text":"codex ask"}]}})",
         "codex ask"},
        {R"({"role":"human","content":"old form"})", "old form"},
        {R"([1,2])", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(member_prompt_text(json::parse(c.line)), c.out) << c.line;
}

}  // namespace
}  // namespace kivo::stories
