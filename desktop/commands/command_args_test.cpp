/*
 * Checks the argument readers by turning every answer into one line of text and comparing it with
 * the expected line. A case names a reader, gives the arguments and states the result; read_as
 * picks the reader and outcome renders a value, an absent optional or a refusal. The command is
 * called cmd and the key k in the table tests, so one prefix serves their refusals. Later tests
 * cover arguments that are not an object, and records with a reader of their own.
 */
#include "desktop/commands/command.h"

#include <gtest/gtest.h>

namespace kivo::commands {
namespace {

using nlohmann::json;

// What one reader answered: the value as JSON (absent optional = "absent"), or the refusal text.
template <typename T>
std::string outcome(const std::expected<T, std::string>& read) {
    if (!read)
        return "refused: " + read.error();
    // Printing through JSON keeps quotes around strings. A text value of absent would print with
    // quotes and cannot be mistaken for the bare word used for an empty optional.
    return json(*read).dump();
}
template <typename T>
std::string outcome(const std::expected<std::optional<T>, std::string>& read) {
    // This overload is the more specialized one, so optional results choose it over the general
    // template. It looks through two layers: first whether the read was refused, then whether a
    // value is present.
    if (!read)
        return "refused: " + read.error();
    if (!*read)
        return "absent";
    return json(**read).dump();
}

// The type is one of the names read_as knows, and expected is the exact text that outcome must
// produce.
struct Case {
    const char* type;
    json args;
    std::string expected;
};

// Every reader is asked for the same key k, so the arguments of a case must put their value there.
std::string read_as(const CommandArgs& args, std::string_view type) {
    if (type == "text")
        return outcome(args.text("k"));
    if (type == "bool")
        return outcome(args.boolean("k"));
    if (type == "u32")
        return outcome(args.u32("k"));
    if (type == "u64")
        return outcome(args.u64("k"));
    if (type == "i64")
        return outcome(args.i64("k"));
    if (type == "texts")
        return outcome(args.texts("k"));
    if (type == "optional text")
        return outcome(args.optional_text("k"));
    if (type == "optional bool")
        return outcome(args.optional_boolean("k"));
    if (type == "optional u32")
        return outcome(args.optional_u32("k"));
    if (type == "optional u64")
        return outcome(args.optional_u64("k"));
    if (type == "optional i64")
        return outcome(args.optional_i64("k"));
    if (type == "optional texts")
        return outcome(args.optional_texts("k"));
    // Records a failure without stopping the test, so a mistyped name in the table shows up as
    // such. The empty text returned next matches no expected outcome.
    ADD_FAILURE() << "unknown type " << type;
    return {};
}

// Ends with a colon and a space, and each case adds only its reason. The names in it must match
// the key in read_as and the command given to CommandArgs.
const std::string kPrefix = "refused: invalid args `k` for command `cmd`: ";

// The integer cases sit on both sides of each limit: 4294967295 is the largest u32 and 4294967296
// is refused. A number with a fraction is refused even when it is whole, as with 2.0. The wording
// separates a wrong type ("invalid type") from a number out of range ("invalid value").
TEST(CommandArgs, ReadsEachTypeWithTheBridgeRefusals) {
    // In nlohmann::json a braced list becomes an object only if every element is a pair starting
    // with a string. So {"a", "b"} is an array, while {{"a", 1}} is a map. The smallest i64 is
    // written as a subtraction because its digits alone do not fit a signed literal. The value one
    // above the largest u64 has to be parsed from text, and the parser turns it into a floating
    // point number.
    const Case cases[] = {
        {"text", json{{"k", "hello"}}, "\"hello\""},
        {"text", json{{"k", ""}}, "\"\""},
        {"text", json::object(), kPrefix + "command cmd missing required key k"},
        {"text", json{{"k", nullptr}}, kPrefix + "invalid type: null, expected a string"},
        {"text", json{{"k", 5}}, kPrefix + "invalid type: integer `5`, expected a string"},
        {"bool", json{{"k", true}}, "true"},
        {"bool", json{{"k", "true"}},
         kPrefix + "invalid type: string \"true\", expected a boolean"},
        {"bool", json{{"k", 1}}, kPrefix + "invalid type: integer `1`, expected a boolean"},
        {"u32", json{{"k", 0}}, "0"},
        {"u32", json{{"k", 4294967295u}}, "4294967295"},
        {"u32", json{{"k", 4294967296u}},
         kPrefix + "invalid value: integer `4294967296`, expected u32"},
        {"u32", json{{"k", -1}}, kPrefix + "invalid value: integer `-1`, expected u32"},
        {"u32", json{{"k", 1.5}}, kPrefix + "invalid type: floating point `1.5`, expected u32"},
        {"u32", json{{"k", 2.0}}, kPrefix + "invalid type: floating point `2.0`, expected u32"},
        {"u32", json{{"k", "7"}}, kPrefix + "invalid type: string \"7\", expected u32"},
        {"u64", json{{"k", 18446744073709551615ull}}, "18446744073709551615"},
        {"u64", json{{"k", -3}}, kPrefix + "invalid value: integer `-3`, expected u64"},
        {"u64", json::parse(R"({"k": 18446744073709551616})"),
         kPrefix + "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"u64", json::object(), kPrefix + "command cmd missing required key k"},
        {"u64", json{{"k", nullptr}}, kPrefix + "invalid type: null, expected u64"},
        {"i64", json{{"k", -9223372036854775807ll - 1}}, "-9223372036854775808"},
        {"i64", json{{"k", 9223372036854775807ll}}, "9223372036854775807"},
        {"i64", json{{"k", 9223372036854775808ull}},
         kPrefix + "invalid value: integer `9223372036854775808`, expected i64"},
        {"i64", json{{"k", -0.5}}, kPrefix + "invalid type: floating point `-0.5`, expected i64"},
        {"texts", json{{"k", {"a", "b"}}}, R"(["a","b"])"},
        {"texts", json{{"k", json::array()}}, "[]"},
        {"texts", json{{"k", {"a", 1}}}, kPrefix + "invalid type: integer `1`, expected a string"},
        {"texts", json{{"k", "a"}}, kPrefix + "invalid type: string \"a\", expected a sequence"},
        {"texts", json{{"k", {{"a", 1}}}}, kPrefix + "invalid type: map, expected a sequence"},
        {"optional text", json::object(), "absent"},
        {"optional text", json{{"k", nullptr}}, "absent"},
        {"optional text", json{{"k", "x"}}, "\"x\""},
        {"optional text", json{{"k", false}},
         kPrefix + "invalid type: boolean `false`, expected a string"},
        {"optional bool", json{{"k", nullptr}}, "absent"},
        {"optional bool", json{{"k", "yes"}},
         kPrefix + "invalid type: string \"yes\", expected a boolean"},
        {"optional u32", json::object(), "absent"},
        {"optional u32", json{{"k", nullptr}}, "absent"},
        {"optional u32", json{{"k", 30}}, "30"},
        {"optional u32", json{{"k", -1}}, kPrefix + "invalid value: integer `-1`, expected u32"},
        {"optional u32", json{{"k", 1.5}},
         kPrefix + "invalid type: floating point `1.5`, expected u32"},
        {"optional u32", json{{"k", 4294967296u}},
         kPrefix + "invalid value: integer `4294967296`, expected u32"},
        {"optional u64", json{{"k", 4294967296u}}, "4294967296"},
        {"optional i64", json{{"k", -30}}, "-30"},
        {"optional texts", json{{"k", nullptr}}, "absent"},
        {"optional texts", json{{"k", {"zoom"}}}, R"(["zoom"])"},
        // Keys that the command does not name are ignored.
        {"bool", json{{"k", false}, {"extra", 1}}, "false"},
        // A call without arguments reads as an empty object.
        {"optional text", json(nullptr), "absent"},
        {"text", json(nullptr), kPrefix + "command cmd missing required key k"},
    };
    for (const Case& c : cases) {
        // The reader keeps a reference to c.args, which is valid here because the table outlives
        // the loop.
        CommandArgs args("cmd", c.args);
        EXPECT_EQ(read_as(args, c.type), c.expected) << c.type << " of " << c.args.dump();
    }
}

// Optional readers must refuse here too. Answering "absent" would hide that the call did not carry
// named arguments at all.
TEST(CommandArgs, ABytesPayloadIsRefusedForEveryKeyRequiredOrOptional) {
    const std::string bytes_refusal =
        kPrefix + "command cmd expected a value for key k but the IPC call used a bytes payload";
    // An array, a string and a number stand for arguments that are not an object. Null is left out
    // because it reads as an empty object. Every payload is tried with every reader name that
    // read_as knows.
    for (const json& payload : {json::array({1, 2, 3}), json("raw"), json(42)}) {
        CommandArgs args("cmd", payload);
        for (const char* type :
             {"text", "bool", "u32", "u64", "i64", "texts", "optional text", "optional bool",
              "optional u32", "optional u64", "optional i64", "optional texts"}) {
            EXPECT_EQ(read_as(args, type), bytes_refusal) << type << " of " << payload.dump();
        }
    }
}

// Follows one record reader through each path: accepted, refused by the reader, key missing, and
// absent as an optional.
TEST(CommandArgs, RecordsUseTheirOwnReaderAndItsReason) {
    // Returns a fixed 1 whatever the field holds, so a result of 1 shows only that the reader ran
    // and accepted the value. The reason it gives is bare; CommandArgs adds the key and command.
    std::function<std::expected<int, std::string>(const json&)> reader =
        [](const json& v) -> std::expected<int, std::string> {
        if (!v.is_object() || !v.contains("value"))
            return std::unexpected(std::string("missing field `value`"));
        return 1;
    };
    // The key missing is deliberately not among these, so that it can be read below as a key that
    // is not there.
    json args = {{"session", {{"value", "x"}}}, {"bad", {{"other", 1}}}, {"none", nullptr}};
    CommandArgs read("start_capture", args);
    EXPECT_EQ(read.record<int>("session", reader).value(), 1);
    EXPECT_EQ(read.record<int>("bad", reader).error(),
              "invalid args `bad` for command `start_capture`: missing field `value`");
    // The lookup refuses before the reader runs, so the text speaks of a missing key and not of
    // the reader's missing field.
    EXPECT_EQ(read.record<int>("missing", reader).error(),
              "invalid args `missing` for command `start_capture`: command start_capture missing "
              "required key missing");
    // The reader would refuse null, since it is not an object. An empty optional therefore shows
    // that it was not called for null or for a missing key.
    EXPECT_FALSE(read.optional_record<int>("none", reader).value().has_value());
    EXPECT_FALSE(read.optional_record<int>("missing", reader).value().has_value());
    EXPECT_EQ(read.optional_record<int>("session", reader).value(), 1);
}

}  // namespace
}  // namespace kivo::commands
