#include "desktop/processing/redact_words.h"

#include <string>

#include <gtest/gtest.h>

#include "desktop/processing/redact_test_support.h"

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

}  // namespace
}  // namespace kivo::work_notes
