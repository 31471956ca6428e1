/*
 * Checks the server at two levels: single lines through handle_line(), compared with whole reply
 * texts, and byte streams through run() over real pipes. Comparing texts instead of parsed values
 * also pins key order, spacing and the form of ids. The recording log shows what a reply doesn't,
 * such as the agent chosen or the reason for a refusal. Context and log last for a whole test, so
 * a test clears the log before it looks at the lines of its next step.
 */
#include "companion/mcp_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "companion/testing/companion_fixture.h"
#include "desktop/stories/story_prompt.h"

namespace kivo::companion {
namespace {

using nlohmann::json;
using testing::FakeRepoProbe;
using testing::RecordingLog;

// The test library builds a new fixture for each test, so an agent set in one can't reach another;
// within a test it stays from call to call.
class McpServerTest : public ::testing::Test {
protected:
    std::optional<std::string> handle(std::string_view line) { return server_.handle_line(line); }
    // For lines that must be answered. If no reply comes, the failure names the line and a null
    // value is returned, so the test goes on without reading an empty optional.
    json reply(std::string_view line) {
        auto text = handle(line);
        EXPECT_TRUE(text) << line;
        return text ? json::parse(*text) : json();
    }
    // Feeds `input` through run() over pipes; returns what was written and the exit code.
    std::pair<std::string, int> run(std::string input) {
        // The server reads in[0] and writes out[1]; the two threads hold the other ends.
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        // Needs its own thread because a pipe holds far less than the megabyte lines used here:
        // writing it all before run() starts would block for good. Closing in[1] after the last
        // byte is what gives run() its end of input.
        std::thread writer([fd = in[1], input = std::move(input)] {
            std::string_view rest = input;
            while (!rest.empty()) {
                const ssize_t n = ::write(fd, rest.data(), rest.size());
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
        std::string output;
        // Drains replies while the server is still running, so a full pipe can't stall it. The
        // loop ends once out[1] is closed.
        std::thread reader([fd = out[0], &output] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
            ::close(fd);
        });
        const int code = server_.run(in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        // out[1] has to be closed before the reader is joined, or its read would wait forever for
        // more.
        writer.join();
        reader.join();
        // Read only after the join, so the reader thread no longer touches `output`.
        return {output, code};
    }

    // The order of these members matters: context_ is given probe_, and server_ keeps references
    // to context_ and log_, so each must be built before the one that uses it.
    FakeRepoProbe probe_;
    RecordingLog log_;
    ServerContext context_{std::nullopt, std::nullopt, probe_};
    McpServer server_{context_, log_};
};

TEST_F(McpServerTest, AnswersRequestsAndRefusesMalformedMessages) {
    // An empty `reply` means that nothing may be written, an empty `log` that nothing may be
    // logged.
    struct Case {
        std::string line;
        std::optional<std::string> reply;
        std::optional<std::string> log;
    };
    // One level more than kMaxJsonDepth, so it fails to parse. The 128 levels below do parse and
    // are refused only because the message is an array, which the differing codes -32700 and
    // -32600 show.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
    // Near pairs mark the borders: an id of null is refused while a missing id makes a
    // notification, and an id alone is refused while an id with a result is a client's reply. The
    // tools/call without an id gets neither reply nor log line, since it never reaches dispatch().
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","method":"ping","id":7})", R"({"id":7,"jsonrpc":"2.0","result":{}})", std::nullopt},
        {R"({"jsonrpc":"2.0","method":"nope","id":"a"})",
         R"({"error":{"code":-32601,"message":"Method not found"},"id":"a","jsonrpc":"2.0"})", "method_not_found"},
        {"  {\"method\":\"ping\",\"id\":1}\r", R"({"id":1,"jsonrpc":"2.0","result":{}})", std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" \t ", std::nullopt, std::nullopt},
        {"\r", std::nullopt, std::nullopt},
        {"{nope", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})", "parse_error"},
        {R"({"method":"ping","id":1} x)", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})",
         "parse_error"},
        {deep, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})", "parse_error"},
        {deep_ok, R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})", "invalid_request"},
        {R"([{"method":"ping","id":1},{"method":"ping","id":2}])",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})", "invalid_request"},
        {R"({"method":"ping","id":null})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})",
         "invalid_request"},
        {R"({"method":"ping","id":true})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})",
         "invalid_request"},
        {R"({"method":"ping","id":[]})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})",
         "invalid_request"},
        {R"({"method":4,"id":{}})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":{},"jsonrpc":"2.0"})",
         "invalid_request"},
        {R"({"id":3})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":3,"jsonrpc":"2.0"})", "invalid_request"},
        {R"({"id":3,"result":{}})", std::nullopt, std::nullopt},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt, std::nullopt},
        {R"({"method":"tools/call","params":{"name":"save_story_seed","arguments":{"title":"t","what_happened":"w"}}})",
         std::nullopt, std::nullopt},
        {"{\"method\":\"ping\",\"id\":\"\xFF\"}", "{\"id\":\"\xEF\xBF\xBD\",\"jsonrpc\":\"2.0\",\"result\":{}}", std::nullopt},
        {R"({"method":"prompts/get","id":2})",
         R"({"error":{"code":-32602,"message":"Unknown prompt: "},"id":2,"jsonrpc":"2.0"})", "unknown_prompt"},
        {R"({"method":"prompts/get","id":2,"params":{"name":5}})",
         R"({"error":{"code":-32602,"message":"Unknown prompt: "},"id":2,"jsonrpc":"2.0"})", "unknown_prompt"},
        {R"({"method":"tools/call","id":9,"params":[]})",
         R"({"error":{"code":-32602,"message":"params must be an object"},"id":9,"jsonrpc":"2.0"})", std::nullopt},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the last line compared below can't stem from an earlier one.
        log_.lines.clear();
        EXPECT_EQ(handle(c.line), c.reply) << c.line;
        EXPECT_EQ(log_.lines.empty() ? std::nullopt : std::optional(log_.lines.back()), c.log) << c.line;
    }
}

