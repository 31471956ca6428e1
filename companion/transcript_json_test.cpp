/*
 * Checks the transcript reader against nlohmann's parser on a table of accepted and refused texts,
 * then checks the nesting limit, which is a rule of this reader alone.
 */
#include "companion/transcript_json.h"

#include <gtest/gtest.h>

namespace kivo::companion {
namespace {

using nlohmann::json;

// The reader must agree with nlohmann's own parser, value for value and refusal for refusal.
TEST(TranscriptJson, AgreesWithNlohmann) {
    // The number list straddles the integer limits: 18446744073709551615 is the largest unsigned
    // 64-bit value, and the next one no longer fits an integer. The refused texts include lone
    // surrogates and broken UTF-8.
    const std::vector<std::string> inputs = {
        R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})",
        R"( [1, -2, 3.5, 1e3, -0, 0.0e-1, 18446744073709551615, 18446744073709551616, -9223372036854775809] )",
        R"({"a":"esc \" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00 end","b":true,"c":false,"d":null})",
        "{\"plain\":\"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x98\x80 and a long run of text past eight bytes\"}",
        R"({"dup":1,"dup":2})",
        "\"" + std::string(70, 'x') + "\"",
        R"({})", R"([])", R"("")", "0", "\t\r\n{\"a\" : [ ] }\n",
        // refused
        "", "{", R"({"a":1,})", R"([1,])", "01", "1.", ".5", "1e", "-", "+1", "tru", "nul", R"({"a" 1})", R"({a:1})",
        R"("\x")", R"("\u12")", R"("\ud83d")", R"("\ude00")", R"("\ud83d\u0041")", "\"tab\there\"", "\"\xFF\"",
        "\"\xC3\"", "\"\xED\xA0\x80\"", "\"" + std::string(40, 'a') + "\xC0\xAF\"", R"({"a":1} x)", R"([1] [2])",
        R"({"a":1}})", "\"unterminated",
    };
    for (const std::string& input : inputs) {
        // With exceptions off, a refusal comes back as a discarded value, which is compared with
        // the reader's empty optional.
        const json expected = json::parse(input, nullptr, /*allow_exceptions=*/false);
        const auto actual = parse_transcript_json(input);
        ASSERT_EQ(actual.has_value(), !expected.is_discarded()) << input;
        if (actual) {
            EXPECT_EQ(*actual, expected) << input;
            // Equality treats 1 and 1.0 as the same number; the written text tells them apart.
            EXPECT_EQ(actual->dump(), expected.dump()) << input;
        }
    }
}

TEST(TranscriptJson, RefusesNestingPastItsDepth) {
    const std::size_t depth = kTranscriptJsonDepth;
    // 2,000 nested arrays pass and 2,001 are refused, so the limit itself is allowed.
    EXPECT_TRUE(parse_transcript_json(std::string(depth, '[') + std::string(depth, ']')));
    EXPECT_FALSE(parse_transcript_json(std::string(depth + 1, '[') + std::string(depth + 1, ']')));
}

}  // namespace
}  // namespace kivo::companion
