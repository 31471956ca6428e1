#pragma once
// The workspace word list pass: every phrase of one to `max_ngram` words is hashed with the
// workspace's salt and looked up, longest phrase first; the list itself never holds plain terms.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/processing/phrase_hasher.h"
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
// Finds the word-list hits of the open pieces of one text, each piece in order and never
// overlapping. What it learns on one piece (the numbers of the words, the results of recent
// phrases) serves the next, so a phrase that comes back through the text is rarely hashed again.
class WordListMatcher {
  public:
    // `text_size` sizes the memory of recent phrases, so that a short text does not clear a large
    // table. Past `most_words` different words, the matcher forgets the words and phrases it has
    // met and starts over, so a text of ever new words (numbers, names, ids) does not grow it
    // without end.
    static constexpr std::size_t kMostWords = std::size_t{1} << 16;
    WordListMatcher(const RedactionContext& context, std::size_t text_size,
                    std::size_t most_words = kMostWords);
    std::vector<WordListHit> find_hits(std::string_view piece);

  private:
    static constexpr std::size_t kMaxNgram = 4;
    static constexpr std::uint32_t kNoWord = 0xFFFFFFFF;
    static constexpr std::uint32_t kNoJob = 0xFFFFFFFF;
    // Start positions looked up before any is decided: their unknown phrases are hashed together,
    // four side by side, however few a single position has.
    static constexpr std::size_t kWindow = 64;
    // A phrase as the numbers of its words (unused places hold kNoWord).
    using PhraseIds = std::array<std::uint32_t, kMaxNgram>;
    struct Remembered {
        PhraseIds phrase;
        const WordListIndex::Value* value;  // null: not in the list
        std::uint32_t job;                  // while the phrase waits to be hashed: its job
    };
    // What one phrase of the window is known to be: its entry, or the job that will tell.
    struct Lookup {
        const WordListIndex::Value* value;
        std::uint32_t job;
    };
    // A phrase of the window to hash: `words` words from window position `first`.
    struct Job {
        std::uint32_t first;
        std::uint32_t words;
        Remembered* place;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    // The remembered result of the phrase's place. A single word has a place of its own; longer
    // phrases share one small region per length, so that long phrases, mostly new, do not push
    // out the short ones that repeat. The regions stay small enough to be read from the nearest
    // caches: every phrase of the text looks here first.
    Remembered& place_of(const PhraseIds& phrase, std::size_t words);

    using WordIds = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;
    // The lower-cased word of a spelling and its number, numbering it when it is new.
    const WordIds::value_type& number_word(std::string_view spelling);
    const WordIds::value_type& number_new_spelling(std::string_view spelling);

    // Forgets every word and phrase met so far and numbers the window's words again.
    void start_over(std::string_view text);

    const RedactionContext& context_;
    const std::size_t max_ngram_;
    const std::size_t most_words_;
    const PhraseHasher hasher_;
    // The number of each lower-cased word.
    WordIds word_ids_;
    // Each spelling outside ASCII met so far, with its lower-cased word: lower-casing those is
    // costly, so it is done once per spelling. ASCII words are lower-cased in `lowered_`.
    std::unordered_map<std::string, const WordIds::value_type*, TextHash, std::equal_to<>>
        spellings_;
    std::string lowered_;
    // Recently met short spellings and their words, one per place: texts repeat their common
    // words, and this spares hashing the spelling into the maps above.
    struct RecentSpelling {
        std::uint8_t size = 0xFF;  // none yet
        std::array<char, 23> bytes;
        const WordIds::value_type* word = nullptr;
    };
    std::array<RecentSpelling, 256> recent_spellings_;
    std::vector<Remembered> single_words_;  // by word number
    // Per phrase length from two words: where its region starts and its size, a power of two.
    std::array<std::size_t, kMaxNgram + 1> region_start_{};
    std::array<std::size_t, kMaxNgram + 1> region_size_{};
    std::vector<Remembered> remembered_;

    // Looks up every phrase starting at the first `positions` places of the window, hashes the
    // unknown ones, and fills `lookups_`.
    void look_up(std::size_t positions);
    // The word-list entry the lookup found, or null.
    const WordListIndex::Value* entry(const Lookup& lookup) const {
        return lookup.job == kNoJob ? lookup.value : job_values_[lookup.job];
    }

    // The words of the piece being read, from the first one not yet decided on.
    struct WindowWord {
        ByteRange range;
        std::uint32_t id;
    };
    std::vector<WindowWord> window_;
    std::vector<std::string_view> window_lowered_;  // their lower-cased forms, keys in word_ids_
    std::vector<std::array<Lookup, kMaxNgram>> lookups_;  // by window position, then words - 1
    std::vector<Job> jobs_;
    std::vector<std::span<const std::string_view>> job_phrases_;
    std::vector<WordListDigest> job_digests_;
    std::vector<const WordListIndex::Value*> job_values_;
};

// The hits of one open text, in order and never overlapping.
std::vector<WordListHit> find_word_list_hits(std::string_view text,
                                             const RedactionContext& context);

}  // namespace kivo::work_notes