// Covers ids whose text would change if they were printed from the parsed value, on result replies
// and on error replies.
TEST_F(McpServerTest, EchoesIdsExactlyAsWritten) {
    using namespace std::string_literals;
    // Thirty digits, far beyond 64 bits, so the parsed value is a rounded float and only the kept
    // text can give the digits back.
    const std::string big = "123456789012345678901234567890";
    struct Case {
        std::string line;
        std::optional<std::string> reply;
    };
    // 18446744073709551615 is the largest unsigned 64-bit value. The prompts/get case puts `"id":`
    // and the same digits into the prompt name: 35 characters, so the cut at 64 leaves it whole,
    // and its escaped quotes must keep the replacement from landing inside the message. The `s`
    // suffix keeps the bytes after a NUL, which a plain literal would lose on conversion to a
    // string.
    const std::vector<Case> cases = {
        {R"({"method":"ping","id":)" + big + "}", R"({"id":)" + big + R"(,"jsonrpc":"2.0","result":{}})"},
        {R"({"method":"ping","id":-)" + big + "}", R"({"id":-)" + big + R"(,"jsonrpc":"2.0","result":{}})"},
        {R"({"method":"nope","id":)" + big + "}",
         R"({"error":{"code":-32601,"message":"Method not found"},"id":)" + big + R"(,"jsonrpc":"2.0"})"},
        {R"({"id":)" + big + "}",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":)" + big + R"(,"jsonrpc":"2.0"})"},
        {R"({"method":"ping","id":1e2})", R"({"id":1e2,"jsonrpc":"2.0","result":{}})"},
        {R"({"method":"ping","id":18446744073709551615})", R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
        {R"({"method":"ping","params":[1],"id":[5],"id":6})", R"({"id":6,"jsonrpc":"2.0","result":{}})"},
        {R"({"method":"prompts/get","id":)" + big + R"(,"params":{"name":"\"id\":)" + big + R"("}})",
         R"({"error":{"code":-32602,"message":"Unknown prompt: \"id\":)" + big + R"("},"id":)" + big +
             R"(,"jsonrpc":"2.0"})"},
        // A NUL byte ends nothing: what follows it is not white space, so the line is refused.
        {"{\"method\":\"ping\",\"id\":1}\0GARBAGE"s,
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"{\"method\":\"ping\",\"id\":1}\0"s,
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"{\"method\":\"pi\0ng\",\"id\":1}"s,
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(handle(c.line), c.reply) << c.line;
}

