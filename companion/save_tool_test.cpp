/*
 * Exercises the save tool against a temporary signed-in account whose clock stands still at kNow.
 * Each fixture call goes through call_save_story_seed, and the tests then compare the answer's
 * text, the last log line and what is left on disk: the seeds in the queue folder and the tickets
 * in asked.json. Refusals come in two shapes: an error string for a malformed request, and an
 * ordinary answer with isError set for bad arguments or a save that didn't happen. The last test
 * checks parse_via alone.
 */
#include "companion/save_tool.h"

#include <gtest/gtest.h>

#include "companion/hook_records.h"
#include "companion/testing/companion_fixture.h"
#include "desktop/stories/seed_queue.h"
#include "desktop/stories/story_prompt.h"
#include "platform/fake/fake_clock.h"

namespace kivo::companion {
namespace {

using nlohmann::json;
using testing::FakeRepoProbe;
using testing::kAccount;
using testing::kNow;
using testing::RecordingLog;
using testing::SignedInAccount;
using testing::test_salt;

// Members are built in the order they are declared, and that order matters: working_ takes its
// path from account_, and context_ is made from account_, working_, probe_ and clock_. Moving
// context_ up would hand it objects that don't exist yet. GoogleTest builds a new fixture for each
// test, so no queue, ticket or log line carries over.
class SaveTool : public ::testing::Test {
protected:
    // Wraps the arguments in a well-formed request, so a protocol error here fails the test. A
    // refused seed still passes this check, because it comes back as a value with isError true.
    json call(const json& arguments) {
        auto answer = call_save_story_seed(context_, json{{"name", "save_story_seed"}, {"arguments", arguments}}, log_);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        return answer ? *answer : json();
    }
    static std::string text_of(const json& answer) { return answer["content"][0]["text"].get<std::string>(); }
    std::vector<stories::QueuedSeed> queued() const { return stories::list_seed_queue(account_.queue()); }

    // A ticket as the Stop hook writes it for the fixture's folder and branch.
    Ticket ticket(std::int64_t asked_at, std::uint64_t number, std::string story_key) const {
        return Ticket{stories::derive_story_key(test_salt(), cwd_key_text(working_.string())),
                      stories::derive_story_key(test_salt(), "branchwork:github.com/owner/repo|feature/faster-import"),
                      std::move(story_key), number, asked_at};
    }

    SignedInAccount account_;
    FakeRepoProbe probe_;
    RecordingLog log_;
    platform::FakeClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds{kNow}}};
    base::Path working_ = account_.root() / "work";
    ServerContext context_{account_.data(), working_, probe_, stories::SeedAgent::Codex, false, clock_};
};

TEST_F(SaveTool, RefusesMalformedParamsAsProtocolErrors) {
    for (const json& params : {json(nullptr), json::array(), json("save")})
        EXPECT_EQ(call_save_story_seed(context_, params, log_).error(), "params must be an object");
    // A missing name and a name that isn't a string share one message.
    for (const json& params : {json::object(), json{{"name", 3}}})
        EXPECT_EQ(call_save_story_seed(context_, params, log_).error(), "params.name is required");
    EXPECT_EQ(call_save_story_seed(context_, json{{"name", "Save_Story_Seed"}}, log_).error(), "Unknown tool: Save_Story_Seed");
    // An unknown name is echoed back cut to 64 characters, so a caller can't make the error text
    // as long as it likes: 100 go in, 64 come out.
    EXPECT_EQ(call_save_story_seed(context_, json{{"name", std::string(100, 'n')}}, log_).error(),
              "Unknown tool: " + std::string(64, 'n'));
    // The five calls without a usable name logged nothing. The two unknown names are logged
    // without the name itself.
    EXPECT_EQ(log_.lines, (std::vector<std::string>{"unknown_tool", "unknown_tool"}));
}

