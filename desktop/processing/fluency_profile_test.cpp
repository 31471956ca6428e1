/*
 * Feeds hand-built signal records to fluency_profile and checks the scan it returns, along with
 * the JSON form and the small helpers for hours, tool names and tool filtering. No collector runs,
 * so each expectation follows from the records listed in its test. The fixture fixes the process's
 * time zone, which the hour of a time with an offset depends on. Several tables sit on both sides
 * of a threshold, so moving a limit by one shows up as a failed row.
 */
#include "desktop/processing/fluency_profile.h"

#include <cstdlib>
#include <ctime>

#include "base/test_support.h"

#include <gtest/gtest.h>

namespace kivo::processing {
namespace {

// Fills the signal by position, so the order of its fields matters here. Records made with the
// defaults share one time and one session, and so count as one active day and one session however
// many there are.
ingestion::FluencySignal prompt(std::string text, std::optional<std::string> time = "2024-03-05T09:00:00",
                     std::string session = "s1") {
    return {"Claude Code", std::move(time), std::move(session), std::nullopt,
            std::nullopt,  std::move(text), ingestion::SignalKind::prompt};
}

// Exactly n words with single blanks between them: words(3) is "w w w", words(0) is empty.
std::string words(int n) {
    std::string text;
    for (int i = 0; i < n; ++i)
        text += i ? " w" : "w";
    return text;
}

class FluencyProfileTest : public ::testing::Test {
  protected:
    // The last argument overwrites a zone already set on the machine, so the expected local hours
    // do not vary with it.
    void SetUp() override { ::setenv("TZ", "UTC", 1); }
};

// With no records the optional values stay empty, and the JSON leaves their keys out instead of
// writing null.
TEST_F(FluencyProfileTest, EmptyListIsJustGettingStarted) {
    const FluencyScan scan = fluency_profile({});
    EXPECT_TRUE(scan.tools.empty());
    EXPECT_EQ(scan.period_start, std::nullopt);
    EXPECT_EQ(scan.profile.peak_hour, std::nullopt);
    EXPECT_FALSE(scan.profile.night_owl);
    EXPECT_EQ(scan.profile.archetype, "Just getting started");
    EXPECT_EQ(scan.profile.working_style, "Finding your rhythm");
    EXPECT_EQ(scan.profile.muscle, "leverage");
    EXPECT_EQ(scan.cryptic_prompt, std::nullopt);
    const auto json = fluency_scan_json(scan);
    EXPECT_FALSE(json["aggregate"].contains("period_start"));
    EXPECT_FALSE(json["insights"].contains("peak_hour"));
    EXPECT_FALSE(json.contains("skipped"));
}

TEST_F(FluencyProfileTest, SkippedSourcesAreToldWithTheirReason) {
    FluencyScan scan = fluency_profile({});
    scan.skipped = {{"Cursor",
                     "Reading Cursor's chat history took longer than 10 seconds, so the "
                     "scan kept only what it had read by then."}};
    const auto json = fluency_scan_json(scan);
    ASSERT_TRUE(json.contains("skipped"));
    // The inner list of key and value pairs becomes one object and array() wraps it, so the
    // expected value is a list of one entry.
    EXPECT_EQ(json["skipped"], nlohmann::ordered_json::array(
                                   {{{"tool", "Cursor"}, {"reason", scan.skipped[0].reason}}}));
    EXPECT_FALSE(json["aggregate"].contains("skipped"));  // never part of what is shared
}

TEST_F(FluencyProfileTest, ArchetypeRules) {
    struct Case {
        int prompts;
        int words_each;
        int steering;
        const char* archetype;
        const char* style;
    };
    // Neighbouring rows bracket the limits. Two prompts are too few for an archetype, three are
    // enough. An average of 40 words gives the Frame-Setter even with every prompt steering, while
    // 39 words at 30 percent steering gives the Course-Corrector. At 13 words and 20 percent
    // neither applies, and 12 words without steering is a Delegator. The style changes separately:
    // 12 words is still balanced, 10 is quick.
    const Case cases[] = {
        {2, 50, 0, "Just getting started", "Finding your rhythm"},
        {3, 40, 3, "The Frame-Setter", "A thinking partner"},
        {10, 39, 3, "The Course-Corrector", "Balanced"},
        {10, 13, 2, "The All-Rounder", "Balanced"},
        {10, 12, 0, "The Delegator", "Balanced"},
        {10, 10, 0, "The Delegator", "Quick and trusting"},
    };
    for (const Case& c : cases) {
        std::vector<ingestion::FluencySignal> records;
        // "stop" is itself one of the words, so a steering prompt is filled with one word less and
        // the average stays exactly words_each: for 39 it is "stop" and 38 more.
        for (int i = 0; i < c.prompts; ++i)
            records.push_back(
                prompt(i < c.steering ? "stop " + words(c.words_each - 1) : words(c.words_each)));
        const FluencyScan scan = fluency_profile(records);
        EXPECT_EQ(scan.profile.archetype, c.archetype) << c.archetype;
        EXPECT_EQ(scan.profile.working_style, c.style) << c.archetype;
    }
}

TEST_F(FluencyProfileTest, SteeringPercentAndFirstWords) {
    // Seven plain prompts and one steering prompt make 1 of 8. The steering one is spelled with a
    // typographic apostrophe, which must count like the plain one.
    std::vector<ingestion::FluencySignal> records(7, prompt("go on please"));
    records.push_back(prompt("Don\u2019t do that"));
    EXPECT_EQ(fluency_profile(records).profile.steering_pct, 13u);  // 12.5 rounds up

    // Each text is profiled alone, so the share can only be 0 or 100. Leading blanks and dots and
    // the letter case do not matter, and "now go" must not count merely because it begins with the
    // letters "no".
    const std::pair<const char*, bool> cases[] = {
        {"please do nothing", true}, {"don't", true},        {"  ...Actually, no", true},
        {"now go", false},           {"That's wrong", true}, {"nope.", true},
    };
    for (const auto& [text, steering] : cases) {
        const FluencyScan scan = fluency_profile({prompt(text)});
        EXPECT_EQ(scan.profile.steering_pct, steering ? 100u : 0u) << text;
    }
}

TEST_F(FluencyProfileTest, HoursPeakAndNightOwl) {
    // A time with an offset is an instant, read in the member's own zone (the process's TZ): the
    // same instants on either side of UTC and of midnight. One without an offset keeps its hour.
    struct Zone {
        const char* tz;
        // Local hours expected for the three times with an offset. 23:30+02:00 is 21:30 UTC, which
        // is 06:30 the next day in Tokyo and 13:30 in Los Angeles; 23:30-01:00 is 00:30 UTC on the
        // following day.
        std::uint32_t plus_two, minus_one, zulu;
    };
    for (const Zone& zone : {Zone{"UTC", 21, 0, 1}, Zone{"Asia/Tokyo", 6, 9, 10},
                             Zone{"America/Los_Angeles", 13, 16, 17}}) {
        // The C library may keep the zone it read earlier, so tzset has to follow the change of
        // TZ; it runs once more after the loop for the same reason.
        const base::testing::ScopedEnv tz("TZ", zone.tz);
        ::tzset();
        EXPECT_EQ(hour_of("2024-03-05T09:15:00"), 9u) << zone.tz;
        EXPECT_EQ(hour_of("2024-03-05T23:30:00+02:00"), zone.plus_two) << zone.tz;
        EXPECT_EQ(hour_of("2024-03-05 23:30:00-01:00"), zone.minus_one) << zone.tz;
        EXPECT_EQ(hour_of("2024-03-05t01:00:00Z"), zone.zulu) << zone.tz;
    }
    ::tzset();
    EXPECT_EQ(hour_of("2024-03-05"), std::nullopt);
    // The fallback asks only for a number after the "T", sign included, and then for an hour below
    // 24.
    EXPECT_EQ(hour_of("xT+7"), 7u);
    EXPECT_EQ(hour_of("xT24"), std::nullopt);

    // Hours 9 and 14 have one prompt each and the later one wins the tie; the bare date names no
    // hour and adds to neither.
    std::vector<ingestion::FluencySignal> records = {prompt("a", "2024-03-05T09:00:00"),
                                          prompt("a", "2024-03-05T14:00:00"),
                                          prompt("a", "2024-03-05")};
    EXPECT_EQ(fluency_profile(records).profile.peak_hour, 14u);
    // A single prompt makes its own hour the peak. The night runs past midnight: 22 and 4 are
    // inside, 5 is outside.
    for (const auto& [hour, owl] : {std::pair{"04", true}, {"05", false}, {"22", true}}) {
        const auto scan =
            fluency_profile({prompt("a", std::string("2024-03-05T") + hour + ":00:00")});
        EXPECT_EQ(scan.profile.night_owl, owl) << hour;
    }
}

TEST_F(FluencyProfileTest, CrypticPromptCountsAndPeriod) {
    std::vector<ingestion::FluencySignal> records = {
        prompt("ok", "2024-03-06T10:00:00"),              // too short
        prompt("fix it", "2024-03-05"),                   // editor row, same day
        prompt("fix  x\n", "2024-03-05T10:00:00", "s2"),  // later time: wins the tie
        prompt("mail bob@example.com", "2024-03-01T10:00:00", "s3"),
        prompt("   ", "2024-03-04T10:00:00"),
        ingestion::FluencySignal{"git", "2024-03-07T08:00:00+00:00", std::nullopt, std::nullopt, "subj",
                      std::nullopt, ingestion::SignalKind::commit},
        ingestion::FluencySignal{"Codex", std::nullopt, "s4", "/a.cc", std::nullopt, "done",
                      ingestion::SignalKind::reply},
    };
    const FluencyScan scan = fluency_profile(records);
    // The chosen prompt comes back with its double blank collapsed and its line end removed.
    EXPECT_EQ(scan.cryptic_prompt, "fix x");
    // Five prompts went in; the one made of blanks is not counted.
    EXPECT_EQ(scan.prompt_count, 4u);
    EXPECT_EQ(scan.raw_messages, 6u);
    EXPECT_EQ(scan.code_diffs, 1u);
    EXPECT_EQ(scan.source_files, 1u);
    EXPECT_EQ(scan.profile.commit_count, 1u);
    // Sessions s1 to s4, the last known only from a reply; the commit has no session and adds
    // none.
    EXPECT_EQ(scan.sessions_count, 4u);
    // The 1st, 4th, 5th, 6th and 7th of March. The blank prompt still makes the 4th an active day,
    // and the reply without a time adds no day.
    EXPECT_EQ(scan.active_days, 5u);
    EXPECT_EQ(scan.period_start, "2024-03-01");
    EXPECT_EQ(scan.period_end, "2024-03-07");
    EXPECT_EQ(scan.tools, (std::vector<std::string>{"Claude Code", "Codex", "git"}));
    EXPECT_DOUBLE_EQ(scan.profile.prompts_per_session, 1.0);

    // As the only candidate, the prompt with the address is chosen, and the address is replaced
    // before the text reaches the scan.
    const FluencyScan secret = fluency_profile({prompt("mail bob@example.com")});
    EXPECT_EQ(secret.cryptic_prompt, "mail \u2039redacted\u203a");
}

TEST_F(FluencyProfileTest, ToolFilterAndAvailableTools) {
    std::vector<ingestion::FluencySignal> records = {
        prompt("a"), ingestion::FluencySignal{"git", {}, {}, {}, "s", {}, ingestion::SignalKind::commit}};
    EXPECT_EQ(keep_selected_tools(records, std::vector<std::string>{"Cursor"}).size(), 0u);
    EXPECT_EQ(keep_selected_tools(records, std::vector<std::string>{}).size(), 2u);
    EXPECT_EQ(keep_selected_tools(records, std::vector<std::string>{"git"}).size(), 1u);
    auto tool = [](const char* name) {
        ingestion::FluencySignal signal;
        signal.tool_name = name;
        return signal;
    };
    // Byte order puts capitals before small letters, so "Windsurf" comes before "git".
    EXPECT_EQ(distinct_tools({tool("git"), tool("Windsurf"), tool("Claude Code")}),
              (std::vector<std::string>{"Claude Code", "Windsurf", "git"}));
    // A commit without a session leaves nothing to divide by, and the rate must then be 0.
    const FluencyScan commits_only = fluency_profile({records[1]});
    EXPECT_EQ(commits_only.sessions_count, 0u);
    EXPECT_EQ(commits_only.profile.prompts_per_session, 0.0);
    EXPECT_EQ(commits_only.profile.archetype, "Just getting started");
}

}  // namespace
}  // namespace kivo::processing
