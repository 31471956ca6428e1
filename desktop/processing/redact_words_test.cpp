#include "desktop/processing/redact_words.h"

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "desktop/processing/redact_test_support.h"
#include "desktop/processing/redact_unicode.h"

namespace kivo::work_notes {
namespace {

using testing::word_list;

TEST(WordListKey, IsSaltColonPhraseSha256) {
    EXPECT_EQ(word_list_key("s4lt", "acme corp"),
              "5028598677cc17708605d9bacf13876da510a53211d5020f0e020ef603ff18fb");
}

TEST(FindWords, LettersMarksAndNumbers) {
    const std::string text = "O'Brien_x caf\u00e9 e\u0301 42\u00b2";
    std::vector<ByteRange> words = find_words(text);
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(lowercase_words(text, words),
              (std::vector<std::string>{"o", "brien", "x", "caf\u00e9", "e\u0301", "42\u00b2"}));
    // Full lower-casing of the word as a whole: capital sharp s and dotted capital I.
    EXPECT_EQ(lowercase_words("\u1E9E \u0130", find_words("\u1E9E \u0130")),
              (std::vector<std::string>{"\u00df", "i\u0307"}));
}

TEST(WordListPass, Cases) {
    struct Case {
        const char* what;
        RedactionContext context;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"capitals match", word_list({{"acme", std::nullopt}}), "ACME Acme", "[client] [client]"},
        {"accents are significant", word_list({{"caf\u00e9", std::nullopt}}), "cafe caf\u00e9",
         "cafe [client]"},
        {"unaccented entry misses the accented word", word_list({{"cafe", std::nullopt}}),
         "caf\u00e9", "caf\u00e9"},
        {"combining accent does not match the precomposed letter",
         word_list({{"caf\u00e9", std::nullopt}}), "cafe\u0301", "cafe\u0301"},
        {"two words across a hyphen, a line break and punctuation",
         word_list({{"project falcon", std::string("P")}}),
         "Project-Falcon, project\nfalcon, project ... falcon!", "P, P, P!"},
        {"longest phrase first, its words consumed",
         word_list({{"big red dog", std::string("X")}, {"red", std::string("Y")}}),
         "big red dog and red", "X and Y"},
        {"apostrophe splits a name", word_list({{"o brien", std::nullopt}}), "Ask O'Brien.",
         "Ask [client]."},
        {"underscore splits words", word_list({{"falcon api", std::string("svc")}}), "falcon_api",
         "svc"},
        {"max_ngram 1 looks up single words only",
         word_list({{"project falcon", std::nullopt}, {"falcon", std::string("F")}}, 1),
         "project falcon", "project F"},
        {"a replacement is not examined again",
         word_list({{"falcon", std::string("Acme")}, {"acme", std::nullopt}}), "falcon", "Acme"},
        {"empty index leaves the text alone", RedactionContext{"s4lt", std::nullopt, {}, 4, false},
         "acme", "acme"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(redact_text(c.in, c.context, std::nullopt, false).text, c.out) << c.what;
}

// The pass written the plain way: split into words one character at a time, lower-case each
// word, and hash "salt:" and every phrase in full with OpenSSL, longest phrase first.
struct PlainHit {
    ByteRange range;
    std::optional<std::string> value;
    bool operator==(const PlainHit&) const = default;
};

std::vector<PlainHit> plain_word_list_hits(
    std::string_view text, const std::string& salt,
    const std::map<std::string, std::optional<std::string>>& entries, std::size_t max_ngram) {
    std::map<WordListDigest, std::optional<std::string>> index;
    auto sha256 = [](const std::string& message) {
        WordListDigest out;
        SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data());
        return out;
    };
    for (const auto& [phrase, value] : entries)
        index[sha256(salt + ":" + phrase)] = value;

    std::vector<ByteRange> words;
    for (std::size_t pos = 0; pos < text.size();) {
        Decoded d = decode_at(text, pos);
        if (is_letter_mark_or_number(d.c)) {
            if (words.empty() || words.back().end != pos)
                words.push_back({pos, pos});
            words.back().end = pos + d.length;
        }
        pos += d.length;
    }
    std::vector<PlainHit> hits;
    for (std::size_t i = 0; i < words.size();) {
        std::size_t taken = 1;
        for (std::size_t n = std::min(max_ngram, words.size() - i); n >= 1; --n) {
            std::string phrase;
            for (std::size_t k = i; k < i + n; ++k)
                phrase += (k > i ? " " : "") +
                          to_lower(text.substr(words[k].start, words[k].end - words[k].start));
            auto entry = index.find(sha256(salt + ":" + phrase));
            if (entry != index.end()) {
                hits.push_back({{words[i].start, words[i + n - 1].end}, entry->second});
                taken = n;
                break;
            }
        }
        i += taken;
    }
    return hits;
}

std::vector<PlainHit> plain(const std::vector<WordListHit>& hits) {
    std::vector<PlainHit> out;
    for (const WordListHit& hit : hits)
        out.push_back({hit.range, *hit.value});
    return out;
}

// Random texts of words that are in the list, near it (case, accents, joined by punctuation) and
// runs that stress the word splitter, fed a piece at a time to one matcher as a redaction does:
// every piece must get exactly the plain pass's hits.
TEST(WordListPass, MatchesThePlainPassOnRandomTexts) {
    const std::vector<std::string> vocabulary{"acme",      "project",     "falcon", "o",  "brien",
                                              "caf\u00e9", "stra\u00dfe", "x",      "42", "a",
                                              "\u00e9",    "dir",         "users"};
    const std::vector<std::string> tokens{
        "acme",      "ACME",       "Project",     "falcon",  "FALCON", "O'Brien", "caf\u00e9",
        "CAF\u00c9", "cafe\u0301", "Stra\u00dfe", "STRASSE", "\u1E9E", "x",       "42",
        "a.",        "\u00e9.",    "dir/",        "-Users-", "[lin",   "a@",      "_",
        "\u2014",    " ",          "  ",          "\n",      ", ",     "x42",     "\u0130"};
    for (unsigned seed = 0; seed < 300; ++seed) {
        std::mt19937 random(seed);
        auto pick = [&](std::size_t size) {
            return std::uniform_int_distribution<std::size_t>(0, size - 1)(random);
        };
        // Every tenth seed: a long text and a crowded list, so that phrases that differ only in
        // their last words compete for the matcher's memory of results.
        const bool crowded = seed % 10 == 0;
        std::map<std::string, std::optional<std::string>> entries;
        for (std::size_t e = 1 + pick(crowded ? 400 : 8); e > 0; --e) {
            std::string phrase;
            for (std::size_t w = 1 + pick(4); w > 0; --w)
                phrase += (phrase.empty() ? "" : " ") + vocabulary[pick(vocabulary.size())];
            entries[phrase] = pick(2) == 0 ? std::nullopt : std::optional("R" + std::to_string(e));
        }
        const std::size_t max_ngram = 1 + pick(4);
        RedactionContext context;
        context.salt = "s" + std::to_string(seed);
        context.max_ngram = static_cast<std::uint32_t>(max_ngram);
        for (const auto& [phrase, value] : entries)
            context.index[word_list_digest(context.salt, phrase)] = value;

        std::vector<std::string> pieces(1 + pick(3));
        std::size_t total = 0;
        for (std::string& piece : pieces) {
            for (std::size_t t = pick(crowded ? 3000 : 120); t > 0; --t) {
                piece += tokens[pick(tokens.size())];
                if (pick(2) == 0)
                    piece += ' ';
            }
            total += piece.size();
        }
        WordListMatcher matcher(context, total);
        // Sized for an empty text, its memory of results is the smallest there is: phrases of
        // one batch keep pushing each other out before their digests are known.
        WordListMatcher cramped(context, 0);
        // One that starts over whenever it has met more than a handful of words.
        WordListMatcher forgetful(context, total, 3);
        for (const std::string& piece : pieces) {
            const auto expected = plain_word_list_hits(piece, context.salt, entries, max_ngram);
            ASSERT_EQ(plain(matcher.find_hits(piece)), expected)
                << "seed " << seed << ": " << piece;
            ASSERT_EQ(plain(cramped.find_hits(piece)), expected) << "seed " << seed << ", cramped";
            ASSERT_EQ(plain(forgetful.find_hits(piece)), expected)
                << "seed " << seed << ", forgetful";
            ASSERT_EQ(plain(find_word_list_hits(piece, context)), expected) << "seed " << seed;
        }
    }
}

}  // namespace
}  // namespace kivo::work_notes
