/*
 * Serves one client over a pair of file descriptors, one JSON-RPC message per line. run() gathers
 * bytes into lines and hands each to handle_line(), which repairs, parses and checks it before
 * dispatch() picks the answer by method name; the answer is dumped as one line and written before
 * the next is handled. Blank lines, notifications and a client's own replies produce no output.
 * initialize() may set the agent in the shared context, which later tool calls receive. A
 * malformed message gets an error reply and the loop goes on, while a failed read or write ends
 * run() with 1.
 */
#include "companion/mcp_server.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "companion/save_tool.h"
#include "desktop/stories/story_prompt.h"
#include "base/strict_json.h"
#include "base/unicode_text.h"

namespace kivo::companion {
namespace {

using nlohmann::json;

// Goes out in the initialize reply. The test pins its length at 594 bytes of UTF-8, so a change of
// wording has to be matched there.
constexpr std::string_view kServerInstructions =
    "kivo-stories saves story seeds on this computer for the Kivo desktop app. When a work session "
    "produced something "
    "worth telling colleagues about (a problem solved, a result, something learned), call "
    "save_story_seed once "
    "near the end with a short title and what happened. Keep what the member decided or directed "
    "(`decision`, in "
    "their voice) apart from what you built for them (`what_happened`, in your name). Nothing "
    "leaves this computer: the "
    "member reviews, edits and approves every seed in Kivo \u2192 Story sources first. Never "
    "include secrets, "
    "credentials, customer personal data or file paths.";

// The test compares this text whole, and it tells the agent which voice belongs in `decision` and
// which in `what_happened`; keep it in step with the property descriptions in tools_list().
constexpr std::string_view kToolDescription =
    "Save a short note about work worth telling colleagues about, as a story seed in the Kivo "
    "desktop app on this "
    "computer. Use it near the end of a session when something real happened (a problem solved, a "
    "result, something "
    "learned). Keep what the member decided or directed (`decision`, in their voice: \"I "
    "chose\u2026\") apart "
    "from what you built for them (`what_happened`, in your name: \"Claude built\u2026\" or "
    "\"we\u2026\", never "
    "\"I built\" for your own work); the story credits them for their calls and names you for the "
    "building. "
    "Nothing leaves this computer: the member reviews, edits and approves the seed in Kivo \u2192 "
    "Story sources before "
    "anything is shared. Write plainly and factually; never include secrets, credentials, customer "
    "personal data "
    "or file paths. Text over a limit is refused, not cut.";

// Used as the title in prompts/list and again as the description in prompts/get.
constexpr std::string_view kPromptTitle = "Save this work as a story seed";

// The library keeps object keys sorted, so the dump puts "error" before "id" whatever the order
// here. Callers pass a null id when none could be read from the message.
json error_response(int code, std::string_view message, json id) {
    return json{{"error", json{{"code", code}, {"message", message}}}, {"id", std::move(id)}, {"jsonrpc", "2.0"}};
}

// Sorted keys put "id" ahead of "result", so the first "id" in the text is the reply's own even if
// the result holds a member of that name.
json result_response(json result, json id) {
    return json{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

// An indent of -1 keeps the dump on one line, and line breaks inside strings come out escaped, so
// a reply can't split its own frame. Turning ASCII escaping off leaves UTF-8 as it is, and the
// replace handler writes U+FFFD for invalid bytes where the default would throw.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A reply carrying the client's numeric id as the client wrote it: a number too large for 64 bits
// is held as a float, whose text would be another number. The reply's top-level "id" is the only
// member of that name an unescaped search can meet (the error object, written before it, has
// none; every quote inside a text is escaped).
std::string with_id_as_written(std::string reply, const json& id, std::string_view id_text) {
    if (!id.is_number() || id_text.empty()) return reply;
    // Dumping the held id again gives exactly the text it has inside the reply, rounded or not, so
    // the search needs no knowledge of how the library prints numbers.
    const std::string written = "\"id\":" + compact(id);
    const std::size_t at = reply.find(written);
    // The 5 is the length of `"id":`. That prefix stays and only the digits after it are exchanged
    // for the client's own.
    if (at != std::string::npos) reply.replace(at + 5, written.size() - 5, id_text);
    return reply;
}

// Without a min_length the schema has no "minLength", so an optional text may also be sent empty.
json string_property(std::string_view description, std::optional<int> min_length, int max_length) {
    json property{{"type", "string"}, {"maxLength", max_length}, {"description", description}};
    if (min_length) property["minLength"] = *min_length;
    return property;
}

}  // namespace

// Matches parts of the name without regard to ASCII case. The desktop names must be tried first
// because they contain "claude" too: "CLAUDE-AI" becomes "claude-ai" and stops at the first test,
// while "claude-code" falls through to the second.
stories::SeedAgent agent_from_client_name(std::string_view name) {
    std::string lower(name);
    // Done by hand so that the locale has no say and bytes outside A to Z, such as parts of UTF-8
    // characters, stay unchanged.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    if (has("claude-ai") || has("claude desktop") || has("claude-desktop")) return stories::SeedAgent::ClaudeDesktop;
    if (has("claude")) return stories::SeedAgent::ClaudeCode;
    if (has("codex")) return stories::SeedAgent::Codex;
    return stories::SeedAgent::Unknown;
}

// Describes the arguments to the client. dispatch() does not compare a call with this schema; it
// passes params to call_save_story_seed() as they came, so a limit changed here changes only what
// the client is told.
json tools_list() {
    json properties{
        {"title", string_property("A short headline for the story.", 1, 120)},
        {"what_happened", string_property("The problem, what was built (in your name when you "
                                          "built it) and the result, in plain "
                                          "words \u2014 the facts, not the code.",
                                          1, 2000)},
        {"decision", string_property("What the member decided or directed, and why, in their voice "
                                     "(\"I\"). Only calls they "
                                     "actually made. Optional.",
                                     std::nullopt, 1000)},
        {"why_it_mattered",
         string_property("Who it helped or what changed because of it. Optional.", std::nullopt,
                         1000)},
        {"reuse",
         string_property(
             "What other teams can reuse (a pattern, a rule of thumb, a lesson). Leave it out "
             "when there is none. Optional.",
             std::nullopt, 400)},
        {"story_key", json{{"type", "string"},
                           {"pattern", "^k-[0-9a-f]{32}$"},
                           {"description",
                            "The work's key, exactly as Kivo gave it to you in its reminder. "
                            "Otherwise leave it out."}}},
        {"pr_number",
         json{{"type", "integer"},
              {"minimum", 1},
              {"description",
               "The pull request number Kivo's reminder gave you. Otherwise leave it out."}}},
        {"via", json{{"type", "string"},
                     {"enum", json::array({"hook", "ask", "manual"})},
                     {"description",
                      "\"hook\" when Kivo's reminder (or your instructions at pull-request time) "
                      "asked for this seed, \"ask\" when the member asked. Optional."}}},
        {"open_questions",
         json{{"type", "array"},
              {"maxItems", 5},
              {"items", json{{"type", "string"}, {"minLength", 1}, {"maxLength", 200}}},
              {"description",
               "Things only the member can answer (e.g. the result in numbers). Optional."}}},
    };
    // The hints tell the client that a call writes something, destroys nothing, is not the same
    // when repeated and reaches no outside system.
    json tool{
        {"name", "save_story_seed"},
        {"title", "Save a story seed"},
        {"description", kToolDescription},
        {"inputSchema", json{{"type", "object"},
                             {"properties", std::move(properties)},
                             {"required", json::array({"title", "what_happened"})},
                             {"additionalProperties", false}}},
        {"annotations", json{{"title", "Save a story seed"},
                             {"readOnlyHint", false},
                             {"destructiveHint", false},
                             {"idempotentHint", false},
                             {"openWorldHint", false}}},
    };
    return json{{"tools", json::array({std::move(tool)})}};
}

// The name here must equal the one dispatch() compares in prompts/get, or a client would be
// offered a prompt it can't fetch.
json prompts_list() {
    return json{{"prompts", json::array({json{
                                {"name", "story-seed"},
                                {"title", kPromptTitle},
                                {"description",
                                 "Ask the agent to write this session's work as a story seed (the "
                                 "problem, what you did, a decision, the result) for Kivo \u2192 "
                                 "Story sources."},
                                {"arguments", json::array()},
                            }})}};
}

// Has no error path: absent or oddly typed params leave the agent as it was and give the default
// protocol version.
json McpServer::initialize(const json& params) {
    // A fixed agent wins over the client's name. Otherwise each initialize with a string name
    // replaces the agent, even with Unknown.
    if (!context_.agent_fixed && params.is_object()) {
        auto info = params.find("clientInfo");
        if (info != params.end() && info->is_object()) {
            auto name = info->find("name");
            if (name != info->end() && name->is_string())
                context_.agent = agent_from_client_name(name->get_ref<const std::string&>());
        }
    }
    // Logged after the choice above, so the line shows the agent now in force.
    log_.log_line("initialize agent=" + std::string(stories::seed_agent_text(context_.agent)));
    // The newest of the three known versions is the default. A client asking for a known one gets
    // it back; a client asking for another learns from the reply what the server speaks.
    std::string version = "2025-06-18";
    if (params.is_object()) {
        auto asked = params.find("protocolVersion");
        if (asked != params.end() && asked->is_string()) {
            const std::string& text = asked->get_ref<const std::string&>();
            if (text == "2025-06-18" || text == "2025-03-26" || text == "2024-11-05") version = text;
        }
    }
    // Both listChanged flags are false because the lists are fixed and run() writes only in answer
    // to a line.
    return json{
        {"protocolVersion", version},
        {"capabilities",
         json{{"tools", json{{"listChanged", false}}}, {"prompts", json{{"listChanged", false}}}}},
        {"serverInfo",
         json{{"name", kProgramName}, {"title", "Kivo Stories"}, {"version", kVersion}}},
        {"instructions", kServerInstructions},
    };
}

// Expects an id that handle_line() has found to be a number or a string, and params that may be
// null or of any JSON type. Method names match exactly, and no earlier initialize is required.
json McpServer::dispatch(const std::string& method, const json& params, const json& id) {
    if (method == "initialize") return result_response(initialize(params), id);
    if (method == "ping") return result_response(json::object(), id);
    if (method == "tools/list") return result_response(tools_list(), id);
    if (method == "prompts/list") return result_response(prompts_list(), id);
    if (method == "tools/call") {
        // An error from the tool becomes -32602 (invalid params) with the tool's own text as the
        // message.
        auto answer = call_save_story_seed(context_, params, log_);
        if (!answer) return error_response(-32602, answer.error(), id);
        return result_response(std::move(*answer), id);
    }
    if (method == "prompts/get") {
        // Stays empty when params is no object or the name is missing or not a string, so these
        // cases end in the unknown-prompt error below.
        std::string name;
        if (params.is_object()) {
            auto it = params.find("name");
            if (it != params.end() && it->is_string()) name = it->get<std::string>();
        }
        if (name != "story-seed") {
            log_.log_line("unknown_prompt");
            // The name comes from the client, so only its first 64 characters are echoed: 70
            // letters come back as 64.
            return error_response(-32602, "Unknown prompt: " + std::string(base::first_chars(name, 64)), id);
        }
        // Appends the `via` value so that a seed written from this prompt is marked as asked for;
        // "ask" is one of the values the schema allows.
        std::string text(stories::STORY_SEED_ASK_PROMPT);
        text += "\n\nPass `via`: \"ask\".";
        return result_response(
            json{{"description", kPromptTitle},
                 {"messages", json::array({json{{"role", "user"}, {"content", json{{"type", "text"}, {"text", text}}}}})}},
            id);
    }
    log_.log_line("method_not_found");
    return error_response(-32601, "Method not found", id);
}

// The text of such a line is already dropped, so its id can't be known and the reply carries null.
std::string McpServer::line_too_long() {
    log_.log_line("line_too_long");
    return compact(error_response(-32700, "Parse error", nullptr));
}

// The order of the checks decides who gets an answer: JSON first, then the message's shape, then
// the method, then whether an id is there, and last the id's type. An empty result means nothing
// is to be written.
std::optional<std::string> McpServer::handle_line(std::string_view raw) {
    // Repair comes before parsing so that a stray byte inside a string doesn't cost the whole
    // message: an id of "\xFF" is answered with U+FFFD. `text` is a view into this string, which
    // must live as long.
    const std::string repaired = base::repair_utf8(raw);
    const std::string_view text = base::trim_white_space(repaired);
    if (text.empty()) return std::nullopt;
    std::string id_text;  // the last number written as the top-level "id", as written
    // Repeated members are accepted and the last one counts, so `"id":[5],"id":6` is answered with
    // 6. Nesting beyond kMaxJsonDepth is a parse error.
    const auto message = base::parse_strict_json(
        text, {.refuse_duplicate_members = false,
               .max_depth = kMaxJsonDepth,
               .on_number = [&](std::span<const std::string> path, std::string_view number) {
                   // The path check keeps numbers deeper down, such as an "id" inside params, from
                   // replacing the top-level one.
                   if (path.size() == 1 && path[0] == "id") id_text = number;
               }});
    if (!message) {
        log_.log_line("parse_error");
        return compact(error_response(-32700, "Parse error", nullptr));
    }
    // Echoes whatever id it is given, even an object; the id as written matters only when it is a
    // number.
    const auto invalid = [&](json id) {
        log_.log_line("invalid_request");
        std::string reply = compact(error_response(-32600, "Invalid Request", id));
        return with_id_as_written(std::move(reply), id, id_text);
    };
    // An array is refused as a whole, so a batch of two pings gets one Invalid Request with a null
    // id.
    if (!message->is_object()) return invalid(nullptr);
    const auto id = message->find("id");
    const auto method = message->find("method");
    // Tested before the id, since a client's reply has an id but no method: `{"id":3,"result":{}}`
    // is ignored and `{"id":3}` is refused.
    if (method == message->end()) {
        if (message->contains("result") || message->contains("error")) return std::nullopt;  // a client's reply
        return invalid(id == message->end() ? json(nullptr) : *id);
    }
    if (!method->is_string()) return invalid(id == message->end() ? json(nullptr) : *id);
    if (id == message->end()) return std::nullopt;  // a notification
    // A null id is present and so is no notification; it is refused, as are booleans, arrays and
    // objects, with null in the reply.
    if (!id->is_number() && !id->is_string()) return invalid(nullptr);
    const auto params = message->find("params");
    return with_id_as_written(
        compact(dispatch(method->get<std::string>(), params == message->end() ? json(nullptr) : *params, *id)), *id,
        id_text);
}

namespace {

// A write may take only part of the text, so the loop goes on with the rest and tries again after
// a signal. The newline is added before the view is made, because growing the string could move
// its bytes.
bool write_line(int fd, std::string text) {
    text.push_back('\n');
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// Line state lives outside the read loop, since one line may span many reads and one read may hold
// many lines.
int McpServer::run(int in_fd, int out_fd) {
    std::vector<char> buffer(65'536);
    std::string line;  // reused from line to line; never holds more than kMaxLineBytes
    bool too_long = false;
    bool started = false;  // a byte of the current line was read
    // Ends the current line: picks the reply, then resets all three variables before writing, so
    // the next line starts fresh. Returns false only when a write failed; having no reply counts
    // as success.
    const auto answer = [&]() -> bool {
        std::optional<std::string> reply = too_long ? std::optional(line_too_long()) : handle_line(line);
        line.clear();
        too_long = false;
        started = false;
        return !reply || write_line(out_fd, std::move(*reply));
    };
    while (true) {
        const ssize_t n = ::read(in_fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // A process started without any standard input reads as if its input were empty.
        const bool no_input = n < 0 && errno == EBADF && !started;
        // Any other read error ends the run without answering a half-read line.
        if (n < 0 && !no_input) return 1;
        // The last line needs no newline: whatever was begun is answered before the end is logged.
        if (n <= 0) {
            if (started && !answer()) return 1;
            log_.log_line("closed");
            return 0;
        }
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const std::size_t newline = chunk.find('\n');
            // Without a newline the count is npos, and the piece is the whole rest of the chunk.
            const std::string_view piece = chunk.substr(0, newline);
            // Kept apart from `line`, which is empty after an overlong line was dropped; end of
            // input must still answer that one.
            started = started || !piece.empty() || newline != std::string_view::npos;
            if (!too_long) {
                // Checked before appending, so memory stays bounded. Exactly 1,048,576 bytes pass,
                // not counting the newline but counting a "\r"; one more drops the line, and its
                // further pieces are skipped until the newline.
                if (line.size() + piece.size() > kMaxLineBytes) {
                    too_long = true;
                    line.clear();
                } else {
                    line.append(piece);
                }
            }
            if (newline == std::string_view::npos) break;
            if (!answer()) return 1;
            chunk.remove_prefix(newline + 1);
        }
    }
}

}  // namespace kivo::companion
