#pragma once
// The three jobs the member's own coding agent does for Story sources: writing one card up as a
// story seed, grouping cards into themes, and drafting one story from several cards.
//
// This header holds the pure half of each job: the prompt built from redacted cards, the fixed
// schemas the agent's answer must follow, and the strict reading of that answer back into plain
// values (every text trimmed, clipped and, for drafts, redacted again). Running the agent lives in
// agent_run.h. Nothing here touches the store, a file or a process; any thread.
//
// Every failure text is the member-facing sentence, worded for Claude Code;
// `agent_error_text` rewords the ones that name the agent for Codex.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/processing/redact.h"

namespace kivo::processing {

using work_notes::RedactionContext;

enum class WriterAgent { claude_code, codex };

inline constexpr std::string_view kOnlyClaudeOrCodex =
    "kivo can only use Claude Code or Codex for this.";
inline constexpr std::string_view kClaudeNotInstalled = "Claude Code isn't installed on this Mac.";
inline constexpr std::string_view kCodexNotSignedIn =
    "Codex isn't signed in on this Mac. Sign in with `codex login`, then try again.";
inline constexpr std::string_view kWriteUpFailed =
    "Claude Code couldn't write this one up. Your card is unchanged.";
inline constexpr std::string_view kGroupFailed =
    "Claude Code couldn't group your work. Your cards are unchanged.";
inline constexpr std::string_view kCardChanged =
    "This card changed while Claude Code was writing. Your card is unchanged: try again.";
inline constexpr std::string_view kNoWordListForAgent =
    "kivo hasn't loaded your workspace's word list yet, so this card can't be checked before it "
    "goes. Your card is unchanged: try again in a moment.";
inline constexpr std::string_view kNothingToGroup =
    "There's nothing to group yet: you need at least two cards.";
inline constexpr std::string_view kStoryNeedsTwoCards =
    "A story told as one needs at least two cards.";

// The `agent` argument of the agent commands: absent or "claude" is Claude Code, "codex" is Codex
// (exact case); anything else is refused with kOnlyClaudeOrCodex.
std::expected<WriterAgent, std::string> parse_writer_agent(std::optional<std::string_view> value);

// For Codex, the four texts that name Claude Code become their Codex twins; every other text, and
// every text for Claude Code, comes back unchanged.
std::string agent_error_text(WriterAgent agent, std::string_view text);

// The shape an agent's answer must take. Codex wants every property required and no others.
struct AgentSchemas {
    std::string_view claude;
    std::string_view codex;
};
extern const AgentSchemas kWriteUpSchemas;
extern const AgentSchemas kThemesSchemas;
extern const AgentSchemas kStorySchemas;

// --- Write-up of one card ---------------------------------------------------------------------

struct WriteUpReply {
    std::string title;          // never empty, at most 120 characters
    std::string what_happened;  // never empty, at most 2000 characters, line breaks kept
    std::string decision;
    std::string why_it_mattered;
    std::string reuse;
    std::vector<std::string> open_questions;  // 0 to 5, none empty
    bool by_codex = false;
};

// The prompt over the card's redacted title and text; kNoWordListForAgent without a context.
std::expected<std::string, std::string> write_up_prompt(std::string_view title,
                                                        std::string_view text,
                                                        const RedactionContext* context);

// The write-up fields of an answer, or none unless both title and what happened are left.
std::optional<WriteUpReply> seed_reply_fields(const nlohmann::json& answer, bool by_codex);

// --- Themes -------------------------------------------------------------------------------------

inline constexpr std::size_t kThemeCardLimit = 200;
inline constexpr std::size_t kThemeIdLimit = 40;

// What one card brings to the themes prompt, unredacted.
struct ThemeItemSource {
    std::string id;
    std::string title;
    std::string text;
    std::string occurred_at;
    std::optional<std::string> project;
};

struct Theme {
    std::string name;
    std::string value;
    std::vector<std::string> ids;
    bool operator==(const Theme&) const = default;
};

// The text of a card without the lines of its result and of the member's own words, folded and
// clipped to 280 characters.
std::string card_gist(std::string_view redacted_text);

// The prompt over (at most) the first 200 cards; kNoWordListForAgent without a context,
// kNothingToGroup with fewer than two cards.
std::expected<std::string, std::string> themes_prompt(const std::vector<ThemeItemSource>& cards,
                                                      const RedactionContext* context);

// The themes of an answer, read strictly against the ids that were in the prompt; none when the
// answer has no "themes" array.
std::optional<std::vector<Theme>> parse_themes(const nlohmann::json& answer,
                                               const std::vector<std::string>& known_ids);

// The command's answer: a compact array of {"name","value","ids"}.
nlohmann::ordered_json themes_json(const std::vector<Theme>& themes);

// --- Story draft --------------------------------------------------------------------------------

inline constexpr std::size_t kStoryCardLimit = 40;

struct StoryCard {
    std::string title;
    std::string text;
};

struct DraftedStory {
    std::string title;
    std::string body;
    std::vector<std::string> claims;
};

// Failure text of a draft for the given agent (it does not go through agent_error_text).
std::string_view story_failed_text(WriterAgent agent);

// The prompt over (at most) the first 40 cards; kNoWordListForAgent without a context,
// kStoryNeedsTwoCards with fewer than two cards.
std::expected<std::string, std::string> story_prompt(std::string_view theme,
                                                     const std::vector<StoryCard>& cards,
                                                     const RedactionContext* context);

// The draft of an answer, redacted with `context`; none without a title or a body.
std::optional<DraftedStory> parse_story_reply(const nlohmann::json& answer,
                                              const RedactionContext& context);

// The command's answer: {"title","body","claims"}.
nlohmann::ordered_json drafted_story_json(const DraftedStory& story);

// --- Reading the agents' output -----------------------------------------------------------------

// Claude Code's print-mode output: one JSON value whose `is_error` true fails, whose
// `structured_output` object is the answer, else the JSON between the first "{" and the last "}"
// of its `result` text.
std::optional<nlohmann::json> read_claude_output(std::string_view output);

// Codex's last message: a JSON object after trimming.
std::optional<nlohmann::json> read_codex_reply(std::string_view reply);

}  // namespace kivo::processing
