/*
 * Checks how our Stop hooks are recognized, stripped and refused, and how server commands are
 * listed. The strip tests compare whole texts, so a change to the spacing or commas around a
 * removed entry fails them. Tests that touch files work in a temporary directory and pass its
 * paths in, so the member's real settings aren't involved. Errors are compared by their full
 * sentence through the two std::expected aliases.
 */
#include "desktop/stories/agents/claude_hook.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/stories/agents/json_edit.h"
#include "base/test_support.h"

namespace kivo::stories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using base::testing::read_file;
using base::testing::TempDir;
using base::testing::write_file;
using Stripped = std::expected<std::string, std::string>;
using Done = std::expected<void, std::string>;

// Builds the error side of a Done, so EXPECT_EQ compares the message as well as the failure.
Done failed_with(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The raw string holds JSON escapes; once parsed, the command is the quoted path followed by hook
// stop.
constexpr std::string_view kOurs =
    R"({"type": "command", "command": "\"/opt/Kivo/kivo-desktop-mcp\" hook stop"})";
// The sentences are written out here and not built with edit_failure_text, so a change in the
// wording shows up as a failure.
constexpr std::string_view kShapeText =
    "Your Claude Code settings isn't in a shape Kivo can safely change, so it was left as it is.";
constexpr std::string_view kUnsafeText =
    "Kivo couldn't change your Claude Code settings safely, so it was left as it is.";

std::string ours() {
    return std::string(kOurs);
}

