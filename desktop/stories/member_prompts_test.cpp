#include "desktop/stories/member_prompts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kivo::stories {
namespace {

using nlohmann::json;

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

TEST(PromptTextOfContent, JoinsCleanedTextParts) {
    const json content = json::parse(R"([{"type":"text","text":"one"},{"type":"image","text":"no"},
        {"type":"input_text","text":"  two  "},{"type":"text","text":"<system-reminder>x</system-reminder>"}])");
    EXPECT_EQ(prompt_text_of_content(content), "one two");
    EXPECT_EQ(content_text(content), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(prompt_text_of_content(json::parse(R"([{"type":"text","text":"Caveat: x"}])")), std::nullopt);
    EXPECT_EQ(prompt_text_of_content(json(3)), std::nullopt);
}

TEST(MemberPromptText, FollowsNoiseHolderAndRole) {
    struct Case {
        const char* line;
        std::optional<std::string> out;
    };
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
