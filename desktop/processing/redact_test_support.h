#pragma once
// Shared by the redaction tests: a word-list context built from plain phrases, hashed exactly as
// the service hashes them.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/processing/redact.h"
#include "desktop/processing/redact_words.h"

namespace kivo::work_notes::testing {

inline constexpr const char* kSalt = "s4lt";

// Each entry: a phrase (lower-cased words joined by one space) and its replacement, or none to
// block.
inline RedactionContext word_list(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& entries,
    std::uint32_t max_ngram = 4) {
    RedactionContext context;
    context.salt = kSalt;
    context.max_ngram = max_ngram;
    for (const auto& [phrase, replacement] : entries)
        context.index[word_list_digest(kSalt, phrase)] = replacement;
    return context;
}

}  // namespace kivo::work_notes::testing
