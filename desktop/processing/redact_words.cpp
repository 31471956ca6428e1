#include "desktop/processing/redact_words.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <span>
#include <unordered_map>

#include "desktop/processing/phrase_hasher.h"
#include "desktop/processing/redact_unicode.h"

namespace kivo::work_notes {

namespace {

// Whether the character at `pos` is a letter, mark or number; `length` is its length in bytes.
bool letter_mark_or_number_at(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
        length = 1;
        return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
               (byte >= '0' && byte <= '9');
    }
    Decoded d = decode_at(text, pos);
    length = d.length;
    return is_letter_mark_or_number(d.c);
}

// The next maximal run of letters, marks and numbers at or after `pos`, which moves past it.
std::optional<ByteRange> next_word(std::string_view text, std::size_t& pos) {
    while (pos < text.size()) {
        std::size_t length = 0;
        if (!letter_mark_or_number_at(text, pos, length)) {
            pos += length;
            continue;
        }
        std::size_t start = pos;
        pos += length;
        while (pos < text.size() && letter_mark_or_number_at(text, pos, length))
            pos += length;
        return ByteRange{start, pos};
    }
    return std::nullopt;
}

}  // namespace

std::vector<ByteRange> find_words(std::string_view text) {
    std::vector<ByteRange> words;
    std::size_t pos = 0;
    while (auto word = next_word(text, pos))
        words.push_back(*word);
    return words;
}

std::vector<std::string> lowercase_words(std::string_view text,
                                         const std::vector<ByteRange>& words) {
    std::vector<std::string> lowered;
    lowered.reserve(words.size());
    for (const ByteRange& word : words)
        lowered.push_back(to_lower(text.substr(word.start, word.end - word.start)));
    return lowered;
}

namespace {}  // namespace

