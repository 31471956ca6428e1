#include "desktop/processing/redact_words.h"

// The low-level SHA-256 interface is the one whose state is a plain struct that copies for free.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <span>
#include <unordered_map>

#include <openssl/sha.h>

#include "desktop/processing/redact_unicode.h"

namespace kivo::work_notes {

namespace {

constexpr std::uint32_t kMaxNgram = 4;

}  // namespace

namespace {

// The next maximal run of letters, marks and numbers at or after `pos`, which moves past it.
std::optional<ByteRange> next_word(std::string_view text, std::size_t& pos) {
    while (pos < text.size()) {
        Decoded d = decode_at(text, pos);
        if (!is_letter_mark_or_number(d.c)) {
            pos += d.length;
            continue;
        }
        std::size_t start = pos;
        pos += d.length;
        while (pos < text.size()) {
            Decoded next = decode_at(text, pos);
            if (!is_letter_mark_or_number(next.c))
                break;
            pos += next.length;
        }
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

namespace {

// SHA-256 of "salt:phrase" with the "salt:" part absorbed once: each phrase starts from a copy of
// that state, a plain struct copy, so hashing a phrase neither allocates nor hashes the salt again.
class PhraseHasher {
  public:
    explicit PhraseHasher(std::string_view salt) {
        SHA256_Init(&prefix_);
        SHA256_Update(&prefix_, salt.data(), salt.size());
        SHA256_Update(&prefix_, ":", 1);
    }

    // The digest of the words, joined by one space.
    WordListDigest digest(std::span<const std::string_view> words) const {
        SHA256_CTX ctx = prefix_;
        for (std::size_t k = 0; k < words.size(); ++k) {
            if (k > 0)
                SHA256_Update(&ctx, " ", 1);
            SHA256_Update(&ctx, words[k].data(), words[k].size());
        }
        WordListDigest out;
        SHA256_Final(out.data(), &ctx);
        return out;
    }

  private:
    SHA256_CTX prefix_;
};

// A phrase as the numbers of its distinct words (unused places hold kNoWord).
constexpr std::uint32_t kNoWord = 0xFFFFFFFF;
using PhraseIds = std::array<std::uint32_t, kMaxNgram>;
struct PhraseIdsHash {
    std::size_t operator()(const PhraseIds& ids) const noexcept {
        std::uint64_t h = 0x9E3779B97F4A7C15ull;
        for (std::uint32_t id : ids)
            h = (h ^ id) * 0xFF51AFD7ED558CCDull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
};

using Entry = std::unordered_map<WordListDigest, std::optional<std::string>,
                                 WordListDigestHash>::value_type;

}  // namespace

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

std::vector<WordListHit> find_word_list_hits(std::string_view text,
                                             const RedactionContext& context) {
    std::vector<WordListHit> hits;
    if (context.index.empty())
        return hits;
    const std::size_t max_ngram = std::clamp<std::uint32_t>(context.max_ngram, 1, kMaxNgram);
    const PhraseHasher hasher(context.salt);

    // The text is read a word at a time with the next `max_ngram` words in view, so memory stays
    // flat however long the text is. Each distinct word gets a number; a small direct-mapped cache
    // of phrase results, keyed by those numbers, spares hashing a repeated phrase again, and stays
    // small so that a text of mostly new phrases pays one cache-friendly probe each.
    std::unordered_map<std::string, std::uint32_t> word_ids;
    struct Word {
        ByteRange range;
        std::string_view lowered;  // the key in word_ids
        std::uint32_t id;
    };
    std::deque<Word> view;
    std::size_t pos = 0;
    auto fill = [&] {
        while (view.size() < max_ngram) {
            auto range = next_word(text, pos);
            if (!range)
                return;
            auto [it, added] = word_ids.try_emplace(
                to_lower(text.substr(range->start, range->end - range->start)),
                static_cast<std::uint32_t>(word_ids.size()));
            view.push_back({*range, it->first, it->second});
        }
    };
    struct Slot {
        PhraseIds key;
        const Entry* entry;
    };
    // One region per phrase length, so that long phrases, mostly new, do not push out the short
    // ones that repeat; sized to the text so that a short text does not clear a large table.
    const std::size_t slots =
        std::clamp<std::size_t>(std::bit_ceil(text.size() / 16 + 1), 16, 2048);
    std::vector<Slot> cache(slots * max_ngram, Slot{{kNoWord, kNoWord, kNoWord, kNoWord}, nullptr});
    auto lookup = [&](std::size_t n) -> const Entry* {
        PhraseIds key;
        key.fill(kNoWord);
        std::array<std::string_view, kMaxNgram> phrase;
        for (std::size_t k = 0; k < n; ++k) {
            key[k] = view[k].id;
            phrase[k] = view[k].lowered;
        }
        Slot& slot = cache[(n - 1) * slots + (PhraseIdsHash{}(key) & (slots - 1))];
        if (slot.key != key) {
            auto entry = context.index.find(
                hasher.digest(std::span<const std::string_view>(phrase.data(), n)));
            slot = {key, entry == context.index.end() ? nullptr : &*entry};
        }
        return slot.entry;
    };

    for (fill(); !view.empty(); fill()) {
        std::size_t taken = 1;
        for (std::size_t n = view.size(); n >= 1; --n) {
            if (const Entry* entry = lookup(n)) {
                hits.push_back({{view[0].range.start, view[n - 1].range.end}, &entry->second});
                taken = n;
                break;
            }
        }
        view.erase(view.begin(), view.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    return hits;
}

}  // namespace kivo::work_notes
