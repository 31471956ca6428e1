/*
 * Checks the JSON editor in two ways. Example tests compare exact result strings, so a moved space
 * or line break fails them, and they tell a refused edit from one that returns its input. A
 * property test then generates documents from seeds, picks a container, applies one edit and makes
 * the same change on a parsed tree with helpers of its own. It compares the trees, and for edits
 * that should touch one place it also checks that the texts differ in a single stretch.
 */
#include "desktop/stories/agents/json_edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kivo::stories {
namespace {

using nlohmann::json;

const auto kNever = [](const json&) { return false; };

JsonEditResult shape() {
    return std::unexpected(EditFailure::Shape);
}
JsonEditResult unsafe() {
    return std::unexpected(EditFailure::Unsafe);
}

// The entry names command before args, yet args is expected first, because the writer emits
// members in ascending order of their names. The inner pair of strings becomes a JSON array, not
// an object, since its elements aren't pairs themselves.
TEST(JsonEditTest, SetMemberInEmptyDocumentCreatesThePathOnOneLine) {
    const json entry = {{"command", "/opt/kivo/kivo-desktop-mcp"},
                        {"args", {"--agent", "claude-desktop"}}};
    EXPECT_EQ(
        set_member("{}", {"mcpServers"}, "kivo-stories", entry),
        JsonEditResult(R"({"mcpServers": {"kivo-stories": {"args": ["--agent","claude-desktop"],)"
                       R"("command": "/opt/kivo/kivo-desktop-mcp"}}})"));
}

// The carriage returns show that the white space in front of the old first member is copied from
// the document: the line break and four spaces appear once before the new member and again before
// "other".
TEST(JsonEditTest, SetMemberTakesTheFirstMembersPlaceAndKeepsEveryOtherByte) {
    const std::string text =
        "{\r\n  \"theme\": \"dark\",\r\n  \"mcpServers\": {\r\n    \"other\": {\"command\": "
        "\"x\"}\r\n  }\r\n}";
    EXPECT_EQ(set_member(text, {"mcpServers"}, "kivo-stories", json{{"command", "k"}}),
              JsonEditResult("{\r\n  \"theme\": \"dark\",\r\n  \"mcpServers\": {\r\n    "
                             "\"kivo-stories\": {\"command\": "
                             "\"k\"},\r\n    \"other\": {\"command\": \"x\"}\r\n  }\r\n}"));
    // A new level is created in front of the first member of its parent.
    EXPECT_EQ(set_member("{\n  \"a\": 1\n}", {"mcpServers"}, "k", 2),
              JsonEditResult("{\n  \"mcpServers\": {\"k\": 2},\n  \"a\": 1\n}"));
}

// Odd spacing, another member order and 2.0 against 2 must all count as equal; a rewrite would
// show up in the spacing.
TEST(JsonEditTest, SetMemberWithAnEqualValueReturnsTheTextUnchanged) {
    const std::string text =
        "{ \"mcpServers\" : { \"k\" : { \"command\":\"x\" , \"args\" : [ 1 ,2.0 ] } } }";
    EXPECT_EQ(set_member(text, {"mcpServers"}, "k", json{{"args", {1, 2}}, {"command", "x"}}),
              JsonEditResult(text));
}

// The old member is cut first and the new one goes in front, so k moves ahead of a. In the pretty
// case the cut leaves a line break, four spaces and the closing line, and the new member lands
// right behind the opening brace, before that white space.
TEST(JsonEditTest, SetMemberReplacingMovesTheMemberFirst) {
    EXPECT_EQ(set_member(R"({"s": {"a": 1, "k": 2}})", {"s"}, "k", 3),
              JsonEditResult(R"({"s": {"k": 3,"a": 1}})"));
    // Replacing the only member of a pretty object: its indentation stays behind on its old line.
    EXPECT_EQ(set_member("{\n  \"s\": {\n    \"k\": 1\n  }\n}", {"s"}, "k", 2),
              JsonEditResult("{\n  \"s\": {\"k\": 2\n    \n  }\n}"));
}

// A string and an array can't take a named member. In the third case the path breaks off at the
// number 3, and c can't be created below it.
TEST(JsonEditTest, SetMemberThroughAStringOrArrayIsAShapeFailure) {
    EXPECT_EQ(set_member(R"({"mcpServers": "x"})", {"mcpServers"}, "k", 1), shape());
    EXPECT_EQ(set_member(R"({"mcpServers": [1]})", {"mcpServers"}, "k", 1), shape());
    EXPECT_EQ(set_member(R"({"a": {"b": 3}})", {"a", "b", "c"}, "k", 1), shape());
}

// "[1]" and "null" are valid JSON but not objects; the rest fail to read. The shape is checked
// before the path, so even a removal with nothing to find must report a failure and not the
// unchanged text.
TEST(JsonEditTest, DocumentsTheEditorRefuses) {
    const std::vector<std::string> refused = {
        "[1]",         "null",           "",      "{\"a\": 1 // note\n}",
        "{\"a\": 1,}", "\xEF\xBB\xBF{}", "{} {}", "{\"a\": 01}",
    };
    for (const std::string& text : refused) {
        EXPECT_EQ(set_member(text, {"x"}, "k", 1), shape()) << text;
        EXPECT_EQ(remove_member(text, {}, "a", true), shape()) << text;
        EXPECT_EQ(remove_array_items(text, {"a"}, kNever), shape()) << text;
    }
}

// The text edit hits the first copy of a name while the tree keeps the last. Removing k from {"k":
// 1, "k": 2} leaves {"k": 2} in the text, but the tree expects {}, so the edit is refused.
TEST(JsonEditTest, DuplicateNamesOnThePathOrInTheObjectAreUnsafe) {
    EXPECT_EQ(set_member(R"({"s": {"a": 1}, "s": {"b": 2}})", {"s"}, "k", 1), unsafe());
    EXPECT_EQ(set_member(R"({"s": {"k": 1, "k": 2}})", {"s"}, "k", 3), unsafe());
    EXPECT_EQ(remove_member(R"({"k": 1, "k": 2})", {}, "k", false), unsafe());
}

// Middle, last and first items take different ways through the cut: M and A go with the comma and
// space after them, B with those before it. Each result must keep exactly one separator between
// its items.
TEST(JsonEditTest, ArrayItemsAreCutWithTheirCommaAndWhitespace) {
    auto is = [](std::string value) { return [value](const json& item) { return item == value; }; };
    EXPECT_EQ(remove_array_items(R"({"a": ["A", "M", "B"]})", {"a"}, is("M")),
              JsonEditResult(R"({"a": ["A", "B"]})"));
    EXPECT_EQ(remove_array_items(R"({"a": ["A", "M", "B"]})", {"a"}, is("B")),
              JsonEditResult(R"({"a": ["A", "M"]})"));
    EXPECT_EQ(remove_array_items(R"({"a": ["A", "M", "B"]})", {"a"}, is("A")),
              JsonEditResult(R"({"a": ["M", "B"]})"));
    // The emptied array goes, and each object above it that is left empty; the top level stays.
    EXPECT_EQ(remove_array_items(
                  "{\n  \"p\": {\n    \"allow\": [\n      \"A\"\n    ]\n  },\n  \"z\": 1\n}",
                  {"p", "allow"}, is("A")),
              JsonEditResult("{\n  \"z\": 1\n}"));
    // The sole member goes without the white space around it, so the indented blank line remains.
    EXPECT_EQ(remove_array_items("{\n  \"p\": {\"allow\": [\"A\"]}\n}", {"p", "allow"}, is("A")),
              JsonEditResult("{\n  \n}"));
    EXPECT_EQ(remove_array_items(R"({"a": ["A"], "b": 1})", {"a"}, is("x")),
              JsonEditResult(R"({"a": ["A"], "b": 1})"));
    // An object at the path is the wrong kind and fails; a missing path, in the next case, means
    // nothing to do.
    EXPECT_EQ(remove_array_items(R"({"a": {"A": 1}})", {"a"}, is("A")), shape());
    EXPECT_EQ(remove_array_items(R"({"b": 1})", {"a"}, is("A")), JsonEditResult(R"({"b": 1})"));
}

// Both removals empty mcpServers. With pruning that object goes too and its own indentation is
// left; without it the braces stay.
TEST(JsonEditTest, RemovingMembersWithAndWithoutPruning) {
    const std::string nested =
        "{\n  \"mcpServers\": {\n    \"kivo-stories\": {\"command\": \"k\"}\n  }\n}";
    EXPECT_EQ(remove_member(nested, {"mcpServers"}, "kivo-stories", true),
              JsonEditResult("{\n  \n}"));
    EXPECT_EQ(remove_member(nested, {"mcpServers"}, "kivo-stories", false),
              JsonEditResult("{\n  \"mcpServers\": {\n    \n  }\n}"));
    EXPECT_EQ(remove_member(R"({"a": 1, "b": 2, "c": 3})", {}, "b", true),
              JsonEditResult(R"({"a": 1, "c": 3})"));
    EXPECT_EQ(remove_member(R"({"a": 1, "b": 2, "c": 3})", {}, "c", true),
              JsonEditResult(R"({"a": 1, "b": 2})"));
    // Nothing to remove: unchanged, byte for byte.
    EXPECT_EQ(remove_member(nested, {"mcpServers"}, "absent", true), JsonEditResult(nested));
    EXPECT_EQ(remove_member(nested, {"nowhere", "deeper"}, "kivo-stories", true),
              JsonEditResult(nested));
    // The path exists but leads to an array, which has no members, so this is a failure and not an
    // unchanged text.
    EXPECT_EQ(remove_member(R"({"a": [1]})", {"a"}, "x", true), shape());
}

TEST(JsonEditTest, EscapedNamesAreFoundByTheirDecodedText) {
    EXPECT_EQ(remove_member(R"({"mcp\u0053ervers": {"k": 1}, "z": 0})", {"mcpServers"}, "k", true),
              JsonEditResult(R"({"z": 0})"));
}

// "+1" and "1" both name the second item. The loop lists segments that lead nowhere: malformed
// ones, 2, which is past the end of two items, and 2 to the power of 64, which doesn't fit the
// index type. They count as a missing path, so the text stays as it is.
TEST(JsonEditTest, ArrayPathSegmentsAreUnsignedDecimals) {
    const std::string text = R"({"a": [{"k": 1}, {"k": 2}]})";
    EXPECT_EQ(remove_member(text, {"a", "+1"}, "k", false),
              JsonEditResult(R"({"a": [{"k": 1}, {}]})"));
    EXPECT_EQ(remove_member(text, {"a", "1"}, "k", false),
              JsonEditResult(R"({"a": [{"k": 1}, {}]})"));
    for (const char* segment : {"-1", "+", "", "1a", "2", "18446744073709551616"})
        EXPECT_EQ(remove_member(text, {"a", segment}, "k", false), JsonEditResult(text)) << segment;
}

TEST(JsonEditTest, FailureTexts) {
    EXPECT_EQ(edit_failure_text(EditFailure::Shape, "Claude app settings"),
              "Your Claude app settings isn't in a shape Kivo can safely change, so it was left as "
              "it is.");
    EXPECT_EQ(edit_failure_text(EditFailure::Unsafe, "Claude Code settings"),
              "Kivo couldn't change your Claude Code settings safely, so it was left as it is.");
}

// Property test: documents generated in several layouts, edited at random places. The result must
// read as the intended tree, and differ from the original in one contiguous stretch only.

struct Layout {
    std::string indent;   // one level; empty for compact
    std::string newline;  // "\n" or "\r\n"; unused when compact
    std::string colon;    // ":" or ": " or " : "
    bool final_newline = false;
    bool bom = false;
};

// Builds JSON text directly, without the library's writer, so that spacing, escapes and number
// spellings vary. A seed repeats its documents within one standard library; another may shuffle
// and distribute differently.
class Generator {
  public:
    explicit Generator(unsigned seed) : random_(seed) {}