TEST(ClaudeHookTest, OurEntriesAreTheCompanionsHookStopQuotedOrNot) {
    struct Case {
        json entry;
        bool ours;
    };
    // The refusals cover another program, different letter case, a command that isn't a string and
    // an entry that isn't an object.
    const Case cases[] = {
        {json::parse(kOurs), true},
        {{{"command", "/home/m/other/kivo-desktop-mcp hook stop"}}, true},
        {{{"command", "/usr/bin/other-mcp hook stop"}}, false},
        {{{"command", "/opt/kivo-desktop-mcp HOOK STOP"}}, false},
        {{{"command", 7}}, false},
        {"kivo-desktop-mcp hook stop", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_our_hook(c.entry), c.ours) << c.entry.dump();
}

TEST(ClaudeHookTest, StripRemovesOnlyOurEntries) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const std::string member = R"({"type": "command", "command": "say done"})";
    // The cases follow the two branches of strip_stop_hooks: groups that go whole, and groups that
    // lose just our entry. The last three expect the input back unchanged.
    const Case cases[] = {
        {"a group of ours alone goes, and the emptied Stop and hooks with it",
         "{\n  \"model\": \"x\",\n  \"hooks\": {\n    \"Stop\": [\n      {\"matcher\": \"\", "
         "\"hooks\": [" +
             ours() + "]}\n    ]\n  }\n}\n",
         "{\n  \"model\": \"x\"\n}\n"},
        {"beside a member's entry only ours goes",
         "{\"hooks\": {\"Stop\": [{\"matcher\": \"*\", \"hooks\": [" + ours() + ", " + member +
             "]}]}}",
         "{\"hooks\": {\"Stop\": [{\"matcher\": \"*\", \"hooks\": [" + member + "]}]}}"},
        {"a group with a member's own extra member keeps it and loses its hooks",
         "{\"hooks\": {\"Stop\": [{\"matcher\": \"\", \"hooks\": [" + ours() + "], \"note\": 1}]}}",
         "{\"hooks\": {\"Stop\": [{\"matcher\": \"\", \"note\": 1}]}}"},
        {"two identical groups go in one pass",
         "{\"hooks\": {\"Stop\": [{\"hooks\": [" + ours() + "]}, {\"hooks\": [" + member +
             "]}, {\"hooks\": [" + ours() + "]}], \"Start\": []}}",
         "{\"hooks\": {\"Stop\": [{\"hooks\": [" + member + "]}], \"Start\": []}}"},
        {"nothing of ours", "{\"hooks\": {\"Stop\": [{\"hooks\": [" + member + "]}]}}",
         "{\"hooks\": {\"Stop\": [{\"hooks\": [" + member + "]}]}}"},
        {"a top level that is an array holds nothing of ours", "[1]", "[1]"},
        {"a Stop that is not an array", R"({"hooks": {"Stop": {"a": 1}}})",
         R"({"hooks": {"Stop": {"a": 1}}})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(strip_stop_hooks(c.before), Stripped(c.after)) << c.name;
    // Empty text and JSON with a comment both fail to parse, which is reported as the shape
    // sentence and not as nothing to remove.
    EXPECT_EQ(strip_stop_hooks(""), Stripped(std::unexpected(std::string(kShapeText))));
    EXPECT_EQ(strip_stop_hooks("{// x\n}"), Stripped(std::unexpected(std::string(kShapeText))));
}

TEST(ClaudeHookTest, ARemovalThatNeedsSixtyFourEditsIsRefused) {
    std::string groups;
    // Each group pairs our entry with one of the member's, so none can go whole and each costs a
    // pass. The number in "mine 0", "mine 1" and so on also keeps the groups distinct.
    for (int i = 0; i < 64; ++i) {
        if (i > 0)
            groups += ",";
        groups +=
            "{\"hooks\": [" + ours() + ", {\"command\": \"mine " + std::to_string(i) + "\"}]}";
    }
    const std::string text = "{\"hooks\": {\"Stop\": [" + groups + "]}}";
    EXPECT_EQ(strip_stop_hooks(text), Stripped(std::unexpected(std::string(kUnsafeText))));
    // 63 such groups are fine.
    const std::string fewer =
        "{\"hooks\": {\"Stop\": [" + groups.substr(groups.find(",{") + 1) + "]}}";
    // Entries inside a group are separated by a comma and a space, so the first ",{" lies between
    // groups and the cut drops group 0. The 63 edits then leave one look before the limit.
    EXPECT_TRUE(strip_stop_hooks(fewer));
}

TEST(ClaudeHookTest, RemovalTakesThePermissionOnlyWhenTheRecordSaysWeAddedIt) {
    TempDir dir;
    const base::Path settings = dir.path() / ".claude" / "settings.json";
    const base::Path record = dir.path() / "stories-hook-install.json";
    const std::string text =
        "{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp__kivo-stories__save_story_seed\"\n"
        "    ]\n  },\n  \"hooks\": {\"Stop\": [{\"hooks\": [" +
        ours() + "]}]},\n  \"x\": 1\n}";
    write_file(settings, text);
    // No record exists yet, so the hook goes while the identical permission text stays.
    ASSERT_TRUE(remove_stop_hook_at(settings, record));
    EXPECT_EQ(
        read_file(settings),
        "{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp__kivo-stories__save_story_seed\"\n"
        "    ]\n  },\n  \"x\": 1\n}");

    write_file(settings, text);
    write_file(record, R"({"permission_added": true, "other": 1})");
    // With the record both go, along with the objects and arrays they leave empty, until "x" alone
    // remains.
    ASSERT_TRUE(remove_stop_hook_at(settings, record));
    EXPECT_EQ(read_file(settings), "{\n  \"x\": 1\n}");
    EXPECT_FALSE(fs::exists(record));

    // A missing settings file: nothing to do, and the record goes.
    write_file(record, R"({"permission_added": true})");
    ASSERT_TRUE(remove_stop_hook_at(dir.path() / "none.json", record));
    EXPECT_FALSE(fs::exists(record));
    // With the record, a top level the permission removal cannot walk is the shape message.
    write_file(settings, "[]");
    write_file(record, R"({"permission_added": true})");
    // Stripping accepts the array as holding nothing of ours; it is the permission step that
    // fails. The record must survive this, or a retry would no longer know that the permission was
    // added.
    EXPECT_EQ(remove_stop_hook_at(settings, record), failed_with(kShapeText));
    EXPECT_TRUE(fs::exists(record));
    EXPECT_FALSE(read_hook_install(dir.path() / "absent.json"));
    write_file(record, R"({"permission_added": "yes"})");
    EXPECT_FALSE(read_hook_install(record));
}

TEST(ClaudeHookTest, TurningTheHookOnIsRefusedWithoutTouchingAFile) {
    TempDir dir;
    // The companion's path is given but no such file is created, which shows that the refusal
    // doesn't depend on it being there.
    EXPECT_EQ(set_stop_hook(dir.path(), true, dir.path() / "kivo-desktop-mcp"),
              failed_with(kStopHookUnavailable));
    EXPECT_EQ(set_stop_hook(dir.path(), true, std::nullopt),
              failed_with("This build of Kivo doesn't include the story-seed helper."));
    // Covers both refusals above: neither may leave a settings file or a record behind.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ClaudeHookTest, ServerCommandsInNameOrderTopLevelFirst) {
    // Names are out of order on purpose: "/b" stands before "/a" and "b" before "a". Server "n"
    // has a number as its command and "c" has none, so both are left out and the result is x, y,
    // q, p.
    const json document = json::parse(R"({
        "projects": {"/b": {"mcpServers": {"p": {"command": "p"}}}, "/a": {"mcpServers": {"n": {"command": 5}, "q": {"command": "q"}}}},
        "mcpServers": {"b": {"command": "y"}, "a": {"command": "x"}, "c": {}}
    })");
    EXPECT_EQ(claude_json_commands(document), (std::vector<std::string>{"x", "y", "q", "p"}));
    EXPECT_TRUE(claude_json_commands(json::array()).empty());
}

TEST(ClaudeHookTest, OurStopHooksInDocumentOrder) {
    // The 3, the "x" and the 2 are wrong shapes placed between two real entries, one bare and one
    // with the closing quote, so the search has to continue past them.
    const json settings = json::parse(R"({"hooks": {"Stop": [
        {"hooks": [{"command": "a/kivo-desktop-mcp hook stop"}, 3]}, {"hooks": "x"}, 2,
        {"hooks": [{"command": "b/kivo-desktop-mcp\" hook stop"}]}]}})");
    ASSERT_EQ(our_stop_hooks(settings).size(), 2u);
    EXPECT_EQ(our_stop_hooks(settings)[1]["command"], "b/kivo-desktop-mcp\" hook stop");
}

}  // namespace
}  // namespace kivo::stories
