/*
 * Drives the word-list reader from JSON text to the finished redaction context and checks both
 * what is accepted and the exact wording of what is refused. The helpers splice raw JSON
 * fragments, so a test can write broken, repeated or oddly typed values that a JSON library would
 * not produce. Accepted records go through `load`, which supplies a fixed home folder, while
 * refusals call `story_sources_terms_context` directly and compare its error. The results are
 * looked up under two digests made from the shared hash constants, so those constants must stay
 * valid 64-digit hex.
 */
#include "desktop/processing/terms.h"

#include <string>

#include <gtest/gtest.h>

#include "desktop/processing/redact_words.h"

namespace kivo::work_notes {
namespace {

// Sixty-four hex digits decode to the 32 bytes of a digest, so 'a' repeated gives 32 bytes of
// 0xaa.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
// Dereferenced without a check, so `kHashA` has to be valid hex. The hashes must also stay
// declared above the digests, because constants in one source file are initialised from top to
// bottom.
const WordListDigest kDigestA = *word_list_digest_from_hex(kHashA);
const WordListDigest kDigestB = *word_list_digest_from_hex(kHashB);

// `terms` and `max_ngram` are pasted in as raw JSON, which lets a test pass a number too large for
// a signed type. `extra` lands behind the last field and has to bring its own leading comma.
std::string record(const std::string& terms, const std::string& max_ngram = "2",
                   const std::string& extra = "") {
    return R"({"version":"v1","salt":"pepper","max_ngram":)" + max_ngram + R"(,"terms":[)" + terms +
           R"(],"keep_code_paths":true)" + extra + "}";
}

// `replacement` is raw JSON too: a string needs its own quotes, and `null` can be passed as it is.
// An empty argument leaves the key out, which is a different case from null or a blank string.
std::string entry(const std::string& hash, const std::string& action,
                  const std::string& replacement = "") {
    std::string out = R"({"hash":")" + hash + R"(","action":")" + action + "\"";
    if (!replacement.empty())
        out += R"(,"replacement":)" + replacement;
    return out + "}";
}

// A non-void function can't use ASSERT_TRUE, so a refusal is recorded with its error text and the
// test goes on with a default context.
RedactionContext load(const std::string& json) {
    auto context = story_sources_terms_context(json, std::string("/home/alice"));
    EXPECT_TRUE(context.has_value()) << (context ? "" : context.error());
    return context.value_or(RedactionContext{});
}

TEST(TermsContext, TakesTheRecord) {
    RedactionContext c = load(record(entry(kHashA, "replace", R"("Client A")")));
    EXPECT_EQ(c.salt, "pepper");
    EXPECT_EQ(c.home, std::optional<std::string>("/home/alice"));
    EXPECT_EQ(c.max_ngram, 2u);
    EXPECT_TRUE(c.keep_code_paths);
    // Asserted before the lookup, so an index of the wrong size ends the test here.
    ASSERT_EQ(c.index.size(), 1u);
    EXPECT_EQ(c.index.at(kDigestA), std::optional<std::string>("Client A"));
}

// Covers both ends of 1..4: 0 rises to 1, 4 stays and 9 drops to 4. The last value is the largest
// u64; read as a signed number it would be -1 and clamp to 1, so this case also shows that the
// field is kept unsigned.
TEST(TermsContext, ClampsMaxNgram) {
    EXPECT_EQ(load(record("", "0")).max_ngram, 1u);
    EXPECT_EQ(load(record("", "4")).max_ngram, 4u);
    EXPECT_EQ(load(record("", "9")).max_ngram, 4u);
    EXPECT_EQ(load(record("", "18446744073709551615")).max_ngram, 4u);
}

// Each case loads a fresh context from one or two entries for the same digest. An expected value
// of none means that the entry is there and blocks, not that it is missing.
TEST(TermsContext, IndexRules) {
    struct Case {
        const char* what;
        std::string terms;
        std::optional<std::string> expected;  // the value under kHashA
    };
    // The first three cases show that order matters only between replacements: a block wins from
    // either side. The capital 'A' hash must reach the same raw digest as `kHashA`, so "Y"
    // overwrites "X". The remaining cases pin down when an action of "replace" has no usable text
    // and falls back to blocking, and that the text is otherwise kept untrimmed.
    const Case cases[] = {
        {"block then replacement stays blocked",
         entry(kHashA, "block") + "," + entry(kHashA, "replace", R"("X")"), std::nullopt},
        {"replacement then block is blocked",
         entry(kHashA, "replace", R"("X")") + "," + entry(kHashA, "block"), std::nullopt},
        {"the last replacement wins",
         entry(kHashA, "replace", R"("X")") + "," + entry(kHashA, "replace", R"("Y")"), "Y"},
        {"upper- and lower-case hex are one key",
         entry(std::string(64, 'A'), "replace", R"("X")") + "," +
             entry(kHashA, "replace", R"("Y")"),
         "Y"},
        {"Replace with a capital R blocks", entry(kHashA, "Replace", R"("X")"), std::nullopt},
        {"blank replacement blocks", entry(kHashA, "replace", R"("   ")"), std::nullopt},
        {"null replacement blocks", entry(kHashA, "replace", "null"), std::nullopt},
        {"missing replacement blocks", entry(kHashA, "replace"), std::nullopt},
        {"spaces around a replacement are kept", entry(kHashA, "replace", R"(" X ")"), " X "},
    };
    for (const Case& c : cases) {
        RedactionContext context = load(record(c.terms));
        // Tells a blocking entry from one that was left out, and guards the `at` below, which
        // needs the digest to be present.
        ASSERT_EQ(context.index.count(kDigestA), 1u) << c.what;
        EXPECT_EQ(context.index.at(kDigestA), c.expected) << c.what;
    }
}

TEST(TermsContext, EmptyTermsLoadAnEmptyIndex) {
    EXPECT_TRUE(load(record("")).index.empty());
}

// One hash is a digit short; the other has the right length but ends in 'g', which is not a hex
// digit. Neither makes the record fail.
TEST(TermsContext, LeavesOutHashesNoPhraseCanHave) {
    // No phrase hashes to these, so they could never match: they take no room in the index.
    RedactionContext c = load(record(entry(std::string(63, 'a'), "block") + "," +
                                     entry(std::string(63, 'a') + "g", "block") + "," +
                                     entry(kHashB, "block")));
    // Three entries went in and just the well-formed one is indexed, so a bad hash does not take
    // its neighbours with it.
    ASSERT_EQ(c.index.size(), 1u);
    EXPECT_EQ(c.index.count(kDigestB), 1u);
}

// Unknown keys stand both in an entry and in the record. Their values repeat "a" and "y" on
// purpose: the duplicate check covers the record's and the entries' own keys, not objects nested
// in ignored values.
TEST(TermsContext, IgnoresUnknownKeys) {
    RedactionContext c =
        load(record(R"({"hash":")" + kHashB + R"(","action":"block","note":{"a":1,"a":2}})", "2",
                    R"(,"expires":"later","extra":{"x":[1,{"y":2,"y":3}]})"));
    EXPECT_EQ(c.index.count(kDigestB), 1u);
}

TEST(TermsContext, ReadsAParsedValueToo) {
    auto terms = read_terms_value(nlohmann::json::parse(record(entry(kHashA, "block"))));
    ASSERT_TRUE(terms.has_value());
    EXPECT_EQ(terms->terms.size(), 1u);
    // A top-level array parses as JSON, so the refusal comes from the shape check and not from the
    // parser.
    EXPECT_EQ(read_terms_value(nlohmann::json::parse("[]")).error(),
              "invalid type: sequence, expected struct TermsResponse");
}

// Errors are compared as whole strings, so a change of wording in the reader fails here.
TEST(TermsContext, Refusals) {
    struct Case {
        std::string json;
        std::string error;
    };
    // Apart from the last two, each record is complete except for one fault, so the error can be
    // traced to it. Number cases depend on how the JSON is written: -1 is an integer out of range
    // ("invalid value"), while 2.0 and 1e1 are floating point even though they are whole, and 1e1
    // is reported as `10.0`. The repeated `hash` has another key in between, so comparing
    // neighbouring keys would not find it.
    const Case cases[] = {
        {R"({"version":"v2","salt":"s","max_ngram":1,"terms":[],"keep_code_paths":false})",
         std::string(kTermsVersionRefusal)},
        {R"({"version":"v1","max_ngram":1,"terms":[],"keep_code_paths":false})",
         "missing field `salt`"},
        {R"({"version":"v1","salt":1,"max_ngram":1,"terms":[],"keep_code_paths":false})",
         "invalid type: integer `1`, expected a string"},
        {R"({"version":"v1","salt":"s","max_ngram":-1,"terms":[],"keep_code_paths":false})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"version":"v1","salt":"s","max_ngram":2.0,"terms":[],"keep_code_paths":false})",
         "invalid type: floating point `2.0`, expected u64"},
        {R"({"version":"v1","salt":"s","max_ngram":1e1,"terms":[],"keep_code_paths":false})",
         "invalid type: floating point `10.0`, expected u64"},
        {R"({"version":"v1","salt":"s","max_ngram":1,"terms":[],"keep_code_paths":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"version":"v1","salt":"s","max_ngram":1,"terms":{},"keep_code_paths":true})",
         "invalid type: map, expected a sequence"},
        {R"({"version":"v1","salt":"s","max_ngram":1,"terms":[1],"keep_code_paths":true})",
         "invalid type: integer `1`, expected struct TermEntry"},
        {R"({"version":"v1","salt":"s","max_ngram":1,"terms":[{"hash":"h"}],"keep_code_paths":true})",
         "missing field `action`"},
        {R"({"version":"v1","salt":"s","max_ngram":1,"terms":[{"hash":"h","action":"x","replacement":3}],"keep_code_paths":true})",
         "invalid type: integer `3`, expected a string"},
        {R"({"version":"v1","salt":"s","salt":"t","max_ngram":1,"terms":[],"keep_code_paths":true})",
         "duplicate field `salt`"},
        {R"({"version":"v1","salt":"s","max_ngram":1,"terms":[{"hash":"h","action":"x","hash":"g"}],"keep_code_paths":true})",
         "duplicate field `hash`"},
        {R"(["v1"])", "invalid type: sequence, expected struct TermsResponse"},
        {R"({"version":"v1",)", "the word list is not valid JSON"},
    };
    for (const Case& c : cases) {
        auto context = story_sources_terms_context(c.json, std::nullopt);
        // Reading `error()` of a result that holds a value is undefined, so a record that is
        // accepted by mistake must stop the test here.
        ASSERT_FALSE(context.has_value()) << c.json;
        EXPECT_EQ(context.error(), c.error) << c.json;
    }
}

}  // namespace
}  // namespace kivo::work_notes