// An unknown version, a version of the wrong type, empty params and no params must all give the
// default.
TEST_F(McpServerTest, EchoesOnlyKnownProtocolVersions) {
    struct Case {
        json params;
        const char* version;
    };
    // The null entry stands for a request without a "params" member; the loop leaves it out
    // instead of sending null.
    for (const Case& c : {Case{json{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
                          Case{json{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
                          Case{json{{"protocolVersion", "2099-01-01"}}, "2025-06-18"},
                          Case{json{{"protocolVersion", 3}}, "2025-06-18"}, Case{json::object(), "2025-06-18"},
                          Case{json(nullptr), "2025-06-18"}}) {
        json request{{"method", "initialize"}, {"id", 1}};
        if (!c.params.is_null()) request["params"] = c.params;
        EXPECT_EQ(reply(request.dump())["result"]["protocolVersion"], c.version) << request.dump();
    }
    // The rest of the reply doesn't depend on params, so one request without them is enough. The
    // objects are compared as parsed values, where key order doesn't matter.
    const json result = reply(R"({"method":"initialize","id":1})")["result"];
    EXPECT_EQ(
        result["serverInfo"],
        json::parse(R"({"name":"kivo-desktop-mcp","title":"Kivo Stories","version":"1.1.0"})"));
    EXPECT_EQ(result["capabilities"], json::parse(R"({"prompts":{"listChanged":false},"tools":{"listChanged":false}})"));
    // "this computer" where the Mac edition says "this Mac", twice.
    EXPECT_EQ(result["instructions"].get<std::string>().size(), 594u);
}

// The reply doesn't name the agent, so the log line is used to see which one was chosen.
TEST_F(McpServerTest, SetsTheAgentFromEachInitialize) {
    struct Case {
        const char* name;
        const char* agent;
    };
    // The first two names differ in case and separator but must both hit the desktop test, which
    // comes before the plain "claude" one.
    for (const Case& c : {Case{"Claude Desktop", "claude-desktop"}, Case{"CLAUDE-AI", "claude-desktop"},
                          Case{"claude-code", "claude-code"}, Case{"codex-mcp-client", "codex"}, Case{"Cursor", "unknown"}}) {
        log_.lines.clear();
        reply(json{{"method", "initialize"}, {"id", 1}, {"params", {{"clientInfo", {{"name", c.name}}}}}}.dump());
        EXPECT_EQ(log_.lines.back(), std::string("initialize agent=") + c.agent);
    }
    // A name that is no string leaves the agent alone; "unknown" is still there from the last case
    // of the loop.
    reply(R"({"method":"initialize","id":1,"params":{"clientInfo":{"name":7}}})");
    EXPECT_EQ(log_.lines.back(), "initialize agent=unknown");

    // With the agent fixed, a client name that would otherwise match must change nothing.
    context_.agent = stories::SeedAgent::ClaudeDesktop;
    context_.agent_fixed = true;
    reply(R"({"method":"initialize","id":1,"params":{"clientInfo":{"name":"codex"}}})");
    EXPECT_EQ(log_.lines.back(), "initialize agent=claude-desktop");
}

TEST_F(McpServerTest, ListsTheToolWithItsExactSchema) {
    // Parsed before comparing, so the line breaks and key order of this literal are free; every
    // value in it, descriptions included, must match tools_list().
    const json expected = json::parse(R"({"tools":[{
      "name":"save_story_seed","title":"Save a story seed",
      "description":"Save a short note about work worth telling colleagues about, as a story seed in the Kivo desktop app on this computer. Use it near the end of a session when something real happened (a problem solved, a result, something learned). Keep what the member decided or directed (`decision`, in their voice: \"I chose…\") apart from what you built for them (`what_happened`, in your name: \"Claude built…\" or \"we…\", never \"I built\" for your own work); the story credits them for their calls and names you for the building. Nothing leaves this computer: the member reviews, edits and approves the seed in Kivo → Story sources before anything is shared. Write plainly and factually; never include secrets, credentials, customer personal data or file paths. Text over a limit is refused, not cut.",
      "inputSchema":{"type":"object","required":["title","what_happened"],"additionalProperties":false,"properties":{
        "title":{"type":"string","minLength":1,"maxLength":120,"description":"A short headline for the story."},
        "what_happened":{"type":"string","minLength":1,"maxLength":2000,"description":"The problem, what was built (in your name when you built it) and the result, in plain words — the facts, not the code."},
        "decision":{"type":"string","maxLength":1000,"description":"What the member decided or directed, and why, in their voice (\"I\"). Only calls they actually made. Optional."},
        "why_it_mattered":{"type":"string","maxLength":1000,"description":"Who it helped or what changed because of it. Optional."},
        "reuse":{"type":"string","maxLength":400,"description":"What other teams can reuse (a pattern, a rule of thumb, a lesson). Leave it out when there is none. Optional."},
        "story_key":{"type":"string","pattern":"^k-[0-9a-f]{32}$","description":"The work's key, exactly as Kivo gave it to you in its reminder. Otherwise leave it out."},
        "pr_number":{"type":"integer","minimum":1,"description":"The pull request number Kivo's reminder gave you. Otherwise leave it out."},
        "via":{"type":"string","enum":["hook","ask","manual"],"description":"\"hook\" when Kivo's reminder (or your instructions at pull-request time) asked for this seed, \"ask\" when the member asked. Optional."},
        "open_questions":{"type":"array","maxItems":5,"items":{"type":"string","minLength":1,"maxLength":200},"description":"Things only the member can answer (e.g. the result in numbers). Optional."}}},
      "annotations":{"title":"Save a story seed","readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false}}]})");
    // The cursor is ignored and the full list comes back. The raw text is kept, because the checks
    // below look at its bytes.
    const auto text = handle(R"({"method":"tools/list","id":1,"params":{"cursor":"x"}})");
    // Stops the test here, since the lines below read the optional.
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text)["result"], expected);
    // Keys of every object in ascending byte order, no spaces, UTF-8 unescaped.
    EXPECT_EQ(*text, json::parse(*text).dump());
    // tools_list() writes title first, yet "decision" must lead the properties, because keys are
    // sorted in the dump.
    EXPECT_NE(text->find(R"("additionalProperties":false,"properties":{"decision":)"), std::string::npos);
    EXPECT_NE(text->find("Kivo \xE2\x86\x92 Story sources"), std::string::npos);
}

// Checks the listing, the fetched prompt and the error for an unknown name.
TEST_F(McpServerTest, ServesTheStorySeedPrompt) {
    EXPECT_EQ(
        reply(R"({"method":"prompts/list","id":1})")["result"],
        json::parse(
            R"({"prompts":[{"name":"story-seed","title":"Save this work as a story seed","description":"Ask the agent to write this session's work as a story seed (the problem, what you did, a decision, the result) for Kivo → Story sources.","arguments":[]}]})"));
    // The listing declares no arguments, and one sent anyway must neither fail nor show in the
    // text.
    const json prompt = reply(R"({"method":"prompts/get","id":1,"params":{"name":"story-seed","arguments":{"x":1}}})")["result"];
    EXPECT_EQ(prompt["description"], "Save this work as a story seed");
    // Has to hold before the lines below index element 0, which is not checked on a const value.
    ASSERT_EQ(prompt["messages"].size(), 1u);
    EXPECT_EQ(prompt["messages"][0]["role"], "user");
    EXPECT_EQ(prompt["messages"][0]["content"]["type"], "text");
    EXPECT_EQ(prompt["messages"][0]["content"]["text"],
              std::string(stories::STORY_SEED_ASK_PROMPT) + "\n\nPass `via`: \"ask\".");
    EXPECT_EQ(stories::STORY_SEED_ASK_PROMPT.size(), 1'940u);  // "my computer", not "my Mac"
    log_.lines.clear();
    // 70 letters go in and 64 come back, so a long name can't swell the error message.
    EXPECT_EQ(reply(json{{"method", "prompts/get"}, {"id", 1}, {"params", {{"name", std::string(70, 'p')}}}}.dump())["error"]["message"],
              "Unknown prompt: " + std::string(64, 'p'));
}

// Sends one stream that meets each framing rule in turn, then two runs without any input.
TEST_F(McpServerTest, FramesLinesByLengthAndEndOfInput) {
    const std::string ping = R"({"method":"ping","id":1})";
    // The request is 24 bytes, so 1,048,552 spaces bring the line to exactly the limit. It must be
    // accepted, and the padding trimmed.
    const std::string exact = ping + std::string(kMaxLineBytes - ping.size(), ' ');
    // Five lines go in and four replies come out: the full-length ping, the line one byte too
    // long, a ping ending in "\r\n", an empty line that gets no answer, and a ping ended only by
    // the end of input.
    const auto [output, code] = run(exact + "\n" + std::string(kMaxLineBytes + 1, 'x') + "\n" + ping + "\r\n\n" +
                                    R"({"method":"ping","id":2})");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(output, R"({"id":1,"jsonrpc":"2.0","result":{}})"
                      "\n"
                      R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"
                      "\n"
                      R"({"id":1,"jsonrpc":"2.0","result":{}})"
                      "\n"
                      R"({"id":2,"jsonrpc":"2.0","result":{}})"
                      "\n");
    // The overlong line arrives over many reads but must be logged once. Pings log nothing, so
    // only the closing entry follows.
    EXPECT_EQ(log_.lines, (std::vector<std::string>{"line_too_long", "closed"}));

    log_.lines.clear();
    EXPECT_EQ(run(""), (std::pair<std::string, int>{"", 0}));
    EXPECT_EQ(log_.lines, (std::vector<std::string>{"closed"}));

    // No standard input at all reads as empty input.
    log_.lines.clear();
    // Reading from descriptor -1 fails with EBADF before any byte was seen. The output descriptor
    // is just as invalid but isn't used, as there is nothing to answer.
    EXPECT_EQ(server_.run(-1, -1), 0);
    EXPECT_EQ(log_.lines, (std::vector<std::string>{"closed"}));
}

// Needs SIGPIPE ignored, as main() does it; otherwise the failed write would kill the test process
// instead of returning an error.
TEST_F(McpServerTest, EndsWithOneWhenAReplyCannotBeWritten) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);  // nobody reads the replies
    // Short enough for the pipe's own buffer, so it can be written before run() starts, without a
    // second thread.
    const std::string request = "{\"method\":\"ping\",\"id\":1}\n";
    ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    ::close(in[1]);
    // The request is read and handled normally; only the write of its reply fails, and run() must
    // return at once.
    EXPECT_EQ(server_.run(in[0], out[1]), 1);
    // "closed" is logged only at end of input, so its absence shows that the run ended on the
    // failed write.
    EXPECT_TRUE(log_.lines.empty());
    ::close(in[0]);
    ::close(out[1]);
}

}  // namespace
}  // namespace kivo::companion
