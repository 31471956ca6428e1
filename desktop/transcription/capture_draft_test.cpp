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
    return {{"uuid", "c-1"},
            {"head", head},
            {"notes", notes},
            {"notes_at", "notes"},
            {"takes_from", 0},
            {"takes", takes},
            {"take_running", running},
            {"take_offset_seconds", offset}};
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
    message["notes_at"] = "line";
    auto record = complete(message, std::nullopt);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["transcript_jsonl"], R"({"speaker":"me","text":"agenda","at":0})"
                                             "\n"
                                             R"({"speaker":"me","text":"kept","at":3})");
    EXPECT_FALSE(record->contains("notes"));
}

// The record holds the notes as the page's save writes them: trimmed as JavaScript trims, in the
// notes field or as the first line, that line written as JSON.stringify writes it.
TEST(CaptureDraft, TheNotesAreTrimmedAndPlacedAsThePageWouldSaveThem) {
    struct Case {
        const char* name;
        std::string raw;
        std::string trimmed;  // as String.prototype.trim leaves it
        std::string line;     // JSON.stringify({speaker: "me", text: trimmed, at: 0})
    };
    const Case cases[] = {
        {"blanks, a no-break space and line ends", " \t\nagenda\u00a0\r\n", "agenda",
         R"({"speaker":"me","text":"agenda","at":0})"},
        // JavaScript trims U+FEFF but not U+0085, unlike the White_Space property.
        {"byte order marks and a next-line control", "\ufeff\u0085plan\u0085\ufeff", "\u0085plan\u0085",
         "{\"speaker\":\"me\",\"text\":\"\u0085plan\u0085\",\"at\":0}"},
        {"ideographic spaces and line separators", "\u3000\u2028plan\u2029\u3000", "plan",
         R"({"speaker":"me","text":"plan","at":0})"},
        {"quotes, backslashes, controls and an emoji inside",
         "tab\there \"q\" back\\slash \x01\x1f\x7f \u2028 😀",
         "tab\there \"q\" back\\slash \x01\x1f\x7f \u2028 😀",
         "{\"speaker\":\"me\",\"text\":\"tab\\there \\\"q\\\" back\\\\slash \\u0001\\u001f\x7f "
         "\u2028 😀\",\"at\":0}"},
        {"white space alone", " \n\u00a0 ", "", ""},
    };
    for (const Case& c : cases) {
        for (const char* place : {"notes", "line"}) {
            json message = first_message({R"({"speaker":"them","text":"hi","at":4})"}, {"them"}, 5,
                                         false, 0, "Standup", c.raw);
            message["notes_at"] = place;
            auto record = complete(message, std::nullopt);
            ASSERT_TRUE(record) << c.name;
            std::string said = R"({"speaker":"them","text":"hi","at":4})";
            if (std::string_view(place) == "notes" || c.trimmed.empty()) {
                EXPECT_EQ((*record)["transcript_jsonl"], said) << c.name << " " << place;
                EXPECT_EQ(record->value("notes", "<none>"),
                          std::string_view(place) == "notes" && !c.trimmed.empty() ? c.trimmed
                                                                                  : "<none>")
                    << c.name << " " << place;
            } else {
                EXPECT_EQ((*record)["transcript_jsonl"], c.line + "\n" + said) << c.name;
                EXPECT_FALSE(record->contains("notes")) << c.name;
            }
        }
    }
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

// A later message of capture c-1, read and applied to `draft`.
std::expected<void, std::string> apply_later(CaptureDraft& draft, json message) {
    message["uuid"] = "c-1";
    auto update = read_capture_draft(message);
    if (!update)
        return std::unexpected(update.error());
    return apply_capture_draft(draft, false, std::move(*update));
}

TEST(CaptureDraft, LaterMessagesCarryOnlyWhatChanged) {
    CaptureDraft draft = draft_of(first_message({"t0", "t1"}, {"me"}, 10, true, 10, "", "a"));
    auto apply = [&draft](json message) { return apply_later(draft, std::move(message)); };
    // Typing: the notes' edit alone, the head and the takes stay.
    ASSERT_TRUE(apply({{"notes_edit", {{"from", 1}, {"to", 1}, {"text", "b"}}}}));
    EXPECT_EQ(draft.notes.text(), "ab");
    EXPECT_EQ(draft.takes, (std::vector<std::string>{"t0", "t1"}));
    EXPECT_TRUE(draft.take_running);
    // A title: the head alone; notes it may still hold are not the notes.
    ASSERT_TRUE(apply({{"head", {{"title", "Weekly"}, {"notes", "stale"}}}}));
    EXPECT_EQ(draft.head, json({{"title", "Weekly"}}));
    EXPECT_EQ(draft.notes.text(), "ab");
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
    // A capture's first message must carry its record and its notes whole.
    CaptureDraft fresh;
    EXPECT_EQ(apply_capture_draft(fresh, true, *read_capture_draft({{"uuid", "c-2"}})).error(),
              "The capture draft could not be read: its first part has no record.");
    json edited_first = {{"uuid", "c-2"},
                         {"head", {{"title", ""}}},
                         {"notes_edit", {{"from", 0}, {"to", 0}, {"text", "x"}}}};
    EXPECT_EQ(apply_capture_draft(fresh, true, *read_capture_draft(edited_first)).error(),
              "The capture draft could not be read: its first part has no notes.");
}

// After a refused message the page sends the whole copy; edits it sent before it heard of the
// refusal may build on the refused one, so they are refused too, and nothing typed is garbled.
TEST(CaptureDraft, AfterARefusalTheNotesTakeNoEditUntilTheyComeWhole) {
    CaptureDraft draft = draft_of(first_message({}, json::array(), 0, false, 0, "", "plan 😀"));
    auto apply = [&draft](json message) { return apply_later(draft, std::move(message)); };
    auto edit = [](std::size_t from, std::size_t to, std::string text) {
        return json{{"notes_edit", {{"from", from}, {"to", to}, {"text", text}}}};
    };
    struct Step {
        json message;
        std::string refusal;  // empty: taken
        std::string notes;    // as kept afterwards
    };
    const Step steps[] = {
        {edit(5, 5, "A "), "", "plan A 😀"},
        // Past the end, and inside the emoji's pair: refused, nothing changes.
        {edit(9, 10, "x"), "its notes edit falls outside the notes", "plan A 😀"},
        // In range, but sent before the page heard of the refusal.
        {edit(0, 0, "x"), "its notes edit follows a part that was refused", "plan A 😀"},
        // Takes and head still come through.
        {{{"head", {{"title", "Plan"}}}}, "", "plan A 😀"},
        {{{"notes", "plan A 😀 and B"}, {"notes_at", "line"}}, "", "plan A 😀 and B"},
        {edit(0, 4, "Plan"), "", "Plan A 😀 and B"},
        // A refusal of another part holds the edits back too.
        {{{"takes_from", 3}, {"takes", {"t"}}}, "its takes do not follow on from those kept",
         "Plan A 😀 and B"},
        {edit(15, 15, "!"), "its notes edit follows a part that was refused", "Plan A 😀 and B"},
        {{{"notes", "Plan A 😀 and B!"}}, "", "Plan A 😀 and B!"},
    };
    for (const Step& step : steps) {
        auto applied = apply(step.message);
        EXPECT_EQ(applied ? "" : applied.error(),
                  step.refusal.empty() ? ""
                                       : "The capture draft could not be read: " + step.refusal +
                                             ".")
            << step.message.dump();
        EXPECT_EQ(draft.notes.text(), step.notes) << step.message.dump();
    }
    auto record = complete_capture_draft(draft, std::nullopt, kEnded);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["transcript_jsonl"], R"({"speaker":"me","text":"Plan A 😀 and B!","at":0})");
}

