/*
 * Checks which claims survive against a body that is already in redacted form: single items
 * through a table of cases, then the order and limit of a whole array, then a body that ends in an
 * ellipsis.
 */
#include "desktop/processing/story_claims.h"

#include <string>

#include <gtest/gtest.h>

#include "desktop/processing/redact_test_support.h"

namespace kivo::work_notes {
namespace {

using nlohmann::json;

// Holds the marks that redaction leaves, so an item with the raw name, link or address can match
// only after it has been redacted itself.
const std::string kBody =
    "We moved the billing job to [client] and cut retries. Logs: [link]. Reviewed by "
    "\u2039redacted\u203a.\nShipped Friday.";

TEST(FilterStoryClaim, Cases) {
    // The word is listed without a replacement, which is why the table expects "Acme" to come out
    // as [client].
    RedactionContext context = testing::word_list({{"acme", std::nullopt}});
    struct Case {
        const char* what;
        json item;
        std::optional<std::string> kept;
    };
    const Case cases[] = {
        {"a number", 3, std::nullopt},
        {"null", nullptr, std::nullopt},
        {"an object", json{{"text", "cut retries"}}, std::nullopt},
        {"empty string", "", std::nullopt},
        {"white space only", " \u00a0\u3000\n", std::nullopt},
        {"trimmed text found", "\u3000 cut retries \n", "cut retries"},
        {"two spaces where the body has one", "cut  retries", std::nullopt},
        {"line break where the body has a space", "cut\nretries", std::nullopt},
        {"different letter case", "Cut retries", std::nullopt},
        {"paraphrase", "reduced retries", std::nullopt},
        {"inside a longer word", "day", "day"},
        {"redacted forms match the body", "moved the billing job to Acme",
         "moved the billing job to [client]"},
        {"link and secret in their redacted form",
         "Logs: https://ci.example.com/run/9. Reviewed by bob@example.com.",
         "Logs: [link]. Reviewed by \u2039redacted\u203a."},
        {"the whole body", kBody, kBody},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filter_story_claim(c.item, context, kBody), c.kept) << c.what;
}

TEST(FilterStoryClaims, KeepsTheFirstSixInOrder) {
    RedactionContext context;
    // The number is dropped without using a place and each "billing" takes one, so "job" is the
    // sixth and "cut" and "Logs" are left out.
    json claims =
        json::array({1, "We", "moved", "the", "billing", "billing", "job", "cut", "Logs"});
    EXPECT_EQ(filter_story_claims(claims, context, kBody),
              (std::vector<std::string>{"We", "moved", "the", "billing", "billing", "job"}));
    EXPECT_TRUE(filter_story_claims(json("We"), context, kBody).empty());
    EXPECT_TRUE(filter_story_claims(json(), context, kBody).empty());
}

TEST(FilterStoryClaim, NothingPastTheClipPoint) {
    // 4199 letters and the ellipsis make 4200 characters, the limit parse_story_reply sets for a
    // body. "xy" goes on where the body was cut and fails, while the ellipsis counts as ordinary
    // body text.
    std::string body = std::string(4199, 'x') + "\u2026";
    EXPECT_FALSE(filter_story_claim("xy", RedactionContext{}, body));
    EXPECT_EQ(filter_story_claim("x\u2026", RedactionContext{}, body), "x\u2026");
}

}  // namespace
}  // namespace kivo::work_notes
