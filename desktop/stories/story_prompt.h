/*
 * Holds one fixed text, built at compile time, that tells an agent how to fill in the fields of a
 * single `save_story_seed` call. It separates the member's decisions from the agent's work, sets a
 * size for each field, and sends anything unknown to the open questions instead of letting it be
 * made up.
 */
#pragma once
// The request that asks a coding agent to save the session's work as a story seed. The companion's
// "story-seed" prompt and its Stop hook use it, and so does the desktop program's slash command:
// the text must stay identical in all three.

#include <string_view>

namespace kivo::stories {

// The compiler joins the adjacent literals into one, so a line of the prompt ends only at "\n",
// and a piece that stops mid-sentence must keep its trailing space or two words run together. The
// sizes are plain words to the agent and enforce nothing here; save_seed validates what arrives,
// so a changed limit must be changed in both places. `inline` lets several source files include
// the header and share one object.
inline constexpr std::string_view STORY_SEED_ASK_PROMPT =
    "Save the work from this session as a story seed for Kivo, so I can tell my team about it.\n"
    "\n"
    "Look back over this session and the repository (the pull request and its description, the "
    "issue it "
    "closes, my commits) and call the `save_story_seed` tool once. Keep what I decided or directed "
    "apart "
    "from what you, the agent, built for me: the story gives me credit for my decisions and names "
    "you for "
    "the building.\n"
    "\n"
    "- `title`: a plain headline of a few words saying what changed, not the branch name (at most "
    "120 "
    "characters).\n"
    "- `what_happened` (at most 2000 characters), three short paragraphs:\n"
    "  1. The problem: what was wrong or missing, and for whom.\n"
    "  2. What was built: the approach, in plain words a colleague outside the code can follow. "
    "Say who did "
    "the building: what you wrote or built for me is in your name (\"Claude built\u2026\", \"Codex "
    "wrote\u2026\") or \"we\u2026\", never \"I built\u2026\" in my voice.\n"
    "  3. The result: what is true now, with the evidence you saw (the PR number, merged or "
    "deployed, a "
    "before-and-after you measured).\n"
    "- `decision` (at most 1000 characters): what I decided or directed, in my voice (\"I\"): the "
    "choices, "
    "trade-offs and calls I made in this session, and why. Only what I actually said or chose; "
    "leave it out "
    "if I made no real call.\n"
    "- `why_it_mattered` (at most 1000 characters): who it helps and what they can do now that "
    "they "
    "couldn't before.\n"
    "- `reuse` (at most 400 characters): what other teams can reuse from this, such as a pattern, "
    "a rule of "
    "thumb or a lesson. Leave it out if there is none; never stretch for one.\n"
    "- `open_questions` (up to 5): what only I can answer, such as the impact in numbers or who "
    "noticed.\n"
    "\n"
    "Rules: use only facts from this session and the repository. Never invent a number, date, name "
    "or "
    "result; if you don't know it, ask it as an open question. Leave out code, file paths, "
    "secrets, "
    "credentials and customer personal data. Nothing leaves my computer until I review it in Kivo "
    "\u2192 "
    "Story sources.";

}  // namespace kivo::stories
