#pragma once
// The card of a merged pull request, drawn from its title, its cleaned description, the issue it
// closes and the prompts of the sessions behind it; and the filters that decide which work is
// worth a card at all: merges and promotions are not, upkeep (version bumps, releases, dependency
// updates, chores) goes straight to the Skipped shelf. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/ingestion/pr_lookup.h"
#include "desktop/processing/card_texts.h"

namespace kivo::processing {

enum class SubjectClass { merge_or_promotion = 0, upkeep = 1, substantive = 2 };

// A pull-request title or commit subject, with the pull request's body (or an empty one).
SubjectClass classify_subject(std::string_view subject, std::string_view body);
// Substantive when any subject is (or the list is empty), else upkeep when any is, else merges.
SubjectClass count_substantive_commits(const std::vector<std::string>& subjects);
// The pull request's body or one of the commit texts says an AI tool or a bot wrote it.
bool is_ai_attributed(const ingestion::MergedPr& pr, const std::vector<std::string>& commits);

// The texts joined by blanks while they fit in `limit` characters; a first text that alone is too
// long is clipped. None when nothing fits.
std::optional<std::string> join_within_limit(const std::vector<std::string>& texts,
                                             std::size_t limit);

CardParts pr_narrative(const ingestion::MergedPr& pr, const std::vector<std::string>& prompts);
// The card of a merged pull request without session prompts.
stories::CardText pr_card(const ingestion::MergedPr& pr);

// "Merged into main as pull request #12 on 4 Mar 2025." (the date in the time's own offset), or
// "Merged as pull request #12." when the time does not read.
std::string merge_sentence(const ingestion::MergedPr& pr);

}  // namespace kivo::processing
