/*
 * Exercises the chat-export reader at two levels. The ChatExport tests write a zip into a
 * temporary directory and pass it to open_picked_export, the quick look at vendor and format, or
 * to open_export through scan(), the full read that yields counts and candidates. The ChatRecords
 * tests mostly feed one conversation object as text to read_conversation_object through read_one()
 * and inspect the ScanContext it fills. No state is shared between tests. The expected values lean
 * on the fixtures' conventions: asks and replies are numbered from 0, and conversations are dated
 * around kMay1.
 */
#include "desktop/ingestion/chat_records.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "desktop/ingestion/chat_export.h"
#include "desktop/ingestion/chat_export_fixtures.h"
#include "base/test_support.h"

namespace kivo::ingestion {
namespace {

using nlohmann::json;
using base::testing::TempDir;
using namespace testing;

// Fixture dates are built from this by whole days, so 10:00 on day n of May is kMay1 + (n - 1) *
// 86400.
constexpr std::int64_t kMay1 = 1'714'557'600;  // 2024-05-01T10:00:00Z

// The default `keep` of 150 equals kMaxKeep, so a test that doesn't pass its own sees its few
// candidates uncut. The last argument, left empty here, is the progress callback.
std::expected<ExportScan, ExportError> scan(const std::filesystem::path& path,
                                            ExportFilter filter = {}, std::size_t keep = 150) {
    return open_export(path, filter, keep, {}, {});
}

// Reads one JSON value with the conversation reader and returns the context.
ScanContext read_one(const std::string& text, ScanContext context = {}) {
    // Overrides whatever `keep` the caller's context carried: a look-only read holds no
    // candidates, any other read up to 150.
    context.keep = context.look_only ? 0 : 150;
    std::size_t at = 0;
    // Serves the text in whatever block size the reader asks for and returns 0 once it is used up.
    // `at` is captured by reference, so each call carries on where the last one stopped.
    JsonPull pull([&](char* out, std::size_t size) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min(size, text.size() - at);
        std::memcpy(out, text.data() + at, n);
        at += n;
        return n;
    });
    // A JsonStop is left to propagate, which the tests for wrong kinds depend on.
    read_conversation_object(pull, context);
    return context;
}

// The ask counts 6, 4 and 5 straddle kShortChat: 4 is short, while exactly 5 is enough to be kept.
// So of 3 seen, 1 is short and 2 are fresh.
TEST(ChatExport, ReadsClaudeExportWithProjects) {
    TempDir dir;
    const auto path = dir.path() / "claude.zip";
    json chats = json::array({claude_chat("c1", "2024-05-01T10:00:00Z", 6, "p1"),
                              claude_chat("c2", "2024-05-02T10:00:00Z", 4),
                              claude_chat("c3", "2024-05-03T10:00:00Z", 5)});
    // The name's outer spaces are dropped and its inner line break becomes one space. "p2" has no
    // name, so the expected Project list below leaves it out.
    write_claude_export(path, chats,
                        json::array({{{"uuid", "p1"}, {"name", "  Billing\n  revamp "}},
                                     {{"uuid", "p2"}}}));
    auto look = open_picked_export(path);
    ASSERT_TRUE(look);
    EXPECT_EQ(export_source_json(*look),
              nlohmann::ordered_json::parse(R"({"vendor":"claude","format":"conversations.json with chat_messages, projects.json",
                             "projects":[{"id":"p1","name":"Billing revamp"}],"projects_linked":true})"));

    auto read = scan(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->vendor, ChatVendor::claude);
    EXPECT_EQ(read->counts.seen, 3u);
    EXPECT_EQ(read->counts.short_chats, 1u);
    EXPECT_EQ(read->counts.fresh, 2u);
    ASSERT_EQ(read->candidates.size(), 2u);
    // Candidates run from newest to oldest, so c3 of 3 May comes before c1 of 1 May although it
    // was written last.
    const ChatCandidate& newest = read->candidates[0];
    EXPECT_EQ(newest.started_at, kMay1 + 2 * 86400);
    EXPECT_EQ(newest.key, chat_key(ChatVendor::claude, "c3"));
    EXPECT_EQ(newest.first_ask, ask(0));
    // The first ask is held apart in first_ask, so five asks leave four here.
    EXPECT_EQ(newest.asks.size(), 4u);
    EXPECT_EQ(newest.last_reply, "Done 4");
    EXPECT_EQ(read->candidates[1].project_name, "Billing revamp");
    EXPECT_EQ(read->candidates[1].prompt_count, 6u);
}

// A `current_node` that names no node leaves no branch to follow. That conversation is counted as
// unreadable while its neighbour is still kept, unlike a value of the wrong kind, which ends the
// read.
TEST(ChatExport, ReadsChatGptTreeAlongTheCurrentBranch) {
    TempDir dir;
    const auto path = dir.path() / "gpt.zip";
    json broken = chatgpt_chat("g2", kMay1, 5);
    broken["current_node"] = "nowhere";
    // The extra 0.75 seconds checks that a fractional time is cut to whole seconds: started_at
    // below is exactly kMay1.
    write_chatgpt_export(path, json::array({chatgpt_chat("g1", kMay1 + 0.75, 5), broken}));
    auto look = open_picked_export(path);
    ASSERT_TRUE(look);
    EXPECT_EQ(look->format, "conversations.json with a mapping tree");
    EXPECT_EQ(look->vendor, ChatVendor::chatgpt);

    auto read = scan(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->counts.unreadable, 1u);
    ASSERT_EQ(read->candidates.size(), 1u);
    const ChatCandidate& chat = read->candidates[0];
    EXPECT_EQ(chat.prompt_count, 5u);  // the abandoned branch is not counted
    EXPECT_EQ(chat.started_at, kMay1);
    EXPECT_EQ(chat.first_ask, ask(0));
    EXPECT_EQ(chat.last_reply, "Answer 4");
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(chat.key.rfind("chat-chatgpt-", 0), 0u);
}

// Puts the damage just past kQuickLookConversations, so the quick look and the full read of the
// same file must disagree.
TEST(ChatExport, QuickLookStopsAtTwentyFiveConversations) {
    TempDir dir;
    const auto path = dir.path() / "gpt.zip";
    json chats = json::array();
    for (int i = 0; i < 25; ++i)
        chats.push_back(chatgpt_chat("g" + std::to_string(i), kMay1, 5));
    std::string text = chats.dump();
    // Removes the closing bracket of the list so that another element can be appended to it.
    text.pop_back();
    text += R"(,{"title":"cut off","mapping":{"a":)";  // the 26th is truncated
    write_zip(path, {ZipMember{.name = "conversations.json", .data = text},
                     ZipMember{.name = "chat.html", .data = ""}});
    // Succeeds because the look ends after the 25th conversation and never reaches the cut. The
    // full read does reach it, and then the 25 intact conversations are refused along with the
    // broken one.
    EXPECT_TRUE(open_picked_export(path));
    auto full = scan(path);
    ASSERT_FALSE(full);
    EXPECT_EQ(export_error_message(full.error()),
              "Couldn\u2019t read this export (ChatGPT, format seen: conversations.json with a "
              "mapping tree, cut off part-way). Nothing was added.");
}

TEST(ChatExport, ExplainsConversationsItCannotRead) {
    struct Case {
        std::string conversations;
        std::vector<ZipMember> signs;
        std::string expected;
    };
    // When the conversations don't reveal the app, the other members do: projects.json or
    // users.json points to Claude, and chat.html to the mapping layout. That is why an empty list
    // is readable beside chat.html but refused on its own. In the last case a malformed
    // projects.json is enough to refuse the export.
    const std::vector<Case> cases = {
        {"[]", {{.name = "chat.html"}}, "read conversations.json with a mapping tree, no conversations"},
        {"[]", {},
         "Couldn\u2019t read this export (unknown app, format seen: an empty conversations.json). "
         "Nothing was added."},
        {R"([{"id":"x","title":"t"}])", {},
         "Couldn\u2019t read this export (unknown app, format seen: conversations with id, "
         "title). Nothing was added."},
        // Each conversation's first keys replace the last one's.
        {R"([{"id":"x","title":"t"},{"uuid":"y","name":"n","create_time":null}])", {},
         "Couldn\u2019t read this export (unknown app, format seen: conversations with uuid, "
         "name, create_time). Nothing was added."},
        {R"({"chats":[]})", {{.name = "projects.json", .data = "[]"}},
         "Couldn\u2019t read this export (Claude, format seen: conversations.json that isn\u2019t "
         "a list of chats). Nothing was added."},
        {R"([{"uuid":"x","chat_messages":"nope"}])", {{.name = "users.json"}},
         "Couldn\u2019t read this export (Claude, format seen: conversations.json with "
         "chat_messages, cut off part-way). Nothing was added."},
        {"[]", {{.name = "projects.json", .data = "{}"}},
         "Couldn\u2019t read this export (Claude, format seen: projects.json that isn\u2019t a "
         "list of Projects). Nothing was added."},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // The case is const, so its signs are copied before conversations.json is put in front of
        // them.
        std::vector<ZipMember> members = c.signs;
        members.insert(members.begin(), ZipMember{.name = "conversations.json", .data = c.conversations});
        const auto path = dir.path() / "e.zip";
        write_zip(path, members);
        auto look = open_picked_export(path);
        // Folds both outcomes into one string; the "read " prefix keeps a successful look from
        // passing for an error message.
        EXPECT_EQ(look ? "read " + look->format : export_error_message(look.error()), c.expected)
            << c.conversations;
    }
}

TEST(ChatExport, InvalidUtf8SetsAsideOnlyItsConversation) {
    TempDir dir;
    const auto path = dir.path() / "claude.zip";
    json chats = json::array({claude_chat("c1", "2024-05-01T10:00:00Z", 5),
                              claude_chat("c2", "2024-05-02T10:00:00Z", 5),
                              claude_chat("c3", "2024-05-03T10:00:00Z", 5)});
    // The bad byte has to go in after dumping, because dump() by default throws on invalid UTF-8.
    std::string text = chats.dump();
    // "Done 0" occurs in all three conversations, so the search starts from c2's own "c2-h0" and
    // takes the first match after it.
    const std::size_t at = text.find("Done 0", text.find("\"c2-h0\""));
    // Swaps the "n" of "Done" for 0xFF, a byte that never occurs in UTF-8, and keeps the length at
    // four. The literal is split because "\xFFe" would be read as a single, longer hex escape.
    text.replace(at, 4, "Do\xFF" "e");
    write_zip(path, {ZipMember{.name = "conversations.json", .data = text},
                     ZipMember{.name = "users.json", .data = "[]"}});
    auto read = scan(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->counts.unreadable, 1u);
    ASSERT_EQ(read->candidates.size(), 2u);
    EXPECT_EQ(read->candidates[0].key, chat_key(ChatVendor::claude, "c3"));
    EXPECT_EQ(read->candidates[1].key, chat_key(ChatVendor::claude, "c1"));
}

TEST(ChatExport, DatesProjectsAndKeepChooseCandidates) {
    TempDir dir;
    const auto path = dir.path() / "claude.zip";
    json chats = json::array();
    // Days 3, 6 and 9 are filed under p1; the other six conversations have no Project.
    for (int day = 1; day <= 9; ++day)
        chats.push_back(claude_chat("d" + std::to_string(day),
                                    "2024-05-0" + std::to_string(day) + "T10:00:00Z", 5,
                                    day % 3 == 0 ? std::optional<std::string>("p1")
                                                 : std::nullopt));
    write_claude_export(path, chats, json::array({{{"uuid", "p1"}, {"name", "Billing"}}}));

    // Both ends are inclusive: d2 starts exactly at `from` and d6 exactly at `to`. That makes d2
    // to d6 fresh and d1, d7, d8 and d9 outside. A `keep` of 2 trims the candidates but not the
    // fresh count.
    ExportFilter window{kMay1 + 86400, kMay1 + 5 * 86400, std::nullopt, true};
    auto dated = scan(path, window, 2);
    ASSERT_TRUE(dated);
    EXPECT_EQ(dated->counts.fresh, 5u);
    EXPECT_EQ(dated->counts.outside, 4u);
    ASSERT_EQ(dated->candidates.size(), 2u);  // the newest two of the five
    EXPECT_EQ(dated->candidates[0].key, chat_key(ChatVendor::claude, "d6"));
    EXPECT_EQ(dated->candidates[1].key, chat_key(ChatVendor::claude, "d5"));

    // Choosing p1 alone gives 3; adding the unfiled ones gives 3 + 6 = 9. An empty set is not the
    // same as an absent one: it chooses no Project, so without the unfiled ones nothing is left.
    ExportFilter filed{INT64_MIN, INT64_MAX, std::set<std::string>{"p1"}, false};
    auto projects = scan(path, filed);
    ASSERT_TRUE(projects);
    EXPECT_EQ(projects->counts.fresh, 3u);
    filed.include_unfiled = true;
    EXPECT_EQ(scan(path, filed)->counts.fresh, 9u);
    filed.projects = std::set<std::string>{};
    filed.include_unfiled = false;
    EXPECT_EQ(scan(path, filed)->counts.fresh, 0u);
}

TEST(ChatRecords, ReadsKeysLoosely) {
    // uuid before id wins; a null title clears it; milliseconds are read as seconds.
    json chat = claude_chat("ignored", "2024-05-01T10:00:00Z", 5);
    chat.erase("uuid");
    // Needs ordered_json, since plain json sorts its keys: `id` would then come before `uuid`, and
    // the order under test would be lost.
    nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(
        R"({"uuid":"first","id":"second","name":"A","title":null,"created_at":1714557600000})");
    // Goes through text because the two json types differ, and lands after the other keys.
    ordered["chat_messages"] = nlohmann::ordered_json::parse(chat["chat_messages"].dump());
    ScanContext context = read_one(ordered.dump());
    ASSERT_EQ(context.candidates.size(), 1u);
    EXPECT_EQ(context.candidates[0].key, chat_key(ChatVendor::claude, "first"));
    EXPECT_FALSE(context.candidates[0].title);
    EXPECT_EQ(context.candidates[0].started_at, kMay1);

    // Noon at +02:00 is 10:00 UTC, and ".9" is cut off, not rounded up. Zero and negative numbers
    // are not taken as times.
    for (const auto& [text, secs] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
             {"2024-05-01T12:00:00+02:00", kMay1},
             {"1714557600.9", kMay1},
             {"yesterday", std::nullopt},
             {"-5", std::nullopt},
             {"0", std::nullopt}})
        EXPECT_EQ(loose_time_from_text(text), secs) << text;