TEST_F(SaveTool, AnswersOffBeforeLookingAtTheArguments) {
    std::filesystem::remove(account_.data() / "stories-sources.enabled");
    // The arguments are wrong as well, so getting the "off" text proves that the switch is checked
    // first.
    const json answer = call("not an object");
    EXPECT_EQ(text_of(answer), "Story sources are off in Kivo");
    EXPECT_TRUE(answer["isError"].get<bool>());
    // Having no data folder at all gives the same answer as having the sources switched off.
    context_.data_folder.reset();
    EXPECT_EQ(text_of(call(json{{"title", "t"}, {"what_happened", "w"}})),
              "Story sources are off in Kivo");
    EXPECT_EQ(log_.lines.back(), "save_story_seed outcome=off");
}

TEST_F(SaveTool, RefusesBadArgumentsWithTheirOwnTexts) {
    struct Case {
        json arguments;
        std::string text;
        std::string reason;
    };
    const json base{{"title", "Faster imports"}, {"what_happened", "We cut it."}};
    // Copies the valid base and replaces or adds one field, so each case built this way has a
    // single fault to be refused for.
    const auto with = [&](const char* name, json value) {
        json args = base;
        args[name] = std::move(value);
        return args;
    };
    // Null arguments count as an empty object and so fail on the title, while an array is told
    // about its shape. An absent field is logged as "arguments" and a blank one as "missing",
    // though the text is the same. 12.0 is refused because JSON holds it as a floating-point
    // number; 0 is a whole number, so it gets past that check and fails as "invalid". Six
    // questions and 401 characters each sit one past their limit.
    const std::vector<Case> cases = {
        {json(nullptr), "`title` is required and can't be blank.", "arguments"},
        {json::array(), "Arguments must be an object with `title` and `what_happened`.", "arguments"},
        {with("title", "   "), "`title` is required and can't be blank.", "missing"},
        {with("title", 42), "`title` must be a string.", "arguments"},
        {json{{"title", "t"}}, "`what_happened` is required and can't be blank.", "arguments"},
        {with("via", "Hook"), "`via` must be \"hook\", \"ask\" or \"manual\".", "arguments"},
        {with("pr_number", 12.0), "`pr_number` must be a whole number.", "arguments"},
        {with("pr_number", -3), "`pr_number` must be a whole number.", "arguments"},
        {with("pr_number", "12"), "`pr_number` must be a whole number.", "arguments"},
        {with("pr_number", 0u), "`pr_number` isn't in the form kivo expects. Leave it out, or pass the value kivo gave you.",
         "invalid"},
        {with("open_questions", json::array({"a", 1})), "`open_questions` must be a list of strings.", "arguments"},
        {with("open_questions", json::array({"1", "2", "3", "4", "5", "6"})),
         "`open_questions` has more than 5 items. Keep the 5 that matter most and save again.", "too_many_questions"},
        {with("reuse", std::string(401, 'r')),
         "`reuse` is longer than 400 characters. Shorten it and save again \u2014 nothing was cut or saved.", "too_long"},
        {with("story_key", "K-" + std::string(32, '0')),
         "`story_key` isn't in the form kivo expects. Leave it out, or pass the value kivo gave you.", "invalid"},
    };
    for (const Case& c : cases) {
        const json answer = call(c.arguments);
        EXPECT_EQ(text_of(answer), c.text) << c.arguments.dump();
        EXPECT_TRUE(answer["isError"].get<bool>());
        EXPECT_EQ(log_.lines.back(), "save_story_seed outcome=invalid reason=" + c.reason) << c.arguments.dump();
    }
    // No refusal may leave a seed behind, not even one found late, such as a text that is too
    // long.
    EXPECT_TRUE(queued().empty());
}

