// Story drafting: the prompt over the story's cards and the reading of the agent's draft.
#include "desktop/processing/agent_jobs.h"
#include "desktop/processing/agent_text.h"
#include "desktop/processing/story_claims.h"

namespace kivo::processing {

// Any agent other than codex gets the second text, so a new agent needs its own branch here.
std::string_view story_failed_text(WriterAgent agent) {
    return agent == WriterAgent::codex
               ? "Codex couldn't write the story. Your cards are unchanged."
               : "Claude Code couldn't write the story. Your cards are unchanged.";
}

// Gives either the whole prompt or a refusal to show. Both refusals come before any card is read,
// and a null context is one of them: without a word list no card text gets into a prompt.
std::expected<std::string, std::string> story_prompt(std::string_view theme,
                                                     const std::vector<StoryCard>& cards,
                                                     const RedactionContext* context) {
    if (!context)
        return std::unexpected(std::string(kNoWordListForAgent));
    if (cards.size() < 2)
        return std::unexpected(std::string(kStoryNeedsTwoCards));
    std::string card_text;
    // Cards past the limit are left out without an error, so the order of the vector decides which
    // ones the story can tell.
    const std::size_t count = std::min(cards.size(), kStoryCardLimit);
    for (std::size_t i = 0; i < count; ++i) {
        // Redaction runs on the full text and clipping on its result. The other way round, a cut
        // could split a listed phrase or a link, and the remaining half would no longer be
        // recognised.
        card_text +=
            "Card " + std::to_string(i + 1) +
            "\nTitle: " + base::clip_words(redact_for_agent(cards[i].title, *context), 160) +
            "\n" + base::clip_chars(redact_for_agent(cards[i].text, *context), 1600) + "\n\n";
    }
    // Trimming comes last, so a theme with nothing left in it is empty here and its line is left
    // out of the prompt below.
    const std::string theme_text =
        trim_text(base::clip_words(redact_for_agent(theme, *context), 160));

    // The reply format at the end is a contract with parse_story_reply: the member names must stay
    // the same in both places, and "up to six" matches kMaxStoryClaims. Claims are asked for as
    // exact copies because a reworded one is dropped when it isn't found in the body.
    std::string prompt =
        "Write one short internal story about my work, from the cards below, so I can post it to "
        "my team in Slack under my name. Tell what the work achieved as a whole, not a list of "
        "fixes, in this order, each part its own short paragraph with a blank line between:\n"
        "1. One or two sentences, with no label, saying what the work adds up to for the people it "
        "serves.\n"
        "2. How: at most five lines starting with \"\u2022 \", each one change that mattered, in "
        "plain words. One line may tell several cards; a card that only supports the others (a "
        "refactor, a version bump, a release of the others) needs no line.\n"
        "3. A paragraph that starts \"*Why it mattered:*\" in the cards' own words. If they don't "
        "say, write \"*Why it mattered:* [Missing: who did this help, and how?]\".\n"
        "4. Only if a card states a decision or approach others could reuse: a last line that "
        "starts \"*What others can reuse:*\".\n\n"
        "At most 320 words. Plain Slack formatting (*bold*, lines starting \"\u2022 \"). No "
        "headings, no emoji, no hashtags, no sign-off, no \"Excited to share\".\n\n"
        "Write as me, in the first person. Lines starting \"What I asked for:\" are my own words; "
        "the rest is my pull requests, my commits and my coding agents' work. Say \"we\" for the "
        "building, and \"I\" only for what my own words say I decided or did. Never invent a "
        "number, name, date or result; never count the cards (\"Four fixes\"). Keep each figure "
        "with the work it belongs to, and never combine figures from different cards into a range "
        "or a total. Leave out code, file paths, secrets, credentials and personal data. Keep any "
        "[path], [link], [client] or \u2039redacted\u203a marks as they are.\n\n"
        "Reply with only one JSON object, and nothing else (no tool call, no other text): "
        "{\"title\": a plain title of a few words, \"body\": the story, \"claims\": up to six "
        "sentences copied exactly from the body that a colleague would rely on as fact (a number, "
        "a result, a before and after, a date, a name), or []}.\n\n";
    if (!theme_text.empty())
        prompt += "I grouped these cards under: " + theme_text + "\n\n";
    prompt += "<cards>\n";
    // Each card ends in a blank line, so the closing tag starts on a line of its own.
    prompt += card_text;
    prompt += "</cards>";
    return prompt;
}

// The order matters: the body gets its final form first, because the claims are matched against
// it. A title and a body are required, claims are not.
std::optional<DraftedStory> parse_story_reply(const nlohmann::json& answer,
                                              const RedactionContext& context) {
    DraftedStory story;
    std::string title = trimmed_member(answer, "title");
    if (!title.empty())
        story.title = base::clip_words(redact_for_agent(title, context), 160);
    std::string body = trimmed_member(answer, "body");
    if (!body.empty())
        story.body = base::clip_chars(redact_for_agent(body, context), 4200);
    // Tested on the finished texts, so a member that was empty from the start and one that became
    // empty on the way are refused alike.
    if (story.title.empty() || story.body.empty())
        return std::nullopt;
    // Passing story.body rather than the raw reply drops a claim that stood only in the part
    // clipped off.
    if (answer.is_object())
        if (auto claims = answer.find("claims"); claims != answer.end())
            story.claims = work_notes::filter_story_claims(*claims, context, story.body);
    return story;
}

// The ordered type keeps title, body, claims as written; plain nlohmann::json would sort them to
// body, claims, title.
nlohmann::ordered_json drafted_story_json(const DraftedStory& story) {
    return {{"title", story.title}, {"body", story.body}, {"claims", story.claims}};
}

}  // namespace kivo::processing
