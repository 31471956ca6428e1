#include "desktop/transcription/capture_draft.h"

#include <gtest/gtest.h>

namespace kivo::transcription {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kEnded = "2026-12-16T07:30:00Z";

// A draft as the page sends it: a note with `kept` lines of finished takes.
json page_draft(std::string kept, json speakers, int kept_seconds, bool running, double offset,
                std::string title = "", std::string notes = "") {
    json record = {{"client_capture_uuid", "c-1"},
                   {"kind", "note"},
                   {"visibility", "private"},
                   {"attendees", json::array()},
                   {"title", title},
                   {"transcript_jsonl", kept},
                   {"speakers", speakers},
                   {"duration_seconds", kept_seconds},
                   {"started_at", "2026-12-16T07:20:00.000Z"},
                   {"owner_user_id", "u-ada"}};
    if (!notes.empty())
        record["notes"] = notes;
    return {{"record", record},
            {"take_running", running},
            {"take_offset_seconds", offset},
            {"has_notes", !notes.empty()}};
}

std::optional<ordered_json> complete(const json& page, std::optional<json> take) {
    auto draft = read_capture_draft(page);
    EXPECT_TRUE(draft) << (draft ? "" : draft.error());
    return complete_capture_draft(*draft, take, kEnded);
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
        page_draft(R"({"speaker":"me","text":"first take","at":1})", {"me"}, 30, true, 30), take);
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
    EXPECT_EQ((*record)["owner_user_id"], "u-ada");
    EXPECT_EQ((*record)["started_at"], "2026-12-16T07:20:00.000Z");
    EXPECT_FALSE(record->contains("capture_diagnostics"));
}

TEST(CaptureDraft, WithNoWordsTheRecordKeepsWhatThePageWouldSave) {
    struct Case {
        const char* name;
        json page;
        std::optional<json> take;
        std::optional<std::string> transcript;  // none: nothing to store
    };
    json silent_take = {{"transcript_jsonl", "{}"},
                        {"duration_seconds", 12},
                        {"speakers", json::array()},
                        {"diagnostics", {{"takes", 1}}}};
    const Case cases[] = {
        {"typed notes, nothing heard", page_draft("", json::array(), 0, true, 0, "", "agenda"),
         silent_take, "{}"},
        {"a title, a take that heard nothing", page_draft("", json::array(), 0, true, 0, "Standup"),
         silent_take, "{}"},
        {"a title, never recorded", page_draft("", json::array(), 0, false, 0, "Standup"),
         std::nullopt, R"({"speaker":"me","text":"Standup","at":0})"},
        {"nothing typed, nothing heard", page_draft("", json::array(), 0, true, 0), silent_take,
         std::nullopt},
        {"a take that ran but whose stop failed", page_draft("", json::array(), 0, true, 0),
         std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto record = complete(c.page, c.take);
        ASSERT_EQ(record.has_value(), c.transcript.has_value()) << c.name;
        if (!record)
            continue;
        EXPECT_EQ((*record)["transcript_jsonl"], *c.transcript) << c.name;
        EXPECT_EQ((*record)["speakers"], ordered_json({"me"})) << c.name;
    }
}

TEST(CaptureDraft, ATakeIsAddedOnlyWhileTheDraftSaysOneRuns) {
    // The page already holds the take (its stop answered): the same lines are not added twice.
    json take = {{"transcript_jsonl", R"({"speaker":"me","text":"heard","at":1})"},
                 {"duration_seconds", 5}};
    auto draft = read_capture_draft(
        page_draft(R"({"speaker":"me","text":"heard","at":1})", {"me"}, 5, false, 0));
    ASSERT_TRUE(draft);
    auto record = complete_capture_draft(*draft, std::nullopt, kEnded);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["transcript_jsonl"], R"({"speaker":"me","text":"heard","at":1})");
    EXPECT_EQ((*record)["duration_seconds"], 5);
}

TEST(CaptureDraft, ADraftThatNamesNoCaptureIsRefused) {
    for (const json& value :
         {json(nullptr), json("draft"), json{{"record", "x"}},
          json{{"record", {{"title", "no id"}}}}, json{{"record", {{"client_capture_uuid", ""}}}},
          json{{"record", {{"client_capture_uuid", std::string(300, 'a')}}}}})
        EXPECT_EQ(read_capture_draft(value).error(), "The capture draft could not be read.")
            << value.dump();
}

}  // namespace
}  // namespace kivo::transcription