TEST_F(SaveTool, SavesTrimmedSeedsForTheContextsAgent) {
    // The agent and version given here must have no effect: the seed below carries Codex from the
    // context and version 2. The padded " ask " is accepted, the blank decision becomes an empty
    // string, and blank questions are dropped from the list.
    const json answer = call(json{{"title", " Faster imports "},
                                  {"what_happened", "We cut it."},
                                  {"via", " ask "},
                                  {"pr_number", 12u},
                                  {"decision", "  "},
                                  {"open_questions", json::array({"a", "  ", "", "b"})},
                                  {"agent", "member"},
                                  {"version", 1}});
    EXPECT_EQ(
        answer,
        json::parse(
            R"({"content":[{"type":"text","text":"Saved on this computer. Review it in Kivo → Story sources."}],"isError":false})"));
    EXPECT_EQ(log_.lines.back(), "save_story_seed outcome=saved queued=1");
    const auto seeds = queued();
    ASSERT_EQ(seeds.size(), 1u);
    const stories::Seed& seed = seeds[0].seed;
    EXPECT_EQ(seed.title, "Faster imports");
    EXPECT_EQ(seed.agent, stories::SeedAgent::Codex);
    EXPECT_EQ(seed.written_by, stories::SeedWrittenBy::Agent);
    EXPECT_EQ(seed.via, stories::SeedVia::Ask);
    EXPECT_EQ(seed.pr_number, 12u);
    EXPECT_EQ(seed.decision, "");
    EXPECT_EQ(seed.open_questions, (std::vector<std::string>{"a", "b"}));
    // This is kNow, 1,772,701,447 seconds after the epoch, written as UTC.
    EXPECT_EQ(seed.created_at, "2026-03-05T09:04:07Z");
    EXPECT_EQ(seed.version, 2u);
}

