#include "desktop/transcription/capture_draft.h"

#include <gtest/gtest.h>

namespace kivo::transcription {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kEnded = "2026-12-16T07:30:00Z";

// A capture's first message as the page sends it: a note whose finished takes are `takes`.
json first_message(std::vector<std::string> takes, json speakers, int kept_seconds, bool running,
                   double offset, std::string title = "", std::string notes = "") {
    json head = {{"client_capture_uuid", "c-1"},
                 {"kind", "note"},
                 {"visibility", "private"},
                 {"attendees", json::array()},
                 {"title", title},
                 {"speakers", speakers},
                 {"duration_seconds", kept_seconds},
                 {"started_at", "2026-12-16T07:20:00.000Z"},
                 {"owner_user_id", "u-ada"}};
    if (!notes.empty())
        head["notes"] = notes;
    return {{"uuid", "c-1"},
            {"head", head},
            {"typed_line", ""},
            {"takes_from", 0},
            {"takes", takes},
            {"take_running", running},
            {"take_offset_seconds", offset},
            {"has_notes", !notes.empty()}};
}

CaptureDraft draft_of(const json& message) {
    auto update = read_capture_draft(message);
    EXPECT_TRUE(update) << (update ? "" : update.error());
    CaptureDraft draft;
    auto applied = apply_capture_draft(draft, true, std::move(*update));
    EXPECT_TRUE(applied) << (applied ? "" : applied.error());
    return draft;
}

std::optional<ordered_json> complete(const json& message, std::optional<json> take) {
    return complete_capture_draft(draft_of(message), take, kEnded);
}

TEST(CaptureDraft, TheRunningTakeJoinsTheFinishedOnesOnTheCapturesClock) {
    json take = {{"transcript_jsonl", R"({"speaker":"me","text":"second take","at":2.5})"
                                      "\n{}\n"
                                      R"({"speaker":"them","text":"an answer","at":4})"},
                 {"duration_seconds", 9},
                 {"speakers", {"me", "them"}},
                 {"speaker_hints", {{{"name", "Grace"}, {"at", 1}}}},
                 {"diagnostics", {{"takes", 1}}}};
    auto record = complete(
        first_message({R"({"speaker":"me","text":"first take","at":1})"}, {"me"}, 30, true, 30),
        take);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["transcript_jsonl"], R"({"speaker":"me","text":"first take","at":1})"
                                             "\n"
                                             R"({"speaker":"me","text":"second take","at":32.5})"
                                             "\n"
                                             R"({"speaker":"them","text":"an answer","at":34})");
    EXPECT_EQ((*record)["speakers"], ordered_json({"me", "them"}));
    EXPECT_EQ((*record)["duration_seconds"], 39);
    EXPECT_EQ(json::parse((*record)["speaker_hints"].dump()),
              json({{{"name", "Grace"}, {"at", 31}}}));
    EXPECT_EQ((*record)["ended_at"], kEnded);
    // What the page set stays as it was.
    EXPECT_EQ((*record)["client_capture_uuid"], "c-1");
    EXPECT_EQ((*record)["owner_user_id"], "u-ada");
    EXPECT_EQ((*record)["started_at"], "2026-12-16T07:20:00.000Z");
    EXPECT_FALSE(record->contains("capture_diagnostics"));
}

TEST(CaptureDraft, TheTypedLineLeadsTheTranscriptAndEmptyTakesAddNothing) {
    json message = first_message({"{}", R"({"speaker":"me","text":"kept","at":3})"}, {"me"}, 8,
                                 false, 0, "", "agenda");
    message["typed_line"] = R"({"speaker":"me","text":"agenda","at":0})";
    auto record = complete(message, std::nullopt);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["transcript_jsonl"], R"({"speaker":"me","text":"agenda","at":0})"
                                             "\n"
                                             R"({"speaker":"me","text":"kept","at":3})");
}

TEST(CaptureDraft, WithNoWordsANoteIsKeptForItsTypedNotesOrATitledTakeButNotForATitleAlone) {
    struct Case {
        const char* name;
        json message;
        std::optional<json> take;
        bool kept;  // as a note whose transcript says it heard nothing
    };
    json silent_take = {{"transcript_jsonl", "{}"},
                        {"duration_seconds", 12},
                        {"speakers", json::array()},
                        {"diagnostics", {{"takes", 1}}}};
    const Case cases[] = {
        {"typed notes, nothing heard",
         first_message({}, json::array(), 0, true, 0, "", "agenda"), silent_take, true},
        {"typed notes, never recorded",
         first_message({}, json::array(), 0, false, 0, "", "agenda"), std::nullopt, true},
        {"a title, a take that heard nothing",
         first_message({}, json::array(), 0, true, 0, "Standup"), silent_take, true},
        {"a finished take that heard nothing, under a title",
         first_message({"{}"}, json::array(), 5, false, 0, "Standup"), std::nullopt, true},
        // What the page's own save does with these: nothing to keep.
        {"a finished take that heard nothing, untitled, no typed notes",
         first_message({"{}"}, json::array(), 5, false, 0), std::nullopt, false},
        {"a take that heard nothing, untitled, no typed notes",
         first_message({}, json::array(), 0, true, 0), silent_take, false},
        {"a title alone", first_message({}, json::array(), 0, false, 0, "Standup"), std::nullopt,
         false},
        {"a take that ran but whose stop failed", first_message({}, json::array(), 0, true, 0),
         std::nullopt, false},
    };
    for (const Case& c : cases) {
        auto record = complete(c.message, c.take);
        ASSERT_EQ(record.has_value(), c.kept) << c.name;
        if (!record)
            continue;
        EXPECT_EQ((*record)["transcript_jsonl"], "{}") << c.name;
        EXPECT_EQ((*record)["speakers"], ordered_json({"me"})) << c.name;
    }
}