    // A value's text in `layout` at nesting `depth`.
    std::string value(const Layout& layout, int depth, int budget) {
        // Kinds 0 to 4 are scalars, 5 and 6 objects, 7 an array. Each nested container lowers the
        // budget by one, and at 0 the pick is limited to scalars, which ends the recursion.
        const int kind = pick(budget > 0 ? 8 : 5);
        switch (kind) {
            case 0:
                // Spellings such as 1.50 and 2E-2 would change if a number were parsed and written
                // again. The 20-digit one fits an unsigned 64-bit integer but not a signed one.
                return pick_of({"0", "-0", "1.50", "1e3", "2E-2", "12345678901234567890", "-7"});
            case 1:
                return pick_of({"true", "false", "null"});
            case 2:
            case 3:
            case 4:
                // These are already escaped JSON contents. The escaped quote checks that a scan
                // doesn't end the string too early.
                return string_text(pick_of(
                    {"plain", "caf\u00e9 \u2192", "esc\\\"aped", "tab\\tnl\\n", "\\u0041\\/"}));
            case 5:
            case 6:
                return object(layout, depth, budget - 1);
            default:
                return array(layout, depth, budget - 1);
        }
    }

    std::string object(const Layout& layout, int depth, int budget) {
        const int count = pick(4);
        std::vector<std::string> names = {"alpha",     "mcpServers", "hooks",
                                          "b\u00e9ta", "zeta",       "a b"};
        // Taking the first few of a shuffled list keeps the names within one object distinct, so
        // no document has duplicates.
        std::shuffle(names.begin(), names.end(), random_);
        std::vector<std::string> items;
        for (int i = 0; i < count; ++i) {
            std::string name = names[static_cast<std::size_t>(i)];
            // Sometimes a letter is written as an escape; the decoded name stays the same.
            std::string written = name == "alpha" && pick(2) == 0 ? "\\u0061lpha" : name;
            items.push_back("\"" + written + "\"" + layout.colon +
                            value(layout, depth + 1, budget));
        }
        return container('{', '}', items, layout, depth);
    }