// A message that names no capture is refused as it is read; one that names its capture but holds a
// part of the wrong kind is refused when applied, as any refused message is: the notes then take no
// edit until they come whole (an edit the page sent after it may build on it).
TEST(CaptureDraft, AMessageOfTheWrongShapeIsRefusedWithWhatIsWrong) {
    struct Case {
        json message;
        std::string_view reason;
    };
    const Case unnamed[] = {
        {json(nullptr), "it is not an object"},
        {json("draft"), "it is not an object"},
        {json::object(), "it names no capture"},
        {json{{"uuid", ""}}, "it names no capture"},
        {json{{"uuid", std::string(300, 'a')}}, "it names no capture"},
        {json{{"uuid", 7}}, "\"uuid\" is not text"},
    };
    for (const Case& c : unnamed) {
        auto read = read_capture_draft(c.message);
        ASSERT_FALSE(read) << c.message.dump();
        EXPECT_EQ(read.error(),
                  "The capture draft could not be read: " + std::string(c.reason) + ".")
            << c.message.dump();
    }

    auto with_head = [](json fields) { return json{{"head", fields}}; };
    const Case named[] = {
        {json{{"gone", "yes"}}, "\"gone\" is not true or false"},
        {json{{"gone", true}, {"delivered", 1}}, "\"delivered\" is not true or false"},
        {json{{"head", "x"}}, "\"head\" is not an object"},
        {json{{"takes_from", 0}, {"takes", {"a", 1}}}, "\"takes\" is not a list of texts"},
        {json{{"takes_from", -1}, {"takes", json::array()}},
         "\"takes_from\" is not a whole number"},
        {json{{"takes", json::array()}}, "\"takes\" and \"takes_from\" come together"},
        {json{{"take_offset_seconds", "30"}}, "\"take_offset_seconds\" is not a number"},
        {json{{"notes", 1}}, "\"notes\" is not text"},
        {json{{"notes", "\xff"}}, "\"notes\" is not text"},
        {json{{"notes_edit", "x"}}, "\"notes_edit\" is not an object"},
        {json{{"notes_edit", {{"from", -1}, {"to", 0}, {"text", ""}}}},
         "\"from\" is not a whole number"},
        {json{{"notes_edit", {{"from", 0}, {"to", 1.5}, {"text", ""}}}},
         "\"to\" is not a whole number"},
        {json{{"notes_edit", {{"from", 0}, {"to", 0}, {"text", 3}}}}, "\"text\" is not text"},
        {json{{"notes_edit", {{"from", 0}, {"to", 0}, {"text", "\xc3"}}}}, "\"text\" is not text"},
        {json{{"notes_edit", {{"from", 0}, {"text", "x"}}}},
         "\"notes_edit\" needs \"from\", \"to\" and \"text\""},
        {json{{"notes", ""}, {"notes_edit", {{"from", 0}, {"to", 0}, {"text", ""}}}},
         "\"notes\" and \"notes_edit\" do not come together"},
        {json{{"notes_at", "field"}}, "\"notes_at\" is neither \"notes\" nor \"line\""},
        {json{{"notes_at", true}}, "\"notes_at\" is not text"},
        // A part the message could read goes with the one it could not.
        {json{{"head", {{"title", 5}}}, {"notes_edit", {{"from", 0}, {"to", 0}, {"text", "x"}}}},
         "\"title\" is not text"},
        {with_head({{"duration_seconds", "12"}}), "\"duration_seconds\" is not a number"},
        {with_head({{"speakers", {"me", nullptr}}}), "\"speakers\" is not a list of texts"},
        {with_head({{"speaker_hints", {"Grace"}}}), "\"speaker_hints\" is not a list of objects"},
        {with_head({{"capture_diagnostics", json::array()}}),
         "\"capture_diagnostics\" is not an object"},
        {with_head({{"joins_shared", "true"}}), "\"joins_shared\" is not true or false"},
        {with_head({{"client_capture_uuid", "c-2"}}), "its record names another capture"},
    };
    const json edit = {{"notes_edit", {{"from", 4}, {"to", 4}, {"text", "!"}}}};
    for (const Case& c : named) {
        CaptureDraft draft =
            draft_of(first_message({}, json::array(), 0, false, 0, "Plan", "plan"));
        auto applied = apply_later(draft, c.message);
        ASSERT_FALSE(applied) << c.message.dump();
        EXPECT_EQ(applied.error(),
                  "The capture draft could not be read: " + std::string(c.reason) + ".")
            << c.message.dump();
        EXPECT_EQ(draft.head["title"], "Plan") << c.message.dump();
        EXPECT_EQ(draft.notes.text(), "plan") << c.message.dump();
        // Sent before the page heard of the refusal: it may build on the refused message.
        auto after = apply_later(draft, edit);
        EXPECT_EQ(after ? "" : after.error(),
                  "The capture draft could not be read: its notes edit follows a part that was "
                  "refused.")
            << c.message.dump();
        EXPECT_EQ(draft.notes.text(), "plan") << c.message.dump();
        // The page's whole notes end the wait.
        ASSERT_TRUE(apply_later(draft, {{"notes", "plan B"}})) << c.message.dump();
        ASSERT_TRUE(apply_later(draft, edit)) << c.message.dump();
        EXPECT_EQ(draft.notes.text(), "plan! B") << c.message.dump();
    }
    // A capture's first message that could not be read leaves nothing kept.
    CaptureDraft fresh;
    auto read = read_capture_draft(json{{"uuid", "c-2"}, {"head", {{"title", 5}}}, {"notes", ""}});
    ASSERT_TRUE(read);
    EXPECT_EQ(apply_capture_draft(fresh, true, std::move(*read)).error(),
              "The capture draft could not be read: \"title\" is not text.");
    EXPECT_TRUE(fresh.uuid.empty());
}

}  // namespace
}  // namespace kivo::transcription
