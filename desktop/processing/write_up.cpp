// The write-up of one card: its prompt and the reading of the agent's answer.
#include "desktop/processing/agent_jobs.h"

#include "desktop/processing/agent_text.h"

namespace kivo::processing {

namespace {

// The field list of the story-seed prompt, from its "- `title`" line up to the blank line before
// "Rules:".
constexpr std::string_view kSeedFieldList =
    "- `title`: a plain headline of a few words saying what changed, not the branch name (at most "
    "120 characters).\n"
    "- `what_happened` (at most 2000 characters), three short paragraphs:\n"
    "  1. The problem: what was wrong or missing, and for whom.\n"
    "  2. What was built: the approach, in plain words a colleague outside the code can follow. "
    "Say who did the building: what you wrote or built for me is in your name (\"Claude "
    "built\u2026\", \"Codex wrote\u2026\") or \"we\u2026\", never \"I built\u2026\" in my voice.\n"
    "  3. The result: what is true now, with the evidence you saw (the PR number, merged or "
    "deployed, a before-and-after you measured).\n"
    "- `decision` (at most 1000 characters): what I decided or directed, in my voice (\"I\"): the "
    "choices, trade-offs and calls I made in this session, and why. Only what I actually said or "
    "chose; leave it out if I made no real call.\n"
    "- `why_it_mattered` (at most 1000 characters): who it helps and what they can do now that "
    "they couldn't before.\n"
    "- `reuse` (at most 400 characters): what other teams can reuse from this, such as a pattern, "
    "a rule of thumb or a lesson. Leave it out if there is none; never stretch for one.\n"
    "- `open_questions` (up to 5): what only I can answer, such as the impact in numbers or who "
    "noticed.";

}  // namespace

// Builds the prompt in a fixed order: task, reply format, field list, rules, then the material.
// Without a word list it refuses before any card text is touched, so the title and text can't go
// out unredacted.
std::expected<std::string, std::string> write_up_prompt(std::string_view title,
                                                        std::string_view text,
                                                        const RedactionContext* context) {
    if (!context)
        return std::unexpected(std::string(kNoWordListForAgent));
    std::string prompt;
    prompt +=
        "Write a story seed for Kivo from the material below, so I can tell my team about this "
        "work.\n\n"
        "The material is the card Kivo made on this computer from my pull request, its issue, my "
        "commits "
        "and my prompts. Lines starting \"What I asked for:\" are my own words; the rest is my "
        "pull "
        "request and commits. You did not do this work: when the material says an agent built "
        "something, name it; otherwise say \"we\", and never put building in my voice that the "
        "material doesn't.\n\n"
        "Reply with only one JSON object with these keys, and nothing else (no tool call, no other "
        "text). Use \"\" or [] for a part you leave out.\n\n";
    // The keys named in this list are the ones `seed_reply_fields` looks up, so renaming one here
    // means renaming it there; otherwise the agent's answer for that part would not be picked up.
    prompt += kSeedFieldList;
    prompt +=
        "\n\nRules: use only facts from the material. Never invent a number, date, name or result; "
        "if you don't know it, ask it as an open question. Leave out code, file paths, secrets, "
        "credentials and customer personal data. Keep any [path], [link], [client] or "
        "\u2039redacted\u203a marks as they are.";
    // The material stands last and between tags, which keeps the card's own words apart from the
    // instructions above.
    prompt += "\n\n<material>\nTitle: ";
    prompt += redact_for_agent(title, *context);
    prompt += "\n\n";
    // The whole text goes in: unlike the card gists in the themes prompt, nothing is clipped here.
    prompt += redact_for_agent(text, *context);
    prompt += "\n</material>";
    return prompt;
}

// Turns the agent's JSON into a reply, shortening parts that are too long instead of refusing
// them. `by_codex` is passed through from the caller and not read from the answer.
std::optional<WriteUpReply> seed_reply_fields(const nlohmann::json& answer, bool by_codex) {
    WriteUpReply reply;
    reply.by_codex = by_codex;
    // The limits from here to `reuse` repeat the ones stated in the field list, so a change to
    // either needs the other changed as well.
    reply.title = base::clip_words(trimmed_member(answer, "title"), 120);
    // The one field cut with `clip_chars` and not `clip_words`; it is also the one the prompt asks
    // to have in several paragraphs.
    reply.what_happened = base::clip_chars(trimmed_member(answer, "what_happened"), 2000);
    reply.decision = base::clip_words(trimmed_member(answer, "decision"), 1000);
    reply.why_it_mattered = base::clip_words(trimmed_member(answer, "why_it_mattered"), 1000);
    reply.reuse = base::clip_words(trimmed_member(answer, "reuse"), 400);
    if (answer.is_object())
        if (auto it = answer.find("open_questions"); it != answer.end() && it->is_array())
            for (const nlohmann::json& item : *it) {
                // Counts the questions kept, not the items read: from ["", 3, "Who noticed?"] one
                // question is kept and four more could follow.
                if (reply.open_questions.size() == 5)
                    break;
                if (!item.is_string())
                    continue;
                // Trimmed before the emptiness check, so a question of nothing but spaces is
                // dropped. The 120-character limit is not in the prompt, so longer questions can
                // arrive and are cut here.
                std::string question =
                    base::clip_words(trim_text(item.get_ref<const std::string&>()), 120);
                if (!question.empty())
                    reply.open_questions.push_back(std::move(question));
            }
    // Just these two parts are required, and the check runs on the trimmed and clipped text. The
    // others may be empty, because the prompt lets the agent leave parts out. An answer with
    // questions but no title gives none.
    if (reply.title.empty() || reply.what_happened.empty())
        return std::nullopt;
    return reply;
}

}  // namespace kivo::processing
