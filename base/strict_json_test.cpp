/*
 * Checks the strict reader through its two entry points. Most cases call parse_strict_json, which
 * tells only accepted from refused; those that need the reason, the offset or the repeated name
 * call read_strict_json and look at the fault. The option callbacks append what they are given to
 * local vectors, and comparing these with exact lists makes the order of the calls part of what is
 * tested.
 */
#include "base/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo::base {
namespace {

using nlohmann::json;
using namespace std::string_literals;

TEST(StrictJson, TellsIntegersFromFloats) {
    const auto value = parse_strict_json(
        R"([0, -0, 7, -7, 18446744073709551615, -9223372036854775808, 1.0, 1e2, 18446744073709551616, 1e-400])");
    ASSERT_TRUE(value);
    const json& v = *value;
    EXPECT_TRUE(v[0].is_number_unsigned());
    // is_number_integer() holds for signed and unsigned values alike, so this fixes -0 as an
    // integer without saying which kind.
    EXPECT_TRUE(v[1].is_number_integer());
    EXPECT_EQ(v[2].get<std::uint64_t>(), 7u);
    EXPECT_EQ(v[3].get<std::int64_t>(), -7);
    EXPECT_EQ(v[4].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_EQ(v[5].get<std::int64_t>(), INT64_MIN);
    // The first two have a fraction or an exponent, and 18446744073709551616 is 2^64, one more
    // than an unsigned 64-bit integer holds. 1e-400 is too small for a double and becomes 0
    // instead of being refused.
    for (std::size_t i : {6u, 7u, 8u, 9u}) EXPECT_TRUE(v[i].is_number_float()) << i;
    EXPECT_EQ(v[9].get<double>(), 0.0);
    EXPECT_FALSE(parse_strict_json("1e400"));  // no finite value
}

TEST(StrictJson, ChoosesPerObjectWhetherAMemberMayRepeat) {
    const std::string text = R"({"a":1,"map":{"k":1,"k":2},"list":[{"x":1,"x":2}]})";
    EXPECT_FALSE(parse_strict_json(text));
    EXPECT_EQ((*parse_strict_json(text, {.refuse_duplicate_members = false}))["map"]["k"], 2);

    std::vector<std::vector<std::string>> asked;
    const StrictJsonOptions only_the_map{.may_repeat_members = [&](std::span<const std::string> path) {
        asked.emplace_back(path.begin(), path.end());
        // The inner object of "list" has the path {"list"}, so it gets false and its second "x" is
        // refused.
        return path.size() == 1 && path[0] == "map";
    }};
    const auto refused = read_strict_json(text, only_the_map);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().repeated_member, "x");
    // rfind gives the second "x": the offset marks the repeat, not the first use.
    EXPECT_EQ(refused.error().offset, text.rfind(R"("x")"));
    const std::vector<std::vector<std::string>> paths = {{}, {"map"}, {"list"}};
    EXPECT_EQ(asked, paths);  // array items add no name

    // "b" may not repeat a member, yet its "k" passes because names are compared within one
    // object.
    const auto read = read_strict_json(R"({"map":{"k":1,"k":2},"b":{"k":3}})", only_the_map);
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["map"]["k"], 2);
}

TEST(StrictJson, ReportsEachNumberAsWritten) {
    std::vector<std::pair<std::vector<std::string>, std::string>> seen;
    const auto value = parse_strict_json(
        R"({"id":123456789012345678901234567890,"list":[1e2,{"n":-0.50}]})",
        {.on_number = [&](std::span<const std::string> path, std::string_view text) {
            seen.emplace_back(std::vector<std::string>(path.begin(), path.end()), std::string(text));
        }});
    ASSERT_TRUE(value);
    EXPECT_TRUE((*value)["id"].is_number_float());
    const std::vector<std::pair<std::vector<std::string>, std::string>> expected = {
        {{"id"}, "123456789012345678901234567890"}, {{"list"}, "1e2"}, {{"list", "n"}, "-0.50"}};
    // The texts keep what the values lose: all thirty digits of the id, and the last zero of
    // -0.50.
    EXPECT_EQ(seen, expected);
}

TEST(StrictJson, CapsNesting) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_strict_json(nested(4), {.max_depth = 4}));
    const auto refused = read_strict_json(nested(5), {.max_depth = 4});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, "nested too deeply");
    // With no option given, this pair fixes the default limit at 512 exactly.
    EXPECT_TRUE(parse_strict_json(nested(512)));
    EXPECT_FALSE(parse_strict_json(nested(513)));
}

TEST(StrictJson, RefusesAnythingButOneValue) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {" \t\r\n{\"method\":\"ping\",\"id\":1}\n ", true},
        {"{\"method\":\"ping\",\"id\":1}\0GARBAGE"s, false},
        {"{\"method\":\"ping\",\"id\":1}\0"s, false},
        {"\0{}"s, false},
        {"{\"a\":\"b\0c\"}"s, false},          // a NUL inside a string is a raw control character
        {"{\"a\":\"b\\u0000c\"}", true},        // written as an escape it is text
        {"{\"a\":1} x", false},
        {"[1] [2]", false},
        {"{\"a\":1}}", false},
        {"1 2", false},
        {"{\"a\":1}\f", false},                  // form feed is not JSON white space
        {"\xEF\xBB\xBF{}", false},               // nor is a byte-order mark
        {"", false},
        {"   ", false},
        {"\"\xC3\x28\"", false},
        {R"("\ud800")", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_strict_json(c.text).has_value(), c.accepted) << c.text;
    EXPECT_EQ(read_strict_json("{} x").error().reason, "text after the value");
}

TEST(StrictJson, FindsMembersByName) {
    const json value = *parse_strict_json(R"({"id":"a","n":null})");
    ASSERT_NE(find_member(value, "id"), nullptr);
    EXPECT_EQ(*find_member(value, "id"), "a");
    // A member whose value is null is found; only a missing one gives nullptr.
    EXPECT_TRUE(find_member(value, "n")->is_null());
    EXPECT_EQ(find_member(value, "missing"), nullptr);
    EXPECT_EQ(find_member(json::array(), "id"), nullptr);
}

}  // namespace
}  // namespace kivo::base
