#include "desktop/processing/phrase_hasher.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

namespace kivo::work_notes {
namespace {

WordListDigest openssl_digest(const std::string& message) {
    WordListDigest out;
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data());
    return out;
}

std::string joined(const std::vector<std::string_view>& words) {
    std::string out;
    for (std::size_t k = 0; k < words.size(); ++k)
        out += (k > 0 ? " " : "") + std::string(words[k]);
    return out;
}

// Salt and phrase lengths around every place where padding changes: the length field fitting in
// the last block or not, and the salt filling whole blocks by itself.
TEST(PhraseHasher, AgreesWithOpenSslAcrossBlockBoundaries) {
    const std::vector<std::size_t> salt_lengths{0, 1, 10, 53, 54, 55, 62, 63, 64, 118, 127, 200};
    std::mt19937 random(3);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (PhraseHasher::Engine engine :
         {PhraseHasher::Engine::fastest, PhraseHasher::Engine::portable}) {
        for (std::size_t salt_length : salt_lengths) {
            const std::string salt(salt_length, 's');
            const PhraseHasher hasher(salt, engine);
            for (std::size_t phrase_length = 0; phrase_length <= 300; ++phrase_length) {
                // One to four words whose joined length is exactly phrase_length.
                std::string text(phrase_length, 'x');
                for (char& c : text)
                    c = static_cast<char>(letter(random));
                std::vector<std::string_view> words;
                const std::size_t cuts = std::min<std::size_t>(phrase_length / 3, 3);
                std::size_t start = 0;
                for (std::size_t cut = 1; cut <= cuts; ++cut) {
                    std::size_t end = phrase_length * cut / (cuts + 1);
                    text[end] = ' ';
                    words.push_back(std::string_view(text).substr(start, end - start));
                    start = end + 1;
                }
                words.push_back(std::string_view(text).substr(start));
                ASSERT_EQ(joined(words), text);
                const WordListDigest expected = openssl_digest(salt + ":" + text);
                EXPECT_EQ(hasher.digest(words), expected)
                    << "salt " << salt_length << ", phrase " << phrase_length;
                WordListDigest batched;
                const std::span<const std::string_view> phrase(words);
                hasher.digests(std::span(&phrase, 1), std::span(&batched, 1));
                EXPECT_EQ(batched, expected)
                    << "salt " << salt_length << ", phrase " << phrase_length << ", batched";
            }
        }
    }
}

// A batch mixes phrases of one, two and several blocks, and long ones that do not fit the
// side-by-side buffers; every lane must still give its own phrase's digest.
TEST(PhraseHasher, BatchOfMixedLengthsKeepsEachLaneApart) {
    const std::string salt = "pepper";
    const std::vector<std::string> texts{
        "acme", std::string(60, 'b'), std::string(150, 'c'), std::string(400, 'd'),
        "",     std::string(55, 'e')};
    for (PhraseHasher::Engine engine :
         {PhraseHasher::Engine::fastest, PhraseHasher::Engine::portable}) {
        const PhraseHasher hasher(salt, engine);
        for (std::size_t first = 0; first < texts.size(); ++first) {
            std::vector<std::string_view> words;
            for (std::size_t i = 0; i < PhraseHasher::kBatch; ++i)
                words.push_back(texts[(first + i) % texts.size()]);
            std::vector<std::span<const std::string_view>> phrases;
            for (const std::string_view& word : words)
                phrases.push_back(std::span(&word, 1));
            std::vector<WordListDigest> out(phrases.size());
            hasher.digests(phrases, out);
            for (std::size_t i = 0; i < phrases.size(); ++i)
                EXPECT_EQ(out[i], openssl_digest(salt + ":" + std::string(words[i])))
                    << "lane " << i << " of batch " << first;
        }
    }
}

// One call with more phrases than one batch, some too long for one block among them: each phrase
// must still get its own digest, for every count around the batch size.
TEST(PhraseHasher, ManyPhrasesInOneCall) {
    const std::string salt = "pepper";
    std::mt19937 random(5);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::uniform_int_distribution<std::size_t> length(0, 12);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < 80; ++i) {
        // Now and then a word too long for one block.
        std::string text(i % 13 == 5 ? 70 + i : length(random), 'x');
        for (char& c : text)
            c = static_cast<char>(letter(random));
        texts.push_back(std::move(text));
    }
    const std::vector<std::string_view> words(texts.begin(), texts.end());
    for (PhraseHasher::Engine engine :
         {PhraseHasher::Engine::fastest, PhraseHasher::Engine::portable}) {
        const PhraseHasher hasher(salt, engine);
        for (std::size_t count : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 50, 77}) {
            // Phrase i: one to four words from word i on.
            std::vector<std::span<const std::string_view>> phrases;
            for (std::size_t i = 0; i < count; ++i)
                phrases.push_back(std::span(words).subspan(i, 1 + i % 4));
            std::vector<WordListDigest> out(count);
            hasher.digests(phrases, out);
            for (std::size_t i = 0; i < count; ++i) {
                const std::vector<std::string_view> phrase(phrases[i].begin(), phrases[i].end());
                EXPECT_EQ(out[i], openssl_digest(salt + ":" + joined(phrase)))
                    << "phrase " << i << " of " << count;
            }
        }
    }
}

}  // namespace
}  // namespace kivo::work_notes
