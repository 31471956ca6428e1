#pragma once
// The cards the member reviews: a short title and a text of labelled lines ("The problem: ",
// "What was built: ", "The result: ", "What I asked for: ", "Why it mattered: ", "What others can
// reuse: "), built from a coding session, branch work without a merged pull request or a chat
// from an export, and the sections read back out of a card text.
//
// The builders work on unredacted material and cannot fail; whoever keeps or sends a card
// redacts its title and text first. Lengths count Unicode scalar values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ingestion/transcript_scan.h"
#include "desktop/stories/story_keys.h"
#include "desktop/stories/work_records.h"

namespace kivo::processing {


inline constexpr std::size_t kCardTitleChars = 160;
inline constexpr std::size_t kCardTextChars = 2000;
inline constexpr std::size_t kLineTitleChars = 80;

struct CardParts {
    std::string title;
    std::optional<std::string> problem;
    std::optional<std::string> built;
    std::optional<std::string> result;
    std::optional<std::string> asked;
    std::optional<std::string> why;
    std::optional<std::string> reuse;
};

// The present, non-blank sections as labelled lines (white space folded), cut to 2000 characters;
// the title cut to 160.
stories::CardText render_card_text(const CardParts& parts);
// The first three distinct non-blank texts, each quoted and cut to 200, joined by " · ".
std::optional<std::string> what_happened_paragraph(const std::vector<std::string>& texts);
// The substantive subjects as headlines, joined by "; " and closed with ".".
std::optional<std::string> changes_line(const std::vector<std::string>& subjects);

// A scanned coding session and its commit subjects.
stories::CardText session_card(const ingestion::SessionScan& scan, const std::vector<std::string>& commits);
// Branch work whose pull request never merged; `no_pr_within_week` adds that as the result.
stories::CardText branch_work_card(const stories::PendingWork& work, bool no_pr_within_week);

// One conversation chosen from a chat export.
struct ChatCardInput {
    std::optional<std::string> title;
    std::optional<std::string> first_ask;
    std::vector<std::string> asks;  // the later asks
    std::optional<std::string> last_reply;
    std::uint64_t prompt_count = 0;
    std::string vendor;  // "Claude" or "ChatGPT"
};
stories::CardText chat_card(const ChatCardInput& chat);

// The sections of a card text as the store keeps them; none when it has no labelled line.
std::optional<stories::NoteSections> parse_card_sections(std::string_view text);

// The part before the last "-" (a session key's stable id).
std::string text_before_dash(std::string_view text);
// The first 10 bytes of an ISO timestamp ("2025-03-04"), or empty.
std::string date_of_timestamp(const std::optional<std::string>& ts);

// The story keys of a session's work branches: "branch:<repo>|<branch>|<day>" and
// "branchwork:<repo>|<branch>"; both empty without a repository.
struct SessionBranchKeys {
    std::vector<std::string> branch_keys;
    std::vector<std::string> work_keys;
};
SessionBranchKeys session_branch_keys(const stories::Salt& salt,
                                      const ingestion::SessionScan& scan);

}  // namespace kivo::processing
