#pragma once
// The workspace word list pass: every phrase of one to `max_ngram` words is hashed with the
// workspace's salt and looked up, longest phrase first; the list itself never holds plain terms.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/processing/redact.h"
#include "desktop/processing/redact_regex.h"

namespace kivo::work_notes {

// Maximal runs of letters, combining marks and numbers (general categories L, M, N), in order.
std::vector<ByteRange> find_words(std::string_view text);
// Full, language-independent lower-casing of each word as a whole.
std::vector<std::string> lowercase_words(std::string_view text,
                                         const std::vector<ByteRange>& words);

// Lower-case hex SHA-256 of the salt, ":" and the phrase: the key a word-list entry carries.
std::string word_list_key(std::string_view salt, std::string_view phrase);
// The same digest, raw: the index key.
WordListDigest word_list_digest(std::string_view salt, std::string_view phrase);
// The digest a 64-digit hex key spells (either case), or none when it is not one.
std::optional<WordListDigest> word_list_digest_from_hex(std::string_view hex);

struct WordListHit {
    ByteRange range;                          // first word's start to last word's end
    const std::optional<std::string>* value;  // the entry: a replacement, or none to block
};
// The hits of one open text, in order and never overlapping.
std::vector<WordListHit> find_word_list_hits(std::string_view text,
                                             const RedactionContext& context);

}  // namespace kivo::work_notes
