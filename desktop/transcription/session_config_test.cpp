/*
 * Checks decoding, the exact error texts, both enum notations, the array form and the refresh
 * merge. Many inputs start from minimal() and change a few keys, so a failure points at the
 * changed key. The tests share no state and can run in any order.
 */
#include "desktop/transcription/session_config.h"

#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kivo::transcription {
namespace {

using Json = nlohmann::json;

// Holds just the three required keys; dropping one makes decoding fail, and the rest of the result
// comes from defaults.
Json minimal() {
    return Json{{"value", "ek_1"}, {"model", "gpt-4o-transcribe"}, {"ws_url", "wss://x/y"}};
}

TEST(SessionConfig, MinimalObjectTakesDefaults) {
    auto config = decode_session_config(minimal());
    ASSERT_TRUE(config) << config.error();
    SessionConfig expected;
    expected.value = "ek_1";
    expected.model = "gpt-4o-transcribe";
    expected.ws_url = "wss://x/y";
    // expected carries the struct's own defaults, so this shows that decoding sets nothing beyond
    // the three keys, not what the defaults are. The two text checks below pin the enum defaults.
    EXPECT_EQ(*config, expected);
    EXPECT_STREQ(sources_text(config->sources), "mic_and_system");
    EXPECT_STREQ(channel_mode_text(config->channel_mode), "mixed");
}

TEST(SessionConfig, DecodingTable) {
    // An empty optional marks a key to erase. It differs from Json(nullptr), which leaves the key
    // in place with a null value and so tests a type error instead of a missing field.
    const std::optional<Json> remove;
    struct Case {
        const char* name;
        // Set (or, with no value, remove) keys of the minimal object.
        std::vector<std::pair<std::string, std::optional<Json>>> patch;
        std::string error;  // empty: decodes
    };
    // "Model" is skipped as an unknown key, so model still counts as missing. With value and
    // ws_url both gone, value is named because the check follows table order.
    const Case cases[] = {
        {"extra key skipped", {{"session_ttl_seconds", Json(60)}}, ""},
        {"key case matters", {{"model", remove}, {"Model", Json("m")}}, "missing field `model`"},
        {"missing value first", {{"value", remove}, {"ws_url", remove}}, "missing field `value`"},
        {"missing ws_url", {{"ws_url", remove}}, "missing field `ws_url`"},
        {"null boolean",
         {{"speaker_names", Json(nullptr)}},
         "invalid type: null, expected a boolean at key `speaker_names`"},
        {"null text",
         {{"model", Json(nullptr)}},
         "invalid type: null, expected a string at key `model`"},
        {"number text",
         {{"language", Json(5)}},
         "invalid type: integer `5`, expected a string at key `language`"},
        {"string boolean",
         {{"meeting_link", Json("true")}},
         "invalid type: string \"true\", expected a boolean at key `meeting_link`"},
        {"unknown variant",
         {{"sources", Json("mic")}},
         "unknown variant `mic`, expected `mic_and_system` or `mic_only` at key `sources`"},
        {"variant of wrong type",
         {{"channel_mode", Json(1)}},
         "invalid type: integer `1`, expected string or map at key `channel_mode`"},
        {"first wrong field in sorted order wins",
         {{"tap_recovery", Json(1)}, {"language", Json(false)}},
         "invalid type: boolean `false`, expected a string at key `language`"},
        {"any mic_preference", {{"mic_preference", Json::array()}}, ""},
        {"empty credential", {{"value", Json("")}}, ""},
    };
    for (const Case& c : cases) {
        Json input = minimal();
        for (const auto& [key, value] : c.patch) {
            if (value)
                input[key] = *value;
            else
                input.erase(key);
        }
        auto config = decode_session_config(input);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a config that decoded.
            EXPECT_TRUE(config) << c.name << ": " << config.error();
        } else {
            // Ends the test if decoding succeeded, because the next line may read error() only on
            // a failed result.
            ASSERT_FALSE(config) << c.name;
            EXPECT_EQ(config.error(), c.error) << c.name;
        }
    }
}