    std::string array(const Layout& layout, int depth, int budget) {
        const int count = pick(4);
        std::vector<std::string> items;
        for (int i = 0; i < count; ++i)
            items.push_back(value(layout, depth + 1, budget));
        return container('[', ']', items, layout, depth);
    }

    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(random_); }
    std::string pick_of(std::initializer_list<const char*> options) {
        return *(options.begin() + pick(static_cast<int>(options.size())));
    }
    std::mt19937& random() { return random_; }

  private:
    static std::string string_text(std::string content) { return "\"" + content + "\""; }

    // Nested items arrive as finished text, already indented for depth + 1; this adds the line
    // breaks, padding and commas around them. An empty container is written without inner white
    // space in any layout.
    static std::string container(char open, char close, const std::vector<std::string>& items,
                                 const Layout& layout, int depth) {
        std::string out(1, open);
        if (items.empty())
            return out + close;
        const bool pretty = !layout.indent.empty();
        auto pad = [&](int level) {
            std::string p;
            for (int i = 0; i < level; ++i)
                p += layout.indent;
            return p;
        };
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (pretty)
                out += layout.newline + pad(depth + 1);
            out += items[i];
            if (i + 1 < items.size())
                out += ",";
        }
        if (pretty)
            out += layout.newline + pad(depth);
        return out + close;
    }

    std::mt19937 random_;
};