TEST(CaptureDraft, LaterMessagesCarryOnlyWhatChanged) {
    CaptureDraft draft = draft_of(first_message({"t0", "t1"}, {"me"}, 10, true, 10, "", "a"));
    auto apply = [&draft](json message) {
        message["uuid"] = "c-1";
        auto update = read_capture_draft(message);
        if (!update)
            return std::expected<void, std::string>(std::unexpected(update.error()));
        return apply_capture_draft(draft, false, std::move(*update));
    };
    // Typing: only the head, the takes stay.
    ASSERT_TRUE(apply({{"head", {{"title", "Weekly"}, {"notes", "ab"}}}}));
    EXPECT_EQ(draft.takes, (std::vector<std::string>{"t0", "t1"}));
    EXPECT_EQ(draft.head["notes"], "ab");
    EXPECT_TRUE(draft.take_running);
    // A take finished: it follows the two kept.
    ASSERT_TRUE(apply({{"takes_from", 2}, {"takes", {"t2"}}, {"take_running", false}}));
    EXPECT_EQ(draft.takes, (std::vector<std::string>{"t0", "t1", "t2"}));
    EXPECT_FALSE(draft.take_running);
    // The page's takes changed from the second on: those after it go.
    ASSERT_TRUE(apply({{"takes_from", 1}, {"takes", {"t1b"}}}));
    EXPECT_EQ(draft.takes, (std::vector<std::string>{"t0", "t1b"}));
    // Takes that would leave a hole are refused, and nothing changes.
    EXPECT_EQ(apply({{"takes_from", 5}, {"takes", {"t5"}}}).error(),
              "The capture draft could not be read: its takes do not follow on from those kept.");
    EXPECT_EQ(draft.takes.size(), 2u);
    // A capture's first message must carry its record.
    CaptureDraft fresh;
    EXPECT_EQ(apply_capture_draft(fresh, true, *read_capture_draft({{"uuid", "c-2"}})).error(),
              "The capture draft could not be read: its first part has no record.");
}

TEST(CaptureDraft, AMessageOfTheWrongShapeIsRefusedWithWhatIsWrong) {
    struct Case {
        json message;
        std::string_view reason;
    };
    auto with_head = [](json fields) {
        return json{{"uuid", "c-1"}, {"head", fields}};
    };
    const Case cases[] = {
        {json(nullptr), "it is not an object"},
        {json("draft"), "it is not an object"},
        {json::object(), "it names no capture"},
        {json{{"uuid", ""}}, "it names no capture"},
        {json{{"uuid", std::string(300, 'a')}}, "it names no capture"},
        {json{{"uuid", 7}}, "\"uuid\" is not text"},
        {json{{"uuid", "c-1"}, {"gone", "yes"}}, "\"gone\" is not true or false"},
        {json{{"uuid", "c-1"}, {"gone", true}, {"delivered", 1}},
         "\"delivered\" is not true or false"},
        {json{{"uuid", "c-1"}, {"head", "x"}}, "\"head\" is not an object"},
        {json{{"uuid", "c-1"}, {"takes_from", 0}, {"takes", {"a", 1}}},
         "\"takes\" is not a list of texts"},
        {json{{"uuid", "c-1"}, {"takes_from", -1}, {"takes", json::array()}},
         "\"takes_from\" is not a whole number"},
        {json{{"uuid", "c-1"}, {"takes", json::array()}},
         "\"takes\" and \"takes_from\" come together"},
        {json{{"uuid", "c-1"}, {"take_offset_seconds", "30"}},
         "\"take_offset_seconds\" is not a number"},
        {json{{"uuid", "c-1"}, {"has_notes", 1}}, "\"has_notes\" is not true or false"},
        {with_head({{"title", 5}}), "\"title\" is not text"},
        {with_head({{"duration_seconds", "12"}}), "\"duration_seconds\" is not a number"},
        {with_head({{"speakers", {"me", nullptr}}}), "\"speakers\" is not a list of texts"},
        {with_head({{"speaker_hints", {"Grace"}}}), "\"speaker_hints\" is not a list of objects"},
        {with_head({{"capture_diagnostics", json::array()}}),
         "\"capture_diagnostics\" is not an object"},
        {with_head({{"joins_shared", "true"}}), "\"joins_shared\" is not true or false"},
        {with_head({{"client_capture_uuid", "c-2"}}), "its record names another capture"},
    };
    for (const Case& c : cases) {
        auto read = read_capture_draft(c.message);
        ASSERT_FALSE(read) << c.message.dump();
        EXPECT_EQ(read.error(),
                  "The capture draft could not be read: " + std::string(c.reason) + ".")
            << c.message.dump();
    }
}

}  // namespace
}  // namespace kivo::transcription