TEST_F(SaveTool, AttachesTheNewestTicketOfTheLastTwoHours) {
    const std::string used = "k-" + std::string(32, '1');
    const std::string newer_same_time = "k-" + std::string(32, '2');
    Asked asked;
    // Ticket 1 is one second too old and ticket 2 is one second in the future. Ticket 3 sits
    // exactly on the 7,200-second edge and still counts. Tickets 4 and 5 share a time, and the
    // later one in the list wins. Ticket 6 would be the newest, but its story key is malformed, so
    // it is passed over.
    asked.tickets = {ticket(kNow - 7'201, 1, "k-" + std::string(32, '3')), ticket(kNow + 1, 2, "k-" + std::string(32, '4')),
                     ticket(kNow - 7'200, 3, used), ticket(kNow - 10, 4, "k-" + std::string(32, '5')),
                     ticket(kNow - 10, 5, newer_same_time), ticket(kNow, 6, "not a key")};
    ASSERT_TRUE(save_asked(account_.notes(), asked));

    // No via is given, yet the seed is expected to carry Hook, because a ticket was found.
    call(json{{"title", "t"}, {"what_happened", "w"}});
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0].seed.story_key, newer_same_time);
    EXPECT_EQ(queued()[0].seed.pr_number, 5u);
    EXPECT_EQ(queued()[0].seed.via, stories::SeedVia::Hook);
    // The used ticket is gone; the others stay in their order.
    const Asked after = load_asked(account_.notes());
    // Only the used ticket goes. The expired, future and malformed ones stay as well, since saving
    // a seed is not a general clean-up.
    ASSERT_EQ(after.tickets.size(), 5u);
    for (const Ticket& t : after.tickets) EXPECT_NE(t.story_key, newer_same_time);

    // Only the window's edge is left besides tickets that never match.
    Asked edge;
    edge.tickets = {ticket(kNow - 7'200, 3, used)};
    ASSERT_TRUE(save_asked(account_.notes(), edge));
    // A number given by the agent beats the ticket's: the seed gets 99 and not 3, while the story
    // key still comes from the ticket.
    call(json{{"title", "t"}, {"what_happened", "w"}, {"via", "hook"}, {"pr_number", 99u}});
    EXPECT_EQ(queued()[1].seed.story_key, used);
    EXPECT_EQ(queued()[1].seed.pr_number, 99u);
}

TEST_F(SaveTool, LooksNoTicketUpWhenTheAgentSaysOtherwise) {
    Asked asked;
    asked.tickets = {ticket(kNow, 3, "k-" + std::string(32, '1'))};
    ASSERT_TRUE(save_asked(account_.notes(), asked));
    // The raw bytes are compared later, so even rewriting the file with equal tickets in another
    // layout would show.
    const std::string before = base::testing::read_file(account_.notes() / "asked.json");
    // A story_key that is present but blank still turns the lookup off, and the seed is saved
    // without a key.
    call(json{{"title", "t"}, {"what_happened", "w"}, {"story_key", "  "}});
    call(json{{"title", "t"}, {"what_happened", "w"}, {"via", "manual"}});
    // The ticket belongs to feature/faster-import, so it must not be attached to work on another
    // branch.
    probe_.branch = "main";
    call(json{{"title", "t"}, {"what_happened", "w"}});
    for (const auto& seed : queued()) EXPECT_FALSE(seed.seed.story_key);
    EXPECT_EQ(base::testing::read_file(account_.notes() / "asked.json"), before);
    // The branch matches again, but without the salt file the tool has no way to derive the keys
    // that the ticket holds. The seed is saved all the same, just without a story key.
    std::filesystem::remove(account_.notes() / "salt");
    probe_.branch = "feature/faster-import";
    call(json{{"title", "t"}, {"what_happened", "w"}});
    EXPECT_FALSE(queued().back().seed.story_key);
}

TEST_F(SaveTool, AnswersFullAtFiftyAndReportsFailures) {
    for (int i = 0; i < 49; ++i) call(json{{"title", "t"}, {"what_happened", "w"}, {"via", "ask"}});
    // The fiftieth seed still fits; the next call is the first to be told the queue is full.
    call(json{{"title", "t"}, {"what_happened", "w"}, {"via", "ask"}});
    EXPECT_EQ(log_.lines.back(), "save_story_seed outcome=saved queued=50");
    const json full = call(json{{"title", "t"}, {"what_happened", "w"}, {"via", "ask"}});
    EXPECT_EQ(text_of(full),
              "Your story-seed queue is full; review some in Kivo \u2192 Story sources");
    EXPECT_EQ(log_.lines.back(), "save_story_seed outcome=full");

    std::filesystem::remove_all(account_.data() / "story-seeds");
    // A plain file now stands where the queue folder belongs, so the folder can't be made and the
    // failure's kind reaches the log.
    base::testing::write_file(account_.data() / "story-seeds", "file");
    const json failed = call(json{{"title", "t"}, {"what_happened", "w"}, {"via", "ask"}});
    EXPECT_EQ(text_of(failed), "Kivo couldn't save this seed on this computer. Nothing was saved.");
    EXPECT_EQ(log_.lines.back(), "save_story_seed outcome=failed kind=AlreadyExists");
    std::filesystem::remove(account_.data() / "story-seeds");
    std::filesystem::create_directory(account_.root() / "elsewhere");
    // The link leads to a real, writable folder, yet the save is refused with a different kind: a
    // linked queue folder is not followed.
    std::filesystem::create_directory_symlink(account_.root() / "elsewhere", account_.data() / "story-seeds");
    call(json{{"title", "t"}, {"what_happened", "w"}, {"via", "ask"}});
    EXPECT_EQ(log_.lines.back(), "save_story_seed outcome=failed kind=InvalidInput");
}

// Unknown text gives no value instead of a default, which lets the tool refuse "Hook" with a
// message of its own.
TEST(ParseVia, IsExactAndCaseSensitive) {
    EXPECT_EQ(parse_via("hook"), stories::SeedVia::Hook);
    EXPECT_EQ(parse_via("manual"), stories::SeedVia::Manual);
    EXPECT_EQ(parse_via("Ask"), std::nullopt);
    EXPECT_EQ(parse_via(""), std::nullopt);
}

}  // namespace
}  // namespace kivo::companion