// Paths (through objects, and arrays by index) to every container in the tree.
void containers(const json& value, JsonPath path,
                std::vector<std::pair<JsonPath, const json*>>& out) {
    // The pointer leads into the caller's tree, which must stay alive and unchanged while the list
    // is in use. The root comes first, so the list is never empty.
    out.emplace_back(path, &value);
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            if (!member.is_object() && !member.is_array())
                continue;
            JsonPath deeper = path;
            deeper.push_back(name);
            containers(member, deeper, out);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!value[i].is_object() && !value[i].is_array())
                continue;
            JsonPath deeper = path;
            deeper.push_back(std::to_string(i));
            containers(value[i], deeper, out);
        }
    }
}

// Array indices aren't range-checked, so the path must come from this tree. The contains test
// matters because operator[] on a mutable object would insert a missing name.
json* at_path(json& root, const JsonPath& path, std::size_t count) {
    json* at = &root;
    for (std::size_t i = 0; i < count && at != nullptr; ++i) {
        if (at->is_array())
            at = &(*at)[std::stoul(path[i])];
        else if (at->is_object() && at->contains(path[i]))
            at = &(*at)[path[i]];
        else
            return nullptr;
    }
    return at;
}

// States the pruning rule apart from the editor's own code: stop at the first container that isn't
// empty, and keep empty ones whose parent is an array.
void prune(json& root, const JsonPath& path) {
    for (std::size_t n = path.size(); n >= 1; --n) {
        json* value = at_path(root, path, n);
        if (value == nullptr)
            continue;
        if (!(value->is_object() || value->is_array()) || !value->empty())
            return;
        json* parent = at_path(root, path, n - 1);
        if (parent == nullptr || !parent->is_object())
            return;
        parent->erase(path[n - 1]);
    }
}

bool only_objects(const json& root, const JsonPath& path) {
    const json* at = &root;
    for (const std::string& segment : path) {
        if (!at->is_object() || !at->contains(segment))
            return false;
        at = &(*at)[segment];
    }
    return at->is_object();
}

// The original and the result differ in one contiguous stretch.
bool one_splice(const std::string& before, const std::string& after) {
    // Suffix matching stops where the prefix ended, so no byte counts twice. The sum equals the
    // shorter length when one text is the other with a stretch put in. From {"a":1,"b":2} to
    // {"a":1} the prefix is 6 and the suffix 1, which makes 7, the length of the shorter.
    std::size_t prefix = 0;
    while (prefix < before.size() && prefix < after.size() && before[prefix] == after[prefix])
        ++prefix;
    std::size_t suffix = 0;
    while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
           before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix])
        ++suffix;
    return prefix + suffix == std::min(before.size(), after.size());
}