std::string word_list_key(std::string_view salt, std::string_view phrase) {
    WordListDigest digest = word_list_digest(salt, phrase);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key(digest.size() * 2, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        key[2 * i] = kHex[digest[i] >> 4];
        key[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    return key;
}

WordListDigest word_list_digest(std::string_view salt, std::string_view phrase) {
    return PhraseHasher(salt).digest(std::span<const std::string_view>(&phrase, 1));
}

std::optional<WordListDigest> word_list_digest_from_hex(std::string_view hex) {
    WordListDigest digest{};
    if (hex.size() != digest.size() * 2)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        int high = nibble(hex[2 * i]);
        int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

namespace {

// Compared as two 64-bit halves: this runs for every phrase of the text, and the library's
// comparison of the array calls memcmp.
bool same_phrase(const std::array<std::uint32_t, 4>& a, const std::array<std::uint32_t, 4>& b) {
    std::uint64_t a_low, a_high, b_low, b_high;
    std::memcpy(&a_low, a.data(), 8);
    std::memcpy(&a_high, a.data() + 2, 8);
    std::memcpy(&b_low, b.data(), 8);
    std::memcpy(&b_high, b.data() + 2, 8);
    return ((a_low ^ b_low) | (a_high ^ b_high)) == 0;
}

}  // namespace

WordListMatcher::WordListMatcher(const RedactionContext& context, std::size_t text_size)
    : context_(context),
      max_ngram_(std::clamp<std::size_t>(context.max_ngram, 1, kMaxNgram)),
      hasher_(context.salt) {
    if (context.index.empty())
        return;
    // Two-word phrases repeat often in prose and get the larger region; longer ones repeat in
    // repetitive texts, where a few places suffice.
    const std::size_t sized = std::bit_ceil(text_size / 16 + 1);
    std::size_t total = 0;
    for (std::size_t n = 2; n <= max_ngram_; ++n) {
        region_start_[n] = total;
        region_size_[n] = std::clamp<std::size_t>(sized, 16, n == 2 ? 2048 : 256);
        total += region_size_[n];
    }
    remembered_.assign(total, Remembered{{kNoWord, kNoWord, kNoWord, kNoWord}, nullptr});
}

WordListMatcher::Remembered& WordListMatcher::place_of(const PhraseIds& phrase, std::size_t words) {
    if (words == 1)
        return single_words_[phrase[0]];
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (std::uint32_t id : phrase)
        h = (h ^ id) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    return remembered_[region_start_[words] +
                       (static_cast<std::size_t>(h) & (region_size_[words] - 1))];
}

const WordListMatcher::WordIds::value_type& WordListMatcher::number_word(
    std::string_view spelling) {
    RecentSpelling* recent = nullptr;
    if (!spelling.empty() && spelling.size() <= RecentSpelling{}.bytes.size()) {
        const auto first = static_cast<unsigned char>(spelling.front());
        const auto last = static_cast<unsigned char>(spelling.back());
        recent = &recent_spellings_[(spelling.size() * 31 + first * 7 + last) %
                                    recent_spellings_.size()];
        if (recent->size == spelling.size() &&
            std::memcmp(recent->bytes.data(), spelling.data(), spelling.size()) == 0)
            return *recent->word;
    }
    const WordIds::value_type& word = number_new_spelling(spelling);
    if (recent) {
        recent->size = static_cast<std::uint8_t>(spelling.size());
        std::memcpy(recent->bytes.data(), spelling.data(), spelling.size());
        recent->word = &word;
    }
    return word;
}

const WordListMatcher::WordIds::value_type& WordListMatcher::number_new_spelling(
    std::string_view spelling) {
    auto number = [this](std::string&& lowered) -> const WordIds::value_type& {
        auto it = word_ids_.find(lowered);
        if (it == word_ids_.end()) {
            it = word_ids_.emplace(std::move(lowered), static_cast<std::uint32_t>(word_ids_.size()))
                     .first;
            single_words_.push_back({{kNoWord, kNoWord, kNoWord, kNoWord}, nullptr});
        }
        return *it;
    };
    bool ascii = true;
    for (char c : spelling)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        lowered_.assign(spelling);
        for (char& c : lowered_)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        auto it = word_ids_.find(lowered_);
        return it != word_ids_.end() ? *it : number(std::string(lowered_));
    }
    auto known = spellings_.find(spelling);
    if (known == spellings_.end())
        known = spellings_.emplace(std::string(spelling), &number(to_lower(spelling))).first;
    return *known->second;
}

std::vector<WordListHit> WordListMatcher::find_hits(std::string_view text) {
    std::vector<WordListHit> hits;
    if (context_.index.empty())
        return hits;

    // The piece is read a word at a time with the next `max_ngram` words in view, so memory stays
    // flat however long the text is.
    struct Word {
        ByteRange range;
        std::string_view lowered;  // the key in word_ids_
        std::uint32_t id;
    };
    std::array<Word, kMaxNgram> view;
    std::size_t in_view = 0;
    std::size_t pos = 0;
    auto fill = [&] {
        while (in_view < max_ngram_) {
            auto range = next_word(text, pos);
            if (!range)
                return;
            const WordIds::value_type& word =
                number_word(text.substr(range->start, range->end - range->start));
            view[in_view++] = {*range, word.first, word.second};
        }
    };

    for (fill(); in_view > 0; fill()) {
        // Every phrase starting here, longest first; the ones not remembered are hashed together.
        std::array<std::string_view, kMaxNgram> words;
        PhraseIds phrase;
        phrase.fill(kNoWord);
        for (std::size_t k = 0; k < in_view; ++k) {
            words[k] = view[k].lowered;
            phrase[k] = view[k].id;
        }
        std::array<Remembered*, kMaxNgram> places;
        std::array<std::span<const std::string_view>, kMaxNgram> unknown;
        std::array<std::size_t, kMaxNgram> unknown_lengths;
        std::size_t unknowns = 0;
        for (std::size_t n = in_view; n >= 1; --n) {
            PhraseIds key = phrase;
            for (std::size_t k = n; k < kMaxNgram; ++k)
                key[k] = kNoWord;
            places[n - 1] = &place_of(key, n);
            if (!same_phrase(places[n - 1]->phrase, key)) {
                places[n - 1]->phrase = key;
                unknown[unknowns] = std::span<const std::string_view>(words.data(), n);
                unknown_lengths[unknowns++] = n;
            }
        }
        if (unknowns > 0) {
            std::array<WordListDigest, kMaxNgram> digests;
            hasher_.digests(std::span(unknown.data(), unknowns),
                            std::span(digests.data(), unknowns));
            for (std::size_t u = 0; u < unknowns; ++u)
                places[unknown_lengths[u] - 1]->value = context_.index.find(digests[u]);
        }
        std::size_t taken = 1;
        for (std::size_t n = in_view; n >= 1; --n) {
            if (const WordListIndex::Value* value = places[n - 1]->value) {
                hits.push_back({{view[0].range.start, view[n - 1].range.end}, value});
                taken = n;
                break;
            }
        }
        std::move(view.begin() + static_cast<std::ptrdiff_t>(taken),
                  view.begin() + static_cast<std::ptrdiff_t>(in_view), view.begin());
        in_view -= taken;
    }
    return hits;
}

std::vector<WordListHit> find_word_list_hits(std::string_view text,
                                             const RedactionContext& context) {
    return WordListMatcher(context, text.size()).find_hits(text);
}

}  // namespace kivo::work_notes
