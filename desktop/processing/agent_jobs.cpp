/*
 * Holds the JSON schemas for the writing agents' answers, picks the agent from a setting, rewords
 * failure texts for it and reads its output back as JSON. Both readers go through parse_answer and
 * give nullopt for output they can't use. Neither compares the answer with its schema, so a
 * returned object may still lack required members.
 */
#include "desktop/processing/agent_jobs.h"

#include "base/strict_json.h"
#include "base/unicode_text.h"

namespace kivo::processing {

namespace {

struct Twin {
    std::string_view claude;
    std::string_view codex;
};

// Keyed by the whole Claude text: agent_error_text compares for equality, so a message built with
// extra words finds no twin.
constexpr Twin kCodexTwins[] = {
    {kClaudeNotInstalled, "Codex isn't installed on this Mac."},
    {kWriteUpFailed, "Codex couldn't write this one up. Your card is unchanged."},
    {kGroupFailed, "Codex couldn't group your work. Your cards are unchanged."},
    {kCardChanged, "This card changed while Codex was writing. Your card is unchanged: try again."},
};

// Agents' answers are read with a nesting bound and without refusing repeated members, which the
// agents' own JSON writers never produce and which would change nothing here.
std::optional<nlohmann::json> parse_answer(std::string_view text) {
    return base::parse_strict_json(
        text, {.refuse_duplicate_members = false, .max_depth = 128, .may_repeat_members = {}});
}

}  // namespace

// In each of the three pairs the second text is the stricter: every object lists all its
// properties as required and admits no others. A property added there must join its "required"
// list too.
const AgentSchemas kWriteUpSchemas{
    R"({"type":"object","properties":{"title":{"type":"string"},"what_happened":{"type":"string"},"decision":{"type":"string"},"why_it_mattered":{"type":"string"},"reuse":{"type":"string"},"open_questions":{"type":"array","items":{"type":"string"}}},"required":["title","what_happened"]})",
    R"({"type":"object","properties":{"title":{"type":"string"},"what_happened":{"type":"string"},"decision":{"type":"string"},"why_it_mattered":{"type":"string"},"reuse":{"type":"string"},"open_questions":{"type":"array","items":{"type":"string"}}},"required":["title","what_happened","decision","why_it_mattered","reuse","open_questions"],"additionalProperties":false})",
};

const AgentSchemas kThemesSchemas{
    R"({"type":"object","properties":{"themes":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string"},"value":{"type":"string"},"ids":{"type":"array","items":{"type":"string"}}},"required":["name","ids"]}}},"required":["themes"]})",
    R"({"type":"object","properties":{"themes":{"type":"array","items":{"type":"object","properties":{"name":{"type":"string"},"value":{"type":"string"},"ids":{"type":"array","items":{"type":"string"}}},"required":["name","value","ids"],"additionalProperties":false}}},"required":["themes"],"additionalProperties":false})",
};

const AgentSchemas kStorySchemas{
    R"({"type":"object","properties":{"title":{"type":"string"},"body":{"type":"string"},"claims":{"type":"array","items":{"type":"string"}}},"required":["title","body"]})",
    R"({"type":"object","properties":{"title":{"type":"string"},"body":{"type":"string"},"claims":{"type":"array","items":{"type":"string"}}},"required":["title","body","claims"],"additionalProperties":false})",
};

// No value means Claude Code, but an empty one is an error, as is "Codex": the match is exact and
// case-sensitive.
std::expected<WriterAgent, std::string> parse_writer_agent(std::optional<std::string_view> value) {
    if (!value || *value == "claude")
        return WriterAgent::claude_code;
    if (*value == "codex")
        return WriterAgent::codex;
    return std::unexpected(std::string(kOnlyClaudeOrCodex));
}

// Texts without a twin, and all texts for Claude Code, come back unchanged.
std::string agent_error_text(WriterAgent agent, std::string_view text) {
    if (agent == WriterAgent::codex)
        for (const Twin& twin : kCodexTwins)
            if (text == twin.claude)
                return std::string(twin.codex);
    return std::string(text);
}

std::optional<nlohmann::json> read_claude_output(std::string_view output) {
    auto value = parse_answer(base::trim_white_space(output));
    if (!value || !value->is_object())
        return std::nullopt;
    // Tested before any answer is taken, so a run that reports an error yields nothing even if it
    // carries one.
    if (auto it = value->find("is_error");
        it != value->end() && it->is_boolean() && it->get<bool>())
        return std::nullopt;
    // A null or otherwise non-object member is passed over, and the answer is sought in the result
    // text.
    if (auto it = value->find("structured_output"); it != value->end() && it->is_object())
        return *it;
    auto result = value->find("result");
    if (result == value->end() || !result->is_string())
        return std::nullopt;
    const std::string& text = result->get_ref<const std::string&>();
    // Cuts away prose around the object: in `Here: {"title":"A"} done` open is 6 and close 18, so
    // 13 characters are parsed.
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    // With "} {" close is 0 and open 2, and the unsigned length below would wrap.
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    return parse_answer(std::string_view(text).substr(open, close - open + 1));
}

// Unlike Claude's result text, the whole trimmed reply must be one object; words around it give
// nullopt.
std::optional<nlohmann::json> read_codex_reply(std::string_view reply) {
    auto value = parse_answer(base::trim_white_space(reply));
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

}  // namespace kivo::processing