TEST(JsonEditPropertyTest, EditsOfGeneratedDocumentsChangeOnlyTheirSpliceAndProveTheirTree) {
    const std::vector<Layout> layouts = {
        {"", "", ":", false, false},        {"  ", "\n", ": ", true, false},
        {"  ", "\r\n", ": ", false, false}, {"\t", "\r\n", " : ", true, false},
        {"    ", "\n", ":", false, false},  {"  ", "\n", ": ", true, true},
        {"", "", ":", false, true},
    };
    int edits = 0;
    for (unsigned seed = 1; seed <= 300; ++seed) {
        Generator gen(seed);
        const Layout& layout = layouts[seed % layouts.size()];
        std::string text = (layout.bom ? "\xEF\xBB\xBF" : "") + gen.object(layout, 0, 3) +
                           (layout.final_newline ? layout.newline : "");
        if (layout.bom) {
            // A byte-order mark is not JSON: every edit is refused and nothing is returned to
            // write.
            EXPECT_EQ(set_member(text, {"mcpServers"}, "kivo-stories", 1), shape());
            EXPECT_EQ(remove_member(text, {}, "alpha", true), shape());
            continue;
        }
        const json tree = json::parse(text);
        std::vector<std::pair<JsonPath, const json*>> found;
        containers(tree, {}, found);
        const auto& [path, container] =
            found[static_cast<std::size_t>(gen.pick(static_cast<int>(found.size())))];
        SCOPED_TRACE(testing::Message() << "seed " << seed << "\n" << text);

        // Edits go to a copy, because `container` still points into `tree`.
        json expected = tree;
        JsonEditResult result;
        // Stays true for a new member, whose name the generator doesn't use, so nothing is
        // replaced, and for one removed member, whose pruning only widens the same cut.
        bool single = true;
        const int op = gen.pick(3);
        // set_member refuses paths through arrays, so such a pick falls through to a removal
        // below.
        if (op == 0 && only_objects(tree, path)) {
            // A new member, maybe under new levels.
            JsonPath target = path;
            if (gen.pick(2) == 0)
                target.push_back("fresh level");
            const json value = {{"command", "/opt/k\u00e9/kivo"}, {"args", {"--agent", 2}}};
            result = set_member(text, target, "kivo-stories", value);
            json* at = &expected;
            for (const std::string& segment : target)
                at = &(*at)[segment];
            (*at)["kivo-stories"] = value;
            ASSERT_TRUE(result) << static_cast<int>(result.error());
            // Setting the same value again must return the text as it is, without another splice.
            EXPECT_EQ(set_member(*result, target, "kivo-stories", value), JsonEditResult(*result));
        } else if (container->is_object() && !container->empty()) {
            auto member = container->begin();
            std::advance(member, gen.pick(static_cast<int>(container->size())));
            const std::string name = member.key();
            const bool pruning = gen.pick(2) == 0;
            result = remove_member(text, path, name, pruning);
            at_path(expected, path, path.size())->erase(name);
            if (pruning)
                prune(expected, path);
        } else if (container->is_array() && !container->empty()) {
            // The test is by equality, so equal items elsewhere in the array go as well. Those
            // cuts may lie apart, which is why the single-stretch check is made only when one item
            // went.
            const json victim = (*container)[static_cast<std::size_t>(
                gen.pick(static_cast<int>(container->size())))];
            const auto test = [&victim](const json& item) { return item == victim; };
            result = remove_array_items(text, path, test);
            json& array = *at_path(expected, path, path.size());
            json kept = json::array();
            for (const json& item : array)
                if (!test(item))
                    kept.push_back(item);
            single = array.size() - kept.size() == 1;
            array = kept;
            prune(expected, path);
        } else {
            continue;
        }
        ASSERT_TRUE(result) << static_cast<int>(result.error());
        EXPECT_EQ(json::parse(*result), expected) << *result;
        if (single) {
            EXPECT_TRUE(one_splice(text, *result)) << *result;
        }
        // The line endings the member chose are the only ones in the file.
        if (layout.newline == "\r\n") {
            for (std::size_t i = 0; i < result->size(); ++i)
                if ((*result)[i] == '\n') {
                    ASSERT_TRUE(i > 0 && (*result)[i - 1] == '\r');
                }
        }
        ++edits;
    }
    // Guards against a loop that mostly skips. Two of the seven layouts have a byte-order mark and
    // take 86 of the 300 seeds, so at most 214 edits can count; empty containers lower that
    // further.
    EXPECT_GT(edits, 150);
}

}  // namespace
}  // namespace kivo::stories
