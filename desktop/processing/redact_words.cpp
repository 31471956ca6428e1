#include "desktop/processing/redact_words.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

#include "desktop/processing/redact_unicode.h"

namespace kivo::work_notes {

namespace {

constexpr std::uint32_t kMaxNgram = 4;

const EVP_MD* sha256() {
    static EVP_MD* md = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr)
            std::abort();
        return fetched;
    }();
    return md;
}

}  // namespace

std::vector<ByteRange> find_words(std::string_view text) {
    std::vector<ByteRange> words;
    std::size_t pos = 0;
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
        words.push_back({start, pos});
    }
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

// Writes the lower-case hex SHA-256 of "salt:phrase" into `key` (64 characters, reused so that a
// lookup allocates nothing).
void write_key(std::string_view salt, std::string_view phrase, std::string& key) {
    // One context per thread: hashing never takes a lock and never allocates after the first use.
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> owned(
        EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_MD_CTX* ctx = owned.get();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, salt.data(), salt.size()) != 1 ||
        EVP_DigestUpdate(ctx, ":", 1) != 1 ||
        EVP_DigestUpdate(ctx, phrase.data(), phrase.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest, &length) != 1)
        std::abort();  // SHA-256 over memory cannot fail short of a broken OpenSSL
    static constexpr char kHex[] = "0123456789abcdef";
    key.resize(static_cast<std::size_t>(length) * 2);
    for (unsigned int i = 0; i < length; ++i) {
        key[2 * i] = kHex[digest[i] >> 4];
        key[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
}

}  // namespace

std::string word_list_key(std::string_view salt, std::string_view phrase) {
    std::string key;
    write_key(salt, phrase, key);
    return key;
}

std::vector<WordListHit> find_word_list_hits(std::string_view text,
                                             const RedactionContext& context) {
    std::vector<WordListHit> hits;
    if (context.index.empty())
        return hits;
    std::vector<ByteRange> words = find_words(text);
    std::vector<std::string> lowered = lowercase_words(text, words);
    const std::size_t count = words.size();
    const std::size_t max_ngram = std::clamp<std::uint32_t>(context.max_ngram, 1, kMaxNgram);
    std::string phrase;
    std::string key;
    std::size_t i = 0;
    while (i < count) {
        bool hit = false;
        for (std::size_t n = std::min(max_ngram, count - i); n >= 1; --n) {
            phrase.clear();
            for (std::size_t k = i; k < i + n; ++k) {
                if (k > i)
                    phrase += ' ';
                phrase += lowered[k];
            }
            write_key(context.salt, phrase, key);
            auto entry = context.index.find(key);
            if (entry != context.index.end()) {
                hits.push_back({{words[i].start, words[i + n - 1].end}, &entry->second});
                i += n;
                hit = true;
                break;
            }
        }
        if (!hit)
            ++i;
    }
    return hits;
}

}  // namespace kivo::work_notes
