/*
 * Exercises the Codex helpers on strings held in memory: value parsing, the config scan, and
 * finding, inserting and removing the marked note. Expected results are written out in full, so a
 * changed byte in an edit or a reordered command fails. The exact sizes of the member-facing texts
 * are pinned as well.
 */
#include "desktop/stories/agents/codex.h"

#include <gtest/gtest.h>

#include "desktop/stories/agents/slash_commands.h"
#include "desktop/stories/story_prompt.h"

namespace kivo::stories {
namespace {

using Edited = std::expected<std::string, std::string>;

TEST(CodexTest, TomlStringValues) {
    struct Case {
        std::string_view value;
        std::optional<std::string> text;
    };
    // The third row has text after the closing quote, which must be ignored. The rows expecting
    // none cover multi-line quotes, bad or short escapes, a surrogate, a number past the Unicode
    // range, missing closing quotes and values that aren't strings.
    const Case cases[] = {
        {R"("C:\\Kivo\\kivo.exe")", R"(C:\Kivo\kivo.exe)"},
        {R"('C:\Kivo\kivo.exe' # literal)", R"(C:\Kivo\kivo.exe)"},
        {R"("a\"b\t\u00e9\U0001F600", rest)", "a\"b\t\u00e9\U0001F600"},
        {R"("")", ""},
        {"''", ""},
        {R"("""multi""")", std::nullopt},
        {"'''multi'''", std::nullopt},
        {R"("bad \q escape")", std::nullopt},
        {R"("\uD800")", std::nullopt},
        {R"("\u12")", std::nullopt},
        {R"("\U00110000")", std::nullopt},
        {R"("unterminated)", std::nullopt},
        {R"("ends in \)", std::nullopt},
        {"['array']", std::nullopt},
        {"bare", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toml_string_value(c.value), c.text) << c.value;
}

TEST(CodexTest, ServerCommandsFromOneLineTablesOnly) {
    // Line endings are mixed on purpose, and each path names the place it stands in, so a wrong
    // pick is easy to recognise in the failure output.
    const std::string config =
        "command = \"before any header\"\r\n"
        "[mcp_servers.kivo]\r\n"
        "  command = '/opt/kivo/kivo-desktop-mcp'\r\n"
        "[mcp_servers.\"with.dot\"]\n"
        "command = \"/two\"\n"
        "[mcp_servers.'single']\n"
        "# command = \"/commented\"\n"
        "command = \"/three\"\n"
        "[mcp_servers.kivo.env]\n"
        "command = \"/sub-table\"\n"
        "[other]\n"
        "command = \"/other\"\n"
        "[mcp_servers]\n"
        "inline = { args = [\"a\"], command = \"/inline\" }\n"
        "quoted = { note = \"command = '/no'\", command = '/after-quote' }\n"
        "spread = {\n"
        "  command = \"/spread\"\n"
        "}\n"
        "[mcp_servers.multi]\n"
        "command = \"\"\"/multi\"\"\"\n"
        "Command = \"/case\"\n";
    // `/spread` is left out because its line, read as an entry of the server list, has a value
    // that doesn't start with a brace. `Command` is left out because keys are compared with case.
    EXPECT_EQ(codex_server_commands(config),
              (std::vector<std::string>{"/opt/kivo/kivo-desktop-mcp", "/two", "/three", "/inline",
                                        "/after-quote"}));
}

TEST(CodexTest, TheBlockAndTheSlashCommandHaveTheirExactSizes) {
    // The block names "this computer" and "Kivo" where the Mac edition says "the member's Mac" and
    // "kivo"; only its markers and the server's name keep the lower-case word.
    EXPECT_EQ(CODEX_INSTRUCTIONS_BLOCK.size(), 1172u);
    // Twelve lines joined by line feeds give eleven, with none at the end.
    EXPECT_EQ(std::count(CODEX_INSTRUCTIONS_BLOCK.begin(), CODEX_INSTRUCTIONS_BLOCK.end(), '\n'),
              11);
    std::string words(CODEX_INSTRUCTIONS_BLOCK);
    // These pieces hold the lower-case word legitimately, so one occurrence of each is cut before
    // the search. If one were absent, find would give npos and erase would throw, failing the
    // test.
    for (std::string_view kept : {kAgentsBlockStart, kAgentsBlockEnd, std::string_view("`kivo-stories`")})
        words.erase(words.find(kept), kept.size());
    EXPECT_EQ(words.find("kivo"), std::string::npos);
    EXPECT_EQ(words.find("Mac"), std::string::npos);
    // The sentence runs across two source literals, so this also checks the space where they join.
    EXPECT_NE(words.find("Nothing leaves this computer until the member reviews it in Kivo."),
              std::string::npos);
    // The request names "my computer" where the Mac edition says "my Mac".
    EXPECT_EQ(story_seed_command_body().size(), 2058u);
    EXPECT_EQ(kUnpairedMarkers.size(), 164u);
}

TEST(CodexTest, InsertingThenRemovingTheBlockGivesTheTextBack) {
    // The samples end with no line feed, one, or CRLF pairs, because removal must take back only
    // what insertion added.
    for (const std::string before : {"", "# Mine", "# Mine\n", "# Mine\r\n\r\n"}) {
        auto inserted = insert_agents_block(before);
        ASSERT_TRUE(inserted);
        EXPECT_EQ(remove_agents_block(*inserted), Edited(before)) << before;
    }
    EXPECT_EQ(insert_agents_block(""), Edited(std::string(CODEX_INSTRUCTIONS_BLOCK) + "\n"));
    // The text's own line feed plus the added one leave a blank line before the block.
    EXPECT_EQ(insert_agents_block("a\n"),
              Edited("a\n\n" + std::string(CODEX_INSTRUCTIONS_BLOCK) + "\n"));
    // A hand-changed block is replaced exactly between its markers.
    const std::string old = "top\n<!-- kivo-stories:start -->old<!-- kivo-stories:end --> tail";
    // The space and `tail` stay directly behind the end marker, with no line feed put between.
    EXPECT_EQ(insert_agents_block(old),
              Edited("top\n" + std::string(CODEX_INSTRUCTIONS_BLOCK) + " tail"));
    EXPECT_EQ(remove_agents_block("no block"), Edited("no block"));
}

TEST(CodexTest, UnpairedMarkersAreRefused) {
    const std::string start(kAgentsBlockStart);
    const std::string end(kAgentsBlockEnd);
    // Lone, doubled and reversed markers are all ambiguous about which text is Kivo's, so both
    // edits must refuse with the same sentence.
    for (const std::string& text :
         {start, end, start + start + end, end + start, start + end + end}) {
        EXPECT_EQ(find_agents_block(text), AgentsBlock(std::string(kUnpairedMarkers))) << text;
        EXPECT_EQ(insert_agents_block(text),
                  Edited(std::unexpected(std::string(kUnpairedMarkers))));
        EXPECT_EQ(remove_agents_block(text),
                  Edited(std::unexpected(std::string(kUnpairedMarkers))));
    }
    // The range starts at 1, after the `x`; the extra 1 in its end is the `y` between the markers.
    EXPECT_EQ(find_agents_block("x" + start + "y" + end),
              AgentsBlock(ByteRange{1, 1 + start.size() + 1 + end.size()}));
}

}  // namespace
}  // namespace kivo::stories