    // A wrong kind under `project` refuses the read; `project_uuid` 7 is the project "7".
    EXPECT_THROW(read_one(R"({"project":7})"), JsonStop);
    EXPECT_THROW(read_one(R"({"mapping":true})"), JsonStop);
    // An empty message list is enough here, because the link to a Project is noted whether or not
    // the conversation is kept.
    ScanContext seven = read_one(R"({"project_uuid":7,"chat_messages":[]})");
    EXPECT_TRUE(seven.projects_linked);
}

// A message, an author or a ChatGPT node of the wrong kind ends the read of the whole export;
// null in their place is no message, no author, an empty node.
TEST(ChatRecords, MessagesAuthorsAndNodesOfTheWrongKindRefuseTheExport) {
    struct Case {
        std::string conversation;
        std::optional<std::string> refusal;  // what the reader expected, none when it reads
    };
    for (const Case& c : std::vector<Case>{
             {R"({"chat_messages":[null,{"author":null,"text":"x"}]})", std::nullopt},
             {R"({"chat_messages":[{"author":{"role":"user"},"text":"x"}]})", std::nullopt},
             {R"({"mapping":{"a":null,"b":{"message":null}}})", std::nullopt},
             {R"({"chat_messages":[3]})", "expected a message"},
             {R"({"chat_messages":["x"]})", "expected a message"},
             {R"({"chat_messages":[[]]})", "expected a message"},
             {R"({"chat_messages":[{"author":5}]})", "expected an author"},
             {R"({"chat_messages":[{"author":[]}]})", "expected an author"},
             {R"({"mapping":{"a":5}})", "expected a conversation node"},
             {R"({"mapping":{"a":"node"}})", "expected a conversation node"},
             {R"({"mapping":{"a":{"message":true}}})", "expected a message"},
             {R"({"mapping":{"a":{"message":{"author":false}}}})", "expected an author"},
         }) {
        std::optional<std::string> refused;
        try {
            read_one(c.conversation);
        } catch (const JsonStop& stop) {
            refused = stop.message;
        }
        // Whether the read was refused is compared first, so a missing or unexpected refusal fails
        // even though the text check below runs only when both sides have a value.
        EXPECT_EQ(refused.has_value(), c.refusal.has_value()) << c.conversation;
        if (refused && c.refusal) {
            // Looks for the expected words inside the message, which may carry more than them.
            EXPECT_NE(refused->find(*c.refusal), std::string::npos) << *refused;
        }
    }

    // The whole export fails, the conversations before the faulty one included.
    TempDir dir;
    const auto path = dir.path() / "claude.zip";
    json chats = json::array({claude_chat("c1", "2024-05-01T10:00:00Z", 5),
                              claude_chat("c2", "2024-05-02T10:00:00Z", 5)});
    // The stray number follows c2's valid messages, so c1 has already been read when the read
    // stops.
    chats[1]["chat_messages"].push_back(7);
    write_zip(path, {ZipMember{.name = "conversations.json", .data = chats.dump()},
                     ZipMember{.name = "users.json", .data = "[]"}});
    auto read = scan(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(export_error_message(read.error()),
              "Couldn\u2019t read this export (Claude, format seen: conversations.json with "
              "chat_messages, cut off part-way). Nothing was added.");
}

// The six prompts are the five one-word asks plus the one with role "user". One-word texts count
// as prompts but are passed over for first_ask, so the longer, later message supplies it.
TEST(ChatRecords, MessagesFollowTheirTextRules) {
    json messages = json::array();
    for (int i = 0; i < 5; ++i)
        messages.push_back({{"sender", "human"}, {"text", "one"}, {"created_at", kMay1 + i}});
    messages.push_back({{"sender", "Human"}, {"text", ask(9)}});  // not the member
    // The empty `text` makes the reader turn to `content`. The bare string and the part without a
    // type are joined with a space, and the tool_use part is left out.
    messages.push_back({{"role", "user"},
                        {"text", ""},
                        {"content", json::array({"plain part",
                                                 {{"type", "tool_use"}, {"text", "hidden"}},
                                                 {{"text", "last part of it here now"}}})}});
    messages.push_back({{"role", "assistant"}, {"content", {{"content_type", "code"}, {"parts", {"x"}}}}});
    messages.push_back({{"role", "assistant"}, {"text", "Visible reply"}});
    // Comes after the visible reply, so it would become last_reply if the hidden flag were
    // ignored.
    messages.push_back({{"role", "assistant"}, {"text", "Hidden reply"},
                        {"metadata", {{"is_visually_hidden_from_conversation", true}}}});
    // Attachment placeholders are not prompts, so prompt_count stays at 6. Their number also takes
    // the list past kMessageLimit, and the conversation must still be kept.
    for (int i = 0; i < 450; ++i)
        messages.push_back({{"sender", "human"}, {"text", "[Image: shot.png]"}});
    ScanContext context = read_one(json{{"uuid", "m"}, {"chat_messages", messages}}.dump());
    ASSERT_EQ(context.candidates.size(), 1u);
    const ChatCandidate& c = context.candidates[0];
    EXPECT_EQ(c.prompt_count, 6u);
    EXPECT_EQ(c.first_ask, "plain part last part of it here now");
    EXPECT_EQ(c.last_reply, "Visible reply");
    // The conversation has no time of its own, so its start comes from the earliest timed message.
    EXPECT_EQ(c.started_at, kMay1);
}

// A content's `content_type` is read loosely: "text" and "multimodal_text" show the message, any
// other text (a number's decimal text too) hides it, and a value that is no text decides nothing.
TEST(ChatRecords, ContentTypeIsReadLoosely) {
    struct Case {
        json type;
        bool shown;
    };
    for (const Case& c : {Case{"text", true}, Case{"multimodal_text", true}, Case{"code", false},
                          Case{7, false}, Case{1.5, false}, Case{nullptr, true}, Case{true, true},
                          Case{json::array({"code"}), true}, Case{json::object(), true}}) {
        json messages = json::array();
        // Five asks are the least that avoids the short count; with fewer there would be no
        // candidate to inspect.
        for (int i = 0; i < 5; ++i)
            messages.push_back({{"sender", "human"}, {"text", ask(i)}, {"created_at", kMay1 + i}});
        // Acts as the fallback: when the typed reply after it is hidden, last_reply stays at this
        // one.
        messages.push_back({{"role", "assistant"}, {"text", "Plain reply"}});
        messages.push_back({{"role", "assistant"},
                            {"content", {{"content_type", c.type}, {"parts", {"Typed reply"}}}}});
        ScanContext context = read_one(json{{"uuid", "t"}, {"chat_messages", messages}}.dump());
        ASSERT_EQ(context.candidates.size(), 1u) << c.type.dump();
        EXPECT_EQ(context.candidates[0].last_reply, c.shown ? "Typed reply" : "Plain reply")
            << c.type.dump();
    }
}

TEST(ChatExport, FiveHundredMegabyteStringStaysBounded) {
    TempDir dir;
    const auto path = dir.path() / "huge.zip";
    // Ends inside an open string, which the streamed filler continues and the tail closes.
    const std::string head = R"([{"uuid":"big","created_at":"2024-05-01T10:00:00Z","chat_messages":[)"
                             R"({"sender":"human","text":")";
    std::string tail = "\"}";
    for (int i = 0; i < 5; ++i)
        tail += ",{\"sender\":\"human\",\"text\":\"" + ask(i) + "\"}";
    tail += "]}]";
    const std::uint64_t huge = 500ULL * 1000 * 1000;
    // Method 0 stores the member uncompressed, and streaming it spares the test from holding the
    // text in memory itself. `stream_size` has to equal what the callback puts.
    write_zip(path, {ZipMember{.name = "conversations.json",
                               .method = 0,
                               .stream =
                                   [&](const auto& put) {
                                       put(head);
                                       const std::string block(1 << 20, 'x');
                                       // Sends 476 full blocks of 1,048,576 bytes and a last one
                                       // of 877,824, which makes exactly 500,000,000.
                                       for (std::uint64_t left = huge; left > 0;) {
                                           const std::size_t n =
                                               static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
                                           put(std::string_view(block).substr(0, n));
                                           left -= n;
                                       }
                                       put(tail);
                                   },
                               .stream_size = head.size() + huge + tail.size()},
                     ZipMember{.name = "users.json", .data = "[]"}});
    // ru_maxrss is the peak of the whole process and never falls. The first sample is taken after
    // the zip is written, so the difference is how far open_export raised that peak: under 64 MiB
    // for a string of about 477 MiB.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::uint64_t progress_calls = 0;
    auto read = open_export(path, {}, 150, {}, [&](std::uint64_t, std::uint64_t total) {
        ++progress_calls;
        // The total is the unpacked size of conversations.json alone, without users.json.
        EXPECT_EQ(total, head.size() + huge + tail.size());
    });
    getrusage(RUSAGE_SELF, &after);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->candidates.size(), 1u);
    // The huge message still counts as a prompt beside the five ordinary asks.
    EXPECT_EQ(read->candidates[0].prompt_count, 6u);
    EXPECT_EQ(read->candidates[0].first_ask, ask(0));  // the huge text is one word, no ask
    EXPECT_GT(progress_calls, 100u);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);  // kilobytes
}

}  // namespace
}  // namespace kivo::ingestion