TEST(SessionConfig, MicPreferenceIsTrueOnlyForSystem) {
    // "System" shows that the comparison is case-sensitive. The values that aren't strings must
    // decode without an error, not just give false.
    const std::pair<Json, bool> cases[] = {
        {"system", true}, {"auto", false}, {"System", false},
        {nullptr, false}, {3, false},      {true, false},
    };
    for (const auto& [value, expected] : cases) {
        Json input = minimal();
        input["mic_preference"] = value;
        auto config = decode_session_config(input);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->mic_preference, expected) << value.dump();
    }
}

TEST(SessionConfig, VariantsAcceptTextOrOneKeyObject) {
    // The inner braces build the object {"mic_only": null}, because nlohmann reads a list of text
    // and value pairs that way.
    for (const Json& sources : {Json("mic_only"), Json{{"mic_only", nullptr}}}) {
        Json input = minimal();
        input["sources"] = sources;
        auto config = decode_session_config(input);
        ASSERT_TRUE(config) << sources.dump();
        EXPECT_EQ(config->sources, CaptureSources::MicOnly);
    }
    Json split = minimal();
    split["channel_mode"] = Json{{"split", nullptr}};
    EXPECT_EQ(decode_session_config(split)->channel_mode, ChannelMode::Split);
    Json bad = minimal();
    bad["sources"] = Json{{"mic", nullptr}};
    EXPECT_FALSE(decode_session_config(bad));
}

TEST(SessionConfig, ArrayForm) {
    auto three = decode_session_config(Json::array({"k", "m", "wss://h/"}));
    ASSERT_TRUE(three);
    EXPECT_EQ(three->ws_url, "wss://h/");
    EXPECT_FALSE(three->merge_short_segments);

    Json full = Json::array({"k", "m", "u", "mic_only", "split"});
    // Indexes 5 to 22 are flags except 14 and 15, which are language and noise_reduction and need
    // text. Index 23 is mic_preference, filled with null because it accepts other types.
    for (int i = 5; i < 23; ++i)
        full.push_back(i == 14 || i == 15 ? Json("x") : Json(true));
    full.push_back(nullptr);
    ASSERT_EQ(full.size(), 24u);
    auto all = decode_session_config(full);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->sources, CaptureSources::MicOnly);
    EXPECT_TRUE(all->mic_auto_select);
    EXPECT_EQ(all->language, "x");
    EXPECT_FALSE(all->mic_preference);

    // Tries the lengths next to the accepted range of 3 to 24: 2 has its own message, and the 25th
    // element added below gives another.
    EXPECT_EQ(decode_session_config(Json::array({"k", "m"})).error(),
              "invalid length 2, expected struct SessionConfig with 24 elements");
    full.push_back(true);
    EXPECT_EQ(decode_session_config(full).error(),
              "invalid length 25, expected fewer elements in array");
    EXPECT_EQ(decode_session_config(Json("x")).error(),
              "invalid type: string \"x\", expected struct SessionConfig");
}

TEST(SessionConfig, RefreshKeepsTheRecordingsSwitches) {
    // The switches set here differ from the defaults that fresh decodes to, so a merge that took
    // them from fresh would fail the last four checks.
    Json start = minimal();
    start["merge_short_segments"] = true;
    start["meeting_link"] = true;
    start["sources"] = "mic_only";
    start["language"] = "de";
    auto current = decode_session_config(start);
    auto fresh =
        decode_session_config(Json{{"value", "ek_2"}, {"model", "m2"}, {"ws_url", "wss://new/"}});
    ASSERT_TRUE(current && fresh);
    SessionConfig merged = merge_refreshed_session(*current, *fresh);
    EXPECT_EQ(merged.value, "ek_2");
    EXPECT_EQ(merged.model, "m2");
    EXPECT_EQ(merged.ws_url, "wss://new/");
    EXPECT_TRUE(merged.merge_short_segments);
    EXPECT_TRUE(merged.meeting_link);
    EXPECT_EQ(merged.sources, CaptureSources::MicOnly);
    EXPECT_EQ(merged.language, "de");
}

}  // namespace
}  // namespace kivo::transcription
