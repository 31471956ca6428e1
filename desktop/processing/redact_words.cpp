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
    // ASCII letters and digits, looked up: every byte of a text is asked about.
    static constexpr std::array<bool, 128> kAsciiWordBytes = [] {
        std::array<bool, 128> table{};
        for (int c = 0; c < 128; ++c)
            table[static_cast<std::size_t>(c)] =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        return table;
    }();
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
        length = 1;
        return kAsciiWordBytes[byte];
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

WordListMatcher::WordListMatcher(const RedactionContext& context, std::size_t text_size,
                                 std::size_t most_words)
    : context_(context),
      max_ngram_(std::clamp<std::size_t>(context.max_ngram, 1, kMaxNgram)),
      most_words_(most_words),
      hasher_(context.salt) {
    if (context.index.empty())
        return;
    // Two-word phrases repeat often in prose and get the larger region; longer ones repeat in
    // repetitive texts, where a few places suffice. Larger regions save hashing some phrases that
    // come back, but every phrase looks there first, and reads that miss the nearest caches cost
    // more than the hashing they save.
    const std::size_t sized = std::bit_ceil(text_size / 16 + 1);
    static constexpr std::array<std::size_t, kMaxNgram + 1> kMostPlaces{0, 0, 2048, 256, 256};
    std::size_t total = 0;
    for (std::size_t n = 2; n <= max_ngram_; ++n) {
        region_start_[n] = total;
        region_size_[n] = std::clamp<std::size_t>(sized, 16, kMostPlaces[n]);
        total += region_size_[n];
    }
    remembered_.assign(total, Remembered{{kNoWord, kNoWord, kNoWord, kNoWord}, nullptr, kNoJob});
}

// Inlined: every phrase of the text passes here.
[[gnu::always_inline]] inline WordListMatcher::Remembered& WordListMatcher::place_of(
    const PhraseIds& phrase, std::size_t words) {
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
            single_words_.push_back({{kNoWord, kNoWord, kNoWord, kNoWord}, nullptr, kNoJob});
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

void WordListMatcher::look_up(std::size_t positions) {
    jobs_.clear();
    if (lookups_.size() < positions)
        lookups_.resize(positions);
    for (std::size_t p = 0; p < positions; ++p) {
        const std::size_t view = std::min(max_ngram_, window_.size() - p);
        PhraseIds key;
        key.fill(kNoWord);
        for (std::size_t k = 0; k < view; ++k)
            key[k] = window_[p + k].id;
        // Longest first, each shorter phrase dropping the last word.
        for (std::size_t n = view; n >= 1; key[--n] = kNoWord) {
            Remembered& place = place_of(key, n);
            if (same_phrase(place.phrase, key)) {
                lookups_[p][n - 1] = {place.value, place.job};
                continue;
            }
            // Met for the first time, or pushed out since: hashed with the window's others.
            const auto job = static_cast<std::uint32_t>(jobs_.size());
            place = {key, nullptr, job};
            jobs_.push_back({static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(n), &place});
            lookups_[p][n - 1] = {nullptr, job};
        }
    }

    job_phrases_.resize(jobs_.size());
    job_digests_.resize(jobs_.size());
    job_values_.resize(jobs_.size());
    for (std::size_t j = 0; j < jobs_.size(); ++j)
        job_phrases_[j] = std::span<const std::string_view>(window_lowered_.data() + jobs_[j].first,
                                                            jobs_[j].words);
    hasher_.digests(job_phrases_, job_digests_);
    for (std::size_t j = 0; j < jobs_.size(); ++j) {
        const WordListIndex::Value* value = context_.index.find(job_digests_[j]);
        job_values_[j] = value;
        // A later phrase of the window may have taken the place over: its job comes later and
        // leaves the place with its own answer.
        jobs_[j].place->value = value;
        jobs_[j].place->job = kNoJob;
    }
}

std::vector<WordListHit> WordListMatcher::find_hits(std::string_view text) {
    std::vector<WordListHit> hits;
    if (context_.index.empty())
        return hits;

    // The piece is read a window of words at a time, with the next `max_ngram` - 1 words past it
    // in view, so memory stays flat however long the text is. Every phrase starting in the window
    // is looked up before any is decided: a hit makes the phrases inside it unneeded, but hits
    // are rare and hashing in batches is faster.
    window_.clear();
    window_lowered_.clear();
    std::size_t pos = 0;
    bool ended = false;
    for (;;) {
        while (!ended && window_.size() < kWindow + max_ngram_ - 1) {
            auto range = next_word(text, pos);
            if (!range) {
                ended = true;
                break;
            }
            const WordIds::value_type& word =
                number_word(text.substr(range->start, range->end - range->start));
            window_.push_back({*range, word.second});
            window_lowered_.push_back(word.first);
        }
        if (window_.empty())
            break;
        // Without the end of the piece in the window, its last words wait for the words after.
        const std::size_t positions = ended ? window_.size() : window_.size() - (max_ngram_ - 1);
        look_up(positions);

        // Longest phrase first; a hit's words are taken, so the next phrase starts after it.
        std::size_t p = 0;
        while (p < positions) {
            const std::size_t view = std::min(max_ngram_, window_.size() - p);
            std::size_t taken = 1;
            for (std::size_t n = view; n >= 1; --n) {
                if (const WordListIndex::Value* value = entry(lookups_[p][n - 1])) {
                    hits.push_back({{window_[p].range.start, window_[p + n - 1].range.end}, value});
                    taken = n;
                    break;
                }
            }
            p += taken;
        }
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(p));
        window_lowered_.erase(window_lowered_.begin(),
                              window_lowered_.begin() + static_cast<std::ptrdiff_t>(p));
        if (word_ids_.size() > most_words_)
            start_over(text);
    }
    return hits;
}

void WordListMatcher::start_over(std::string_view text) {
    for (Remembered& place : remembered_)
        place = {{kNoWord, kNoWord, kNoWord, kNoWord}, nullptr, kNoJob};
    single_words_.clear();
    recent_spellings_.fill(RecentSpelling{});
    spellings_.clear();
    word_ids_.clear();
    for (std::size_t w = 0; w < window_.size(); ++w) {
        const ByteRange range = window_[w].range;
        const WordIds::value_type& word =
            number_word(text.substr(range.start, range.end - range.start));
        window_[w].id = word.second;
        window_lowered_[w] = word.first;
    }
}

std::vector<WordListHit> find_word_list_hits(std::string_view text,
                                             const RedactionContext& context) {
    return WordListMatcher(context, text.size()).find_hits(text);
}

}  // namespace kivo::work_notes
