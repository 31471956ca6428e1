/*
 * Drives the sidecar commands through a real dispatcher and checks both the answers and the bytes
 * left on disk. A fixture points HOME, the XDG folders and CODEX_HOME into one temporary folder,
 * writes a small companion file there and registers the commands. Its tests plant agent files,
 * call commands and read the files back, often switching a feature on and then off to compare with
 * the member's exact text. The last test needs no dispatcher and calls registration_of directly.
 */
#include "desktop/stories/agents/story_sidecar.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/shell/dispatcher.h"
#include "desktop/stories/agents/claude_hook.h"
#include "desktop/stories/agents/codex.h"
#include "base/test_support.h"

namespace kivo::stories {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using base::testing::read_file;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::write_file;
using Answer = std::expected<json, std::string>;

// Runs posted work before post returns, so work handed to it has finished when the poster goes on
// and no test has to wait.
class InlineRunner final : public shell::TaskRunner {
  public:
    void post(std::function<void()> work) override { work(); }
};

// Builds the error side of an Answer, so one EXPECT_EQ compares a whole refusal, text included.
Answer refused(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The agents' files under a private HOME, XDG folders and CODEX_HOME, and the commands reached
// through the real dispatcher.
class SidecarTest : public ::testing::Test {
  protected:
    SidecarTest() : dispatcher(runner, runner) {
        write_file(companion_file, "#!/bin/sh\n");
        companion = companion_file;
        // The lookup reads the companion field at call time, so a test can reset it after
        // registration to act out a build with no helper.
        register_story_sidecar_commands(dispatcher, [this] { return companion; });
    }

    Answer call(std::string_view command, json args = json::object()) {
        // The responder captures this local by reference, so the reply has to come before call
        // returns, which is why the dispatcher gets inline runners. With no reply the caller
        // receives a marked refusal, not an empty optional.
        std::optional<Answer> answer;
        platform::InvokeCall invoke{"main", "kivo://app", std::string(command), std::move(args),
                                    platform::Responder([&](Answer a) { answer = std::move(a); })};
        EXPECT_TRUE(dispatcher.invoke(std::move(invoke))) << command;
        return answer ? *answer : refused("<no answer>");
    }
    Answer set(const char* feature, bool on) {
        return call("story_sidecar_set", {{"feature", feature}, {"on", on}});
    }
    json status() {
        auto answer = call("story_sidecar_status");
        // A failed status is recorded here and becomes a null value, so the calling test still
        // reaches its own checks.
        EXPECT_TRUE(answer);
        return answer ? *answer : json();
    }

    base::Path home() const { return dir.path() / "home"; }
    base::Path codex() const { return dir.path() / "codex"; }
    base::Path claude_app() const { return dir.path() / "config" / "Claude"; }

    // Declaration order matters: dir is built first because the later initialisers call
    // dir.path(), and runner exists before the dispatcher that is given it. Destruction runs the
    // other way, so the dispatcher goes before its runner and dir goes last.
    TempDir dir;
    ScopedEnv home_env{"HOME", (dir.path() / "home").string()};
    // Unset so that a value from the machine running the tests can't take part in finding the home
    // folder.
    ScopedEnv profile_env{"USERPROFILE", std::nullopt};
    ScopedEnv config_env{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
    ScopedEnv data_env{"XDG_DATA_HOME", (dir.path() / "data").string()};
    ScopedEnv codex_env{"CODEX_HOME", (dir.path() / "codex").string()};
    base::Path companion_file = dir.path() / "bin" / "kivo-desktop-mcp";
    std::optional<base::Path> companion;
    InlineRunner runner;
    shell::Dispatcher dispatcher;
};

TEST_F(SidecarTest, AFreshHomeReadsAllMissingOrOff) {
    fs::create_directories(home());
    // The whole answer is compared at once, so a field added, dropped or renamed fails here too.
    EXPECT_EQ(status(), json::parse(R"({"path": ")" + companion_file.string() +
                                    R"(", "server_name": "kivo-stories",
        "claude": "missing", "codex": "missing", "claude_command": "missing", "codex_command": "missing",
        "hook": "off", "codex_instructions": "off", "claude_app_present": false, "claude_app": "missing"})"));
    companion.reset();
    EXPECT_TRUE(status()["path"].is_null());
}

TEST_F(SidecarTest, ClaudeAppEntryOnRegistersAndOffRestoresTheMembersFileByteForByte) {
    // Not installed: refused, and nothing is created.
    EXPECT_EQ(set("claude_app", true),
              refused("The Claude app isn't on this Mac yet. Install it, then add Kivo."));
    EXPECT_FALSE(fs::exists(claude_app()));

    // CRLF endings, four-space indents, an inline server entry and no final newline: rewriting the
    // file through a JSON printer would lose these and fail the byte comparisons below.
    const std::string members =
        "{\r\n    \"globalShortcut\": \"Ctrl+Space\",\r\n    \"mcpServers\": {\r\n"
        "        \"files\": {\"command\": \"npx\", \"args\": [\"-y\", \"fs\"]}\r\n    }\r\n}";
    const base::Path config = claude_app() / "claude_desktop_config.json";
    write_file(config, members);
    EXPECT_EQ(status()["claude_app_present"], true);
    EXPECT_EQ(status()["claude_app"], "missing");

    auto on = set("claude_app", true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ((*on)["claude_app"], "registered");
    // The new entry goes in front of the member's own and takes up the file's line ending and
    // indent; the bytes around it stay the same.
    EXPECT_EQ(read_file(config),
              "{\r\n    \"globalShortcut\": \"Ctrl+Space\",\r\n    \"mcpServers\": {\r\n        "
              "\"kivo-stories\": "
              "{\"args\": [\"--agent\",\"claude-desktop\"],\"command\": \"" +
                  companion_file.string() +
                  "\"},\r\n        \"files\": {\"command\": \"npx\", \"args\": [\"-y\", "
                  "\"fs\"]}\r\n    }\r\n}");
    // The backup holds the text from before the change, so it must equal the planted file and not
    // the edited one.
    EXPECT_EQ(read_file(claude_app() / "claude_desktop_config.json.kivo-backup"), members);
    const std::string registered = read_file(config);
    // Switching on twice must not add a second entry or reformat the first.
    ASSERT_TRUE(set("claude_app", true));
    EXPECT_EQ(read_file(config), registered);

    auto off = set("claude_app", false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ((*off)["claude_app"], "missing");
    EXPECT_EQ(read_file(config), members);
}

TEST_F(SidecarTest, ClaudeAppOffRemovesAnEmptiedServerListAndNeedsNoFile) {
    // Switching off something that was never there succeeds and creates no folder, unlike
    // switching on, which is refused without the app.
    ASSERT_TRUE(set("claude_app", false));
    EXPECT_FALSE(fs::exists(claude_app()));
    // With no server list in the file, switching on has to add one and switching off has to take
    // the emptied list away again to get these bytes back.
    const std::string members = "{\n  \"theme\": \"dark\"\n}\n";
    write_file(claude_app() / "claude_desktop_config.json", members);
    ASSERT_TRUE(set("claude_app", true));
    ASSERT_TRUE(set("claude_app", false));
    EXPECT_EQ(read_file(claude_app() / "claude_desktop_config.json"), members);
    // A configuration that is not JSON is left as it is.
    write_file(claude_app() / "claude_desktop_config.json", "{,}");
    EXPECT_EQ(set("claude_app", true), refused("Your Claude app settings isn't in a shape Kivo can "
                                               "safely change, so it was left as it is."));
    // The file is still the broken one from above, yet the refusal is now about the helper: the
    // absent companion is reported ahead of the file's shape.
    companion.reset();
    EXPECT_EQ(set("claude_app", true),
              refused("This build of Kivo doesn't include the story-seed helper."));
}

TEST_F(SidecarTest, CodexInstructionsRoundTripByteForByte) {
    ASSERT_TRUE(set("codex_instructions", false));
    EXPECT_FALSE(fs::exists(codex() / "AGENTS.md"));
    // The three texts cover an empty file, one without a final newline and one with it, because
    // the separator added before the block must come out again exactly.
    for (const std::string members : {"", "# My rules\n\nBe brief.", "# My rules\n"}) {
        write_file(codex() / "AGENTS.md", members);
        auto on = set("codex_instructions", true);
        ASSERT_TRUE(on) << on.error();
        EXPECT_EQ((*on)["codex_instructions"], "on");
        auto off = set("codex_instructions", false);
        ASSERT_TRUE(off) << off.error();
        EXPECT_EQ((*off)["codex_instructions"], "off");
        EXPECT_EQ(read_file(codex() / "AGENTS.md"), members);
    }
    // A proper pair of markers around text that isn't ours reads as elsewhere, neither on nor off.
    write_file(codex() / "AGENTS.md", "<!-- kivo-stories:start -->mine<!-- kivo-stories:end -->");
    EXPECT_EQ(status()["codex_instructions"], "elsewhere");
    // Two start markers and no end leave no block to recognise, so the status is off. Switching on
    // is still refused, since the edit can't tell where a block would end, and the file keeps its
    // bytes.
    write_file(codex() / "AGENTS.md", "<!-- kivo-stories:start --><!-- kivo-stories:start -->");
    EXPECT_EQ(status()["codex_instructions"], "off");
    EXPECT_EQ(set("codex_instructions", true), refused(kUnpairedMarkers));
    EXPECT_EQ(read_file(codex() / "AGENTS.md"),
              "<!-- kivo-stories:start --><!-- kivo-stories:start -->");
}

TEST_F(SidecarTest, SlashCommandIsWrittenAndTheMembersOwnFileIsRefused) {
    auto added = call("story_sidecar_add_command", {{"agent", "claude"}});
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ((*added)["claude_command"], "added");
    const base::Path claude_file = home() / ".claude" / "commands" / "story-seed.md";
    EXPECT_EQ(read_file(claude_file), story_seed_command_body());
    // No temporary file may stay beside the command once it has been written.
    EXPECT_FALSE(fs::exists(home() / ".claude" / "commands" / "story-seed.md.tmp"));

    // An older file of ours is refreshed in place, keeping its path and mode.
    write_file(claude_file, "old <!-- kivo: story-seed --> text");
    ::chmod(claude_file.c_str(), 0640);
    ASSERT_TRUE(call("story_sidecar_add_command", {{"agent", "claude"}}));
    EXPECT_EQ(read_file(claude_file), story_seed_command_body());
    EXPECT_EQ(base::testing::file_mode(claude_file), 0640u);

    const base::Path codex_file = codex() / "prompts" / "story-seed.md";
    // This text lacks the marker comment that the older file above carried, so it counts as the
    // member's own and must survive the call.
    write_file(codex_file, "my own prompt");
    EXPECT_EQ(call("story_sidecar_add_command", {{"agent", "codex"}}), refused(kTheirCommand));
    EXPECT_EQ(read_file(codex_file), "my own prompt");
    EXPECT_EQ(status()["codex_command"], "theirs");
    fs::remove(codex_file);
    // A folder in the file's place gets the same refusal as a member's file.
    fs::create_directories(codex_file);
    EXPECT_EQ(call("story_sidecar_add_command", {{"agent", "codex"}}), refused(kTheirCommand));

    // Agent names are matched whole and by case, so neither a capital letter nor a longer name
    // gets through.
    EXPECT_EQ(call("story_sidecar_add_command", {{"agent", "Claude"}}),
              refused("Unknown coding agent."));
    EXPECT_EQ(call("story_sidecar_add_command", {{"agent", "claude-code"}}),
              refused("Unknown coding agent."));
}

TEST_F(SidecarTest, HookOffStripsOnlyOurEntries) {
    const std::string member_hook = R"({"type": "command", "command": "notify-send done"})";
    // The member's entry sits in the same inner list as ours, so removing the whole group or the
    // whole Stop list would lose it.
    const std::string settings =
        "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"matcher\": \"\",\n"
        "        \"hooks\": [\n          {\"type\": \"command\", \"command\": "
        "\"/old/kivo-desktop-mcp hook stop\"},\n"
        "          " +
        member_hook + "\n        ]\n      }\n    ]\n  },\n  \"model\": \"opus\"\n}\n";
    write_file(home() / ".claude" / "settings.json", settings);
    // The command names the companion's file but under /old, not the fixture's bin folder, hence
    // elsewhere and not on.
    EXPECT_EQ(status()["hook"], "elsewhere");
    EXPECT_EQ(set("hook", true), refused(kStopHookUnavailable));

    auto off = set("hook", false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ((*off)["hook"], "off");
    // Just our entry is gone, with its comma and line; the matcher, the surrounding group and the
    // model setting are as they were.
    EXPECT_EQ(read_file(home() / ".claude" / "settings.json"),
              "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"matcher\": \"\",\n        "
              "\"hooks\": [\n          " +
                  member_hook + "\n        ]\n      }\n    ]\n  },\n  \"model\": \"opus\"\n}\n");
}

TEST_F(SidecarTest, ArgumentsAndHomeFolder) {
    EXPECT_EQ(set("hooks", true), refused("Unknown setting."));
    auto missing = call("story_sidecar_set", {{"feature", "hook"}});
    ASSERT_FALSE(missing);
    // The exact wording is left open; the error only has to name the argument that was left out.
    EXPECT_NE(missing.error().find("`on`"), std::string::npos) << missing.error();
    // This inner override is destroyed at the end of the test, before the fixture's own HOME
    // override, so the two unwind in the right order.
    ScopedEnv no_home{"HOME", std::nullopt};
    // CODEX_HOME is still set here, so the refusal shows that a home folder is required even for
    // files that would not lie under it.
    EXPECT_EQ(set("codex_instructions", true), refused("Couldn't find your home folder."));
    EXPECT_EQ(call("story_sidecar_add_command", {{"agent", "codex"}}),
              refused("Couldn't find your home folder."));
    // Status has no refusal for a missing home: it still gives the companion's path and reports
    // the rest as absent or off.
    const json bare = status();
    EXPECT_EQ(bare["path"], companion_file.string());
    EXPECT_EQ(bare["claude_app_present"], false);
    EXPECT_EQ(bare["hook"], "off");
}

TEST_F(SidecarTest, RegistrationsAreReadFromEachAgentsFiles) {
    const std::string path = companion_file.string();
    // Only inside one project of .claude.json, under another server name.
    write_file(home() / ".claude.json",
               R"({"projects": {"/w": {"mcpServers": {"mine": {"command": ")" + path + R"("}}}}})");
    EXPECT_EQ(status()["claude"], "registered");
    // The unreadable state file must not end the search, because the registration in settings.json
    // still counts.
    write_file(home() / ".claude.json", "not json");
    write_file(home() / ".claude" / "settings.json",
               R"({"mcpServers": {"k": {"command": ")" + path + R"("}}})");
    EXPECT_EQ(status()["claude"], "registered");

    write_file(codex() / "config.toml", "[mcp_servers.kivo-stories]\ncommand = \"" + path + "\"\n");
    EXPECT_EQ(status()["codex"], "registered");
    // The same path in a triple-quoted TOML string is expected to read as missing, where the plain
    // quoted form above reads as registered.
    write_file(codex() / "config.toml",
               "[mcp_servers.kivo-stories]\ncommand = \"\"\"" + path + "\"\"\"\n");
    EXPECT_EQ(status()["codex"], "missing");
}

TEST(RegistrationTest, CommandsAgainstTheCompanion) {
    TempDir dir;
    const base::Path companion = dir.path() / "bin" / "kivo-desktop-mcp";
    write_file(companion, "x");
    // The link leads to the companion's own folder, so a command through it has a different text
    // but reaches the same file.
    fs::create_symlink(dir.path() / "bin", dir.path() / "link");
    const std::string text = companion.string();
    struct Case {
        std::vector<std::string> commands;
        std::optional<base::Path> companion;
        Registration expected;
    };
    // A double slash, a dot segment and a trailing slash spell the same path, so plain text
    // comparison would miss it.
    const std::string doubled = dir.path().string() + "//bin/./kivo-desktop-mcp/";
    // The rows fix three rules. A command that leads to the companion is registered; one that
    // merely has its file name, in whatever case and with either kind of slash, is elsewhere;
    // others are missing. Without a known companion the name alone can give no more than
    // elsewhere. In a list, a registered command wins over an earlier one that is elsewhere.
    const Case cases[] = {
        {{}, companion, Registration::Missing},
        {{"/usr/bin/other"}, companion, Registration::Missing},
        {{text}, std::nullopt, Registration::Elsewhere},
        {{"/usr/bin/other"}, std::nullopt, Registration::Missing},
        {{doubled}, companion, Registration::Registered},
        {{(dir.path() / "link" / "kivo-desktop-mcp").string()},
         companion,
         Registration::Registered},
        {{"/elsewhere/KIVO-DESKTOP-MCP"}, companion, Registration::Elsewhere},
        {{"/elsewhere/KIVO-DESKTOP-MCP", text}, companion, Registration::Registered},
        {{"C:\\Kivo\\kivo-desktop-mcp"}, companion, Registration::Elsewhere},
    };
    for (const Case& c : cases)
        EXPECT_EQ(registration_of(c.commands, c.companion), c.expected)
            << (c.commands.empty() ? "" : c.commands[0]);
}

}  // namespace
}  // namespace kivo::stories
