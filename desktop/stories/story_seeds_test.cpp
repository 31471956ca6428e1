/*
 * Pins down the seed rules from four sides: the order and edges of validation, the exact error
 * sentences, what build_seed cleans and fills in, and the JSON text with its reader. The
 * validation cases each alter a fresh valid seed, so one case can't affect another. Expected
 * sentences and JSON are spelled out in full, so a change of wording or member order fails here.
 */
#include "desktop/stories/story_seeds.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

namespace kivo::stories {
namespace {

// Passes validation unaltered. It leaves `written_by` absent, so a case can change `agent` or
// `written_by` and trigger the agreement check by itself, and the version stays at the default 2.
Seed valid_seed() {
    Seed seed;
    seed.title = "Faster imports";
    seed.what_happened = "We cut the import time.";
    seed.created_at = "2026-03-05T09:04:07Z";
    seed.agent = SeedAgent::Codex;
    return seed;
}

// The string constructor can repeat only a single char, while a letter such as \xC3\xA9 takes two
// bytes and needs this.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(ValidateSeed, ChecksInOrderAndStopsAtTheFirstFailure) {
    using Kind = SeedError::Kind;
    // `change` turns the valid seed into the case; an empty `error` means that the result must
    // still be valid.
    struct Case {
        const char* name;
        std::function<void(Seed&)> change;
        std::optional<SeedError> error;
    };
    // The accepted form used here is "k-" and 32 lower-case letters; the upper-case case below
    // differs only in letter case. The "good story key" lambda captures this string by reference,
    // so it must outlive the loop.
    const std::string key(std::string("k-") + std::string(32, 'a'));
    // Most limits are probed one step past the edge, such as 2001 for 2000 or 401 for 400. The
    // title also has a passing case of 120 two-byte letters, which would fail if bytes were
    // counted, and the PR number is tried on both sides of both ends.
    const std::vector<Case> cases = {
        {"valid", [](Seed&) {}, std::nullopt},
        {"title of 120 non-ASCII chars", [](Seed& s) { s.title = repeat("\xC3\xA9", 120); }, std::nullopt},
        {"title 121 with trailing space", [](Seed& s) { s.title = std::string(120, 'a') + " "; },
         SeedError{Kind::TooLong, "title", 120}},
        {"blank title beats long what_happened",
         [](Seed& s) {
             // Breaks three rules at once: the title is blank and over 120, and what_happened is
             // over 2000. Only the missing title may be reported, which fixes blankness ahead of
             // length.
             s.title = std::string(300, ' ');
             s.what_happened = std::string(2001, 'x');
         },
         SeedError{Kind::Missing, "title", 0}},
        {"blank what_happened (no-break space)", [](Seed& s) { s.what_happened = "\xC2\xA0\t"; },
         SeedError{Kind::Missing, "what_happened", 0}},
        {"what_happened 2001", [](Seed& s) { s.what_happened = std::string(2001, 'x'); },
         SeedError{Kind::TooLong, "what_happened", 2000}},
        {"why 1001", [](Seed& s) { s.why_it_mattered = std::string(1001, 'x'); },
         SeedError{Kind::TooLong, "why_it_mattered", 1000}},
        {"six questions", [](Seed& s) { s.open_questions.assign(6, "q"); },
         SeedError{Kind::TooManyQuestions, "", 5}},
        {"third question too long", [](Seed& s) { s.open_questions = {"a", "", std::string(201, 'q'), "b", "c"}; },
         SeedError{Kind::TooLong, "open_questions", 200}},
        {"decision 1001", [](Seed& s) { s.decision = std::string(1001, 'x'); },
         SeedError{Kind::TooLong, "decision", 1000}},
        {"reuse 401", [](Seed& s) { s.reuse = std::string(401, 'x'); }, SeedError{Kind::TooLong, "reuse", 400}},
        {"uppercase story key", [](Seed& s) { s.story_key = "k-" + std::string(32, 'A'); },
         SeedError{Kind::Invalid, "story_key", 0}},
        {"good story key", [&](Seed& s) { s.story_key = key; }, std::nullopt},
        {"pr 0", [](Seed& s) { s.pr_number = 0; }, SeedError{Kind::Invalid, "pr_number", 0}},
        {"pr 1", [](Seed& s) { s.pr_number = 1; }, std::nullopt},
        {"pr 1e9", [](Seed& s) { s.pr_number = 1'000'000'000; }, std::nullopt},
        {"pr 1e9+1", [](Seed& s) { s.pr_number = 1'000'000'001; }, SeedError{Kind::Invalid, "pr_number", 0}},
        {"member written by agent",
         [](Seed& s) {
             // The base seed's agent is Codex, so both fields are set here to make the mismatch;
             // the next case reaches the opposite mismatch by changing `written_by` alone.
             s.agent = SeedAgent::Member;
             s.written_by = SeedWrittenBy::Agent;
         },
         SeedError{Kind::Invalid, "written_by", 0}},
        {"codex written by member", [](Seed& s) { s.written_by = SeedWrittenBy::Member; },
         SeedError{Kind::Invalid, "written_by", 0}},
        {"version 1 plain", [](Seed& s) { s.version = 1; }, std::nullopt},
        {"version 1 with via",
         [](Seed& s) {
             // `via` is itself a valid value, so the error has to name the version: version 1
             // doesn't allow the field.
             s.version = 1;
             s.via = SeedVia::Ask;
         },
         SeedError{Kind::Invalid, "version", 0}},
        {"version 3", [](Seed& s) { s.version = 3; }, SeedError{Kind::Invalid, "version", 0}},
    };
    for (const Case& c : cases) {
        Seed seed = valid_seed();
        c.change(seed);
        const auto result = validate_seed(seed);
        if (c.error) {
            // ASSERT rather than EXPECT, because reading error() from a result that holds a value
            // is undefined; the test must stop first.
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(result) << c.name;
        }
    }
}

// One error per kind, made by hand and not through validate_seed, so a failure here points at the
// wording alone. TooManyQuestions and TooLarge are given an empty field, since their sentences
// name the fields themselves.
TEST(SeedErrorMessage, GivesTheExactMemberTexts) {
    using Kind = SeedError::Kind;
    EXPECT_EQ(seed_error_message({Kind::Missing, "title", 0}), "`title` is required and can't be blank.");
    EXPECT_EQ(seed_error_message({Kind::TooLong, "reuse", 400}),
              "`reuse` is longer than 400 characters. Shorten it and save again \u2014 nothing was cut or saved.");
    EXPECT_EQ(seed_error_message({Kind::TooManyQuestions, "", 5}),
              "`open_questions` has more than 5 items. Keep the 5 that matter most and save again.");
    EXPECT_EQ(seed_error_message({Kind::TooLarge, "", 0}),
              "This seed is too large to store. Shorten `what_happened` or `why_it_mattered` and save again.");
    EXPECT_EQ(seed_error_message({Kind::Invalid, "pr_number", 0}),
              "`pr_number` isn't in the form kivo expects. Leave it out, or pass the value kivo gave you.");
}

TEST(BuildSeed, TrimsAndMarksMemberSeeds) {
    // Covers the cleaning steps in one call: spaces, a tab and a newline around texts, a reason of
    // only spaces that becomes empty, and a blank question between two real ones that is dropped.
    auto seed = build_seed("  Title ", "\tDone\n", std::string_view("   "), {" a ", "  ", "b"}, SeedAgent::Member,
                           "2026-01-01T00:00:00Z");
    ASSERT_TRUE(seed);
    EXPECT_EQ(seed->title, "Title");
    EXPECT_EQ(seed->why_it_mattered, "");
    EXPECT_EQ(seed->open_questions, (std::vector<std::string>{"a", "b"}));
    // Comparing the whole text fixes the member order and shows that absent members leave no
    // trace: `decision`, `reuse`, `story_key` and `pr_number` don't appear, while the empty
    // `why_it_mattered` does.
    EXPECT_EQ(seed_json_text(*seed),
              R"({"version":2,"title":"Title","what_happened":"Done","why_it_mattered":"","open_questions":["a","b"],)"
              R"("created_at":"2026-01-01T00:00:00Z","agent":"member","via":"manual","written_by":"member"})");
    // An agent's seed gets no `via`. The time "x" is accepted because its form isn't checked.
    auto agent_seed = build_seed("T", "W", std::nullopt, {}, SeedAgent::ClaudeCode, "x");
    ASSERT_TRUE(agent_seed);
    EXPECT_FALSE(agent_seed->via);
    EXPECT_EQ(agent_seed->written_by, SeedWrittenBy::Agent);
    EXPECT_EQ(build_seed(" ", "W", std::nullopt, {}, SeedAgent::Member, "x").error().field, "title");
}

TEST(SeedJson, WritesEveryMemberInOrderAndReadsItBack) {
    Seed seed = valid_seed();
    // Holds a quote, a backslash, a control character and a non-ASCII letter, which the writer
    // must treat differently: the first three are escaped, the last stays as UTF-8.
    seed.title = "Quote \" and \\ and \x01 and caf\xC3\xA9";
    seed.open_questions = {"q1"};
    seed.decision = "I chose";
    seed.reuse = "a rule";
    seed.story_key = "k-" + std::string(32, 'b');
    seed.pr_number = 12;
    seed.via = SeedVia::Hook;
    seed.written_by = SeedWrittenBy::Agent;
    const std::string text = seed_json_text(seed);
    // A layout with spaces would put one before a quote, as in `, "title"`. The quote inside the
    // title doesn't match, since its escape puts a backslash between the space and the quote.
    EXPECT_EQ(text.find(' ' + std::string("\"")), std::string::npos);
    EXPECT_NE(text.find(R"("title":"Quote \" and \\ and \u0001 and café")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("agent":"codex","decision":"I chose","reuse":"a rule","story_key":)"), std::string::npos);
    EXPECT_NE(text.find(R"("pr_number":12,"via":"hook","written_by":"agent"})"), std::string::npos);
    // Seed's defaulted comparison covers each field, so one that is written but not read back, or
    // the reverse, fails here once this test gives it a value.
    EXPECT_EQ(read_seed_json(text), seed);
}

TEST(SeedJson, ReaderRefusesMalformedSeeds) {
    // Has no braces, so that `with` can append members and the spaced case below can add its own
    // layout around the same text.
    const std::string base =
        R"("version":2,"title":"T","what_happened":"W","why_it_mattered":"","open_questions":[],"created_at":"c","agent":"codex")";
    // `extra` has to bring its own leading comma.
    const auto with = [&](const std::string& extra) { return "{" + base + extra + "}"; };
    // Unknown members are skipped even when they hold nested objects and arrays.
    EXPECT_TRUE(read_seed_json(with(R"(,"extra":{"a":[1,2]},"other":[{}])")));
    // Null counts as absent for these three members, and white space around and inside the object
    // doesn't matter.
    EXPECT_TRUE(read_seed_json(" \n{ " + base + R"(, "story_key": null, "pr_number": null, "via": null })" + "\n"));
    // Each text departs from an accepted seed in one way, so a refusal can be traced to that
    // change: a null `decision`, a repeated title, a wrong number type, a wrong letter case, a
    // missing time, text after the object, or a version outside 32 bits (4294967296 is one too
    // many).
    for (const std::string& bad : {
             with(R"(,"decision":null)"),
             with(R"(,"title":"again")"),
             with(R"(,"pr_number":-3)"),
             with(R"(,"pr_number":1.5)"),
             with(R"(,"via":"Hook")"),
             std::string(R"({"version":2,"title":"T","what_happened":"W","why_it_mattered":"","open_questions":[],"agent":"codex"})"),
             std::string(R"({"version":2,"title":"T","what_happened":"W","why_it_mattered":"","open_questions":[],"created_at":"c","agent":"Codex"})"),
             with("") + "x",
             std::string(R"({"version":-1,"title":"T","what_happened":"W","why_it_mattered":"","open_questions":[],"created_at":"c","agent":"codex"})"),
             std::string(R"({"version":4294967296,"title":"T","what_happened":"W","why_it_mattered":"","open_questions":[],"created_at":"c","agent":"codex"})"),
             std::string(R"({"version":2,"title":"T","what_happened":"W","why_it_mattered":"","open_questions":[1],"created_at":"c","agent":"codex"})"),
         })
        EXPECT_FALSE(read_seed_json(bad)) << bad;
}

}  // namespace
}  // namespace kivo::stories
